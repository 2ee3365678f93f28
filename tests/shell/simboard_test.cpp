// The real program on the simulated boards: what it finds out about the board
// and its onboard flash, checked against the loop devices with outside tools.
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace testsupport;

namespace
{
bool processExists(long long pid)
{
    return pid > 0 && kill(static_cast<pid_t>(pid), 0) == 0;
}

// A socket on the kernel's uevent group, as hot-plug listeners open it.
int ueventListener()
{
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = 1;
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    return fd;
}

// Whether the probe event arrives within seconds; other events are skipped.
bool receivedProbe(int fd, int seconds)
{
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8192];
    for (;;) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return false;
        if (std::string(buf, static_cast<size_t>(n)).find("SIMBOARD_PROBE=1") != std::string::npos)
            return true;
    }
}

bool loopsOfWorkLeft(const std::string &work)
{
    std::string out;
    sh(tool("losetup") + " -a 2>/dev/null", &out);
    return out.find(work) != std::string::npos;
}

// "label type" of each partition, as blkid reads it from the device itself.
std::string partitionLabels(const std::string &loop)
{
    std::string out;
    sh("for p in " + shq(loop) +
           "p*; do printf '%s %s %s\\n' \"${p##*p}\" "
           "\"$(" +
           tool("blkid") + " -p -o value -s LABEL \"$p\")\" \"$(" + tool("blkid") +
           " -p -o value -s TYPE \"$p\")\"; done",
       &out);
    return out;
}
} // namespace

TEST(SimulatedBoard, ProgramIdentifiesBoardAndOnboardFlash)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const struct {
        const char *board, *name, *soc, *node, *kind, *chunk, *partitionPrefix;
    } cases[] = {
        {"rk3568-emmc", "Kelvra-W8L", "RK3568", "/dev/mmcblk2", "eMMC Flash", "67108864", "/dev/mmcblk2p"},
        {"rk3576-ufs", "Kelvra-G8", "RK3576", "/dev/sda", "UFS Device", "67108864", "/dev/sda"},
        {"h3-emmc", "Kelvra-DAVU", "H3", "/dev/mmcblk1", "eMMC Flash", "8388608", "/dev/mmcblk1p"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.board);
        SimBoardOptions options;
        options.board = c.board;
        options.env = {"debug_vellix=1", "XDG_RUNTIME_DIR=/tmp"};
        long long pid = 0;
        std::string work;
        {
            VELLIX_SIMBOARD_OR_SKIP(board, options);
            work = board->work();
            pid = board->programPid();
            ASSERT_TRUE(board->waitForOutput("Excluded files:")) << board->output();
            const std::string out = board->output();
            const std::string p = c.partitionPrefix;
            for (const std::string &line : {
                     std::string("Running board: \"") + c.name + "\" \"" + c.soc + "\" \n",
                     std::string("BUFFER_SIZE: ") + c.chunk + " \n",
                     std::string("Onboard flash: \"") + c.node + "\" \"" + c.kind + "\" 1048576 KiB \n",
                     "Onboard partition: \"" + p + "1\" \"\" \"\" \n",
                     "Onboard partition: \"" + p + "2\" \"boot\" \"ext4\" \n",
                     "Onboard partition: \"" + p + "3\" \"rootfs\" \"ext4\" \n",
                     std::string("Current OS in onboard flash: \"linux\" \n"),
                 })
                EXPECT_NE(out.find(line), std::string::npos) << line << "in:\n" << out;
            EXPECT_EQ(out.find("Onboard partition: \"" + p + "4\""), std::string::npos);
            EXPECT_NE(board->log().find("vellix-gui started (build: "), std::string::npos) << board->log();

            // The same flash as outside tools see it through its loop device.
            std::string size;
            sh(tool("blockdev") + " --getsize64 " + shq(board->flashLoop()), &size);
            EXPECT_EQ(size, "1073741824\n");
            EXPECT_EQ(partitionLabels(board->flashLoop()), "1  \n2 boot ext4\n3 rootfs ext4\n");

            // The usage names the onboard-flash kind of this board.
            std::string usage;
            EXPECT_EQ(board->runInside("QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/tmp " + shq(SimBoard::vellix()) +
                                           " -h 2>&1",
                                       &usage),
                      0);
            EXPECT_NE(usage.find(std::string("\"-i, --install <path>:  Install OS to ") + c.kind +
                                 " without UI operation\" \n"),
                      std::string::npos)
                << usage;
            EXPECT_TRUE(board->running());
            // A process of the board in a mount namespace of its own holds
            // copies of the board's mounts and the flash open.
            EXPECT_EQ(board->runInside("unshare -m sh -c 'exec 3<" + std::string(c.node) +
                                       "; exec sleep 600' >/dev/null 2>&1 &"),
                      0);
        }
        // Gone with the board: the program, its namespace and the loop devices.
        EXPECT_FALSE(processExists(pid));
        EXPECT_FALSE(loopsOfWorkLeft(work));
        EXPECT_FALSE(sh("test -e " + shq(work)) == 0);
    }
}

TEST(SimulatedBoard, FakesRecordAndNothingReachesTheMachine)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    SimBoardOptions options;
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    options.privateNet = true;
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    std::string out;
    EXPECT_EQ(board->runInside("reboot now; /sbin/poweroff -f; /usr/bin/cardwatch; "
                               "ip -o link | wc -l; "
                               // The program mounts the card at start-up too, maybe just now.
                               "(mountpoint -q /mnt/sdcard || mount /dev/mmcblk0p1 /mnt/sdcard 2>/dev/null || "
                               "mountpoint -q /mnt/sdcard) && ls /mnt/sdcard",
                               &out),
              0);
    EXPECT_EQ(board->calls("reboot"), "now\n");
    EXPECT_EQ(board->calls("poweroff"), "-f\n");
    EXPECT_EQ(board->calls("cardwatch"), "\n");
    EXPECT_NE(out.find("1\n"), std::string::npos) << "only the loopback link: " << out;
    EXPECT_NE(out.find("debian-bookworm-core-arm64"), std::string::npos) << out;
    // The card's mount stays inside the board.
    std::string mounts;
    sh("grep -c ' /mnt/sdcard ' /proc/self/mounts", &mounts);
    EXPECT_EQ(mounts, "0\n");

    // A partition table written to the flash reaches the board once synced.
    ASSERT_EQ(sh("echo 'start=400000, size=8192, name=extra' | " + tool("sfdisk") + " -q --append " +
                 shq(board->flashLoop()) + " >/dev/null 2>&1"),
              0);
    // The disk's own node stays across it, as a kernel's does.
    std::string nodeBefore;
    EXPECT_EQ(board->runInside("stat -c %i /dev/mmcblk2", &nodeBefore), 0);
    EXPECT_EQ(board->syncPartitions(), 0);
    EXPECT_EQ(board->runInside("test -b /dev/mmcblk2p4 && grep -c ' mmcblk2p4$' /proc/partitions && "
                               "cat /sys/block/mmcblk2/mmcblk2p4/size && stat -c %i /dev/mmcblk2",
                               &out),
              0);
    EXPECT_EQ(out, "1\n8192\n" + nodeBefore);

    // An outside process reaches the program's /tmp.
    write_file(board->tmpDir() + "/from-outside", "x");
    EXPECT_EQ(board->runInside("cat /tmp/from-outside", &out), 0);
    EXPECT_EQ(out, "x");

    // A hot-plug event reaches a listener in the board, and none outside it.
    const int outside = ueventListener();
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t listener = fork();
    if (listener == 0) {
        const int nsfd = open(("/proc/" + std::to_string(board->programPid()) + "/ns/net").c_str(), O_RDONLY);
        if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0)
            _exit(2);
        const int fd = ueventListener();
        if (write(ready[1], "r", 1) != 1)
            _exit(2);
        _exit(receivedProbe(fd, 120) ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    const std::string probe("add@/devices/platform/fc800000.usb/usb1/1-1\0ACTION=add\0"
                            "DEVPATH=/devices/platform/fc800000.usb/usb1/1-1\0SUBSYSTEM=usb\0SIMBOARD_PROBE=1\0",
                            134);
    EXPECT_EQ(board->sendUevent(probe), 0);
    int status = -1;
    ASSERT_EQ(waitpid(listener, &status, 0), listener);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the board's listener got no event";
    EXPECT_FALSE(receivedProbe(outside, 1)) << "a board's event reached this machine";
    close(outside);
    close(ready[0]);
    close(ready[1]);

    // Ending the program ends the board, and whatever a test left running in it.
    EXPECT_EQ(board->runInside("(sleep 600 >/dev/null 2>&1 &)"), 0);
    const long long pid = board->programPid();
    board->stop();
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(loopsOfWorkLeft(board->work()));
}

// Run only as the child of the test below: lays a board, says where, and dies
// the way a crashing test does, without any destructor.
TEST(SimulatedBoard, DISABLED_CrashingTestHelper)
{
    const char *report = getenv("SIMBOARD_CRASH_REPORT");
    ASSERT_NE(report, nullptr);
    SimBoardOptions options;
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    write_file(report, board->work() + "\n" + std::to_string(board->programPid()) + "\n");
    _exit(3);
}

TEST(SimulatedBoard, GoneAlsoWhenTheTestCrashes)
{
    VELLIX_REQUIRE_ROOT();
    TempDir dir("crash");
    const std::string report = dir / "report";
    std::string self;
    sh("readlink /proc/" + std::to_string(getpid()) + "/exe", &self);
    self.erase(self.find_last_not_of('\n') + 1);
    const int rc = sh("SIMBOARD_CRASH_REPORT=" + shq(report) + " " + shq(self) +
                      " --gtest_also_run_disabled_tests --gtest_filter=SimulatedBoard.DISABLED_CrashingTestHelper"
                      " >/dev/null 2>&1");
    const std::string text = read_file(report);
    if (text.empty())
        GTEST_SKIP() << "no board could be laid (exit " << rc << ")";
    ASSERT_EQ(rc, 3);
    const std::string work = text.substr(0, text.find('\n'));
    const long long pid = std::atoll(text.substr(text.find('\n') + 1).c_str());
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = !processExists(pid) && !loopsOfWorkLeft(work);
        if (!gone)
            usleep(100 * 1000);
    }
    EXPECT_TRUE(gone) << "program or loop devices of " << work << " outlived the test";
    // The crashed test left its own temporary directory, the board's parent.
    const std::string parent = work.substr(0, work.rfind('/'));
    if (parent.rfind("/tmp/vellix-test-", 0) == 0)
        sh("rm -rf -- " + shq(parent));
}

// Run only as the child of the test below: attaches a loop device and is
// killed before it can detach it.
TEST(SimulatedBoard, DISABLED_KilledWithALoopDeviceHelper)
{
    const char *report = getenv("SIMBOARD_CRASH_REPORT");
    ASSERT_NE(report, nullptr);
    TempDir dir("killed");
    VELLIX_LOOP_OR_SKIP(loop, dir / "disk.img", MiB, 512);
    write_file(report, loop->node() + "\n" + loop->backing() + "\n");
    raise(SIGKILL);
}

TEST(SimulatedBoard, TheNextStartDetachesWhatAKilledRunLeftAndOnlyThat)
{
    VELLIX_REQUIRE_ROOT();
    TempDir dir("killed");
    // This run's own device stands for a second copy of the suite running beside.
    VELLIX_LOOP_OR_SKIP(mine, dir / "mine.img", MiB, 512);
    const std::string report = dir / "report";
    std::string self;
    sh("readlink /proc/" + std::to_string(getpid()) + "/exe", &self);
    self.erase(self.find_last_not_of('\n') + 1);
    sh("SIMBOARD_CRASH_REPORT=" + shq(report) + " " + shq(self) +
       " --gtest_also_run_disabled_tests --gtest_filter=SimulatedBoard.DISABLED_KilledWithALoopDeviceHelper"
       " >/dev/null 2>&1");
    const std::string text = read_file(report);
    ASSERT_FALSE(text.empty()) << "the killed run attached nothing";
    const std::string node = text.substr(0, text.find('\n'));
    const std::string backing = text.substr(node.size() + 1, text.find('\n', node.size() + 1) - node.size() - 1);
    // By the kernel's list: a backing file already removed is still listed.
    const auto attached = [](const std::string &file) {
        std::string out;
        sh(tool("losetup") + " -l -n -O NAME,BACK-FILE 2>/dev/null | grep -F -- " + shq(" " + file), &out);
        return out;
    };

    // Any start of a test program is the next start of the suite (one of a
    // test running beside may come first).
    sh(shq(self) + " --gtest_list_tests >/dev/null 2>&1");
    // The device goes when the start that took the run down has detached it:
    // that may be another test's start still at work, and a device that
    // udev still has open goes once udev lets it go.
    std::string left = attached(backing);
    for (int waited = 0; !left.empty() && waited < 600; ++waited) {
        usleep(100 * 1000);
        left = attached(backing);
    }
    if (!left.empty())
        sh(tool("losetup") + " -d " + shq(node));
    EXPECT_EQ(left, "") << "the killed run's loop device is still attached";
    // The killed run's folder holds the folder of its device's file.
    const std::string deviceFolder = backing.substr(0, backing.rfind('/'));
    const std::string runFolder = deviceFolder.substr(0, deviceFolder.rfind('/'));
    for (int waited = 0; exists(runFolder) && waited < 600; ++waited)
        usleep(100 * 1000);
    EXPECT_FALSE(exists(runFolder)) << runFolder;
    EXPECT_NE(attached(mine->backing()), "") << "a live run lost its loop device";
}

// Run only as the child of the test below: tells where it works.
TEST(SimulatedBoard, DISABLED_RunFolderHelper)
{
    const char *report = getenv("SIMBOARD_CRASH_REPORT");
    ASSERT_NE(report, nullptr);
    const char *tmp = getenv("TMPDIR");
    write_file(report, tmp ? tmp : "");
}

// A test program works in a folder of its own inside the TMPDIR it was
// started with, so that a copy of the suite given its own stays there.
TEST(SimulatedBoard, ARunWorksInsideTheTemporaryFolderItWasGiven)
{
    TempDir given("given");
    const std::string report = given / "report";
    std::string self;
    sh("readlink /proc/" + std::to_string(getpid()) + "/exe", &self);
    self.erase(self.find_last_not_of('\n') + 1);
    ASSERT_EQ(sh("TMPDIR=" + shq(given.path()) + " SIMBOARD_CRASH_REPORT=" + shq(report) + " " + shq(self) +
                 " --gtest_also_run_disabled_tests --gtest_filter=SimulatedBoard.DISABLED_RunFolderHelper"
                 " >/dev/null 2>&1"),
              0);
    const std::string used = read_file(report);
    EXPECT_EQ(used.rfind(given.path() + "/vellix-test-", 0), 0u) << used;
    // It went with the run.
    EXPECT_FALSE(exists(used)) << used;
}

// A re-read of a table by a program on the board, by its own ioctl and not
// through a table tool, finds the partitions of the new table laid when it
// returns, as a kernel that parses tables would have them; a caller the
// kernel would refuse (no CAP_SYS_ADMIN) is refused and changes nothing.
// The disk's own node stays what it was, so a lock taken on it before the
// re-read still keeps every other program's lock of the disk off.
TEST(SimulatedBoard, ARereadOfTheTableLaysItsPartitionsBeforeItReturns)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir dir("launcher");
    // The new table is made in a file and copied onto the flash, so that
    // nothing but the re-reads below tells the kernel of it.
    write_file(dir / "run",
               "#!/bin/sh\n"
               "truncate -s 200M /tmp/table.img && printf 'label: gpt\\nstart=2048, size=4096\\nstart=8192,"
               " size=8192\\n' | /usr/sbin/sfdisk -q /tmp/table.img >/dev/null 2>&1 || exit 90\n"
               "dd if=/tmp/table.img of=/dev/mmcblk2 bs=512 count=34 conv=notrunc,fsync 2>/dev/null &&"
               " dd if=/tmp/table.img of=/dev/mmcblk2 bs=512 skip=409567 seek=409567 conv=notrunc,fsync 2>/dev/null"
               " || exit 91\n"
               "exec 9</dev/mmcblk2 && flock -n 9 || exit 92\n"
               "node=$(stat -c %i /dev/mmcblk2)\n"
               "rr='open(my $d, \"<\", \"/dev/mmcblk2\") or die \"open: $!\\n\";"
               " ioctl($d, 0x125f, 0) or die \"reread: $!\\n\"; print \"reread done\\n\"'\n"
               "setpriv --bounding-set=-sys_admin perl -e \"$rr\" 2>&1\n"
               "echo \"unprivileged: $(grep -c ' mmcblk2p' /proc/partitions)\"\n"
               "perl -e \"$rr\" 2>&1\n"
               "grep ' mmcblk2p' /proc/partitions | awk '{ print $3, $4 }'\n"
               "for n in 1 2 3; do [ -b /dev/mmcblk2p$n ] && echo node $n; done\n"
               "[ \"$(stat -c %i /dev/mmcblk2)\" = \"$node\" ] && echo same disk node\n"
               "flock -n /dev/mmcblk2 true && echo lock given away\nexit 0\n");
    ASSERT_EQ(chmod((dir / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.program = dir / "run";
    options.noUdisk = true;
    options.flashMiB = 200;
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_EQ(board->waitForExit(120000), 0) << board->output();
    EXPECT_EQ(board->standardOutput(), "reread: Permission denied\n"
                                       "unprivileged: 3\n"
                                       "reread done\n"
                                       "2048 mmcblk2p1\n"
                                       "4096 mmcblk2p2\n"
                                       "node 1\n"
                                       "node 2\n"
                                       "same disk node\n")
        << board->output();
}

// The board's UFS device, fresh from the factory, answers a query through
// the UFS host's bsg node as the device does: its descriptors as laid, a
// configuration written (the device descriptor then counts its units), or
// refused while bConfigDescrLock is set; an SG_IO on any other node is the
// kernel's own.
TEST(SimulatedBoard, AFreshUfsDeviceAnswersQueriesAndKeepsItsLock)
{
    TempDir dir("launcher");
    write_file(dir / "query.pl", R"perl(use strict;
# One UFS query through the bsg node: function, opcode, IDN, data to write.
sub query {
    my ($fh, $fn, $op, $idn, $data) = @_;
    my $rd = $op == 1;
    my $len = $rd ? 255 : length($data);
    my $req = pack("L", 0x16) . pack("C10", 0x16, 0, 0, 0, 0, $fn, 0, 0, 0, 0) . pack("n", $len) .
        pack("C4", $op, $idn, 0, 0) . pack("n", 0) . pack("n", $len) . pack("N", 0) . ("\0" x 8);
    my $rep = "\0" x 40;
    my $din = "\0" x 255;
    my $out = $rd ? "" : $data;
    my $hdr = pack("l L L L Q Q L L L L Q L L L L Q Q L L Q L L L L L L L L l l Q L L",
        ord('Q'), 0, 2, 36, unpack("Q", pack("p", $req)), 0, 0, 0, 0, 40, unpack("Q", pack("p", $rep)),
        0, $rd ? 0 : $len, 0, $rd ? 255 : 0, $rd ? 0 : unpack("Q", pack("p", $out)),
        $rd ? unpack("Q", pack("p", $din)) : 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    ioctl($fh, 0x2285, $hdr) or return ("ioctl: $!", "");
    return (sprintf("%02x", ord(substr($rep, 14, 1))), substr($din, 0, ord(substr($din, 0, 1))));
}
open(my $bsg, "+<", "/dev/bsg/ufs-bsg0") or die "open: $!\n";
my ($r, $dev) = query($bsg, 1, 1, 0);
printf "device %s %d %d\n", $r, length($dev), ord(substr($dev, 6, 1));
my ($r2, $conf) = query($bsg, 1, 1, 1);
substr($conf, 3, 1) = "\1";
substr($conf, 22 + 26, 1) = "\1";
($r) = query($bsg, 0x81, 2, 1, $conf);
print "write config $r\n";
($r, $dev) = query($bsg, 1, 1, 0);
printf "device %d\n", ord(substr($dev, 6, 1));
open(my $null, "+<", "/dev/null") or die;
($r) = query($null, 1, 1, 0);
print "elsewhere $r\n";
)perl");
    write_file(dir / "run", "#!/bin/sh\nexec perl " + shq(dir / "query.pl") + "\n");
    ASSERT_EQ(chmod((dir / "run").c_str(), 0755), 0);
    for (bool locked : {false, true}) {
        SCOPED_TRACE(locked ? "locked" : "unlocked");
        SimBoardOptions options;
        options.board = "rk3576-ufs";
        options.program = dir / "run";
        options.noUdisk = true;
        options.flashMiB = 200;
        options.ufsFresh = true;
        options.ufsLocked = locked;
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        ASSERT_EQ(board->waitForExit(120000), 0) << board->output();
        EXPECT_EQ(board->standardOutput(),
                  std::string("device 00 89 1\n") +
                      (locked ? "write config f7\ndevice 1\n" : "write config 00\ndevice 2\n") +
                      "elsewhere ioctl: Inappropriate ioctl for device\n")
            << board->output();
        EXPECT_EQ(testsupport::read_file(board->work() + "/ufs/attr-0b"), locked ? "1\n" : "0\n");
    }
}
