// A backup of the flash by the real program on the simulated board onto
// what is mounted where the USB drive is looked for, when that is a loop
// device over a file of the flash's own root file system (the board's
// drive is there, but not mounted): the program sees a drive with room for
// the copy, offers it, and refuses the backup before it writes. The flash
// is byte for byte as it was and the file as it was.
#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
const std::string kRaw = "/mnt/udisk/kelvra-w8l-emmc.raw";

std::string md5(const std::string &path)
{
    return testsupport::md5_of(path).substr(0, 32);
}
} // namespace

TEST(BackupOntoTheFlashOnBoard, ADriveThatIsALoopDeviceOverAFileOfTheFlashIsRefused)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // The file system in the file is larger than the flash, so that the
    // room for the copy refuses nothing; the file is sparse, and the
    // file system's tables are written whole at once, so that nothing
    // writes the flash later by itself. The loop device is let go at once:
    // it stays while its mount does, and goes with the board.
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "run",
                            "#!/bin/sh\n" + std::string(installboard::kAttachLoopInside) +
                                "mkdir -p /mnt/fp && mount -o noatime /dev/mmcblk2p3 /mnt/fp &&"
                                " truncate -s 320M /mnt/fp/udisk.img &&"
                                " mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=0 /mnt/fp/udisk.img"
                                " >/dev/null 2>&1 && dev=$(attach /mnt/fp/udisk.img) &&"
                                " mount -o noatime \"$dev\" /mnt/udisk && losetup -d \"$dev\" && sync || exit 91\n"
                                "md5sum </mnt/fp/udisk.img >/tmp/file-before.txt &&"
                                " dd if=/dev/mmcblk2 of=/tmp/flash-before.img bs=1M 2>/dev/null || exit 92\n"
                                "exec " +
                                shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.flashMiB = 200;
    options.program = launcher / "run";
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 120000, &screen)) << joined(screen) << board->output();
    const std::string flashBefore = md5(board->tmpDir() + "/flash-before.img");
    std::string mounted;
    ASSERT_EQ(board->runInside("findmnt -n -o SOURCE,OPTIONS --mountpoint /mnt/udisk", &mounted), 0);
    ASSERT_EQ(mounted.rfind("/dev/loop", 0), 0u) << "the board's drive is mounted at /mnt/udisk: " << mounted;

    // Taken for the drive, and offered.
    ASSERT_NO_FATAL_FAILURE(boardtest::chooseUsbBackupTarget(console, kRaw, &screen)) << board->output();

    // Refused before the copy.
    const size_t asked = board->output().size();
    console.send("bk");
    const std::string refusal = kRaw + " lies on /dev/mmcblk2: it cannot hold a backup of it.";
    ASSERT_TRUE(board->waitForOutput(refusal, 120000, asked)) << board->output();
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return s.join(' ').simplified().contains("it cannot hold a backup of it."); }, 60000,
        &screen))
        << joined(screen);
    const std::string out = board->output().substr(asked);
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;

    // Nothing in the file system of the file, nor in the file, nor on the
    // flash, once whatever the kernel still held is written.
    std::string listing;
    ASSERT_EQ(board->runInside("ls -A /mnt/udisk", &listing), 0);
    EXPECT_EQ(listing, "lost+found\n");
    std::string fileAfter;
    ASSERT_EQ(board->runInside("sync && md5sum </mnt/fp/udisk.img", &fileAfter), 0);
    EXPECT_EQ(fileAfter, testsupport::read_file(board->tmpDir() + "/file-before.txt")) << "the file was changed";
    EXPECT_EQ(md5(board->flashLoop()), flashBefore) << "the flash was changed";

    ASSERT_TRUE(board->running()) << board->output();
    ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
    EXPECT_EQ(board->waitForExit(60000), 128 + SIGTERM) << board->output();
}
