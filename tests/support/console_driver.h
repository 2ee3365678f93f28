// A driver of the outside console client (console_client.cpp) as a child
// process: one command line at a time, one reply line each; the client is
// asked to quit when the driver goes.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace testsupport
{

class ConsoleDriver
{
public:
    explicit ConsoleDriver(const QStringList &args = {},
                           const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment());
    ~ConsoleDriver();
    ConsoleDriver(const ConsoleDriver &) = delete;
    ConsoleDriver &operator=(const ConsoleDriver &) = delete;

    QByteArray command(const QByteArray &line);
    // The next line of the client, without its end; "" when none came in
    // time. Events are served while it waits, so that a console bridge of
    // this process answers the client.
    QByteArray nextLine(int ms = 10000);

protected:
    QProcess process;
};

} // namespace testsupport
