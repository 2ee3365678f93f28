/*
 * RunCmdThread runs real shell commands here, and its results are checked in each way it hands
 * them out: stored text, collected lines, or events posted to a receiver. finish() starts the
 * thread, waits for it and then delivers posted events by hand, since no event loop runs in these
 * tests. Two tests start the thread themselves because they must act while the command is still
 * running.
 */
#include "board/runcmdthread.h"
#include "tests/support/support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace
{
// The test chooses this number and passes it to the thread. It lies above QEvent::User (1000), so
// QObject hands such events to customEvent().
const QEvent::Type kOutput = static_cast<QEvent::Type>(1102);

// Lives on the test's thread, so events fills only while that thread delivers posted events and
// needs no lock.
class Collector : public QObject
{
public:
    QList<QStringList> events;

protected:
    void customEvent(QEvent *e) override
    {
        if (e->type() == kOutput)
            events << static_cast<RunCmdThreadEvent *>(e)->lines;
    }
};

// Runs to the end (bounded) and delivers the posted events.
bool finish(RunCmdThread &t, int ms = 20000)
{
    t.start();
    bool done = t.wait(ms);
    QCoreApplication::sendPostedEvents();
    return done;
}

QStringList shc(const char *cmd)
{
    return {"-c", cmd};
}
} // namespace

TEST(RunCmdThread, ExitCodes)
{
    // Only a normal exit yields a code. A program that cannot start and a shell that kills itself
    // by signal both give kNoExitCode.
    const struct {
        QString program;
        QStringList args;
        int code;
    } cases[] = {
        {"/bin/sh", shc("exit 3"), 3},
        {"/bin/sh", shc("true"), 0},
        {"/no/such/program", {}, RunCmdThread::kNoExitCode},
        {"/bin/sh", shc("kill -9 $$"), RunCmdThread::kNoExitCode},
        {"/bin/sh", shc("kill -TERM $$; sleep 5"), RunCmdThread::kNoExitCode},
    };
    for (const auto &c : cases) {
        RunCmdThread t(c.program, c.args, false, QEvent::None, nullptr);
        EXPECT_EQ(t.getExitCode(), -1);
        ASSERT_TRUE(finish(t)) << c.args.join(' ').toStdString();
        EXPECT_EQ(t.getExitCode(), c.code) << c.program.toStdString() << " " << c.args.join(' ').toStdString();
    }
    RunCmdThread missing("/no/such/program", {}, false, kOutput, nullptr);
    ASSERT_TRUE(finish(missing));
    EXPECT_EQ(missing.getPid(), -1);
}

TEST(RunCmdThread, StandardInputIsClosed)
{
    // At end of input, read leaves x empty and the shell goes on to print got[]. With an open,
    // silent input it would wait until the limit.
    RunCmdThread t("/bin/sh", shc("read x; echo \"got[$x]\""), false, QEvent::None, nullptr);
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(finish(t, 10000)) << "a command reading stdin hung";
    EXPECT_EQ(t.getStdoutText().toStdString(), "got[]\n");
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST(RunCmdThread, TextModeKeepsBothChannels)
{
    RunCmdThread t("/bin/sh", shc("echo a; echo b 1>&2"), false, QEvent::None, nullptr);
    ASSERT_TRUE(finish(t));
    EXPECT_EQ(t.getStdoutText().toStdString(), "a\n");
    EXPECT_EQ(t.getStderrText().toStdString(), "b\n");
    EXPECT_EQ(t.getExitCode(), 0);
    // Clearing also puts the exit code back to -1, the value it has before a run.
    t.cleanResult();
    EXPECT_TRUE(t.getStdoutText().isEmpty());
    EXPECT_EQ(t.getExitCode(), -1);
}

TEST(RunCmdThread, EventModeDeliversLateStandardError)
{
    // The error line comes only once the output line has been delivered, so
    // that the two come in two reads.
    testsupport::TempDir dir("late");
    const std::string go = dir / "go";
    Collector receiver;
    RunCmdThread t("/bin/sh",
                   {"-c", QString::fromStdString("echo a; while [ ! -e " + testsupport::shq(go) +
                                                 " ]; do sleep 0.01; done; echo b 1>&2")},
                   false, kOutput, &receiver);
    t.start();
    QElapsedTimer guard;
    guard.start();
    // Ends at the first event, but also if the thread finishes early or a minute passes, so a lost
    // event fails the test and does not hang it.
    while (receiver.events.isEmpty() && !t.isFinished() && guard.elapsed() < 60000) {
        QThread::msleep(5);
        QCoreApplication::sendPostedEvents(&receiver);
    }
    // Written whatever ended the loop above, because the shell polls for this file and would
    // otherwise never exit.
    testsupport::write_file(go, "");
    ASSERT_TRUE(t.wait(60000));
    QCoreApplication::sendPostedEvents();
    QStringList all;
    for (const QStringList &lines : receiver.events)
        all += lines;
    // Splitting "a\n" leaves an empty item after the line, and a silent channel adds another. Only
    // the real lines are compared.
    all.removeAll(QString());
    EXPECT_EQ(all, (QStringList{"a", "b"}));
    ASSERT_FALSE(receiver.events.isEmpty());
    EXPECT_EQ(receiver.events.first().first(), "a");
    EXPECT_EQ(receiver.events.first(), (QStringList{"a", "", ""})); // stdout items, then the empty stderr
}

TEST(RunCmdThread, CollectModeAppendsLines)
{
    // Lines are split at the newline alone, so the carriage return stays on x.
    RunCmdThread t("/bin/sh", shc("printf 'x\\r\\ny\\n'"), true, QEvent::None, nullptr);
    ASSERT_TRUE(finish(t));
    QStringList lines = t.getLines();
    lines.removeAll(QString());
    EXPECT_EQ(lines, (QStringList{"x\r", "y"}));
    EXPECT_GT(t.getPid(), 0);
}

TEST(RunCmdThread, OwnTerminatedSignalIsNeverEmitted)
{
    RunCmdThread t("/bin/sh", shc("exit 0"), false, QEvent::None, nullptr);
    int terminated = 0, finished = 0;
    // A connect by name is resolved at run time and returns false if the signal does not exist, so
    // the result itself is checked.
    EXPECT_TRUE(QObject::connect(&t, SIGNAL(terminated()), &t, SLOT(quit()))); // binds to our own signal
    QObject::connect(&t, &RunCmdThread::terminated, [&] { ++terminated; });
    // Without a context object the lambda runs on the thread that emits, here the worker. The
    // count is read only after finish() has waited for that thread.
    QObject::connect(&t, &QThread::finished, [&] { ++finished; });
    ASSERT_TRUE(finish(t));
    QCoreApplication::processEvents();
    EXPECT_EQ(terminated, 0);
    EXPECT_EQ(finished, 1);
}

TEST(RunCmdThread, PidIsReadWhileTheCommandRuns)
{
    // Read from this thread while run() stores it on the worker: the answer
    // is -1 or the child's own id, never anything between (a race detector
    // build reports the unguarded read of old).
    RunCmdThread t("/bin/sh", shc("echo $$; sleep 0.3"), false, QEvent::None, nullptr);
    t.start();
    qint64 seen = -1;
    QElapsedTimer clock;
    clock.start();
    while (!t.isFinished() && clock.elapsed() < 20000) {
        const qint64 pid = t.getPid();
        // The id is -1 until the child has started, so only real values are kept. The sleep in the
        // command leaves time to catch one.
        if (pid != -1)
            seen = pid;
    }
    ASSERT_TRUE(t.wait(20000));
    // The shell printed its own id through $$, which gives an independent value to compare with.
    EXPECT_EQ(QString::number(seen), t.getStdoutText().trimmed());
}
