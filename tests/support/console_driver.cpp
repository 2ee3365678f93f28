/*
 * Talks to a child process over its pipes, one line out and one line back. The wait for a reply
 * also runs this process's event loop, since the reply may depend on work done here.
 */
#include "tests/support/console_driver.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

namespace testsupport
{

ConsoleDriver::ConsoleDriver(const QStringList &args, const QProcessEnvironment &env)
{
    process.setProgram(QStringLiteral(VELLIX_BINARY_DIR "/bin/vellix_console_client"));
    process.setArguments(args);
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

ConsoleDriver::~ConsoleDriver()
{
    if (process.state() != QProcess::NotRunning) {
        // Either the quit line or the end of input ends the client's loop; one still there after 3
        // seconds is killed.
        process.write("quit\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(1000);
    }
}

QByteArray ConsoleDriver::command(const QByteArray &line)
{
    process.write(line + "\n");
    return nextLine();
}

QByteArray ConsoleDriver::nextLine(int ms)
{
    QDeadlineTimer deadline(ms);
    // An exited client ends the wait before the deadline.
    while (!process.canReadLine() && process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForReadyRead(10);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QByteArray line = process.readLine();
    return line.endsWith('\n') ? line.chopped(1) : line;
}

} // namespace testsupport
