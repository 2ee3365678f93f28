/*
 * Carries console screens and typed text to the main widget as heap-allocated events, so the
 * sender does not wait for them to be handled.
 */
#include "shell/consoldirozovoevent.h"

#include "board/globals.h"

#include <QCoreApplication>

ConsoldIrozovoEvent::ConsoldIrozovoEvent(const QStringList &lines, const QStringList &answers)
    : QEvent(CONSOLDIROZOVO_EVENT_TYPE), lines(lines), answers(answers)
{
}

ConsoldIrozovoEvent::~ConsoldIrozovoEvent() = default;

void ConsoldIrozovoEvent::showTextToConsoldIrozovo(const QStringList &lines, const QStringList &answers)
{
    // The event holds its own copies of both lists, so the caller's may go away before delivery.
    postToMainWidget(new ConsoldIrozovoEvent(lines, answers));
}

ConsoldIrozovoMessageEvent::ConsoldIrozovoMessageEvent(const QString &text)
    : QEvent(CONSOLDIROZOVO_MESSAGE_EVENT_TYPE), text(text)
{
}

ConsoldIrozovoMessageEvent::~ConsoldIrozovoMessageEvent() = default;

void ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent(const QString &text)
{
    postToMainWidget(new ConsoldIrozovoMessageEvent(text));
}
