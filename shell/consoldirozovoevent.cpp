#include "shell/consoldirozovoevent.h"

#include "board/globals.h"

#include <QCoreApplication>

int ConsoldIrozovoEvent::CONSOLDIROZOVO_EVENT_TYPE = 1104;
int ConsoldIrozovoMessageEvent::CONSOLDIROZOVO_MESSAGE_EVENT_TYPE = 1105;

ConsoldIrozovoEvent::ConsoldIrozovoEvent(const QStringList &lines, const QStringList &answers)
    : QEvent(static_cast<QEvent::Type>(CONSOLDIROZOVO_EVENT_TYPE)), lines(lines), answers(answers)
{
}

ConsoldIrozovoEvent::~ConsoldIrozovoEvent() = default;

void ConsoldIrozovoEvent::showTextToConsoldIrozovo(const QStringList &lines, const QStringList &answers)
{
    postToMainWidget(new ConsoldIrozovoEvent(lines, answers));
}

ConsoldIrozovoMessageEvent::ConsoldIrozovoMessageEvent(const QString &text)
    : QEvent(static_cast<QEvent::Type>(CONSOLDIROZOVO_MESSAGE_EVENT_TYPE)), text(text)
{
}

ConsoldIrozovoMessageEvent::~ConsoldIrozovoMessageEvent() = default;

void ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent(const QString &text)
{
    postToMainWidget(new ConsoldIrozovoMessageEvent(text));
}
