// Formatting the USB drive and the installer card by the real program on the
// simulated board, from the serial console as a user there does it: each
// new file system comes up mounted with its label, the old contents gone,
// and a backup of the flash onto the new drive is installed back onto an
// emptied flash byte for byte.
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>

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

namespace
{
// What else uses the USB drive's second partition while its format is asked for.
struct OtherUse {
    const char *name;
    const char *lay;     // makes the use, inside the board
    const char *refusal; // what the format says
    const char *check;   // prints the use as it stands
};

const OtherUse kOtherUses[] = {
    {"mounted elsewhere", "mkfs.ext4 -q -F /dev/sda2 && mkdir -p /mnt/elsewhere && mount /dev/sda2 /mnt/elsewhere",
     "/dev/sda is in use: /dev/sda2 is mounted at /mnt/elsewhere.",
     "findmnt -no SOURCE,OPTIONS /mnt/elsewhere | cut -d, -f1"},
    // The swaps are the machine's, named as each board names them: this
    // board's is told by its priority, PRIO, the number of its drive's loop
    // device.
    {"swap", "mkswap -q /dev/sda2 && swapon -p PRIO /dev/sda2", "/dev/sda is in use: /dev/sda2 is used as swap.",
     "awk '$5 == PRIO {print $1, $2}' /proc/swaps"},
};

std::string withPriority(std::string command, const std::string &priority)
{
    for (size_t at; (at = command.find("PRIO")) != std::string::npos;)
        command.replace(at, 4, priority);
    return command;
}

// The md5 sum of the drive but its second partition, whose user (a file
// system, the kernel's swap) may write it by itself: the table and the
// first partition only a format could change.
const std::string kDriveMd5 = "set -- $(partx -g -o START,END -n 2 /dev/sda) &&"
                              " { dd if=/dev/sda bs=512 count=$1 && dd if=/dev/sda bs=512 skip=$(($2 + 1)); }"
                              " 2>/dev/null | md5sum | cut -c1-32";
} // namespace

TEST(FormatOnTheBoard, ConsoleRefusesADriveWhoseSecondPartitionIsInUseAndWritesNothing)
{
    for (const OtherUse &use : kOtherUses) {
        SCOPED_TRACE(use.name);
        // The program starts once the drive has its second partition and
        // that is in use (the file /tmp/go).
        testsupport::TempDir launcher("launcher");
        testsupport::write_file(launcher / "run", "#!/bin/sh\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\n"
                                                  "mount /dev/mmcblk0p1 /mnt/sdcard 2>/dev/null\nexec " +
                                                      shq(SimBoard::vellix()) + " \"$@\"\n");
        ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
        testsupport::SimBoardOptions options;
        options.program = launcher / "run";
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        // The swap is the machine's, not the board's: off again before the
        // board lets go of its loop device.
        const std::string swapPart = "/dev/" + board->info("UDISK_LOOP") + "p2";
        auto swapOff = qScopeGuard([&] { sh("swapoff " + shq(swapPart) + " 2>/dev/null"); });
        const std::string priority = std::to_string(1 + std::stoi(board->info("UDISK_LOOP").substr(4)));
        const std::string lay = withPriority(use.lay, priority), check = withPriority(use.check, priority);
        ASSERT_EQ(
            board->runInside("e2fsck -fy /dev/sda1 >/dev/null 2>&1; resize2fs -f /dev/sda1 120M >/dev/null 2>&1 &&"
                             " printf 'label: dos\\nstart=2048, size=245760, type=83\\nstart=249856, type=83\\n' |"
                             " sfdisk -q --no-reread --no-tell-kernel /dev/sda >/dev/null"),
            0);
        ASSERT_EQ(board->syncPartitions(), 0);
        std::string out;
        ASSERT_EQ(board->runInside(lay, &out), 0) << out;
        std::string inUse;
        ASSERT_EQ(board->runInside(check, &inUse), 0);
        ASSERT_FALSE(inUse.empty());
        std::string before;
        ASSERT_EQ(board->runInside(kDriveMd5, &before), 0);
        ASSERT_EQ(board->runInside("touch /tmp/go"), 0);

        BoardConsole console(*board);
        QStringList screen;
        ASSERT_TRUE(console.attach()) << board->output();
        ASSERT_NO_FATAL_FAILURE(boardtest::waitForSettledMenu(console, *board, &screen));
        console.send("fud");
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) { return s.join('\n').contains(kMedia[0].question); }, 60000, &screen))
            << joined(screen);
        console.send("format");
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) {
                return !boardtest::formatSays(s, boardtest::kUsbDriveFormat).isNull() &&
                       s.join(' ').simplified().contains(use.refusal);
            },
            60000, &screen))
            << joined(screen) << board->output();
        EXPECT_EQ(board->output().find("mkfs.ext4"), std::string::npos) << board->output();
        std::string after, still;
        EXPECT_EQ(board->runInside(kDriveMd5, &after), 0);
        EXPECT_EQ(after, before) << "the drive was written";
        EXPECT_EQ(board->runInside(check, &still), 0);
        EXPECT_EQ(still, inUse) << "the use was touched";
        // The program's own mount of the drive stays: nothing was given up.
        EXPECT_EQ(board->runInside("mountpoint -q /mnt/udisk"), 0);
    }
}
