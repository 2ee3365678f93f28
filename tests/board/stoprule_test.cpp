#include "board/loopedrun.h"
#include "board/seams.h"
#include "board/stoprule.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <future>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

namespace
{
bool gone(pid_t target)
{
    return kill(target, 0) == -1 && errno == ESRCH;
}

// A shell line deaf to SIGTERM, with a child of its own, that writes its
// own process id and its child's to pids, then never ends.
std::string hungWithChild(const std::string &pids)
{
    return "trap '' TERM; sleep 100000 & echo \"$$ $!\" >" + testsupport::shq(pids) + "; while :; do sleep 1; done";
}

// Nothing is left of the group the leader led nor of its child, once the
// system has reaped what was killed; outlived names what they must not
// outlive.
void expectGroupAndChildGone(long long leader, long long child, const std::string &outlived)
{
    QDeadlineTimer reaped(20000);
    while (!(gone(pid_t(-leader)) && gone(pid_t(child))) && !reaped.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(gone(pid_t(-leader))) << "the program's group outlived " << outlived;
    EXPECT_TRUE(gone(pid_t(child))) << "the program's child outlived " << outlived;
}

// Waits (bounded) until the file holds a line.
std::string waitForFile(const std::string &path)
{
    QDeadlineTimer deadline(20000);
    while (testsupport::read_file(path).find('\n') == std::string::npos && !deadline.hasExpired())
        QThread::msleep(10);
    return testsupport::read_file(path);
}

struct JobStopCleared {
    ~JobStopCleared()
    {
        stop_clear_job();
        stop_set_grace_ms(0);
    }
};
} // namespace

TEST(StopRule, ThePlainRunnerTellsHowAProgramEnded)
{
    const struct {
        const char *command;
        int code;
    } cases[] = {{"exit 3", 3}, {"true", 0}, {"kill -9 $$", -1}, {"kill -TERM $$; sleep 5", -1}};
    for (const auto &c : cases) {
        const char *argv[] = {"/bin/sh", "-c", c.command, nullptr};
        bool stopped = true;
        EXPECT_EQ(run_stoppable(argv, &stopped), c.code) << c.command;
        EXPECT_FALSE(stopped) << c.command;
        EXPECT_EQ(seam_run(argv), c.code) << c.command;
    }
    const char *missing[] = {"/no/such/program", nullptr};
    EXPECT_EQ(seam_run(missing), -1);
    // Standard input is empty: a program that reads it ends.
    const char *reads[] = {"/bin/sh", "-c", "read x; exit 4", nullptr};
    EXPECT_EQ(seam_run(reads), 4);
}

// A program deaf to SIGTERM, with a child of its own, in the runner when
// the job is cancelled: SIGTERM to its group, SIGKILL after the grace, and
// nothing of the group left when the runner returns.
TEST(StopRule, ACancelEndsAHungProgramAndItsGroup)
{
    JobStopCleared cleared;
    testsupport::TempDir dir("stoprule");
    const std::string pids = dir / "pids";
    stop_set_grace_ms(300);
    const std::string script = hungWithChild(pids);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    bool stopped = false;
    auto run = std::async(std::launch::async, [&] { return run_stoppable(argv, &stopped); });
    long long leader = 0, child = 0;
    ASSERT_EQ(sscanf(waitForFile(pids).c_str(), "%lld %lld", &leader, &child), 2);
    // The program leads a group of its own: the installer's group is not signalled.
    EXPECT_EQ(getpgid(pid_t(leader)), pid_t(leader));
    EXPECT_NE(getpgid(pid_t(leader)), getpgrp());

    QElapsedTimer clock;
    clock.start();
    stop_request_job();
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), -1);
    EXPECT_TRUE(stopped);
    EXPECT_GE(clock.elapsed(), 300) << "killed before its grace";
    // Killed; gone once the system has reaped what the program left.
    expectGroupAndChildGone(leader, child, "the runner");
}

// Started once the stop stands (a clean-up after it): a short program runs
// to its end; one that hangs still ends, after its grace and the rule's.
TEST(StopRule, ACleanUpAfterAStopRunsButNeverHangs)
{
    JobStopCleared cleared;
    testsupport::TempDir dir("stoprule");
    stop_set_grace_ms(200);
    stop_request_job();
    const std::string mark = dir / "ran";
    const std::string quick = "echo ran >" + testsupport::shq(mark);
    const char *shortOne[] = {"/bin/sh", "-c", quick.c_str(), nullptr};
    bool stopped = true;
    EXPECT_EQ(run_stoppable(shortOne, &stopped), 0);
    EXPECT_FALSE(stopped);
    EXPECT_EQ(testsupport::read_file(mark), "ran\n");

    const char *hung[] = {"/bin/sh", "-c", "trap '' TERM; while :; do sleep 1; done", nullptr};
    auto run = std::async(std::launch::async, [&] { return run_stoppable(hung, &stopped); });
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get(), -1);
    EXPECT_TRUE(stopped);
}

// A stop signal's request (set for good, from the handler) ends a hung
// program that the runner waits for, as a cancel does. In a child process
// of its own, since the request is never taken back.
TEST(StopRule, TheProgramsStopRequestEndsAHungProgram)
{
    testsupport::TempDir dir("stoprule");
    const std::string pids = dir / "pids";
    const std::string script = "trap '' TERM; echo $$ >" + testsupport::shq(pids) + "; while :; do sleep 1; done";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        stop_set_grace_ms(200);
        std::thread stopper([&] {
            waitForFile(pids);
            stop_request_program();
        });
        const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        const int rc = seam_run(argv);
        stopper.join();
        _exit(rc == -1 && stop_requested() ? 0 : 1);
    }
    int status = -1;
    QDeadlineTimer deadline(30000);
    while (waitpid(child, &status, WNOHANG) == 0 && !deadline.hasExpired())
        QThread::msleep(20);
    if (deadline.hasExpired()) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the hung program was not ended";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const long long hung = std::atoll(testsupport::read_file(pids).c_str());
    ASSERT_GT(hung, 0);
    QDeadlineTimer reaped(20000);
    while (!gone(pid_t(-hung)) && !reaped.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(gone(pid_t(-hung)));
}

// A program that the GUI thread waits for: its event loop goes on meanwhile,
// so a Cancel taken there (a timer here) ends a hung one and its group by
// the rule; a quick one just gives its exit code.
TEST(StopRule, TheGuiThreadsLoopRunsWhileItWaitsAndItsCancelEndsTheProgram)
{
    JobStopCleared cleared;
    testsupport::TempDir dir("stoprule");
    const char *quick[] = {"/bin/sh", "-c", "exit 5", nullptr};
    EXPECT_EQ(runKeepingEventLoop(quick), 5);

    const std::string pids = dir / "pids";
    stop_set_grace_ms(300);
    const std::string script = hungWithChild(pids);
    const char *argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
    bool askedInLoop = false;
    QTimer cancel;
    cancel.setInterval(10);
    QObject::connect(&cancel, &QTimer::timeout, [&] {
        if (testsupport::read_file(pids).find('\n') == std::string::npos)
            return;
        cancel.stop();
        askedInLoop = true;
        stop_request_job();
    });
    cancel.start();
    // A guard only: a loop that never ran would leave the program hung.
    std::promise<void> returned;
    std::thread guard([&, done = returned.get_future()] {
        if (done.wait_for(std::chrono::seconds(30)) == std::future_status::timeout)
            stop_request_job();
    });
    const int rc = runKeepingEventLoop(argv);
    returned.set_value();
    guard.join();
    EXPECT_TRUE(askedInLoop) << "the event loop did not run while the program ran";
    EXPECT_EQ(rc, -1);
    long long leader = 0, child = 0;
    ASSERT_EQ(sscanf(testsupport::read_file(pids).c_str(), "%lld %lld", &leader, &child), 2);
    expectGroupAndChildGone(leader, child, "the call");
}
