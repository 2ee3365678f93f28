// Whole installations by the real program on the simulated board: started
// unattended from the command line, and driven from outside through the
// console client as a user at the serial console would, also while an
// end-of-install step runs slowly or fails. Each written flash is checked
// afterwards with outside tools against the images of the set.
#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include <gtest/gtest.h>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
const char *const kTitle = "Partmap Debian";

// The flash as the board's loop device left it: the board is taken down
// when the program ends, its disk files stay until the board object goes.
std::string flashImage(const SimBoard &board)
{
    return board.work() + "/disks/flash.img";
}

// A launcher that mounts the card as the system would, then runs the program.
void writeCardLauncher(const testsupport::TempDir &launcher)
{
    testsupport::write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nexec " +
                                                  shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
}

// The board that runs the program from the command line with -i of path and
// --auto-exit, once the system has mounted the card; the board itself mounts
// nothing. The launcher's folder must outlive the board.
SimBoardOptions unattendedOptions(const testsupport::TempDir &media, const testsupport::TempDir &launcher,
                                  const std::string &path)
{
    writeCardLauncher(launcher);
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.program = launcher / "run";
    options.args = {"-i", path, "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}

// Installs the set card/debian-partmap of media unattended, from the
// command line by the path given (the set's, or a link's to it), and checks
// the flash and what the run left.
void runUnattended(const testsupport::TempDir &media, const std::string &path = "/mnt/sdcard/debian-partmap")
{
    testsupport::TempDir launcher("launcher");
    SimBoardOptions options = unattendedOptions(media, launcher, path);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    options.env.push_back("debug_vellix=1");
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    EXPECT_EQ(board->waitForExit(120000), 0) << board->output();
    const std::string out = board->standardOutput();
    EXPECT_NE(out.find("Finish!,"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    installboard::expectPartmapWritten(flashImage(*board), media / "expanded");
    // The run's own configuration went with it.
    std::string leftovers;
    sh("ls -A " + shq(board->tmpDir()) + " | grep vellix-conf", &leftovers);
    EXPECT_EQ(leftovers, "");
}
// An Android set on the card (its file system is grown, then the boot-loader
// environment set), run unattended on the h3 board by a launcher that
// mounts the card and puts the launcher's own tools first on the program's
// PATH; the tools are written by the caller. The folders must outlive the board.
SimBoardOptions androidToolsOptions(const testsupport::TempDir &media, const testsupport::TempDir &launcher)
{
    const std::string set = media / "card/android-partmap";
    sh("mkdir -p " + shq(set));
    testsupport::write_file(set + "/boot.img", testsupport::pattern_bytes(MiB, 5));
    testsupport::write_file(set + "/system.img", testsupport::pattern_bytes(2 * MiB, 6));
    testsupport::write_file(set + "/env.conf", "bootargs=console=ttyS0\n");
    testsupport::write_file(set + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n"
                                                  "flash=mmc,0:system:ext4:0x300000,0x400000:system.img;\n");
    testsupport::write_file(launcher / "run",
                            "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nPATH=" + shq(launcher.path()) +
                                ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    EXPECT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.board = "h3-emmc";
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.program = launcher / "run";
    options.args = {"-i", "/mnt/sdcard/android-partmap", "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}
} // namespace

TEST(InstallOnBoard, UnattendedFromTheCommandLineEndsByItself)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // The set as it is, and with its images links to files elsewhere on
    // the card (one relative, one by the card's mount point), which are
    // read as the files they lead to.
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "images linked" : "images in the set");
        testsupport::TempDir media("media");
        const std::string set = media / "card/debian-partmap";
        installboard::layPartmapSet(set, media / "expanded", kTitle);
        if (linked) {
            ASSERT_EQ(sh("mkdir -p " + shq(media / "card/store") + " && mv " + shq(set + "/rootfs.img") + " " +
                         shq(set + "/opt.img") + " " + shq(media / "card/store/") + " && ln -s ../store/rootfs.img " +
                         shq(set + "/") + " && ln -s /mnt/sdcard/store/opt.img " + shq(set + "/")),
                      0);
        }
        runUnattended(media);
    }
}

// -i of a link to a set installs the set, as the folder itself would be.
TEST(InstallOnBoard, TheCommandLineFollowsALinkToASet)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    installboard::layPartmapSet(media / "card/debian-partmap", media / "expanded", kTitle);
    ASSERT_EQ(symlink("debian-partmap", (media / "card/latest").c_str()), 0);
    runUnattended(media, "/mnt/sdcard/latest");
}

// -i of something the program does not offer as a set ends an unattended
// run at once with the reason, instead of waiting at the main menu for
// ever, and nothing is written.
TEST(InstallOnBoard, TheCommandLineRefusesWhatIsNoSet)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const struct {
        const char *what;
        std::string path;
        std::string message;
    } cases[] = {
        {"a folder of images without a layout", "/mnt/sdcard/plain",
         "Error: not an image set, there is no partmap.txt or parameter.txt in: \"/mnt/sdcard/plain\""},
        {"a folder off the media", "/tmp", "Error: not an image set on the TF card or the USB drive: \"/tmp\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir media("media");
        sh("mkdir -p " + shq(media / "card/plain"));
        testsupport::write_file(media / "card/plain/disk.img", testsupport::pattern_bytes(MiB, 5));
        testsupport::TempDir launcher("launcher");
        SimBoardOptions options = unattendedOptions(media, launcher, c.path);
        ASSERT_FALSE(testing::Test::HasFatalFailure());
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        // A guard only: the program ends as soon as its first scan is done.
        EXPECT_EQ(board->waitForExit(60000), 1) << board->output();
        const std::string out = board->standardOutput();
        EXPECT_NE(out.find(c.message + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("Writing"), std::string::npos) << out;
    }
}

TEST(InstallOnBoard, ConsoleChoosesConfirmsAndWatchesTheInstallation)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    installboard::layPartmapSet(media / "udisk/debian-partmap", media / "expanded", kTitle);
    boardtest::put(media / "card", "halverinwrt24/parameter.txt");
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return boardtest::isMainMenu(s) && boardtest::menuEntries(s).contains(kTitle); },
        60000, &screen))
        << joined(screen);
    const qsizetype entry = boardtest::menuEntries(screen).indexOf(kTitle);
    console.send(QByteArray::number(entry + 1));

    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last().endsWith("Do you wish to continue? (yes/no) :"); },
        20000, &screen))
        << joined(screen);
    EXPECT_TRUE(screen.contains("  Ready to Go with Debian")) << joined(screen);
    EXPECT_TRUE(screen.contains("  Path:")) << joined(screen);
    for (const char *image : {"boot.img", "rootfs.img", "opt.img"})
        EXPECT_TRUE(screen.join('\n').contains(QString("\t\t%1 ").arg(image))) << image << "\n" << joined(screen);

    // The screens of the installation as they arrive: a notice for each,
    // the screen read at once (a later one may already stand in its place).
    const int before = console.notices();
    console.send("yes");
    QStringList seen;
    QDeadlineTimer deadline(120000);
    for (;;) {
        screen = console.screen();
        if (seen.isEmpty() || seen.last() != screen.join('\n'))
            seen << screen.join('\n');
        if (screen.contains("  Installation Complete") || deadline.hasExpired())
            break;
        console.waitForNotice(1000);
    }
    ASSERT_TRUE(screen.contains("  Installation Complete")) << seen.join("\n=====\n").toStdString() << board->output();
    // The title screen, the low-format screens and the final one at least.
    EXPECT_GE(console.notices() - before, 4) << seen.join("\n=====\n").toStdString();
    EXPECT_EQ(screen.last(), ">>> Enter an option (poweroff/reboot) , or \"c\" to return:") << joined(screen);
    EXPECT_TRUE(
        screen.join('\n').contains("Please eject the SD card, the device will reboot and startup from eMMC Flash."))
        << joined(screen);

    // The status lines follow the same run: the low format the console's
    // yes asks for, then the finish.
    EXPECT_TRUE(board->waitForOutput("Finish!,", 60000));
    const std::string out = board->standardOutput();
    const size_t format = out.find("Installing Debian, ,Formatting,Done");
    const size_t finish = out.find("Finish!,");
    EXPECT_NE(format, std::string::npos) << out;
    EXPECT_NE(finish, std::string::npos) << out;
    EXPECT_LT(format, finish);

    // "c" leads back to the main menu; the flash is checked from outside.
    console.send("c");
    EXPECT_TRUE(console.waitForScreen(boardtest::isMainMenu, 20000, &screen)) << joined(screen);
    installboard::expectPartmapWritten(board->flashLoop(), media / "expanded");
}

TEST(InstallOnBoard, ASlowEndOfInstallStepKeepsTheConsoleAndEveryAnswerOut)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    const std::string set = media / "card/debian-partmap";
    installboard::layPartmapSet(set, media / "expanded", kTitle);
    testsupport::write_file(set + "/env.conf", "bootargs=console=ttyS0\n");
    // Scanned once the drive comes: its odd file says so in the debug output.
    boardtest::put(media / "udisk", "ubuntu-focal/partmap.txt");
    boardtest::put(media / "udisk", "ubuntu-focal/scanned-marker");
    SimBoardOptions options;
    options.board = "h3-emmc"; // sets the boot-loader environment after writing
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    options.udiskUnplugged = true;
    options.privateNet = true;
    options.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    // A slow environment tool first on the program's PATH; it goes on when
    // the test lets it. Inside the board /tmp is the board's tmpDir().
    const std::string fake = board->work() + "/fakebin/fw_setenv";
    testsupport::write_file(fake, "#!/bin/sh\necho start >>/tmp/fw_setenv.steps\nn=0\n"
                                  "while [ ! -e /tmp/fw_setenv.release ] && [ $n -lt 1200 ]; do sleep 0.05; "
                                  "n=$((n + 1)); done\necho end >>/tmp/fw_setenv.steps\n");
    ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
    const std::string steps = board->tmpDir() + "/fw_setenv.steps";

    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s) == QStringList{kTitle};
        },
        60000, &screen))
        << joined(screen);
    console.send("1");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last().endsWith("Do you wish to continue? (yes/no) :"); },
        20000, &screen))
        << joined(screen);

    // A drive plugged in with its kernel event: the list is renewed under
    // the summary, whose screen and answers stay.
    ASSERT_EQ(board->plugUdisk(true), 0);
    ASSERT_EQ(board->runInside("ip link add usb0 type bridge"), 0);
    ASSERT_TRUE(board->waitForOutput("scanned-marker", 30000)) << board->output();
    // An answer the summary refuses, read after the scan that printed the marker has ended.
    console.send("bk");
    ASSERT_TRUE(board->waitForOutput("    bk is not allowed ", 60000)) << board->output();
    EXPECT_EQ(console.screen(), screen);
    console.send("yes");
    ASSERT_TRUE(
        console.waitForScreen([](const QStringList &s) { return s.contains("  Setting env ..."); }, 120000, &screen))
        << joined(screen) << board->output();
    QDeadlineTimer started(20000);
    while (testsupport::read_file(steps).empty() && !started.hasExpired())
        QThread::msleep(100);
    ASSERT_EQ(testsupport::read_file(steps), "start\n");

    // The drive pulled out during the step: unmounted and scanned again,
    // and still the step's screen. Only what the program prints from here on
    // counts as the new scan.
    const size_t printedBefore = board->output().size();
    ASSERT_EQ(board->plugUdisk(false), 0);
    ASSERT_EQ(board->runInside("ip link del usb0"), 0);
    ASSERT_TRUE(board->waitForOutput("\"/mnt/udisk\" isnot mountpoint", 30000, printedBefore)) << board->output();
    // Nothing the main menu or the summary would take is taken now; each
    // refusal is read after the scan has ended.
    for (const char *answer : {"1", "yes", "bk"}) {
        const size_t sent = board->output().size();
        console.send(answer);
        EXPECT_TRUE(board->waitForOutput(std::string("    ") + answer + " is not allowed ", 10000, sent)) << answer;
    }
    EXPECT_EQ(console.screen(), screen);

    testsupport::write_file(board->tmpDir() + "/fw_setenv.release", "");
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); }, 30000,
                                      &screen))
        << joined(screen) << board->output();
    EXPECT_EQ(testsupport::read_file(steps), "start\nend\n") << "one environment step, and nothing between";
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!,"), out.rfind("Finish!,")) << out;
    installboard::expectPartmapWritten(board->flashLoop(), media / "expanded");
}

TEST(InstallOnBoard, FailedEndOfInstallStepsAreNamedAndTheUnattendedRunExitsIncomplete)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    // Failing tools first on the program's PATH.
    testsupport::TempDir launcher("launcher");
    for (const auto &[tool, status] : {std::pair{"resize2fs", 3}, std::pair{"fw_setenv", 1}}) {
        const std::string path = launcher / tool;
        testsupport::write_file(path, "#!/bin/sh\necho \"$*\" >>/tmp/" + std::string(tool) + ".calls\nexit " +
                                          std::to_string(status) + "\n");
        ASSERT_EQ(chmod(path.c_str(), 0755), 0);
    }
    const SimBoardOptions options = androidToolsOptions(media, launcher);
    ASSERT_FALSE(testing::Test::HasFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    // Written, but not complete: a script reads the run's own status.
    EXPECT_EQ(board->waitForExit(120000), 3) << board->output();
    const std::string resize = testsupport::read_file(board->tmpDir() + "/resize2fs.calls");
    const std::string setenv = testsupport::read_file(board->tmpDir() + "/fw_setenv.calls");
    EXPECT_EQ(resize.rfind("/dev/mmcblk1p", 0), 0u) << resize;
    EXPECT_EQ(setenv.rfind("/dev/mmcblk1 -s ", 0), 0u) << setenv;
    // The status line of the final screens names both failures, and
    // nothing calls it finished.
    const std::string out = board->standardOutput();
    const std::string last = "/dev/" + resize.substr(5, resize.find(' ') - 5);
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find("Installation Incomplete,Error: fail to resize the file system of " + last +
                       " (exit status 3).,Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit "
                       "status 1)."),
              std::string::npos)
        << out;
}

// An end-of-install command that never ends (a pulled target): a stop
// signal ends it, as it does the whole program. Its process group goes, the
// steps after it do not run, and the run ends incomplete, naming the step,
// and the program with 128 + the signal, as the README says; one deaf to
// SIGTERM is killed, and one that exits 0 on it is still not done.
TEST(InstallOnBoard, AHungEndOfInstallCommandIsEndedByAStopSignal)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (const auto &way : installboard::kStopWays) {
        SCOPED_TRACE(way.way);
        testsupport::TempDir media("media");
        testsupport::TempDir launcher("launcher");
        // The resize tells its process id once it runs, then never ends.
        testsupport::write_file(launcher / "resize2fs",
                                std::string("#!/bin/sh\necho \"$*\" >/tmp/resize2fs.calls\n") + way.trap +
                                    "echo $$ >/tmp/resize2fs.pid.new && mv /tmp/resize2fs.pid.new "
                                    "/tmp/resize2fs.pid\nwhile :; do sleep 1; done\n");
        testsupport::write_file(launcher / "fw_setenv", "#!/bin/sh\necho \"$*\" >>/tmp/fw_setenv.calls\n");
        for (const char *tool : {"resize2fs", "fw_setenv"})
            ASSERT_EQ(chmod((launcher / tool).c_str(), 0755), 0);
        const SimBoardOptions options = androidToolsOptions(media, launcher);
        ASSERT_FALSE(testing::Test::HasFailure());
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        const std::string pidFile = board->tmpDir() + "/resize2fs.pid";
        QDeadlineTimer started(180000);
        while (testsupport::read_file(pidFile).empty() && !started.hasExpired() && board->running())
            board->waitForOutput("\x01", 200); // reads on, finds nothing
        const long long resizePid = std::atoll(testsupport::read_file(pidFile).c_str());
        ASSERT_GT(resizePid, 0) << board->output();

        ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
        EXPECT_EQ(board->waitForExit(120000), 128 + SIGTERM) << board->output();
        // Nothing of the command's process group is left (once the system
        // has reaped what it started).
        QDeadlineTimer reaped(20000);
        while (!(kill(pid_t(-resizePid), 0) == -1 && errno == ESRCH) && !reaped.hasExpired())
            QThread::msleep(20);
        EXPECT_FALSE(reaped.hasExpired()) << "the command's process group outlived the program";
        const std::string resize = testsupport::read_file(board->tmpDir() + "/resize2fs.calls");
        ASSERT_EQ(resize.rfind("/dev/mmcblk1p", 0), 0u) << resize;
        const std::string last = "/dev/" + resize.substr(5, resize.find(' ') - 5);
        EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/fw_setenv.calls"), "") << "a step after the stop ran";
        const std::string out = board->standardOutput();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_NE(out.find("Installation Incomplete,Error: fail to resize the file system of " + last +
                           " (stopped).,Error: fail to set the boot-loader environment of /dev/mmcblk1 (stopped)."),
                  std::string::npos)
            << out;
    }
}

namespace
{
// Waits until the board's /tmp holds the file, or the program has ended.
bool waitForBoardFile(SimBoard &board, const std::string &name)
{
    QDeadlineTimer deadline(180000);
    while (access((board.tmpDir() + "/" + name).c_str(), F_OK) != 0 && !deadline.hasExpired() && board.running())
        board.waitForOutput("\x01", 200); // reads on, finds nothing
    return access((board.tmpDir() + "/" + name).c_str(), F_OK) == 0;
}

// What another program on the board gets of the flash now: its lock, its
// exclusive open, and a mount of the partition given; each refused is
// "refused", else what it got.
std::string whatAnotherProgramGets(const SimBoard &board, const std::string &partition)
{
    const std::string flash = shq("/dev/" + board.info("FLASH_NODE"));
    std::string out;
    board.runInside("if flock -n " + flash +
                        " true; then echo locked; else echo refused; fi\n"
                        "if python3 -c 'import os, sys; os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL)' " +
                        flash +
                        " 2>/dev/null; then echo opened; else echo refused; fi\n"
                        "mkdir -p /tmp/intruder\n"
                        "if mount " +
                        shq(partition) +
                        " /tmp/intruder 2>/dev/null; then umount /tmp/intruder; echo mounted; else echo refused; fi\n",
                    &out);
    return out;
}

const char kAllRefused[] = "refused\nrefused\nrefused\n";

// A tool for a launcher's folder that holds its partition ("$1") open
// exclusively, as resize2fs does, tells that it runs and waits for the
// test; with take, another program mounts that partition as the tool ends.
std::string holdingResize(bool take)
{
    return std::string("#!/bin/sh\necho \"$*\" >/tmp/resize2fs.calls\n") +
           "python3 -c 'import os, sys, time\n"
           "fd = os.open(sys.argv[1], os.O_RDWR | os.O_EXCL)\n"
           "open(\"/tmp/resize2fs.started\", \"w\").close()\n"
           "while not os.path.exists(\"/tmp/resize2fs.release\"): time.sleep(0.05)\n' \"$1\" || exit 9\n" +
           (take ? "mkdir -p /tmp/intruder && mount \"$1\" /tmp/intruder || exit 8\n" : "");
}

// The Android set on the card, its boot image a partition with a file
// system of its own, for the rk3568 board whose card watcher (bound over the
// board's own) says it runs and waits for the test; the launcher's
// resize2fs is the one given.
SimBoardOptions heldAndroidOptions(const testsupport::TempDir &media, const testsupport::TempDir &launcher,
                                   const std::string &resize)
{
    testsupport::write_file(launcher / "resize2fs", resize);
    testsupport::write_file(launcher / "cardwatch", "#!/bin/sh\n: >/tmp/cardwatch.started\n"
                                                    "while [ ! -e /tmp/cardwatch.release ]; do sleep 0.05; done\n");
    for (const char *tool : {"resize2fs", "cardwatch"})
        EXPECT_EQ(chmod((launcher / tool).c_str(), 0755), 0);
    SimBoardOptions options = androidToolsOptions(media, launcher);
    const std::string set = media / "card/android-partmap";
    // File systems that another program could mount from their partitions.
    EXPECT_EQ(sh("mke2fs -q -F -t ext4 " + shq(set + "/boot.img") + " 2M && mke2fs -q -F -t ext4 " +
                 shq(set + "/system.img") + " 4M"),
              0);
    testsupport::write_file(set + "/partmap.txt", "flash=mmc,0:boot:ext4:0x100000,0x200000:boot.img;\n"
                                                  "flash=mmc,0:system:ext4:0x300000,0x400000:system.img;\n");
    options.board = "rk3568-emmc";
    testsupport::write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nmount --bind " +
                                                  shq(launcher / "cardwatch") +
                                                  " /usr/bin/cardwatch || exit 91\nPATH=" + shq(launcher.path()) +
                                                  ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    return options;
}
} // namespace

// While resize2fs grows its partition, the rest of the flash stays held:
// another program can neither lock the flash, open it exclusively nor
// mount its other partition; while the card watcher, which opens no
// partition, runs, the whole flash is held again, the grown partition's
// mount refused too. The run ends well.
TEST(InstallOnBoard, TheHoldGivesWayOnlyToTheStepsThatOpenThePartitions)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    const SimBoardOptions options = heldAndroidOptions(media, launcher, holdingResize(false));
    ASSERT_FALSE(testing::Test::HasFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    const std::string flash = "/dev/" + board->info("FLASH_NODE");
    ASSERT_TRUE(waitForBoardFile(*board, "resize2fs.started")) << board->output();
    const std::string resize = testsupport::read_file(board->tmpDir() + "/resize2fs.calls");
    EXPECT_EQ(resize, flash + "p2 -f\n");
    EXPECT_EQ(whatAnotherProgramGets(*board, flash + "p1"), kAllRefused) << "while resize2fs ran";
    testsupport::write_file(board->tmpDir() + "/resize2fs.release", "");

    ASSERT_TRUE(waitForBoardFile(*board, "cardwatch.started")) << board->output();
    EXPECT_EQ(whatAnotherProgramGets(*board, flash + "p2"), kAllRefused) << "while the card watcher ran";
    testsupport::write_file(board->tmpDir() + "/cardwatch.release", "");
    EXPECT_EQ(board->waitForExit(120000), 0) << board->output();
    EXPECT_NE(board->standardOutput().find("Finish!"), std::string::npos) << board->output();
}

namespace
{
// A Rockchip parameter set with a GPT for the rk3576 UFS board: loaders, a
// raw boot image, and a root file system (of 4096-byte blocks, which a
// provisioned unit's sectors are) that another program could mount.
void layUfsParameterSet(const std::string &set)
{
    EXPECT_EQ(sh("mkdir -p " + shq(set)), 0);
    testsupport::write_file(set + "/info.conf", "title=Held Debian\n");
    testsupport::write_file(set + "/parameter.txt",
                            "FIRMWARE_VER: 1.0\nMACHINE_MODEL: simboard\nMACHINE_ID: 007\nTYPE: GPT\n"
                            "MAGIC: 0x5041524B\nATAG: 0x00200800\nMACHINE: 0xffffffff\nCHECK_MASK: 0x80\n"
                            "CMDLINE: mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00008000@0x00008000(boot),"
                            "-@0x00018000(rootfs:grow)\n");
    testsupport::write_file(set + "/idbloader.img", testsupport::pattern_bytes(64 * 1024, 31));
    testsupport::write_file(set + "/uboot.img", testsupport::pattern_bytes(128 * 1024, 32));
    testsupport::write_file(set + "/boot.img", testsupport::pattern_bytes(MiB, 33));
    EXPECT_EQ(sh("mke2fs -q -F -t ext4 -b 4096 -L rootfs " + shq(set + "/rootfs.img") + " 8M"), 0);
}

// The board's UFS device was provisioned once, and its system unit is now
// another device than the one the factory's configuration gave (the board
// keeps the factory unit's disk file aside).
bool madeAnew(const SimBoard &board)
{
    return testsupport::read_file(board.work() + "/records/ufs-rescan.calls") == "0 - -\n" &&
           access((board.work() + "/disks/flash-factory.img").c_str(), F_OK) == 0;
}
} // namespace

// A UFS device fresh from the factory is provisioned by the run, and its
// system unit becomes a new device under the same node. That unit, not the
// one it replaced, is what the run holds to its end: while the card watcher
// runs, another program can neither lock it, open it exclusively nor mount
// its root file system, and the run ends well.
TEST(InstallOnBoard, AUfsUnitMadeAnewByProvisioningIsHeldToTheRunsEnd)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    layUfsParameterSet(media / "card/set");
    testsupport::write_file(launcher / "cardwatch", "#!/bin/sh\n: >/tmp/cardwatch.started\n"
                                                    "while [ ! -e /tmp/cardwatch.release ]; do sleep 0.05; done\n");
    testsupport::write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nmount --bind " +
                                                  shq(launcher / "cardwatch") +
                                                  " /usr/bin/cardwatch || exit 91\nexec " + shq(SimBoard::vellix()) +
                                                  " \"$@\"\n");
    for (const char *tool : {"cardwatch", "run"})
        ASSERT_EQ(chmod((launcher / tool).c_str(), 0755), 0);
    ASSERT_FALSE(testing::Test::HasFailure());
    SimBoardOptions options;
    options.board = "rk3576-ufs";
    options.ufsFresh = true;
    options.flashMiB = 200;
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.program = launcher / "run";
    options.args = {"-i", "/mnt/sdcard/set", "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_TRUE(waitForBoardFile(*board, "cardwatch.started")) << board->output();
    EXPECT_TRUE(madeAnew(*board)) << "the system unit is still the factory's device";
    EXPECT_EQ(whatAnotherProgramGets(*board, "/dev/" + board->info("FLASH_NODE") + "3"), kAllRefused)
        << "while the card watcher ran";
    testsupport::write_file(board->tmpDir() + "/cardwatch.release", "");
    EXPECT_EQ(board->waitForExit(120000), 0) << board->output();
    const std::string out = board->standardOutput();
    EXPECT_NE(out.find("Finish!,"), std::string::npos) << board->output();
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
}

namespace
{
// The ROCKNIX boards and the names of their u-boot and device tree; the UFS
// one fresh from the factory, so that the run provisions it and its system
// unit becomes a new device under the same node.
struct RocknixBoard {
    const char *board, *flash, *uboot, *dtb;
    bool ufsFresh;
};
const RocknixBoard kRocknixBoards[] = {
    {"rk3576-emmc", "mmcblk2", "Kelvra_W23L_uboot.bin", "rk3576-kelvra5-rev02.dtb", false},
    {"rk3576-ufs", "sda", "Kelvra_G8_uboot.bin", "rk3576-kelvra5-rev01.dtb", true},
};

// A ROCKNIX set for the board: its boot partition (the first, at 4 MiB)
// holds a boot menu, a second partition a file system of its own; both of
// 4096-byte blocks, which a provisioned UFS unit's sectors are.
void layHeldRocknixSet(const std::string &card, const std::string &scratch, const RocknixBoard &b)
{
    const std::string set = card + "/rocknix";
    const std::string tree = scratch + "/boot-tree";
    EXPECT_EQ(sh("mkdir -p " + shq(set) + " " + shq(tree + "/extlinux")), 0);
    testsupport::write_file(tree + "/extlinux/extlinux.conf", "LABEL ROCKNIX\n  LINUX /KERNEL\n  FDT /old.dtb\n");
    EXPECT_EQ(sh("mke2fs -q -F -t ext4 -b 4096 -d " + shq(tree) + " " + shq(set + "/boot.img") +
                 " 8M && mke2fs -q -F -t ext4 -b 4096 -O ^has_journal " + shq(set + "/storage.img") + " 4M"),
              0);
    testsupport::write_file(set + "/info.conf", "title=Held ROCKNIX\n");
    testsupport::write_file(set + "/rocknix_idbloader.img", testsupport::pattern_bytes(64 * 1024, 22));
    testsupport::write_file(set + "/" + b.uboot, testsupport::pattern_bytes(300 * 1024, 23));
    testsupport::write_file(set + "/" + b.dtb, testsupport::pattern_bytes(3000, 24));
    testsupport::write_file(set + "/partmap.txt", "flash=mmc,0:boot:ext4:0x400000,0x800000:boot.img;\n"
                                                  "flash=mmc,0:storage:ext4:0xC00000,0x400000:storage.img;\n");
}
} // namespace

// While the ROCKNIX script has the boot partition mounted, the rest of the
// flash stays held: another program can neither lock the flash, open it
// exclusively nor mount its other partition, and the run ends well. A
// program that mounts the boot partition beside the script and keeps it
// leaves the run incomplete, the flash named once, though every image was
// written. A UFS system unit that provisioning made anew is held so too.
TEST(InstallOnBoard, TheRocknixScriptsMountLeavesTheRestOfTheFlashHeld)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (const RocknixBoard &b : kRocknixBoards) {
        for (const bool take : {false, true}) {
            SCOPED_TRACE(std::string(b.board) +
                         (take ? ", the boot partition taken meanwhile" : ", nothing else on the flash"));
            const std::string flash = std::string("/dev/") + b.flash;
            const std::string boot = flash + (b.ufsFresh ? "1" : "p1");
            testsupport::TempDir media("media");
            testsupport::TempDir launcher("launcher");
            layHeldRocknixSet(media / "card", media.path(), b);
            // The script's mount of the boot partition tells that it holds
            // it and waits for the test; every other mount is the real one's.
            const std::string mount = testsupport::tool("mount");
            testsupport::write_file(
                launcher / "mount",
                "#!/bin/sh\nif [ \"$1\" != " + boot + " ]; then exec " + mount + " \"$@\"; fi\n" + mount +
                    " \"$@\" || exit\n" +
                    (take ? "mkdir -p /tmp/intruder && " + mount + " " + boot + " /tmp/intruder || exit 8\n" : "") +
                    ": >/tmp/script.mounted\nwhile [ ! -e /tmp/script.release ]; do sleep 0.05; done\n");
            ASSERT_EQ(chmod((launcher / "mount").c_str(), 0755), 0);
            testsupport::write_file(launcher / "run",
                                    "#!/bin/sh\n" + mount + " /dev/mmcblk0p1 /mnt/sdcard || exit 90\nPATH=" +
                                        shq(launcher.path()) + ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
            ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
            SimBoardOptions options;
            options.board = b.board;
            options.ufsFresh = b.ufsFresh;
            if (b.ufsFresh)
                options.flashMiB = 200;
            options.cardDir = media / "card";
            options.noUdisk = true;
            options.program = launcher / "run";
            options.args = {"-i", "/mnt/sdcard/rocknix", "--auto-exit"};
            options.env = {"XDG_RUNTIME_DIR=/tmp"};
            VELLIX_SIMBOARD_OR_SKIP(board, options);
            ASSERT_TRUE(waitForBoardFile(*board, "script.mounted")) << board->output();
            if (b.ufsFresh) {
                EXPECT_TRUE(madeAnew(*board)) << "the system unit is still the factory's device";
            }
            EXPECT_EQ(whatAnotherProgramGets(*board, flash + (b.ufsFresh ? "2" : "p2")), kAllRefused);
            testsupport::write_file(board->tmpDir() + "/script.release", "");
            if (!take) {
                EXPECT_EQ(board->waitForExit(120000), 0) << board->output();
                EXPECT_NE(board->standardOutput().find("Finish!,"), std::string::npos) << board->output();
                continue;
            }
            EXPECT_EQ(board->waitForExit(120000), 3) << board->output();
            const std::string ended = board->standardOutput();
            const std::string note = "Error: " + flash + " is in use: " + boot + " is mounted at /tmp/intruder.";
            EXPECT_NE(ended.find("Installation Incomplete," + note), std::string::npos) << ended;
            EXPECT_EQ(ended.find(note + ","), std::string::npos) << "named more than once: " << ended;
            EXPECT_EQ(ended.find("Finish!"), std::string::npos) << ended;
        }
    }
}

// A program that takes the partition resize2fs grew, as the tool ends,
// leaves the run incomplete with the flash named once, also after the card
// watcher's step has tried to take it back again.
TEST(InstallOnBoard, AFlashTakenWhileTheHoldGaveWayIsNamedOnce)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    const SimBoardOptions options = heldAndroidOptions(media, launcher, holdingResize(true));
    ASSERT_FALSE(testing::Test::HasFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_TRUE(waitForBoardFile(*board, "resize2fs.started")) << board->output();
    testsupport::write_file(board->tmpDir() + "/resize2fs.release", "");
    ASSERT_TRUE(waitForBoardFile(*board, "cardwatch.started")) << board->output();
    // The rest of the flash is still held while the grown partition is not.
    EXPECT_EQ(whatAnotherProgramGets(*board, "/dev/mmcblk2p1"), kAllRefused);
    testsupport::write_file(board->tmpDir() + "/cardwatch.release", "");
    EXPECT_EQ(board->waitForExit(120000), 3) << board->output();
    const std::string out = board->standardOutput();
    const std::string note = "Error: /dev/mmcblk2 is in use: /dev/mmcblk2p2 is mounted at /tmp/intruder.";
    EXPECT_NE(out.find("Installation Incomplete," + note), std::string::npos) << out;
    EXPECT_EQ(out.find(note + ","), std::string::npos) << "named more than once: " << out;
    EXPECT_EQ(out.find(note), out.rfind(note)) << out;
}

// A backup whose restore scripts cannot run (the written flash holds no
// root file system to run them on): the run ends incomplete and names
// them, never complete with the scripts skipped.
TEST(InstallOnBoard, RestoreScriptsThatCannotRunLeaveTheRunIncomplete)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    sh("mkdir -p " + shq(media / "card/backup.raw.d"));
    testsupport::write_file(media / "card/backup.raw", testsupport::pattern_bytes(MiB, 9));
    testsupport::write_file(media / "card/backup.raw.d/fix.sh", "echo ran >/tmp/fix.ran\n");
    const SimBoardOptions options = unattendedOptions(media, launcher, "/mnt/sdcard/backup.raw");
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    EXPECT_EQ(board->waitForExit(120000), 3) << board->output();
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find("Installation Incomplete,Error: the restore scripts did not run: no root file system found "
                       "on the eMMC Flash."),
              std::string::npos)
        << out;
    EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/fix.ran"), "");
}

namespace
{
// A whole-disk backup on the card with a folder of restore scripts holding
// the one script given; -i of it, unattended, on the board the scripts run
// on. The folders must outlive the board.
SimBoardOptions restoreScriptOptions(const testsupport::TempDir &media, const testsupport::TempDir &launcher,
                                     const std::string &script, bool *laid)
{
    const int failuresBefore = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const std::string image = media / "card/backup.raw";
    sh("mkdir -p " + shq(image + ".d"));
    installboard::layWholeDisk(image);
    testsupport::write_file(image + ".d/01-fix.sh", script);
    EXPECT_EQ(chmod((image + ".d/01-fix.sh").c_str(), 0755), 0);
    SimBoardOptions options = unattendedOptions(media, launcher, "/mnt/sdcard/backup.raw");
    options.board = "rk3568-emmc";
    options.flashMiB = 200;
    *laid = testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count() == failuresBefore;
    return options;
}
} // namespace

namespace
{
// The three ways a hung program of the restore stage is ended, each with
// the program's status it leaves.
enum class HungWay { Touch, Console, Signal };
struct HungWayCase {
    const char *name;
    HungWay way;
    int status;
};
constexpr HungWayCase kHungWays[] = {{"Cancel tapped, Yes", HungWay::Touch, 3},
                                     {"c on the console, yes", HungWay::Console, 3},
                                     {"SIGTERM to the program", HungWay::Signal, 128 + SIGTERM}};

// What a hung program of the restore stage leaves for the driving below:
// the board file it writes "GROUP CHILD" into once it hangs, the picture
// of the touch question, and its names in the failure messages.
struct HungProgram {
    const char *pidFile;
    const char *picture;
    const char *what;  // "the scripts"
    const char *group; // "the scripts' process group"
    const char *child; // "the script's child"
};

// Starts the board, waits until the hung program has written its pids, ends
// it the given way, checks the program's status, and checks that nothing of
// the hung program's process group is left. The board is handed back for
// the test's own checks of what the run said.
void endHungProgram(const SimBoardOptions &options, const HungWayCase &way, const HungProgram &hung,
                    std::unique_ptr<SimBoard> *boardOut)
{
    std::unique_ptr<testsupport::XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
    if (way.way == HungWay::Touch) {
        ASSERT_NO_FATAL_FAILURE(boardtest::startOnScreen(QSize(800, 480), options, &x, &board, &console));
        if (testing::Test::IsSkipped())
            return;
    } else {
        VELLIX_SIMBOARD_OR_SKIP(started, options);
        board = std::move(started);
    }
    if (way.way == HungWay::Console) {
        console = std::make_unique<BoardConsole>(*board);
        ASSERT_TRUE(console->attach()) << board->output();
    }
    const std::string pidFile = board->tmpDir() + "/" + hung.pidFile;
    QDeadlineTimer started(180000);
    while (testsupport::read_file(pidFile).empty() && !started.hasExpired() && board->running())
        board->waitForOutput("\x01", 200); // reads on, finds nothing
    long long group = 0, child = 0;
    ASSERT_EQ(sscanf(testsupport::read_file(pidFile).c_str(), "%lld %lld", &group, &child), 2) << board->output();

    if (way.way == HungWay::Console) {
        // The scripts' screen takes "c", and asks as the touch screen does.
        QStringList screen;
        ASSERT_TRUE(console->waitForScreen(
            [](const QStringList &s) { return !s.isEmpty() && s.last() == ">>> Enter \"c\" to cancel."; }, 30000,
            &screen))
            << joined(screen);
        console->send("c");
        ASSERT_TRUE(console->waitForScreen(
            [](const QStringList &s) { return s.contains("  Cancel?") && s.last() == ">>> Enter an option (yes/no):"; },
            30000, &screen))
            << joined(screen) << board->output();
        console->send("yes");
    } else if (way.way == HungWay::Touch) {
        QImage shot;
        const QRect no = boardtest::tapCancelUntilAsked(*x, &shot, [&] { return board->running(); });
        QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
        shot.save(QString::fromUtf8(VELLIX_BINARY_DIR "/pictures/") + QString::fromUtf8(hung.picture));
        ASSERT_FALSE(no.isEmpty()) << "no question whether to cancel " << hung.what << "\n" << board->output();
        const QRect yes = boardtest::answerBesideDefault(shot, no);
        ASSERT_FALSE(yes.isEmpty()) << "no second answer beside the default one";
        x->tap(yes.center());
    } else {
        ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
    }
    EXPECT_EQ(board->waitForExit(120000), way.status) << board->output();
    QDeadlineTimer reaped(20000);
    const auto gone = [](pid_t target) { return kill(target, 0) == -1 && errno == ESRCH; };
    while (!(gone(pid_t(-group)) && gone(pid_t(child))) && !reaped.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(gone(pid_t(-group))) << hung.group << " outlived the run";
    EXPECT_TRUE(gone(pid_t(child))) << hung.child << " outlived the run";
    *boardOut = std::move(board);
}
} // namespace

// A restore script that never ends, deaf to SIGTERM and with a child of its
// own, is ended by Cancel (tapped, or "c" on the console; answered Yes) and
// by a stop signal to the program: nothing of its process group is left,
// the run is incomplete, and a stop signal ends the program with 128 + its
// number.
TEST(InstallOnBoard, AHungRestoreScriptIsEndedByCancelAndByAStopSignal)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (const auto &way : kHungWays) {
        SCOPED_TRACE(way.name);
        testsupport::TempDir media("media");
        testsupport::TempDir launcher("launcher");
        // Sourced by the wrapper: $$ is the wrapper's, the leader of the
        // scripts' process group.
        bool laid = false;
        SimBoardOptions options =
            restoreScriptOptions(media, launcher,
                                 "trap '' TERM\nsleep 100000 &\necho \"$$ $!\" >/tmp/script.pids.new && "
                                 "mv /tmp/script.pids.new /tmp/script.pids\nwhile :; do sleep 1; done\n",
                                 &laid);
        ASSERT_TRUE(laid);
        std::unique_ptr<SimBoard> board;
        ASSERT_NO_FATAL_FAILURE(endHungProgram(options, way,
                                               {"script.pids", "scripts-xtest-cancel-question.png", "the scripts",
                                                "the scripts' process group", "the script's child"},
                                               &board));
        if (testing::Test::IsSkipped())
            return;
        const std::string out = board->standardOutput();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_NE(out.find("Installation Incomplete,Error: the restore scripts were stopped."), std::string::npos)
            << out;
    }
}

// An unmount of the restore wrapper's mount point that the program itself
// runs after the scripts' dialog has closed (the wrapper was killed and left
// its mount), hung deaf to SIGTERM, is ended by Cancel (tapped, or "c" on the
// console; answered Yes) and by a stop signal, as a hung script is: nothing
// of the unmount's process group is left and the run is incomplete.
TEST(InstallOnBoard, AHungUnmountAfterTheRestoreScriptsIsEndedByCancelAndByAStopSignal)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (const auto &way : kHungWays) {
        SCOPED_TRACE(way.name);
        testsupport::TempDir media("media");
        testsupport::TempDir launcher("launcher");
        // The wrapper ends at once, without its own unmounts: its mount stays.
        bool laid = false;
        SimBoardOptions options = restoreScriptOptions(media, launcher, "kill -9 $$\n", &laid);
        ASSERT_TRUE(laid);
        // The launcher's umount first on the program's PATH: it hangs for the
        // wrapper's mount points alone, so the board's own tear-down works.
        testsupport::write_file(launcher / "umount",
                                "#!/bin/sh\ncase \"$*\" in\n*/vellix-restore.*)\n    trap '' TERM\n"
                                "    sleep 100000 &\n    echo \"$$ $!\" >/tmp/umount.pids.new && "
                                "mv /tmp/umount.pids.new /tmp/umount.pids\n    while :; do sleep 1; done ;;\nesac\n"
                                "PATH=${PATH#*:} exec umount \"$@\"\n");
        ASSERT_EQ(chmod((launcher / "umount").c_str(), 0755), 0);
        testsupport::write_file(launcher / "run",
                                "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nPATH=" + shq(launcher.path()) +
                                    ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
        std::unique_ptr<SimBoard> board;
        ASSERT_NO_FATAL_FAILURE(endHungProgram(options, way,
                                               {"umount.pids", "scripts-unmount-xtest-cancel-question.png",
                                                "the unmount", "the unmount's process group", "the unmount's child"},
                                               &board));
        if (testing::Test::IsSkipped())
            return;
        const std::string out = board->standardOutput();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_NE(out.find("Installation Incomplete,Error: the restore scripts were stopped."), std::string::npos)
            << out;
    }
}

// While a restore script runs against the restored root file system, the
// rest of the flash stays held: another program can neither lock the
// flash, open it exclusively nor mount its other partition, and the run
// ends well.
TEST(InstallOnBoard, ARestoreScriptLeavesTheRestOfTheFlashHeld)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    bool laid = false;
    SimBoardOptions options = restoreScriptOptions(media, launcher,
                                                   "[ -d \"$ROOTDIR\" ] || exit 1\n: >/tmp/script.started\n"
                                                   "while [ ! -e /tmp/script.release ]; do sleep 0.05; done\n",
                                                   &laid);
    ASSERT_TRUE(laid);
    // The backup's disk with a second partition of a file system of its own
    // beside the root file system the scripts run on.
    const std::string image = media / "card/backup.raw";
    ASSERT_EQ(truncate(image.c_str(), 10 * MiB), 0);
    ASSERT_EQ(sh("printf 'start=2048, size=10240, type=83\\nstart=12288, size=6144, type=83\\n' | sfdisk -q " +
                 shq(image) + " >/dev/null && mke2fs -q -F -t ext4 -L rootfs -E offset=1048576 " + shq(image) +
                 " 5120k && mke2fs -q -F -t ext4 -L data -E offset=6291456 " + shq(image) + " 3072k"),
              0);
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_TRUE(waitForBoardFile(*board, "script.started")) << board->output();
    EXPECT_EQ(whatAnotherProgramGets(*board, "/dev/mmcblk2p2"), kAllRefused);
    testsupport::write_file(board->tmpDir() + "/script.release", "");
    EXPECT_EQ(board->waitForExit(180000), 0) << board->output();
    EXPECT_NE(board->standardOutput().find("Finish!"), std::string::npos) << board->output();
}

// A restore script that fails leaves the unattended run incomplete, the
// script named, and the program's status says so.
TEST(InstallOnBoard, AFailedRestoreScriptLeavesTheRunIncomplete)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    bool laid = false;
    const SimBoardOptions options = restoreScriptOptions(media, launcher, "echo ran >/tmp/fix.ran\nexit 1\n", &laid);
    ASSERT_TRUE(laid);
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    EXPECT_EQ(board->waitForExit(180000), 3) << board->output();
    EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/fix.ran"), "ran\n");
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find("Installation Incomplete,"), std::string::npos) << out;
    EXPECT_NE(out.find("Installation Incomplete,Error: fail to call scripts, please check: "), std::string::npos)
        << out;
    EXPECT_NE(out.find("/vellix-restore-custome-script.sh\n"), std::string::npos) << out;
}
