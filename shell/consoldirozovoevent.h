// The two events of the text console: a screen for the console (lines and
// the answers it accepts) and a message typed at the console.
#pragma once

#include <QEvent>
#include <QStringList>

class ConsoldIrozovoEvent : public QEvent
{
public:
    static constexpr QEvent::Type CONSOLDIROZOVO_EVENT_TYPE = static_cast<QEvent::Type>(1104);
    ConsoldIrozovoEvent(const QStringList &lines, const QStringList &answers);
    ~ConsoldIrozovoEvent() override;

    // Posts the screen to the main window; it is shown when delivered.
    static void showTextToConsoldIrozovo(const QStringList &lines, const QStringList &answers);

    QStringList lines;
    QStringList answers;
};

class ConsoldIrozovoMessageEvent : public QEvent
{
public:
    static constexpr QEvent::Type CONSOLDIROZOVO_MESSAGE_EVENT_TYPE = static_cast<QEvent::Type>(1105);
    explicit ConsoldIrozovoMessageEvent(const QString &text);
    ~ConsoldIrozovoMessageEvent() override;

    static void sendConsoldIrozovoMessageEvent(const QString &text);

    QString text;
};
