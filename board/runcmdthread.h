// Runs one external program on a thread of its own so the GUI never waits.
#pragma once

#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

// Output lines of one wake-up: standard output first, then standard error.
// Each channel's text is split at its line feeds with empty pieces kept, so
// every piece but a channel's last was ended by a line feed, and a channel
// that brought nothing gives one empty piece. Where the two channels meet is
// told by stdoutPieces: without it, a line still open at the end of one
// channel could not be told from one that was ended.
class RunCmdThreadEvent : public QEvent
{
public:
    // All pieces of one channel.
    RunCmdThreadEvent(QEvent::Type type, const QStringList &lines)
        : QEvent(type), lines(lines), stdoutPieces(lines.size())
    {
    }
    RunCmdThreadEvent(QEvent::Type type, const QStringList &lines, qsizetype stdoutPieces)
        : QEvent(type), lines(lines), stdoutPieces(stdoutPieces)
    {
    }
    ~RunCmdThreadEvent() override;

    QStringList lines;
    // The first stdoutPieces of lines are standard output's.
    qsizetype stdoutPieces;
};

class RunCmdThread : public QThread
{
    Q_OBJECT

public:
    // Exit code of a program that could not start or was ended by a signal;
    // no normal exit gives it.
    static constexpr int kNoExitCode = -1;

    RunCmdThread(QString program, QStringList args, bool collectLines, QEvent::Type eventType, QObject *receiver,
                 QObject *parent = nullptr);
    ~RunCmdThread() override;

    int getExitCode();
    QString getStdoutText();
    QString getStderrText();
    QStringList getLines();
    qint64 getPid();
    void cleanResult();

    // Before start(): the program runs in a process group of its own, which
    // a stop request ends with everything the program started; the
    // terminal's signals no longer reach it.
    void setOwnProcessGroup(bool own) { ownGroup = own; }
    // Ends the program early, from any thread: SIGTERM now, SIGKILL once
    // graceMs have passed without its end; only the program this thread
    // started (and its process group, when it has one) is signalled. Its
    // end then comes as any other, with kNoExitCode unless it exited itself.
    void requestStop(int graceMs);

signals:
    // Kept for creators that connect by name; the end is told by finished().
    void terminated();

protected:
    void run() override;

private:
    QMutex stdoutMutex;
    QMutex stderrMutex;
    QMutex exitCodeMutex;
    QMutex linesMutex;
    QString stdoutText;
    QString stderrText;
    QString program;
    QStringList args;
    QStringList lines;
    QEvent::Type eventType;
    QObject *receiver;
    qint64 pid = -1;
    bool collectLines;
    int exitCode = kNoExitCode;
    int delayBefore = 0;
    int delayAfter = 0;
    bool syncAfter = false;

    // Stop requests, read by run() between its waits.
    QMutex stopMutex;
    bool stopRequested = false;
    int stopGraceMs = 0;
    bool ownGroup = false;

    void deliver(const QByteArray &out, const QByteArray &err);
    // Waits for the program's end, delivering its output as it comes when
    // streaming, and signals it as a stop request asks.
    void waitForEnd(QProcess &process, bool streaming);
};
