#include "tests/tools/private_root.h"

#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace toolstest;
using testsupport::read_file;

namespace
{
const char *const kJson = "/tmp/cardwatch.json";
const char *const kLog = "/tmp/cardwatch.log";
const char *const kPidFile = "/var/run/cardwatch.pid";
const char *const kTrigger = "/proc/sysrq-trigger";
// The card whose removal must end in a reboot. The onboard path below serves as a prefix: with
// "boot0" added its last part is mmcblk0boot0.
const char *const kCard = "/devices/platform/fe2c0000.mmc/mmc_host/mmc1/mmc1:59b4/block/mmcblk1";
const char *const kOnboard = "/devices/platform/fe310000.mmc/mmc_host/mmc0/mmc0:0001/block/mmcblk0";

// What a finished child wrote on its output pipe (its reason to fail).
std::string read_available(int fd)
{
    // Waits at most 100 ms for more text, because a process that still holds the pipe open would
    // otherwise block the read for good. The size is checked before a read, so the result can pass
    // 65536 by less than one buffer.
    std::string text;
    char buf[4096];
    struct pollfd p = {fd, POLLIN, 0};
    ssize_t n;
    while (text.size() < 65536 && poll(&p, 1, 100) > 0 && (n = read(fd, buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(n));
    return text;
}

// Compared with the whole file, so spacing and the empty error text count as well.
std::string state_json(const char *state)
{
    return std::string("{ \"status\": \"") + state + "\", \"error_msg\": \"\" }";
}

std::string disk_event(const char *action, const std::string &devpath, const char *devtype = "disk")
{
    // The name is what follows the last slash: ".../block/mmcblk1" gives DEVNAME=mmcblk1.
    std::string name = devpath.substr(devpath.rfind('/') + 1);
    return uevent(action, devpath,
                  {"SUBSYSTEM=block", "MAJOR=179", "MINOR=0", "DEVNAME=" + name, std::string("DEVTYPE=") + devtype,
                   "SEQNUM=4711"});
}

class Cardwatch : public testing::Test
{
protected:
    void SetUp() override
    {
        VELLIX_PRIVATE_ROOT_OR_SKIP(root);
        root.install("cardwatch");
        for (const char *led : {"status_led", "sys_led", "wan_led", "lan_led"})
            root.write(std::string("/sys/class/leds/") + led + "/trigger", "");
        // The daemon writes "b" to this path, which on the real file reboots the machine at once.
        // The test stops here unless the path leads to the plain file in the root.
        ASSERT_TRUE(root.triggerIsStandIn());
    }

    void TearDown() override
    {
        // A start that failed halfway may have left a daemon whose pid was not stored, so the pid
        // file is asked again. A pid of -1 is harmless below: signalChild refuses it.
        if (daemon <= 0)
            daemon = read_pid_file(root / kPidFile);
        reaper.killChild(daemon);
        reaper.killChild(tracer);
    }

    // Starts the daemon as the installer does and waits until it listens.
    // It asserts: call it under ASSERT_NO_FATAL_FAILURE, so that no test
    // goes on without its daemon.
    void startDaemon(const char *cpuinfo)
    {
        // Written before the start, since the daemon logs its board right after it begins to
        // listen.
        root.write("/proc/cpuinfo", cpuinfo);
        int out = -1;
        pid_t first = root.start({"/usr/bin/cardwatch"}, &out);
        ASSERT_GT(first, 0);
        // The caller's process returns at once, successfully.
        const int status = reaper.waitExit(first, 60000);
        // Read on failure alone: after a good start the daemon may still hold the pipe and nothing
        // needs explaining.
        const std::string said = status == 0 ? std::string() : read_available(out);
        close(out);
        ASSERT_EQ(status, 0) << "cardwatch did not start: " << said;
        // The condition also stores the pid. A file not yet finished reads as -1 and is tried
        // again.
        ASSERT_TRUE(wait_until(60000, [&] { return (daemon = read_pid_file(root / kPidFile)) > 0; }))
            << "no daemon wrote its pid file; log: " << root.read(kLog);
        // Events sent before the daemon's socket listens would be lost, so the tests wait for this
        // state before they send.
        ASSERT_TRUE(wait_until(60000, [&] { return root.read(kJson) == state_json("waiting_user"); }))
            << root.read(kJson) << root.read(kLog);
        ASSERT_FALSE(reaper.hasEnded(daemon));
    }

    // Stops the daemon and waits until the kernel shows it stopped.
    void stopDaemon()
    {
        // The signal takes effect some time after kill returns, hence the wait that follows.
        ASSERT_TRUE(reaper.signalChild(daemon, SIGSTOP)) << "pid " << daemon << " is no daemon of this test";
        ASSERT_TRUE(wait_until(60000, [&] {
            const std::string stat = read_file("/proc/" + std::to_string(daemon) + "/stat");
            // The state letter follows the program name in parentheses, as in "812 (cardwatch) T
            // 1".
            return stat.find(") T ") != std::string::npos;
        }));
    }

    // The board is logged just after the daemon starts listening.
    void expectLogStart(const std::string &start)
    {
        // The result of the wait is not looked at: the comparison below fails with the actual text
        // if the log stayed short.
        wait_until(60000, [&] { return root.read(kLog).size() >= start.size(); });
        EXPECT_EQ(root.read(kLog).substr(0, start.size()), start);
    }

    bool logHas(const std::string &text) { return root.read(kLog).find(text) != std::string::npos; }

    void send(const std::vector<std::string> &events, int repeat = 1)
    {
        std::string why;
        // A failed assertion leaves just this function, so callers wrap send in
        // ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_TRUE(send_uevents(daemon, events, repeat, &why, reaper)) << why;
    }

    // Sends an event the daemon ignores and waits until it has read it, so
    // that everything sent before has been handled. A queue that overflowed
    // takes nothing until it has drained, so the marker is sent again.
    void settle()
    {
        // Up to 300 tries of 200 ms make about 60 seconds. Each try has a new marker number, also
        // across calls, so an old log line cannot be taken for the present marker.
        bool seen = false;
        for (int attempt = 0; attempt < 300 && !seen; attempt++) {
            const std::string marker = "/devices/virtual/misc/marker" + std::to_string(markers++);
            ASSERT_NO_FATAL_FAILURE(send({uevent("change", marker, {"SUBSYSTEM=misc"})}));
            seen = wait_until(200, [&] { return logHas("recv: change@" + marker + "\n"); });
        }
        ASSERT_TRUE(seen) << root.read(kLog).substr(0, 2000);
    }

    void removeCardAndExpectReboot()
    {
        ASSERT_NO_FATAL_FAILURE(send({disk_event("remove", kCard)}));
        ASSERT_TRUE(wait_until(60000, [&] { return root.read(kTrigger) == "b"; })) << root.read(kLog);
        // Read without a further wait: the daemon must have stored this state before it wrote the
        // trigger, for after a real reboot there would be no later.
        EXPECT_EQ(root.read(kJson), state_json("done_with_ok"));
        // The stand-in trigger rebooted nothing, so the daemon ends normally.
        EXPECT_EQ(reaper.waitExit(daemon, 60000), 0);
        const std::string log = root.read(kLog);
        // The expected last line is 26 characters long. The minimum keeps the subtraction from
        // wrapping around when the log is shorter.
        EXPECT_EQ(log.substr(log.size() - std::min<size_t>(log.size(), 26)), "/usr/bin/cardwatch exited\n");
    }

    PrivateRoot root;
    Reaper reaper;
    pid_t daemon = -1;
    pid_t tracer = -1;
    int markers = 0;
};
} // namespace

// Sends events that resemble the card's removal but differ in one respect, such as another action,
// another kind of disk, a boot or rpmb area, a name without a number, or a partition. None may
// cause a reboot; then the real removal must.
TEST_F(Cardwatch, RebootsOnlyWhenTheWholeCardDiskIsRemoved)
{
    // Its table stops before this board, which it reports as unknown.
    ASSERT_NO_FATAL_FAILURE(startDaemon("Hardware\t: kelvra-t4\nRevision\t: 0003\n"));
    expectLogStart("/usr/bin/cardwatch started\nunknow board:-1\n");

    std::string longEvent = disk_event("remove", std::string(kCard) + "/mmcblk1p1", "partition");
    longEvent += "PAD=" + std::string(5000, 'p') + '\0'; // more than one receive takes
    ASSERT_NO_FATAL_FAILURE(send({
        disk_event("add", kCard),
        disk_event("remove", "/devices/platform/usb/1-1/host0/target0:0:0/0:0:0:0/block/sda"),
        disk_event("remove", std::string(kOnboard) + "boot0"),
        disk_event("remove", std::string(kOnboard) + "rpmb"),
        disk_event("remove", "/devices/virtual/block/mmcblk"),
        longEvent,
    }));
    // Without this the checks below could pass merely because the daemon had not read the events
    // yet.
    ASSERT_NO_FATAL_FAILURE(settle());
    // The head of the oversized event must still be logged, although its end did not fit.
    EXPECT_TRUE(logHas("recv: remove@" + std::string(kCard) + "/mmcblk1p1\n"));
    EXPECT_EQ(root.read(kJson), state_json("waiting_user"));
    EXPECT_EQ(root.read(kTrigger), "");
    EXPECT_EQ(root.read("/sys/class/leds/status_led/trigger"), "");

    ASSERT_NO_FATAL_FAILURE(removeCardAndExpectReboot());
    EXPECT_EQ(root.read("/sys/class/leds/status_led/trigger"), "default-on");
    EXPECT_EQ(root.read("/sys/class/leds/sys_led/trigger"), "default-on");
    EXPECT_EQ(root.read("/sys/class/leds/wan_led/trigger"), "none");
    EXPECT_EQ(root.read("/sys/class/leds/lan_led/trigger"), "none");
    // LEDs the board lacks are skipped, not created.
    EXPECT_FALSE(root.exists("/sys/class/leds/lan1_led/trigger"));
    EXPECT_FALSE(root.exists("/sys/class/leds/lan2_led"));
}

// Covers two disturbances in one run: a second start, which must change nothing, and a full
// receive queue, after which the daemon must still react to the card.
TEST_F(Cardwatch, SecondInstanceLeavesTheFirstAloneAndOverflowIsSurvived)
{
    ASSERT_NO_FATAL_FAILURE(startDaemon("Hardware\t: kelvra5\nRevision\t: 0005\n"));
    expectLogStart("/usr/bin/cardwatch started\nboardName:Kelvra-W8L-LTS,boardId:9603\n");

    struct stat before, after;
    // The second instance would write the same JSON text, so comparing contents could not reveal a
    // rewrite. The modification time down to the nanosecond does.
    ASSERT_EQ(stat((root / kJson).c_str(), &before), 0);
    const std::string pidFile = root.read(kPidFile);
    pid_t second = root.start({"/usr/bin/cardwatch"}, nullptr);
    ASSERT_GT(second, 0);
    EXPECT_EQ(reaper.waitExit(second, 60000), 0);
    // Its detached process finds the lock taken and ends with -1 at once.
    EXPECT_TRUE(reaper.waitAnyExitWith(255, daemon, 60000));
    ASSERT_EQ(stat((root / kJson).c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(root.read(kJson), state_json("waiting_user"));
    EXPECT_EQ(root.read(kPidFile), pidFile);
    EXPECT_FALSE(reaper.hasEnded(daemon));

    // While the daemon is stopped, a burst of events overflows its receive
    // queue; the next receive fails with ENOBUFS, which must not end it.
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    std::string burst = uevent("add", "/devices/virtual/misc/burst", {"PAD=" + std::string(4000, 'b')});
    // 12000 messages of more than 4000 bytes are over 48 million bytes, sent while nobody reads
    // them.
    ASSERT_NO_FATAL_FAILURE(send({burst}, 12000));
    ASSERT_TRUE(reaper.signalChild(daemon, SIGCONT));
    ASSERT_TRUE(wait_until(60000, [&] { return logHas("recv failed: No buffer space available, retrying\n"); }))
        << root.read(kLog).substr(0, 2000);
    // Shows that the daemon receives again after the error, and that the lost events did not
    // change its state.
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(root.read(kJson), state_json("waiting_user"));

    ASSERT_NO_FATAL_FAILURE(removeCardAndExpectReboot());
}

// Watches the system calls for the order LEDs, sync, trigger: a reboot through the trigger does
// not write back cached data by itself.
TEST_F(Cardwatch, FlushesFileSystemsBeforeTheReboot)
{
    if (testsupport::sh("command -v strace >/dev/null") != 0)
        GTEST_SKIP() << "needs strace to watch the daemon's system calls";
    ASSERT_NO_FATAL_FAILURE(startDaemon("Hardware\t: kelvra5\nRevision\t: 0001\n"));

    testsupport::TempDir traceDir("trace");
    const std::string trace = traceDir / "calls";
    // With exec the shell becomes strace, so the forked pid is the tracer itself and TearDown ends
    // the right process.
    const std::string cmd =
        "exec strace -qq -p " + std::to_string(daemon) + " -e trace=sync,openat -o " + testsupport::shq(trace);
    tracer = fork();
    ASSERT_GE(tracer, 0);
    if (tracer == 0) {
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    // Events may be sent once strace is attached, or the calls could be missed. The second
    // condition rejects an empty read, in which "TracerPid:\t0" would be absent too.
    ASSERT_TRUE(wait_until(60000, [&] {
        const std::string status = read_file("/proc/" + std::to_string(daemon) + "/status");
        return status.find("TracerPid:\t0\n") == std::string::npos && status.find("TracerPid:") != std::string::npos;
    }));

    ASSERT_NO_FATAL_FAILURE(removeCardAndExpectReboot());
    // strace ends with the daemon it follows; its file is read after that, when it is complete.
    EXPECT_EQ(reaper.waitExit(tracer, 60000), 0);
    const std::string calls = read_file(trace);
    const size_t synced = calls.find("sync()");
    const size_t triggered = calls.find("\"/proc/sysrq-trigger\"");
    // A missing trigger would give npos, the largest value, and the comparison of positions below
    // would pass wrongly.
    ASSERT_NE(triggered, std::string::npos) << calls;
    ASSERT_NE(synced, std::string::npos) << calls;
    EXPECT_LT(synced, triggered) << calls;
    EXPECT_LT(calls.find("\"/sys/class/leds/status_led/trigger\""), synced) << calls;
}

// No removal event is sent here, so the reboot can come just from the daemon comparing the disks
// after the overflow.
TEST_F(Cardwatch, CardRemovedDuringAnOverflowIsFoundByLookingAgain)
{
    // In place before the daemon starts, as no event names these disks and it has no other way to
    // know of them.
    root.write("/sys/block/mmcblk0/size", "7634944\n");
    root.write("/sys/block/mmcblk1/size", "62333952\n");
    root.write("/sys/block/mmcblk0p1/size", "1024\n"); // not a whole disk
    ASSERT_NO_FATAL_FAILURE(startDaemon("Hardware\t: kelvra5\nRevision\t: 0001\n"));

    // The queue overflows while the daemon is stopped, and the card goes
    // then: its removal event is lost with the rest.
    ASSERT_NO_FATAL_FAILURE(stopDaemon());
    ASSERT_NO_FATAL_FAILURE(
        send({uevent("add", "/devices/virtual/misc/burst", {"PAD=" + std::string(4000, 'b')})}, 12000));
    // The whole disk and a partition both vanish, while mmcblk0 stays.
    root.remove("/sys/block/mmcblk1");
    root.remove("/sys/block/mmcblk0p1");
    ASSERT_TRUE(reaper.signalChild(daemon, SIGCONT));

    ASSERT_TRUE(wait_until(60000, [&] { return root.read(kTrigger) == "b"; })) << root.read(kLog).substr(0, 2000);
    // The two lines must follow each other directly, so a report about mmcblk0p1 between them
    // would fail.
    EXPECT_TRUE(logHas("recv failed: No buffer space available, retrying\nmmcblk1 was removed\n"));
    EXPECT_EQ(root.read(kJson), state_json("done_with_ok"));
    EXPECT_EQ(root.read("/sys/class/leds/status_led/trigger"), "default-on");
    EXPECT_EQ(reaper.waitExit(daemon, 60000), 0);
}
