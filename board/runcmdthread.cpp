#include "board/runcmdthread.h"

#include "board/stoprule.h"

#include <QCoreApplication>
#include <QMutexLocker>
#include <QElapsedTimer>
#include <QProcess>

#include <algorithm>
#include <csignal>
#include <unistd.h>

RunCmdThreadEvent::~RunCmdThreadEvent() = default;

RunCmdThread::RunCmdThread(QString program, QStringList args, bool collectLines, QEvent::Type eventType,
                           QObject *receiver, QObject *parent)
    : QThread(parent), program(std::move(program)), args(std::move(args)), eventType(eventType), receiver(receiver),
      collectLines(collectLines)
{
}

RunCmdThread::~RunCmdThread() = default;

int RunCmdThread::getExitCode()
{
    QMutexLocker lock(&exitCodeMutex);
    return exitCode;
}

QString RunCmdThread::getStdoutText()
{
    QMutexLocker lock(&stdoutMutex);
    return stdoutText;
}

QString RunCmdThread::getStderrText()
{
    QMutexLocker lock(&stderrMutex);
    return stderrText;
}

QStringList RunCmdThread::getLines()
{
    QMutexLocker lock(&linesMutex);
    return lines;
}

qint64 RunCmdThread::getPid()
{
    // Written by run() on the worker thread, under the same lock.
    QMutexLocker lock(&exitCodeMutex);
    return pid;
}

void RunCmdThread::cleanResult()
{
    {
        QMutexLocker lock(&stdoutMutex);
        stdoutText.clear();
    }
    {
        QMutexLocker lock(&stderrMutex);
        stderrText.clear();
    }
    {
        QMutexLocker lock(&exitCodeMutex);
        exitCode = kNoExitCode;
    }
    QMutexLocker lock(&linesMutex);
    lines.clear();
}

void RunCmdThread::deliver(const QByteArray &out, const QByteArray &err)
{
    QStringList batch = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    const qsizetype stdoutPieces = batch.size();
    batch += QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    if (eventType != QEvent::None) {
        if (receiver)
            QCoreApplication::postEvent(receiver, new RunCmdThreadEvent(eventType, batch, stdoutPieces));
    } else if (collectLines) {
        QMutexLocker lock(&linesMutex);
        lines += batch;
    }
}

void RunCmdThread::requestStop(int graceMs)
{
    QMutexLocker lock(&stopMutex);
    if (stopRequested)
        return;
    stopRequested = true;
    stopGraceMs = graceMs;
}

namespace
{
// How often a wait for the program looks at the stop request.
constexpr int kStopPollMs = 50;
} // namespace

void RunCmdThread::waitForEnd(QProcess &process, bool streaming)
{
    child_stop stop;
    child_stop_init(&stop, static_cast<pid_t>(process.processId()), ownGroup);
    bool stopping = false;
    int grace = 0;
    for (;;) {
        if (streaming) {
            if (!process.waitForReadyRead(kStopPollMs) && process.state() != QProcess::NotRunning)
                process.waitForFinished(kStopPollMs);
            // The wait for the end reads what comes meanwhile too: each
            // wake-up that brought output delivers it.
            const QByteArray out = process.readAllStandardOutput();
            if (!out.isEmpty())
                deliver(out, process.readAllStandardError());
        } else if (process.state() != QProcess::NotRunning) {
            process.waitForFinished(kStopPollMs);
        }
        // Only this thread reaps the child: while it is not reaped its
        // number (and its group's) cannot have gone to another process.
        if (process.state() == QProcess::NotRunning) {
            // A stopped program's group is ended whole: what it started
            // is not left behind it.
            if (stopping)
                child_stop_end_group(&stop, grace);
            return;
        }
        {
            QMutexLocker lock(&stopMutex);
            // A stop of the whole program ends every program it started.
            if (!stopRequested && stop_program_requested()) {
                stopRequested = true;
                stopGraceMs = stop_grace_ms();
            }
            if (!stopRequested)
                continue;
            grace = stopGraceMs;
        }
        stopping = true;
        child_stop_step(&stop, grace);
    }
}

void RunCmdThread::run()
{
    if (delayBefore > 0)
        QThread::sleep(static_cast<unsigned long>(delayBefore));

    const bool streaming = eventType != QEvent::None || collectLines;
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (ownGroup)
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
    process.start(program, args, QIODevice::ReadWrite);
    int code = kNoExitCode;
    if (process.waitForStarted(-1)) {
        {
            QMutexLocker lock(&exitCodeMutex);
            pid = process.processId();
        }
        // A command that reads its standard input sees its end at once.
        process.closeWriteChannel();
        waitForEnd(process, streaming);
        if (streaming) {
            // Output that arrived after the last wake-up, standard error
            // written after the last standard-output line among it.
            QByteArray out = process.readAllStandardOutput();
            QByteArray err = process.readAllStandardError();
            if (!out.isEmpty() || !err.isEmpty())
                deliver(out, err);
        }
        if (process.exitStatus() == QProcess::NormalExit && process.error() != QProcess::Crashed)
            code = process.exitCode();
    }

    if (!streaming) {
        QString out = getStdoutText() + QString::fromUtf8(process.readAllStandardOutput());
        QString err = getStderrText() + QString::fromUtf8(process.readAllStandardError());
        {
            QMutexLocker lock(&stdoutMutex);
            stdoutText = out;
        }
        QMutexLocker lock(&stderrMutex);
        stderrText = err;
    }
    {
        QMutexLocker lock(&exitCodeMutex);
        exitCode = code;
    }
    // QProcess reaps its own child; waiting here again could take another's.
    process.close();

    if (syncAfter)
        ::sync();
    if (delayAfter > 0)
        QThread::sleep(static_cast<unsigned long>(delayAfter));
}
