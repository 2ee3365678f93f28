// One writer at a time on a slow flash: the simulated board's flash takes
// 2 MB/s (its loop device held by a control group), a second vellix started
// from a shell while the first writes or finishes is refused and writes
// nothing, as is one started while a backup reads the flash, a killed
// installer blocks nobody, and the progress and the cancel follow what the
// flash has taken.
#include "tests/screens/osselect_board_support.h"
#include "tests/support/write_throttle.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <sys/stat.h>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::WriteThrottle;

namespace
{
constexpr long long kFlashRate = 2000000; // bytes per second

// A set of a boot region and a root file system region (raw images of
// random bytes, rootMiB large) with an environment file, so that an h3
// board runs the environment step after writing.
void laySet(const std::string &dir, const std::string &title, int rootMiB)
{
    ASSERT_EQ(sh("mkdir -p " + shq(dir)), 0);
    ASSERT_EQ(sh("head -c 1M /dev/urandom >" + shq(dir + "/boot.img") + " && head -c " + std::to_string(rootMiB) +
                 "M /dev/urandom >" + shq(dir + "/rootfs.img")),
              0);
    testsupport::write_file(dir + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n"
                                                  "flash=mmc,0:rootfs:ext4:0x400000,0x4000000:rootfs.img;\n");
    testsupport::write_file(dir + "/info.conf", "title=" + title + "\n");
    testsupport::write_file(dir + "/env.conf", "bootargs=console=ttyS0\n");
}

// The flash holds the set's images where its layout puts them.
void expectSetWritten(const std::string &flash, const std::string &dir, int rootMiB)
{
    EXPECT_EQ(sh("cmp -n 1048576 -i 1048576:0 " + shq(flash) + " " + shq(dir + "/boot.img")), 0) << "boot region";
    EXPECT_EQ(
        sh("cmp -n " + std::to_string(rootMiB * MiB) + " -i 4194304:0 " + shq(flash) + " " + shq(dir + "/rootfs.img")),
        0)
        << "root region";
}

// A launcher that starts the program only once the test has put it under
// the flash's rate (the file /tmp/go), with a slow environment tool first on
// its PATH that goes on when /tmp/fw_setenv.release appears.
std::string layLauncher(const std::string &dir)
{
    const std::string fake = dir + "/fw_setenv";
    testsupport::write_file(fake, "#!/bin/sh\necho start >>/tmp/fw_setenv.steps\nn=0\n"
                                  "while [ ! -e /tmp/fw_setenv.release ] && [ $n -lt 2400 ]; do sleep 0.05; "
                                  "n=$((n + 1)); done\necho end >>/tmp/fw_setenv.steps\n");
    testsupport::write_file(dir + "/run", "#!/bin/sh\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\n"
                                          "mount /dev/mmcblk0p1 /mnt/sdcard 2>/dev/null\nPATH=" +
                                              shq(dir) + ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    chmod(fake.c_str(), 0755);
    chmod((dir + "/run").c_str(), 0755);
    return dir + "/run";
}

// Another vellix started from a shell of the board, with its own /tmp
// folder (so its console and log are its own) and the launcher's PATH. In
// the background it leaves its pid in /tmp/<name>.pid and waits for
// /tmp/<name>.go; otherwise it runs to its end: its status, its output in
// *out.
int runAnother(const SimBoard &board, const std::string &launcherDir, const std::string &name, const std::string &args,
               bool background, std::string *out = nullptr)
{
    const std::string tmp = "/tmp/" + name;
    std::string command = "mkdir -p " + tmp + " && cd / && export TMPDIR=" + tmp + " XDG_RUNTIME_DIR=" + tmp +
                          " QT_QPA_PLATFORM=offscreen PATH=" + shq(launcherDir) + ":$PATH && ";
    if (background)
        command += "sh -c " +
                   shq("echo $$ >/tmp/" + name + ".pid; while [ ! -e /tmp/" + name +
                       ".go ]; do sleep 0.05; done; exec " + shq(SimBoard::vellix()) + " " + args) +
                   " >" + tmp + ".out 2>&1 &";
    else
        command += "timeout 120 " + shq(SimBoard::vellix()) + " " + args + " 2>&1";
    return board.runInside(command, out);
}

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Starts the board with its own program as given, puts that program under
// the flash's rate and lets it go.
struct SlowBoard {
    testsupport::TempDir media{"media"};
    testsupport::TempDir launcher{"launcher"};
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<WriteThrottle> throttle;
    std::string skip, error;
    long long readRate = 0; // what the program may read from the flash; 0 = no limit
    std::string prepare;    // a command run inside the board before its program starts

    void start(SimBoardOptions options)
    {
        options.board = "h3-emmc";
        options.cardDir = media / "card";
        options.noUdisk = options.udiskMiB == 0; // a drive only for a backup
        options.program = layLauncher(launcher.path());
        options.env.push_back("XDG_RUNTIME_DIR=/tmp");
        bool cannot = false;
        board = SimBoard::start(options, &error, &cannot);
        if (!board) {
            if (cannot)
                skip = error;
            return;
        }
        throttle = WriteThrottle::make(board->flashLoop(), kFlashRate, &error, readRate);
        if (!throttle) {
            skip = error;
            return;
        }
        if (!throttle->add(board->programPid()))
            error = "cannot hold the program's writes";
        std::string out;
        if (!prepare.empty() && board->runInside(prepare, &out) != 0)
            error = "cannot prepare the board: " + out;
        testsupport::write_file(board->tmpDir() + "/go", "");
        // Installers started from a shell read the card as soon as they run.
        if (!board->waitForMount("/mnt/sdcard"))
            error = "the launcher did not mount the card:\n" + board->output();
    }
};

const char *const kRefusal = "/dev/mmcblk1 is in use by another installation.";
const char *const kBackupRefusal = "/dev/mmcblk1 is in use by a backup.";
} // namespace

TEST(InstallClaimOnBoard, ASecondInstallerWhileTheFirstWritesOrFinishesWritesNothing)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kRootMiB = 24;
    SlowBoard b;
    laySet(b.media / "card/set-a", "Set A Debian", kRootMiB);
    laySet(b.media / "card/set-b", "Set B Debian", kRootMiB);
    SimBoardOptions options;
    options.args = {"-i", "/mnt/sdcard/set-a", "--auto-exit"};
    b.start(options);
    if (!b.skip.empty())
        GTEST_SKIP() << b.skip;
    ASSERT_TRUE(b.board && b.error.empty()) << b.error;
    SimBoard &board = *b.board;
    ASSERT_TRUE(waitFor([&] { return b.throttle->written() >= 2 * MiB; }, 120000)) << board.output();

    const std::string second = "-i /mnt/sdcard/set-b --auto-exit";
    std::string out;
    EXPECT_NE(runAnother(board, b.launcher.path(), "second", second, false, &out), 0) << out;
    EXPECT_NE(out.find(kRefusal), std::string::npos) << out;
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_LT(b.throttle->written(), kRootMiB * MiB) << "the first one was no longer writing";
    EXPECT_EQ(board.standardOutput().find("Finish!"), std::string::npos);

    // During the first one's last step the flash is still its own.
    const std::string steps = board.tmpDir() + "/fw_setenv.steps";
    ASSERT_TRUE(waitFor([&] { return testsupport::read_file(steps) == "start\n"; }, 120000)) << board.output();
    EXPECT_NE(runAnother(board, b.launcher.path(), "third", second, false, &out), 0) << out;
    EXPECT_NE(out.find(kRefusal), std::string::npos) << out;
    EXPECT_EQ(testsupport::read_file(steps), "start\n");

    testsupport::write_file(board.tmpDir() + "/fw_setenv.release", "");
    EXPECT_EQ(board.waitForExit(60000), 0) << board.output();
    EXPECT_NE(board.standardOutput().find("Finish!,"), std::string::npos) << board.output();
    expectSetWritten(board.work() + "/disks/flash.img", b.media / "card/set-a", kRootMiB);
}

TEST(InstallClaimOnBoard, AKilledInstallerDoesNotBlockTheNext)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kRootMiB = 24;
    SlowBoard b;
    laySet(b.media / "card/set-a", "Set A Debian", kRootMiB);
    laySet(b.media / "card/set-b", "Set B Debian", 2);
    // The board's own program only holds the media mounted; the two
    // installers are started from a shell.
    b.start(SimBoardOptions{});
    if (!b.skip.empty())
        GTEST_SKIP() << b.skip;
    ASSERT_TRUE(b.board && b.error.empty()) << b.error;
    SimBoard &board = *b.board;
    ASSERT_EQ(runAnother(board, b.launcher.path(), "killed", "-i /mnt/sdcard/set-a --auto-exit", true), 0);
    const std::string pidFile = board.tmpDir() + "/killed.pid";
    ASSERT_TRUE(waitFor([&] { return !testsupport::read_file(pidFile).empty(); }, 30000));
    const long long pid = std::atoll(testsupport::read_file(pidFile).c_str());
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(b.throttle->add(pid));
    testsupport::write_file(board.tmpDir() + "/killed.go", "");
    ASSERT_TRUE(waitFor([&] { return b.throttle->written() >= MiB; }, 120000))
        << testsupport::read_file(board.tmpDir() + "/killed.out");
    ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGKILL), 0);
    ASSERT_TRUE(waitFor([&] { return kill(static_cast<pid_t>(pid), 0) != 0; }, 30000));

    testsupport::write_file(board.tmpDir() + "/fw_setenv.release", "");
    std::string out;
    EXPECT_EQ(runAnother(board, b.launcher.path(), "next", "-i /mnt/sdcard/set-b --auto-exit", false, &out), 0) << out;
    EXPECT_NE(out.find("Finish!,"), std::string::npos) << out;
    EXPECT_EQ(out.find("is in use"), std::string::npos) << out;
    expectSetWritten(board.flashLoop(), b.media / "card/set-b", 2);
}

TEST(InstallClaimOnBoard, ProgressFollowsASlowFlashAndCancelComesBackAtOnce)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kRootMiB = 40;
    SlowBoard b;
    laySet(b.media / "card/set-a", "Set A Debian", kRootMiB);
    b.start(SimBoardOptions{});
    if (!b.skip.empty())
        GTEST_SKIP() << b.skip;
    ASSERT_TRUE(b.board && b.error.empty()) << b.error;
    SimBoard &board = *b.board;
    BoardConsole console(board);
    ASSERT_TRUE(console.attach()) << board.output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return boardtest::isMainMenu(s) && !boardtest::menuEntries(s).isEmpty(); }, 60000,
        &screen))
        << joined(screen);
    console.send("1");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last().endsWith("Do you wish to continue? (yes/no) :"); },
        20000, &screen))
        << joined(screen);
    console.send("yes");

    // Each percent shown is one the flash has taken already: the bytes the
    // flash took, read after the screen, are at least that share of the
    // image (plus the 1 MiB boot image and the partition table before it).
    static const QRegularExpression bar(QStringLiteral("\\]  (\\d+)%"));
    QList<int> shown;
    QDeadlineTimer deadline(120000);
    while (shown.size() < 4 && !deadline.hasExpired()) {
        screen = console.screen();
        const long long taken = b.throttle->written();
        for (const QString &line : std::as_const(screen)) {
            const QRegularExpressionMatch m = bar.match(line);
            if (!m.hasMatch())
                continue;
            const int percent = m.captured(1).toInt();
            if (percent > 0 && percent < 100 && !shown.contains(percent)) {
                shown << percent;
                EXPECT_LE(percent * kRootMiB * MiB / 100, taken) << percent << "% shown, " << taken << " taken";
            }
        }
        console.waitForNotice(500);
    }
    ASSERT_GE(shown.size(), 4) << "percentages seen: " << shown.size() << "\n" << joined(screen);
    EXPECT_LT(b.throttle->written(), (kRootMiB - 8) * MiB) << "cancel comes too late to show anything";

    // "c" asks first, as the touch page does; the answer "yes" cancels.
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return s.contains("  Cancel?") && !s.isEmpty() && s.last() == ">>> Enter an option (yes/no):";
        },
        20000, &screen))
        << joined(screen);
    QElapsedTimer clock;
    clock.start();
    console.send("yes");
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 20000, &screen)) << joined(screen);
    EXPECT_LT(clock.elapsed(), 3000) << "the main menu came back late";
    // What was still queued was dropped: the flash stops taking bytes.
    const long long atMenu = b.throttle->written();
    QThread::msleep(1500);
    EXPECT_LE(b.throttle->written() - atMenu, 512 * 1024);
    EXPECT_TRUE(board.running());
}

namespace
{
// Starts a backup of the flash onto the USB drive from the console.
void startBackup(BoardConsole &console)
{
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return boardtest::isMainMenu(s) && s.join('\n').contains("usb) [ ] USB disk"); },
        60000, &screen))
        << joined(screen);
    console.send("usb");
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Information"); }, 20000, &screen))
        << joined(screen);
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && s.join('\n').contains("bk) Start backup") &&
                   s.join('\n').contains("usb) [*] USB disk");
        },
        20000, &screen))
        << joined(screen);
    console.send("bk");
}
} // namespace

TEST(InstallClaimOnBoard, ABackupDuringAnInstallationIsRefused)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kRootMiB = 24;
    SlowBoard b;
    laySet(b.media / "card/set-a", "Set A Debian", kRootMiB);
    SimBoardOptions options;
    options.flashMiB = 256;
    options.udiskMiB = 400;
    options.args = {"-i", "/mnt/sdcard/set-a", "--auto-exit"};
    b.start(options);
    if (!b.skip.empty())
        GTEST_SKIP() << b.skip;
    ASSERT_TRUE(b.board && b.error.empty()) << b.error;
    SimBoard &board = *b.board;
    ASSERT_TRUE(waitFor([&] { return b.throttle->written() >= 2 * MiB; }, 120000)) << board.output();

    ASSERT_EQ(runAnother(board, b.launcher.path(), "backup", "", true), 0);
    testsupport::write_file(board.tmpDir() + "/backup.go", "");
    BoardConsole console(board, board.tmpDir() + "/backup");
    ASSERT_TRUE(console.attach()) << testsupport::read_file(board.tmpDir() + "/backup.out");
    startBackup(console);
    QStringList screen;
    EXPECT_TRUE(
        console.waitForScreen([](const QStringList &s) { return s.join('\n').contains(kRefusal); }, 60000, &screen))
        << joined(screen);
    // On standard output as an installation's errors are.
    EXPECT_TRUE(waitFor(
        [&] {
            return testsupport::read_file(board.tmpDir() + "/backup.out").find(std::string("Error,") + kRefusal) !=
                   std::string::npos;
        },
        10000))
        << testsupport::read_file(board.tmpDir() + "/backup.out");
    EXPECT_LT(b.throttle->written(), kRootMiB * MiB) << "the installation was no longer writing";

    testsupport::write_file(board.tmpDir() + "/fw_setenv.release", "");
    EXPECT_EQ(board.waitForExit(120000), 0) << board.output();
    expectSetWritten(board.work() + "/disks/flash.img", b.media / "card/set-a", kRootMiB);
}

// The backup also claims the USB drive that takes its file, whatever its
// file system: on btrfs, whose files have a device number of their own
// (no block device's), as on ext4. The claim is looked at as a second
// program would take it.
TEST(InstallClaimOnBoard, AnInstallerDuringABackupWritesNothingAndTheBackupCompletes)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // The backup reads the flash at 8 MB/s from the device itself (its
    // buffers dropped first): half a minute for the whole of it.
    constexpr int kFlashMiB = 256;
    const std::string driveClaim = "d=$(stat -c '%t %T' /dev/sda) && set -- $d && "
                                   "f=/run/vellix/vellix-target-$((0x$1))-$((0x$2)).lock && test -f $f && "
                                   "if flock -n $f true; then echo free; else echo held; fi";
    // Once released, its lock file is gone and nothing holds the drive.
    const std::string driveReleased = "d=$(stat -c '%t %T' /dev/sda) && set -- $d && "
                                      "f=/run/vellix/vellix-target-$((0x$1))-$((0x$2)).lock && "
                                      "if test -e $f; then echo left; elif flock -n /dev/sda true; then echo free; "
                                      "else echo held; fi";
    for (const char *fs : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fs);
        SlowBoard b;
        b.readRate = 8000000;
        laySet(b.media / "card/set-b", "Set B Debian", 2);
        if (std::string(fs) == "btrfs")
            b.prepare = "mkfs.btrfs -q -f /dev/sda1 >/dev/null 2>&1";
        SimBoardOptions options;
        options.flashMiB = kFlashMiB;
        options.udiskMiB = 400;
        b.start(options);
        if (!b.skip.empty())
            GTEST_SKIP() << b.skip;
        ASSERT_TRUE(b.board && b.error.empty()) << b.error;
        SimBoard &board = *b.board;
        BoardConsole console(board);
        ASSERT_TRUE(console.attach()) << board.output();

        // The flash before, read past its buffers, which go with it.
        const std::string before = board.tmpDir() + "/flash.before";
        ASSERT_EQ(sh("blockdev --flushbufs " + shq(board.flashLoop()) + " && dd if=" + shq(board.flashLoop()) +
                     " of=" + shq(before) + " bs=4M iflag=direct status=none"),
                  0);
        const long long readBefore = b.throttle->read();
        startBackup(console);
        ASSERT_TRUE(waitFor([&] { return b.throttle->read() - readBefore >= 4 * MiB; }, 60000)) << board.output();

        std::string out;
        EXPECT_EQ(board.runInside("findmnt -no FSTYPE /mnt/udisk", &out), 0);
        EXPECT_EQ(out, std::string(fs) + "\n");
        EXPECT_EQ(board.runInside(driveClaim, &out), 0) << out;
        EXPECT_EQ(out, "held\n");
        const int status =
            runAnother(board, b.launcher.path(), "installer", "-i /mnt/sdcard/set-b --auto-exit", false, &out);
        EXPECT_NE(status, 0) << out;
        EXPECT_NE(status, 124) << "the installer did not end by itself\n" << out;
        EXPECT_NE(out.find(kBackupRefusal), std::string::npos) << out;
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_LT(b.throttle->read() - readBefore, kFlashMiB * MiB) << "the backup was no longer reading";
        EXPECT_EQ(board.standardOutput().find("Finish!"), std::string::npos) << board.standardOutput();

        ASSERT_TRUE(board.waitForOutput(", ,Finish!,", 240000)) << board.output();
        std::string cmp;
        EXPECT_EQ(board.runInside("f=$(ls /mnt/udisk/*.raw) && cmp \"$f\" /tmp/flash.before && "
                                  "cmp /dev/mmcblk1 /tmp/flash.before && echo same",
                                  &cmp),
                  0)
            << cmp;
        EXPECT_EQ(cmp, "same\n");
        EXPECT_EQ(board.runInside(driveReleased, &out), 0) << out;
        EXPECT_EQ(out, "free\n");
    }
}

namespace
{
// Starts a vellix from a shell of the board in the background, with its own
// /tmp folder: its pid in /tmp/<name>.pid, its output in /tmp/<name>.out
// and, once it has ended, its exit status in /tmp/<name>.status.
long long startProgram(const SimBoard &board, const std::string &name, const std::string &args)
{
    const std::string tmp = "/tmp/" + name;
    const std::string run = "cd / ; TMPDIR=" + tmp + " XDG_RUNTIME_DIR=" + tmp + " QT_QPA_PLATFORM=offscreen " +
                            shq(SimBoard::vellix()) + " " + args + " >" + tmp + ".out 2>&1 & echo $! >" + tmp +
                            ".pid; wait $!; echo $? >" + tmp + ".status";
    if (board.runInside("mkdir -p " + tmp + " && (" + run + ") >/dev/null 2>&1 </dev/null &") != 0)
        return 0;
    const std::string pidFile = board.tmpDir() + "/" + name + ".pid";
    if (!waitFor([&] { return !testsupport::read_file(pidFile).empty(); }, 30000))
        return 0;
    return std::atoll(testsupport::read_file(pidFile).c_str());
}

// Entries of a folder inside the board, hidden ones too.
std::string listing(const SimBoard &board, const std::string &dir)
{
    std::string out;
    board.runInside("ls -A " + shq(dir), &out);
    return out;
}
} // namespace

// A backup ended by a signal in its middle (the flash read at 8 MB/s, the
// signal between 30 and 70 %) leaves no file that the next start lists;
// SIGTERM ends it as Cancel does, so its socket, shared-memory key files and
// scratch folder go as well.
TEST(BackupStopOnBoard, ABackupEndedBySignalLeavesNothingTheNextStartLists)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kFlashMiB = 200;
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        SlowBoard b;
        b.readRate = 8000000;
        laySet(b.media / "card/set-a", "Set A Debian", 2);
        SimBoardOptions options;
        options.flashMiB = kFlashMiB;
        options.udiskMiB = 400;
        b.start(options);
        if (!b.skip.empty())
            GTEST_SKIP() << b.skip;
        ASSERT_TRUE(b.board && b.error.empty()) << b.error;
        SimBoard &board = *b.board;

        // --auto-exit: the run makes a scratch folder of its own.
        const long long pid = startProgram(board, "backup", "--auto-exit");
        ASSERT_GT(pid, 0);
        ASSERT_TRUE(b.throttle->add(pid));
        BoardConsole console(board, board.tmpDir() + "/backup");
        ASSERT_TRUE(console.attach()) << testsupport::read_file(board.tmpDir() + "/backup.out");
        // Read from the device itself, past its buffers.
        ASSERT_EQ(sh("blockdev --flushbufs " + shq(board.flashLoop())), 0);
        const long long readBefore = b.throttle->read();
        startBackup(console);
        const long long flashBytes = kFlashMiB * MiB;
        // Generous: on a machine busy with other boards the medium takes the file slowly.
        const auto readShare = [&](int tenths) {
            return waitFor([&] { return (b.throttle->read() - readBefore) * 10 >= flashBytes * tenths; }, 200000);
        };
        // What the running backup made is looked at early, so that however
        // long that takes on a busy machine, the signal still comes mid-way.
        ASSERT_TRUE(readShare(1)) << (b.throttle->read() - readBefore) << " bytes read\n"
                                  << testsupport::read_file(board.tmpDir() + "/backup.out");
        const std::string made = listing(board, "/tmp/backup");
        for (const char *what : {"vellix-gui\n", "qipc_", "vellix-conf-"})
            EXPECT_NE(made.find(what), std::string::npos) << what << " missing while the backup runs:\n" << made;
        EXPECT_NE(listing(board, "/mnt/udisk").find(".vellix-backup-"), std::string::npos);
        ASSERT_TRUE(readShare(3)) << (b.throttle->read() - readBefore) << " bytes read\n"
                                  << testsupport::read_file(board.tmpDir() + "/backup.out");
        ASSERT_EQ(kill(static_cast<pid_t>(pid), sig), 0);
        EXPECT_LE((b.throttle->read() - readBefore) * 10, flashBytes * 7) << "the signal came late";
        const std::string status = board.tmpDir() + "/backup.status";
        ASSERT_TRUE(waitFor([&] { return !testsupport::read_file(status).empty(); }, 60000))
            << testsupport::read_file(board.tmpDir() + "/backup.out");
        if (sig == SIGTERM) {
            EXPECT_EQ(testsupport::read_file(status), "143\n");
            const std::string left = listing(board, "/tmp/backup");
            for (const char *what : {"vellix-gui\n", "qipc_", "vellix-conf-"})
                EXPECT_EQ(left.find(what), std::string::npos)
                    << what << " left:\n"
                    << left << testsupport::read_file(board.tmpDir() + "/backup.out");
            EXPECT_EQ(listing(board, "/mnt/udisk").find(".vellix-backup-"), std::string::npos);
        }
        EXPECT_EQ(listing(board, "/mnt/udisk").find(".raw"), std::string::npos);

        // The next start lists no backup and takes away what SIGKILL left.
        ASSERT_GT(startProgram(board, "next", ""), 0);
        BoardConsole next(board, board.tmpDir() + "/next");
        ASSERT_TRUE(next.attach()) << testsupport::read_file(board.tmpDir() + "/next.out");
        QStringList screen;
        ASSERT_TRUE(next.waitForScreen(
            [](const QStringList &s) { return boardtest::isMainMenu(s) && !boardtest::menuEntries(s).isEmpty(); },
            60000, &screen))
            << joined(screen);
        EXPECT_FALSE(boardtest::menuEntries(screen).join('\n').contains(".raw")) << joined(screen);
        EXPECT_EQ(listing(board, "/mnt/udisk").find(".vellix-backup-"), std::string::npos)
            << listing(board, "/mnt/udisk");
    }
}

// SIGTERM during an installation is a Cancel: the writes stop, no "Finish!",
// and the run's socket, key files and scratch folder go before it exits.
TEST(BackupStopOnBoard, SigtermDuringAnInstallationCancelsItAndCleansUp)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    constexpr int kRootMiB = 24;
    SlowBoard b;
    laySet(b.media / "card/set-a", "Set A Debian", kRootMiB);
    SimBoardOptions options;
    options.args = {"-i", "/mnt/sdcard/set-a", "--auto-exit"};
    b.start(options);
    if (!b.skip.empty())
        GTEST_SKIP() << b.skip;
    ASSERT_TRUE(b.board && b.error.empty()) << b.error;
    SimBoard &board = *b.board;
    ASSERT_TRUE(waitFor([&] { return b.throttle->written() >= 2 * MiB; }, 120000)) << board.output();
    std::string made;
    sh("ls -A " + shq(board.tmpDir()), &made);
    for (const char *what : {"vellix-gui\n", "qipc_", "vellix-conf-"})
        EXPECT_NE(made.find(what), std::string::npos) << what << " missing while the installation runs:\n" << made;
    ASSERT_EQ(kill(static_cast<pid_t>(board.programPid()), SIGTERM), 0);
    EXPECT_EQ(board.waitForExit(60000), 143) << board.output();
    EXPECT_LT(b.throttle->written(), kRootMiB * MiB) << "the installation ran to its end";
    EXPECT_EQ(board.standardOutput().find("Finish!"), std::string::npos) << board.standardOutput();
    std::string left;
    sh("ls -A " + shq(board.tmpDir()), &left);
    for (const char *what : {"vellix-gui\n", "qipc_", "vellix-conf-"})
        EXPECT_EQ(left.find(what), std::string::npos) << what << " left:\n" << left;
}
