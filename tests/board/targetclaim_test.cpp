#include "board/targetclaim.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace testsupport;

namespace
{
// A board root with its lock folder and two disks (plain files: a claim
// keys them by inode, as it keys block devices by number).
struct ClaimRoot {
    FakeSysRoot root;
    ClaimRoot()
    {
        root.mkdir("/run/lock");
        root.write("/dev/mmcblk2", "");
        root.write("/dev/sda", "");
    }
};
} // namespace

TEST(TargetClaim, ASecondClaimOfADiskIsRefusedUntilTheFirstEnds)
{
    ClaimRoot r;
    const struct {
        TargetClaim::Purpose first;
        const char *text;
    } cases[] = {{TargetClaim::Installation, "/dev/mmcblk2 is in use by another installation."},
                 {TargetClaim::Backup, "/dev/mmcblk2 is in use by a backup."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto first = std::make_unique<TargetClaim>();
        ASSERT_EQ(first->take({"/dev/mmcblk2"}, c.first), 0);
        EXPECT_TRUE(first->held());

        TargetClaim second;
        QString busy;
        TargetClaim::Purpose holder = c.first == TargetClaim::Backup ? TargetClaim::Installation : TargetClaim::Backup;
        EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Installation, &busy, &holder), -EBUSY);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(TargetClaim::refusal(busy, -EBUSY, holder).toStdString(), c.text);
        // Another disk is free.
        EXPECT_EQ(second.take({"/dev/sda"}, TargetClaim::Backup), 0);

        // Both ways of letting go free the disk.
        if (c.first == TargetClaim::Installation)
            first->release();
        else
            first.reset();
        EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
    }
}

TEST(TargetClaim, ClaimsAllDisksOrNone)
{
    ClaimRoot r;
    TargetClaim system;
    ASSERT_EQ(system.take({"/dev/sda"}, TargetClaim::Installation), 0);
    TargetClaim both;
    QString busy;
    EXPECT_EQ(both.take({"/dev/mmcblk2", "/dev/sda"}, TargetClaim::Installation, &busy), -EBUSY);
    EXPECT_EQ(busy, "/dev/sda");
    TargetClaim boot;
    EXPECT_EQ(boot.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0) << "the refused claim kept a disk";

    // One disk named twice (boot and system device alike), and a node that
    // does not exist, are no obstacle.
    boot.release();
    system.release();
    EXPECT_EQ(both.take({"/dev/mmcblk2", "/dev/mmcblk2", "/dev/nvme0n1"}, TargetClaim::Installation), 0);
}

TEST(TargetClaim, ADiskIsOneClaimWhateverNodeNamesIt)
{
    ClaimRoot r;
    // Two nodes of one block device, as a second /dev or a node made again
    // after a partition re-read would have.
    const dev_t disk = makedev(7, 250);
    if (mknod((r.root.path() + "/dev/mmcblk2boot").c_str(), S_IFBLK | 0600, disk) != 0 ||
        mknod((r.root.path() + "/dev/loopalias").c_str(), S_IFBLK | 0600, disk) != 0)
        GTEST_SKIP() << "cannot make block device nodes here (not root?)";
    TargetClaim first;
    ASSERT_EQ(first.take({"/dev/mmcblk2boot"}, TargetClaim::Installation), 0);
    TargetClaim second;
    EXPECT_EQ(second.take({"/dev/loopalias"}, TargetClaim::Backup), -EBUSY);
}

TEST(TargetClaim, AKilledHolderLeavesNothingBehindNotEvenInItsChildren)
{
    ClaimRoot r;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        TargetClaim claim;
        if (claim.take({"/dev/mmcblk2"}, TargetClaim::Installation) != 0)
            _exit(1);
        // A command it started (a daemon, say) outlives it.
        pid_t sleeper = 0;
        const char *const argv[] = {"sleep", "60", nullptr};
        if (posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
            _exit(2);
        if (write(ready[1], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper))
            _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t sleeper = 0;
    const bool started = read(ready[0], &sleeper, sizeof sleeper) == static_cast<ssize_t>(sizeof sleeper);
    close(ready[0]);
    TargetClaim mine;
    if (started) {
        EXPECT_EQ(mine.take({"/dev/mmcblk2"}, TargetClaim::Installation), -EBUSY) << "the holder holds nothing";
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(started) << "the holder could not claim";
    EXPECT_EQ(kill(sleeper, 0), 0) << "its child should still run";
    EXPECT_EQ(mine.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
    if (sleeper > 0)
        kill(sleeper, SIGKILL); // the holder's child, reparented: not ours to wait for
}

TEST(TargetClaim, APlantedLinkIsNotFollowed)
{
    ClaimRoot r;
    struct stat st;
    ASSERT_EQ(stat((r.root.path() + "/dev/mmcblk2").c_str(), &st), 0);
    const std::string name = "/run/lock/vellix-target-f" + QString::number(st.st_dev, 16).toStdString() + "-" +
                             std::to_string(st.st_ino) + ".lock";
    r.root.write("/etc/precious", "keep me\n");
    r.root.symlink(r.root.path() + "/etc/precious", name);
    TargetClaim claim;
    QString busy;
    const int rc = claim.take({"/dev/mmcblk2"}, TargetClaim::Installation, &busy);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -EBUSY);
    EXPECT_EQ(busy, "/dev/mmcblk2");
    EXPECT_EQ(read_file(r.root.path() + "/etc/precious"), "keep me\n");
    EXPECT_EQ(TargetClaim::refusal(busy, rc, TargetClaim::Installation).left(30).toStdString(),
              "Fail to claim device: /dev/mmc");
}
