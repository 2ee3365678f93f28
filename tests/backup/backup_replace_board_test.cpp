// A backup by touch that replaces an older one on the USB drive, on the
// simulated board: cancelled or killed half way, the older file is still
// there, whole, under its name; where the drive cannot hold both, the user
// is told before anything is deleted that the older one goes first.
//
// The flash is read at 8 MB/s (its buffers dropped first), so the copy is
// still under way when the test acts at half of it.
#include "tests/support/simboard.h"
#include "tests/support/support.h"
#include "tests/support/write_throttle.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::WriteThrottle;

namespace
{
constexpr int kFlashMiB = 200;
constexpr long long kReadRate = 8000000;
const std::string kOld = "/mnt/udisk/old.raw";

std::string sumOutside(const std::string &file)
{
    std::string out;
    sh("md5sum < " + shq(file), &out);
    return out;
}

// The USB drive's file system is read from its image once the program has
// ended (the board's namespace goes with it), by a tool of its own.
std::string driveImage(const SimBoard &board)
{
    return board.work() + "/disks/udisk.img?offset=1048576";
}

std::string sumOnDrive(const SimBoard &board, const std::string &name)
{
    std::string out;
    sh("debugfs -c -R " + shq("cat /" + name) + " " + shq(driveImage(board)) + " 2>/dev/null | md5sum", &out);
    return out;
}

// The names in the drive's top folder, one a line, sorted.
std::string driveListing(const SimBoard &board)
{
    std::string out;
    sh("debugfs -c -R 'ls -p /' " + shq(driveImage(board)) +
           " 2>/dev/null | awk -F/ 'NF > 5 && $6 != \".\" && $6 != \"..\" && $6 != \"lost+found\" { print $6 }' | "
           "LC_ALL=C sort",
       &out);
    return out;
}
} // namespace

TEST(BackupReplaceOnBoard, TheOlderBackupStaysWholeUntilTheNewOneTakesItsName)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const std::string question = "touch: box " + kOld + " already exists. Do you want to replace it?";
    const std::string warning = "touch: box " + kOld +
                                " already exists. There is not enough free disk space on your removable disk for "
                                "both backups, so it will be deleted before the new backup starts. Do you want to "
                                "continue?";
    const struct Case {
        const char *what;
        int udiskMiB, oldMiB;
        std::vector<std::string> touch; // the touch program's own arguments
        std::string box;                // the box that asks before the copy
    } cases[] = {
        {"cancelled at 50 %", 600, 16, {"--answer", "Yes", "--cancel-at", "50"}, question},
        {"killed at 50 %", 600, 16, {"--answer", "Yes", "--hold-at", "50"}, question},
        // Room for the new file only in the older one's place.
        {"too small for both", 300, 150, {"--answer", "Yes, Delete"}, warning},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir media("replace");
        const std::string udisk = media / "udisk";
        ASSERT_EQ(sh("mkdir -p " + shq(udisk) + " && head -c " + std::to_string(c.oldMiB) + "M /dev/urandom > " +
                     shq(udisk + "/old.raw")),
                  0);
        const std::string oldSum = sumOutside(udisk + "/old.raw");

        SimBoardOptions options;
        options.flashMiB = kFlashMiB;
        options.udiskMiB = c.udiskMiB;
        options.udiskDir = udisk;
        options.program = VELLIX_BINARY_DIR "/bin/vellix_backup_touch_host";
        options.args = {"--start-when", "/tmp/go", "--name", kOld};
        options.args.insert(options.args.end(), c.touch.begin(), c.touch.end());
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        std::string why;
        auto throttle = WriteThrottle::make(board->flashLoop(), 100000000, &why, kReadRate);
        if (!throttle)
            GTEST_SKIP() << why;
        ASSERT_TRUE(throttle->add(board->programPid()));
        ASSERT_EQ(sh("blockdev --flushbufs " + shq(board->flashLoop())), 0);
        ASSERT_EQ(board->runInside("touch /tmp/go"), 0);

        ASSERT_TRUE(board->waitForOutput("touch: backup started", 240000)) << board->output();
        std::string out = board->standardOutput();
        const size_t asked = out.find(c.box + "\n");
        EXPECT_NE(asked, std::string::npos) << out;
        // Asked before the copy, and only once.
        EXPECT_LT(asked, out.find("event progress 0")) << out;
        EXPECT_EQ(out.find("touch: box", asked + 1), std::string::npos) << out;

        if (c.box == question) {
            const bool killed = c.touch[2] == "--hold-at";
            ASSERT_TRUE(board->waitForOutput(killed ? "touch: holding at" : "touch: cancelled", 240000))
                << board->output();
            if (killed) {
                ASSERT_EQ(kill(static_cast<pid_t>(board->programPid()), SIGKILL), 0);
            }
            const int status = board->waitForExit(60000);
            if (!killed) {
                EXPECT_EQ(status, 0) << board->output();
            }
            ASSERT_FALSE(board->running()) << board->output();
            out = board->standardOutput();
            EXPECT_EQ(out.find("event finish"), std::string::npos) << out;
            EXPECT_LT(throttle->read(), kFlashMiB * MiB) << "the copy had ended";
            EXPECT_EQ(sumOnDrive(*board, "old.raw"), oldSum);
            // Nothing of the new backup has the older one's name, nor a
            // companion folder beside it; a killed one leaves its hidden
            // file, which the next scan of the drive removes.
            const std::string left = driveListing(*board);
            if (killed) {
                EXPECT_EQ(left.rfind(".vellix-backup-", 0), 0u) << left;
            }
            EXPECT_EQ(killed ? left.substr(left.find('\n') + 1) : left, "old.raw\n") << left;
        } else {
            ASSERT_TRUE(board->waitForOutput("touch: done", 240000)) << board->output();
            EXPECT_EQ(board->waitForExit(60000), 0) << board->output();
            out = board->standardOutput();
            EXPECT_NE(out.find("event finish"), std::string::npos) << out;
            EXPECT_EQ(sumOnDrive(*board, "old.raw"), sumOutside(board->work() + "/disks/flash.img"));
            EXPECT_EQ(driveListing(*board), "old.raw\nold.raw.d\n");
        }
    }
}
