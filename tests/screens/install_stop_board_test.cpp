// Programs that the installation thread starts, hung and deaf to SIGTERM,
// on the simulated board: the ROCKNIX set's script whose mount of the boot
// partition never returns, and the overlay rebuild whose mkdtimg never
// returns. Each is ended by a stop signal to the program (which then ends
// with 128 + its number) and by a cancel from the console, answered as the
// touch page asks it (the unattended run then ends by itself, cancelled);
// nothing of the program's process group is left, and the run never says
// it finished. An unattended run cancelled from the console while it
// writes ends the same way.
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/write_throttle.h"

#include <QDeadlineTimer>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <sstream>
#include <sys/stat.h>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::MiB;
using testsupport::pattern_bytes;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
// A tool that, when its arguments match, says its process id and group,
// then hangs, deaf to SIGTERM; otherwise it is the real one.
std::string hangingTool(const std::string &real, const std::string &when)
{
    return "#!/bin/sh\nif " + when +
           "; then\n  trap '' TERM\n  echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" >/tmp/hang.pids.new && "
           "mv /tmp/hang.pids.new /tmp/hang.pids\n  while :; do sleep 1; done\nfi\nexec " +
           real + " \"$@\"\n";
}

struct Hang {
    const char *name;
    const char *board;
    // Lays the set on the card and the hanging tool into tools; the path for -i.
    std::function<std::string(const std::string &card, const std::string &tools)> lay;
};

std::string layRocknix(const std::string &card, const std::string &tools, const std::string &uboot,
                       const std::string &dtb)
{
    const std::string set = card + "/rocknix";
    EXPECT_EQ(sh("mkdir -p " + shq(set)), 0);
    EXPECT_EQ(sh("mke2fs -q -F -t ext4 " + shq(set + "/boot.img") + " 8M"), 0);
    write_file(set + "/info.conf", "title=Stop ROCKNIX\n");
    write_file(set + "/rocknix_idbloader.img", pattern_bytes(64 * 1024, 22));
    write_file(set + "/" + uboot, pattern_bytes(300 * 1024, 23));
    write_file(set + "/" + dtb, pattern_bytes(3000, 24));
    write_file(set + "/partmap.txt", "flash=mmc,0:boot:ext4:0x400000,0x800000:boot.img;\n");
    // Only the script's mount of the boot partition hangs.
    write_file(tools + "/mount", hangingTool("/usr/bin/mount", "[ \"$2\" = /mnt/boot ]"));
    EXPECT_EQ(chmod((tools + "/mount").c_str(), 0755), 0);
    return "/mnt/sdcard/rocknix";
}

const Hang kHangs[] = {
    {"RocknixMountOnUfs", "rk3576-ufs",
     [](const std::string &card, const std::string &tools) {
         return layRocknix(card, tools, "Kelvra_G8_uboot.bin", "rk3576-kelvra5-rev01.dtb");
     }},
    {"OverlayRebuildOnEmmc", "rk3568-emmc",
     [](const std::string &card, const std::string &tools) {
         const std::string set = card + "/set";
         EXPECT_EQ(sh("mkdir -p " + shq(set)), 0);
         write_file(set + "/info.conf", "title=Stop Debian\nbootargs-ext=quiet\n");
         write_file(set + "/parameter.txt",
                    "FIRMWARE_VER: 1.0\nMACHINE_MODEL: simboard\nMACHINE_ID: 007\nTYPE: GPT\n"
                    "MAGIC: 0x5041524B\nATAG: 0x00200800\nMACHINE: 0xffffffff\nCHECK_MASK: 0x80\n"
                    "CMDLINE: mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00000800@0x00006000(dtbo),"
                    "0x00008000@0x00008000(boot),-@0x00018000(rootfs:grow)\n");
         write_file(set + "/idbloader.img", pattern_bytes(64 * 1024, 11));
         write_file(set + "/uboot.img", pattern_bytes(128 * 1024, 12));
         write_file(set + "/boot.img", pattern_bytes(MiB, 13));
         write_file(set + "/dtbo.img", pattern_bytes(64 * 1024, 14));
         EXPECT_EQ(sh("mke2fs -q -F -t ext4 -L rootfs " + shq(set + "/rootfs.img") + " 8M"), 0);
         write_file(tools + "/mkdtimg", hangingTool(shq(dtbocheck::mkdtimg_path()), "true"));
         EXPECT_EQ(chmod((tools + "/mkdtimg").c_str(), 0755), 0);
         return std::string("/mnt/sdcard/set");
     }},
};

enum class Stop { Signal, ConsoleCancel };

struct Case {
    Hang hang;
    Stop stop;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.hang.name << (c.stop == Stop::Signal ? "BySigterm" : "ByConsoleCancel");
}

// The launcher mounts the card as the system would, waits for the test's
// go (a throttle may have to hold the program first), then runs the
// program with the test's tools first on its PATH.
void writeLauncher(const TempDir &launcher)
{
    write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n"
                                 "while [ ! -e /tmp/go ]; do sleep 0.05; done\nPATH=" +
                                     shq(launcher.path()) + ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    EXPECT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
}

SimBoardOptions unattended(const char *board, const std::string &card, const TempDir &launcher, const std::string &path)
{
    SimBoardOptions options;
    options.board = board;
    options.cardDir = card;
    options.noUdisk = true;
    options.flashMiB = 200;
    options.program = launcher / "run";
    options.args = {"-i", path, "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}

// "c" on the console, then "yes" to the question it brings.
void cancelFromConsole(BoardConsole &console, SimBoard &board)
{
    QStringList screen;
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return s.contains("  Cancel?") && !s.isEmpty() && s.last() == ">>> Enter an option (yes/no):";
        },
        30000, &screen))
        << joined(screen) << board.output();
    console.send("yes");
}

// Waits until the hanging tool has told its process id and group (or the
// program has ended); false when it has not.
bool waitForHang(SimBoard &board, int ms, long long *hung, long long *group)
{
    const std::string pidFile = board.tmpDir() + "/hang.pids";
    QDeadlineTimer started(ms);
    while (testsupport::read_file(pidFile).empty() && !started.hasExpired() && board.running())
        board.waitForOutput("\x01", 200); // reads on, finds nothing
    return sscanf(testsupport::read_file(pidFile).c_str(), "%lld %lld", hung, group) == 2;
}

bool gone(pid_t target)
{
    return kill(target, 0) == -1 && errno == ESRCH;
}

class HungInstallProgram : public testing::TestWithParam<Case>
{
};

TEST_P(HungInstallProgram, IsEndedAndNothingOfItIsLeft)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const Case &c = GetParam();
    TempDir media("media");
    TempDir launcher("launcher");
    const std::string card = media / "card";
    ASSERT_EQ(sh("mkdir -p " + shq(card)), 0);
    const std::string path = c.hang.lay(card, launcher.path());
    // Our mkdtimg beside the tools, for the overlay's own runs.
    if (access((launcher / "mkdtimg").c_str(), F_OK) != 0) {
        ASSERT_EQ(symlink(dtbocheck::mkdtimg_path().c_str(), (launcher / "mkdtimg").c_str()), 0);
    }
    writeLauncher(launcher);
    ASSERT_FALSE(HasFatalFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, unattended(c.hang.board, card, launcher, path));
    write_file(board->tmpDir() + "/go", "");

    std::unique_ptr<BoardConsole> console;
    if (c.stop == Stop::ConsoleCancel) {
        console = std::make_unique<BoardConsole>(*board);
        ASSERT_TRUE(console->attach()) << board->output();
    }
    long long hung = 0, group = 0;
    ASSERT_TRUE(waitForHang(*board, 180000, &hung, &group)) << board->output();
    ASSERT_GT(group, 1);
    // A group of its own: a stop of it reaches nothing else of the program.
    EXPECT_NE(pid_t(group), getpgid(pid_t(board->programPid())));

    if (c.stop == Stop::Signal) {
        ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
        EXPECT_EQ(board->waitForExit(120000), 128 + SIGTERM) << board->output();
    } else {
        ASSERT_NO_FATAL_FAILURE(cancelFromConsole(*console, *board));
        // The unattended run ends by itself once cancelled.
        EXPECT_EQ(board->waitForExit(120000), 1) << board->output();
    }
    QDeadlineTimer reaped(20000);
    while (!(gone(pid_t(-group)) && gone(pid_t(hung))) && !reaped.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(gone(pid_t(hung))) << "the hung tool outlived the program";
    EXPECT_TRUE(gone(pid_t(-group))) << "the tool's process group outlived the program";
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find(",Canceling ...,"), std::string::npos) << out;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    for (const Hang &h : kHangs)
        for (const Stop s : {Stop::Signal, Stop::ConsoleCancel})
            all.push_back({h, s});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Stops, HungInstallProgram, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case> &info) {
                             std::ostringstream name;
                             PrintTo(info.param, &name);
                             return name.str();
                         });

// An end-of-install command that hangs deaf to SIGTERM (the file system's
// growth), cancelled from the console: its screen takes "c", asks, and the
// run ends incomplete, the step named as stopped and the command's process
// group gone.
TEST(HungInstallStepOnBoard, IsCancelledFromTheConsole)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir media("media");
    TempDir launcher("launcher");
    const std::string set = media / "card/android-partmap";
    ASSERT_EQ(sh("mkdir -p " + shq(set)), 0);
    write_file(set + "/boot.img", pattern_bytes(MiB, 5));
    write_file(set + "/system.img", pattern_bytes(2 * MiB, 6));
    write_file(set + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n"
                                     "flash=mmc,0:system:ext4:0x300000,0x400000:system.img;\n");
    write_file(launcher / "resize2fs", hangingTool("true", "true"));
    ASSERT_EQ(chmod((launcher / "resize2fs").c_str(), 0755), 0);
    writeLauncher(launcher);
    ASSERT_FALSE(HasFatalFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, unattended("h3-emmc", media / "card", launcher, "/mnt/sdcard/android-partmap"));
    write_file(board->tmpDir() + "/go", "");
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return s.contains("  Resizing filesystem ...") && s.last() == ">>> Enter \"c\" to cancel.";
        },
        180000, &screen))
        << joined(screen) << board->output();
    long long hung = 0, group = 0;
    ASSERT_TRUE(waitForHang(*board, 60000, &hung, &group)) << board->output();

    ASSERT_NO_FATAL_FAILURE(cancelFromConsole(console, *board));
    EXPECT_EQ(board->waitForExit(120000), 3) << board->output();
    QDeadlineTimer reaped(20000);
    while (!gone(pid_t(-group)) && !reaped.hasExpired())
        QThread::msleep(20);
    EXPECT_TRUE(gone(pid_t(-group))) << "the command's process group outlived the run";
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find("Installation Incomplete,Error: fail to resize the file system of /dev/mmcblk1p"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" (stopped)."), std::string::npos) << out;
}

// A whole-disk image, its writes held to a slow flash's pace, cancelled
// from the console while it is written: the unattended run ends with 1.
TEST(UnattendedCancelOnBoard, AWholeDiskImageCancelledWhileWrittenEndsTheProgram)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir media("media");
    TempDir launcher("launcher");
    const std::string card = media / "card";
    ASSERT_EQ(sh("mkdir -p " + shq(card)), 0);
    // A disk of 24 MiB (its table and file system, then data) that the
    // slow flash takes in about a minute.
    installboard::layWholeDisk(card + "/big.img");
    ASSERT_EQ(sh("dd if=/dev/urandom of=" + shq(card + "/big.img") + " bs=1M count=18 seek=6 conv=notrunc 2>/dev/null"),
              0);
    writeLauncher(launcher);
    ASSERT_FALSE(HasFatalFailure());
    VELLIX_SIMBOARD_OR_SKIP(board, unattended("rk3568-emmc", card, launcher, "/mnt/sdcard/big.img"));
    std::string why;
    const auto throttle = testsupport::WriteThrottle::make(board->flashLoop(), 512 * 1024, &why);
    if (!throttle)
        GTEST_SKIP() << why;
    ASSERT_TRUE(throttle->add(board->programPid()));
    write_file(board->tmpDir() + "/go", "");
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QDeadlineTimer writing(180000);
    while (throttle->written() < MiB && !writing.hasExpired() && board->running())
        board->waitForOutput("\x01", 200); // reads on, finds nothing
    ASSERT_GE(throttle->written(), MiB) << board->output();

    ASSERT_NO_FATAL_FAILURE(cancelFromConsole(console, *board));
    EXPECT_EQ(board->waitForExit(120000), 1) << board->output();
    EXPECT_LT(throttle->written(), 20 * MiB) << "the cancel came after the writing";
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
    EXPECT_NE(out.find(",Canceling ...,"), std::string::npos) << out;
}

} // namespace
