// Helpers of the tests of Qt code: short conversions, Qt texts printed
// readably in failure messages, a stand-in for the main window, captured
// debug output and pictures of screen states.
#pragma once

#include "board/globals.h"

#include <QCoreApplication>
#include <QDir>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <ostream>
#include <string>

inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}

namespace testsupport
{

inline QString q(const std::string &s)
{
    return QString::fromStdString(s);
}

// Saves the widget as <build>/pictures/<name>.png; true when it was written.
inline bool savePicture(QWidget *widget, const QString &name)
{
    const QString dir = QStringLiteral(VELLIX_BINARY_DIR "/pictures");
    QDir().mkpath(dir);
    return widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

// Stands in for the main window, the target of the events that workers
// post, while it lives.
class WindowStandIn : public QObject
{
public:
    WindowStandIn() : saved(gMainWidget) { gMainWidget = this; }
    ~WindowStandIn() override { gMainWidget = saved; }
    // Delivers what is queued for this receiver.
    void deliver() { QCoreApplication::sendPostedEvents(this, 0); }

private:
    QObject *saved;
};

// Collects Qt's debug messages while it lives.
class MessageCapture
{
public:
    MessageCapture()
    {
        lines().clear();
        previous =
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) { lines() << text; });
    }
    ~MessageCapture() { qInstallMessageHandler(previous); }
    MessageCapture(const MessageCapture &) = delete;
    MessageCapture &operator=(const MessageCapture &) = delete;
    static QStringList &lines()
    {
        static QStringList captured;
        return captured;
    }
    static std::string text() { return lines().join(QLatin1Char('\n')).toStdString(); }

private:
    QtMessageHandler previous;
};

// Debug output on while it lives.
class DebugOn
{
public:
    DebugOn() : saved(debugLevel()) { setDebugLevel(1); }
    ~DebugOn() { setDebugLevel(saved); }
    DebugOn(const DebugOn &) = delete;
    DebugOn &operator=(const DebugOn &) = delete;

private:
    int saved;
};

} // namespace testsupport
