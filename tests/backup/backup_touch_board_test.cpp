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

#include <QRegularExpression>
#include <QStringList>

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
    VELLIX_BOARD_TEST_OR_SKIP();
    SimBoardOptions options = boardtest::backupBoardOptions(kFlashMiB);
    options.program = VELLIX_BINARY_DIR "/bin/vellix_backup_touch_host";
    options.args = {"--start-when", "/tmp/flash-laid", "--pictures", "/tmp", "--then", SimBoard::vellix()};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    std::string original;
    ASSERT_NO_FATAL_FAILURE(boardtest::markFlash(*board, 200, &original));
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

    // The real program now runs on the same board and lists the raw file;
    // it goes back onto the emptied flash.
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList summary;
    ASSERT_NO_FATAL_FAILURE(boardtest::installBackByConsole(*board, console, raw, kFlashMiB, original, &summary));
    EXPECT_TRUE(summary.contains("  \t\tkelvra-w8l-emmc.raw 256 MB")) << joined(summary);
    EXPECT_TRUE(summary.contains("  \t\t/mnt/udisk")) << joined(summary);
}
