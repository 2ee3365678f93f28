// A backup of the onboard flash started by touch on the simulated board, and
// the raw file it leaves installed back through the OS list onto an emptied
// flash by the real program, driven through the outside console client.
//
// The taps come from vellix_backup_touch_host, which holds the installer's
// window on the board (a test cannot tap another process's window) and then
// hands its process over to the real vellix.
#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QStringList>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using boardtest::BoardConsole;
using boardtest::joined;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
constexpr int kFlashMiB = 256;

// Waits until the screen has stayed the same for two seconds: the scans of
// the start-up post the main menu again, and would hide the answer's screen.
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

// The lines the touch program printed, "event " taken off. The panel's status
// echo on the same output ends in a carriage return while a transfer runs, so
// an event line may follow one on the same line feed.
std::vector<std::string> events(const std::string &output)
{
    std::vector<std::string> seen;
    static const QRegularExpression line(QStringLiteral("^event (.*)$"), QRegularExpression::MultilineOption);
    auto it = line.globalMatch(QString::fromStdString(output).replace(QLatin1Char('\r'), QLatin1Char('\n')));
    while (it.hasNext())
        seen.push_back(it.next().captured(1).toStdString());
    return seen;
}
} // namespace

TEST(BackupOnTheBoard, TouchBackupToTheUsbDriveThenInstalledBackOntoAnEmptiedFlash)
{
    SimBoardOptions options;
    options.flashMiB = kFlashMiB;
    options.udiskMiB = kFlashMiB + 150;
    options.program = VELLIX_BINARY_DIR "/bin/vellix_backup_touch_host";
    options.args = {"--start-when", "/tmp/flash-laid", "--pictures", "/tmp", "--then", SimBoard::vellix()};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    // Something to find in the copy beyond the file systems' own blocks.
    ASSERT_EQ(sh("head -c 4M /dev/urandom | dd of=" + shq(board->flashLoop()) +
                 " bs=1M seek=200 conv=notrunc,fsync status=none"),
              0);
    const std::string original = testsupport::md5_of(board->flashLoop());
    ASSERT_EQ(board->runInside("touch /tmp/flash-laid"), 0);

    ASSERT_TRUE(board->waitForOutput("touch: handing over", 240000)) << board->output();
    const std::string out = board->standardOutput();
    for (const char *step :
         {"touch: menu Refresh|1-Key Backup System to SD Card|Advanced Backup and Restore|", "touch: backup page",
          "touch: target USB drive", "touch: name offered /mnt/udisk/kelvra-w8l-emmc.raw", "touch: backup started",
          "touch: page says All done.", "touch: back at the OS list"})
        EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
    // The pictures join the others of the build (the board's /tmp is the
    // only folder surely seen from both sides).
    const std::string pictures = VELLIX_BINARY_DIR "/pictures";
    sh("mkdir -p " + shq(pictures));
    for (const char *state : {"selecting", "naming", "running", "done"}) {
        const std::string name = std::string("backuppage-board-") + state + ".png";
        if (state != std::string("running")) { // a fast copy may end before a picture of it is taken
            EXPECT_NE(out.find("touch: picture /tmp/" + name), std::string::npos) << state;
        }
        sh("cp " + shq(board->tmpDir() + "/" + name) + " " + shq(pictures) + " 2>/dev/null");
    }
    EXPECT_NE(out.find("Backing up eMMC Flash to /mnt/udisk/kelvra-w8l-emmc.raw, ,Finish!,"), std::string::npos);

    // The events in order: progress that only grows with the byte counts
    // between, the total first and always the flash's size, and one finish last.
    const std::vector<std::string> seen = events(out);
    ASSERT_FALSE(seen.empty()) << out;
    EXPECT_EQ(seen.back(), "finish");
    int percent = -1, progressCount = 0;
    long long done = -1;
    const long long total = kFlashMiB * 1048576LL;
    for (size_t i = 0; i + 1 < seen.size(); ++i) {
        const QStringList f = QString::fromStdString(seen[i]).split(' ');
        ASSERT_TRUE(f[0] == "progress" || f[0] == "speed") << seen[i];
        if (f[0] == "progress") {
            EXPECT_GE(f[1].toInt(), percent) << seen[i];
            percent = f[1].toInt();
            ++progressCount;
        } else {
            EXPECT_GE(f[1].toLongLong(), done) << seen[i];
            EXPECT_EQ(f[2].toLongLong(), total) << seen[i];
            done = f[1].toLongLong();
        }
    }
    EXPECT_GE(progressCount, 2);
    EXPECT_EQ(percent, 100);
    EXPECT_EQ(done, total);

    // The raw file is the whole flash, byte for byte.
    const std::string raw = "/mnt/udisk/kelvra-w8l-emmc.raw";
    std::string cmp;
    EXPECT_EQ(board->runInside("stat -c %s " + raw + " && cmp " + raw + " /dev/mmcblk2 && echo same", &cmp), 0) << cmp;
    EXPECT_EQ(cmp, std::to_string(total) + "\nsame\n");

    // The real program now runs on the same board and lists the raw file.
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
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

    // The scripts beside a Linux backup mount the restored root file system
    // read-write, which changes its blocks; without them the flash must come
    // back exactly. The scripts have their own tests.
    ASSERT_EQ(board->runInside("rm -rf " + raw + ".d"), 0);
    ASSERT_EQ(sh("dd if=/dev/zero of=" + shq(board->flashLoop()) + " bs=1M count=" + std::to_string(kFlashMiB) +
                 " conv=fsync status=none && cmp -s -n " + std::to_string(total) + " /dev/zero " +
                 shq(board->flashLoop())),
              0);

    console.send(QByteArray::number(entry));
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last() == ">>> Do you wish to continue? (yes/no) :"; },
        20000, &screen))
        << joined(screen);
    EXPECT_TRUE(screen.contains("  \t\tkelvra-w8l-emmc.raw 256 MB")) << joined(screen);
    EXPECT_TRUE(screen.contains("  \t\t/mnt/udisk")) << joined(screen);
    console.send("yes");
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                      180000, &screen))
        << joined(screen) << board->output();

    EXPECT_EQ(board->runInside("cmp " + raw + " /dev/mmcblk2"), 0);
    EXPECT_EQ(testsupport::md5_of(board->flashLoop()), original);
}
