#include "board/blockdisk.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace testsupport;

// A disk and its partition as sysfs shows them: both lead to the disk.
TEST(BlockDisk, APartitionLeadsToItsDiskAndADiskToItself)
{
    FakeSysRoot root;
    const std::string disk = "/sys/devices/platform/mmc/block/mmcblk2";
    root.write(disk + "/dev", "179:0\n");
    root.write(disk + "/mmcblk2p3/dev", "179:3\n");
    root.write(disk + "/mmcblk2p3/partition", "3\n");
    root.symlink("../../devices/platform/mmc/block/mmcblk2", "/sys/dev/block/179:0");
    root.symlink("../../devices/platform/mmc/block/mmcblk2/mmcblk2p3", "/sys/dev/block/179:3");

    const struct {
        dev_t dev;
        int result;
        dev_t disk;
    } cases[] = {
        {makedev(179, 3), 0, makedev(179, 0)}, {makedev(179, 0), 0, makedev(179, 0)}, {makedev(8, 1), -ENOENT, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(major(c.dev) * 1000 + minor(c.dev));
        dev_t found = 0;
        EXPECT_EQ(block_disk_of_devnum(c.dev, &found), c.result);
        if (c.result == 0) {
            EXPECT_EQ(found, c.disk);
        }
    }
    dev_t found = 0;
    root.write("/dev/mmcblk2", "");
    EXPECT_EQ(block_disk_of_node("/dev/mmcblk2", &found), -ENOTBLK);
    EXPECT_EQ(block_disk_of_node("/dev/none", &found), -ENOENT);
}

// On a real loop device with a partition table, the partition's node and
// the disk's node name one disk.
TEST(BlockDisk, ALoopPartitionNodeLeadsToTheLoopDisk)
{
    TempDir dir("blockdisk");
    std::string why;
    auto loop = LoopDevice::attach(dir.path() + "/disk.img", 8 << 20, 512, &why);
    if (!loop)
        GTEST_SKIP() << why;
    ASSERT_EQ(
        system(("echo 'start=2048, size=4096, type=83' | sfdisk -q " + loop->node() + " >/dev/null 2>&1").c_str()), 0);
    loop->addPartitions();
    struct stat st;
    ASSERT_EQ(stat(loop->node().c_str(), &st), 0);
    dev_t viaDisk = 0, viaPart = 0;
    ASSERT_EQ(block_disk_of_node(loop->node().c_str(), &viaDisk), 0);
    ASSERT_EQ(block_disk_of_node((loop->node() + "p1").c_str(), &viaPart), 0);
    EXPECT_EQ(viaDisk, st.st_rdev);
    EXPECT_EQ(viaPart, st.st_rdev);
}
