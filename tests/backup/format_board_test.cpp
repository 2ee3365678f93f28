// Formatting the USB drive and the installer card by the real program on the
// simulated board, from the serial console as a user there does it: each
// new file system comes up mounted with its label, the old contents gone,
// and a backup of the flash onto the new drive is installed back onto an
// emptied flash byte for byte.
#include "tests/screens/drive_in_use_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;

namespace
{
constexpr int kFlashMiB = 200;

// A medium to format from the console.
struct Medium {
    const char *answer;   // the main menu's answer that offers the format
    const char *question; // a line of the screen that asks for "format"
    const boardtest::FormatMedium &medium;
};

const Medium kMedia[] = {
    {"fud", "Format your drive as ext4. All data on the drive will be lost during formatting.",
     boardtest::kUsbDriveFormat},
    {"ftf", "Format your TF card to its original size. All data on the exFAT partition will be lost.",
     boardtest::kCardFormat},
};
} // namespace

TEST(FormatOnTheBoard, ConsoleFormatsDriveAndCardThenABackupOntoTheNewDriveInstallsBack)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    VELLIX_SIMBOARD_OR_SKIP(board, boardtest::backupBoardOptions(kFlashMiB));
    std::string original;
    ASSERT_NO_FATAL_FAILURE(boardtest::markFlash(*board, 180, &original));
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_TRUE(console.attach()) << board->output();
    ASSERT_NO_FATAL_FAILURE(boardtest::waitForSettledMenu(console, *board, &screen));

    for (const Medium &c : kMedia) {
        const boardtest::FormatMedium &m = c.medium;
        SCOPED_TRACE(m.title);
        const std::string before = boardtest::uuidOf(*board, m.node);
        console.send(c.answer);
        ASSERT_TRUE(console.waitForScreen([&](const QStringList &s) { return s.join('\n').contains(c.question); },
                                          60000, &screen))
            << joined(screen);
        console.send("format");
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) { return boardtest::formatSays(s, m) == "Please wait ..."; }, 60000, &screen))
            << joined(screen);
        // The end screen, "Finish" or why not, stays until the rescan of the
        // medium that follows posts the main menu; each screen on the way is
        // read as it comes.
        QStringList ending;
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) {
                const QString says = boardtest::formatSays(s, m);
                if (!says.isNull() && says != "Please wait ...")
                    ending = s;
                return boardtest::isMainMenu(s);
            },
            240000, &screen))
            << joined(screen) << board->output();
        if (!ending.isEmpty()) {
            EXPECT_EQ(ending[3].trimmed(), "Finish") << joined(ending);
        }
        boardtest::expectFormatted(*board, m, before);
        ASSERT_TRUE(console.settled());
    }

    // A backup onto the new drive.
    const std::string raw = "/mnt/udisk/kelvra-w8l-emmc.raw";
    ASSERT_NO_FATAL_FAILURE(boardtest::chooseUsbBackupTarget(console, raw, &screen));
    console.send("bk");
    ASSERT_TRUE(board->waitForOutput("Backing up eMMC Flash to " + raw + ", ,Finish!,", 240000)) << board->output();
    std::string cmp;
    EXPECT_EQ(board->runInside("stat -c %s " + raw + " && cmp " + raw + " /dev/mmcblk2 && echo same", &cmp), 0) << cmp;
    EXPECT_EQ(cmp, std::to_string(kFlashMiB * 1048576LL) + "\nsame\n");

    // The backup installed back onto an emptied flash.
    console.send("c");
    boardtest::installBackByConsole(*board, console, raw, kFlashMiB, original);
}

TEST(FormatOnTheBoard, ConsoleRefusesADriveWhoseSecondPartitionIsInUseAndWritesNothing)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (const boardtest::OtherUse &use : boardtest::kOtherUses) {
        SCOPED_TRACE(use.name);
        // The program starts once the drive has its second partition and
        // that is in use.
        testsupport::TempDir launcher("launcher");
        VELLIX_SIMBOARD_OR_SKIP(board, boardtest::heldProgram(launcher));
        boardtest::DriveInUse drive(use);
        ASSERT_NO_FATAL_FAILURE(drive.lay(*board));
        ASSERT_EQ(boardtest::releaseHeldProgram(*board), 0);

        BoardConsole console(*board);
        QStringList screen;
        ASSERT_TRUE(console.attach()) << board->output();
        ASSERT_NO_FATAL_FAILURE(boardtest::waitForSettledMenu(console, *board, &screen));
        console.send("fud");
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) { return s.join('\n').contains(kMedia[0].question); }, 60000, &screen))
            << joined(screen);
        console.send("format");
        ASSERT_TRUE(console.waitForScreen([&](const QStringList &s) { return drive.refusedOn(s); }, 60000, &screen))
            << joined(screen) << board->output();
        EXPECT_EQ(board->output().find("mkfs.ext4"), std::string::npos) << board->output();
        drive.expectUntouched(*board);
        // The program's own mount of the drive stays: nothing was given up.
        EXPECT_EQ(board->runInside("mountpoint -q /mnt/udisk"), 0);
    }
}

// A format whose script fails, asked for on the console of a board that
// nobody touches: its dialog closes by itself, the console's end screen
// comes and then the main menu; nothing waits for a tap on the dialog's
// Close.
TEST(FormatOnTheBoard, AFailedFormatAskedOnTheConsoleEndsWithoutATap)
{
    testsupport::TempDir launcher("launcher");
    sh("mkdir -p " + shq(launcher / "tools"));
    testsupport::write_file(launcher / "tools/mkfs.ext4",
                            "#!/bin/sh\necho \"$*\" >/tmp/mkfs.calls\necho 'mkfs.ext4: no room' >&2\nexit 5\n");
    testsupport::write_file(launcher / "run",
                            "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard 2>/dev/null\nPATH=" + shq(launcher / "tools") +
                                ":$PATH exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    for (const char *file : {"tools/mkfs.ext4", "run"})
        ASSERT_EQ(chmod((launcher / file).c_str(), 0755), 0);
    testsupport::SimBoardOptions options = boardtest::backupBoardOptions(kFlashMiB);
    options.program = launcher / "run";
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_TRUE(console.attach()) << board->output();
    ASSERT_NO_FATAL_FAILURE(boardtest::waitForSettledMenu(console, *board, &screen));
    console.send(kMedia[0].answer);
    ASSERT_TRUE(console.waitForScreen([&](const QStringList &s) { return s.join('\n').contains(kMedia[0].question); },
                                      60000, &screen))
        << joined(screen);
    console.send("format");
    ASSERT_TRUE(console.waitForScreen(
        [&](const QStringList &s) { return boardtest::formatSays(s, boardtest::kUsbDriveFormat) == "Please wait ..."; },
        60000, &screen))
        << joined(screen);
    // The end screen stays until the rescan of the drive posts the main
    // menu; each screen on the way is read as it comes.
    QString ended;
    ASSERT_TRUE(console.waitForScreen(
        [&](const QStringList &s) {
            const QString says = boardtest::formatSays(s, boardtest::kUsbDriveFormat);
            if (!says.isNull() && says != "Please wait ...")
                ended = says;
            return boardtest::isMainMenu(s);
        },
        240000, &screen))
        << "the format still waits: " << joined(screen) << board->output();
    if (!ended.isEmpty()) {
        EXPECT_EQ(ended.toStdString(), "Failed, the script ended with exit status 5.");
    }
    EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/mkfs.calls"), "-L UDISK /dev/sda1\n")
        << "the script did not reach its failing step";
}
