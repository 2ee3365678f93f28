// Runs one external program on a thread of its own so the GUI never waits.
#pragma once

#include <QEvent>
#include <QMutex>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QThread>

// Output lines of one wake-up: standard output first, then standard error.
class RunCmdThreadEvent : public QEvent
{
public:
    RunCmdThreadEvent(QEvent::Type type, const QStringList &lines) : QEvent(type), lines(lines) {}
    ~RunCmdThreadEvent() override;

    QStringList lines;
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

    void deliver(const QByteArray &out, const QByteArray &err);
};
