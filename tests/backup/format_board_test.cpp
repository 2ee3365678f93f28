// Formatting the USB drive and the installer card by the real program on the
// simulated board, from the serial console as a user there does it: each
// new file system comes up mounted with its label, the old contents gone,
// and a backup of the flash onto the new drive is installed back onto an
// emptied flash byte for byte.
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <string>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
constexpr int kFlashMiB = 200;

// A medium to format, and what it must be once formatted.
struct Medium {
    const char *answer;     // the main menu's answer that offers the format
    const char *question;   // a line of the screen that asks for "format"
    const char *title;      // the format's own title
    const char *node;       // its first partition
    const char *mountPoint; // where it is mounted again afterwards
    const char *type;       // blkid's type of the new file system
    const char *label;
};

const Medium kMedia[] = {
    {"fud", "Format your drive as ext4. All data on the drive will be lost during formatting.", "Formatting USB Drive",
     "/dev/sda1", "/mnt/udisk", "ext4", "UDISK"},
    {"ftf", "Format your TF card to its original size. All data on the exFAT partition will be lost.",
     "Formatting TF card", "/dev/mmcblk0p1", "/mnt/sdcard", "exfat", "Tessmoor"},
};

// Waits until the screen has stayed the same for two seconds: the scans
// after start-up and after a format post the main menu again.
bool settled(BoardConsole &console)
{
    QElapsedTimer clock, quiet;
    clock.start();
    quiet.start();
    QStringList last = console.screen();
    while (clock.elapsed() < 60000) {
        QThread::msleep(250);
        const QStringList now = console.screen();
        if (now != last) {
            last = now;
            quiet.restart();
        } else if (quiet.elapsed() >= 2000) {
            return true;
        }
    }
    return false;
}

// What is mounted at point inside the board, "SOURCE", once it is the
// wanted one (the program mounts the new drive a little after the format).
std::string waitForMountOf(const SimBoard &board, const std::string &point, const std::string &source)
{
    std::string seen;
    QDeadlineTimer deadline(120000);
    do {
        seen.clear();
        board.runInside("findmnt -n -o SOURCE --mountpoint " + shq(point), &seen);
        if (seen == source + "\n")
            break;
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return seen;
}
} // namespace

TEST(FormatOnTheBoard, ConsoleFormatsDriveAndCardThenABackupOntoTheNewDriveInstallsBack)
{
    SimBoardOptions options;
    options.flashMiB = kFlashMiB;
    options.udiskMiB = kFlashMiB + 150;
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    // Something to find in the copy beyond the file systems' own blocks.
    ASSERT_EQ(sh("head -c 4M /dev/urandom | dd of=" + shq(board->flashLoop()) +
                 " bs=1M seek=180 conv=notrunc,fsync status=none"),
              0);
    const std::string original = testsupport::md5_of(board->flashLoop());

    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 120000, &screen)) << joined(screen) << board->output();
    ASSERT_TRUE(settled(console));

    for (const Medium &m : kMedia) {
        SCOPED_TRACE(m.title);
        std::string before;
        board->runInside("blkid -o value -s UUID " + std::string(m.node), &before);
        console.send(m.answer);
        ASSERT_TRUE(console.waitForScreen([&](const QStringList &s) { return s.join('\n').contains(m.question); },
                                          60000, &screen))
            << joined(screen);
        console.send("format");
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) {
                return s.size() > 3 && s[1].trimmed() == m.title && s[3].trimmed() == "Please wait ...";
            },
            60000, &screen))
            << joined(screen);
        // The end screen, "Finish" or why not, stays until the rescan of the
        // medium that follows posts the main menu; each screen on the way is
        // read as it comes.
        QStringList ending;
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) {
                if (s.size() > 3 && s[1].trimmed() == m.title && s[3].trimmed() != "Please wait ...")
                    ending = s;
                return boardtest::isMainMenu(s);
            },
            240000, &screen))
            << joined(screen) << board->output();
        if (!ending.isEmpty()) {
            EXPECT_EQ(ending[3].trimmed(), "Finish") << joined(ending);
        }

        // The new file system, mounted where the program looks for it, with
        // nothing of the old contents.
        EXPECT_EQ(waitForMountOf(*board, m.mountPoint, m.node), std::string(m.node) + "\n");
        std::string probe, after;
        EXPECT_EQ(board->runInside("blkid -o value -s LABEL -s TYPE " + std::string(m.node), &probe), 0);
        EXPECT_EQ(probe, std::string(m.label) + "\n" + m.type + "\n");
        board->runInside("blkid -o value -s UUID " + std::string(m.node), &after);
        EXPECT_NE(after, before) << "no new file system";
        std::string listing;
        board->runInside("ls -A " + std::string(m.mountPoint) + " | grep -v '^lost+found$'", &listing);
        EXPECT_EQ(listing, "");
        // Nothing of the script is left behind.
        EXPECT_EQ(sh("ls " + shq(board->tmpDir()) + " | grep -q '^format'"), 1);
        ASSERT_TRUE(settled(console));
    }

    // A backup onto the new drive.
    const std::string raw = "/mnt/udisk/kelvra-w8l-emmc.raw";
    console.send("usb");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return s.join('\n').contains("The backup target device have been changed to \"USB disk\".");
        },
        60000, &screen))
        << joined(screen);
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [&](const QStringList &s) {
            return s.join('\n').contains(
                QString::fromStdString("bk) Start backup, use \"" + raw + "\" as the file name"));
        },
        60000, &screen))
        << joined(screen);
    console.send("bk");
    ASSERT_TRUE(board->waitForOutput("Backing up eMMC Flash to " + raw + ", ,Finish!,", 240000)) << board->output();
    std::string cmp;
    EXPECT_EQ(board->runInside("stat -c %s " + raw + " && cmp " + raw + " /dev/mmcblk2 && echo same", &cmp), 0) << cmp;
    EXPECT_EQ(cmp, std::to_string(kFlashMiB * 1048576LL) + "\nsame\n");

    // The backup installed back onto an emptied flash. The scripts beside a
    // Linux backup change the restored root's blocks; they have tests of
    // their own.
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s).contains("kelvra-w8l-emmc.raw");
        },
        60000, &screen))
        << joined(screen);
    ASSERT_TRUE(settled(console));
    screen = console.screen();
    const qsizetype entry = boardtest::menuEntries(screen).indexOf("kelvra-w8l-emmc.raw") + 1;
    ASSERT_GT(entry, 0) << joined(screen);
    ASSERT_EQ(board->runInside("rm -rf " + raw + ".d"), 0);
    ASSERT_EQ(sh("dd if=/dev/zero of=" + shq(board->flashLoop()) + " bs=1M count=" + std::to_string(kFlashMiB) +
                 " conv=fsync status=none"),
              0);
    console.send(QByteArray::number(entry));
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last() == ">>> Do you wish to continue? (yes/no) :"; },
        20000, &screen))
        << joined(screen);
    console.send("yes");
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                      180000, &screen))
        << joined(screen) << board->output();
    EXPECT_EQ(board->runInside("cmp " + raw + " /dev/mmcblk2"), 0);
    EXPECT_EQ(testsupport::md5_of(board->flashLoop()), original);
}
