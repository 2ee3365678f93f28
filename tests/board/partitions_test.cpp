/*
 * Partition probing is tested at two levels. One test partitions and formats a real loop disk and
 * reads its labels and types back through Util::getPartitionInfo, then damages the table step by
 * step. The others need no disk: they feed made-up maps, a fake /proc/partitions and small image
 * files to the OS guess, the last-partition lookup and the ext4 and btrfs probes.
 */
#include "board/btrfs_utils.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace
{
using Map = QMap<QString, QString>;

// Builds a zero-filled image with the given bytes placed at one offset. Bytes that would fall past
// the end are dropped, so size alone decides how long the image is.
std::vector<unsigned char> fileWith(size_t size, size_t at, const std::string &bytes)
{
    std::vector<unsigned char> data(size, 0);
    for (size_t i = 0; i < bytes.size() && at + i < size; ++i)
        data[at + i] = static_cast<unsigned char>(bytes[i]);
    return data;
}
} // namespace

TEST(Partitions, OnALoopDisk)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir dir;
    VELLIX_LOOP_OR_SKIP(loop, dir / "disk.img", 48LL << 20, 512);
    // Partitions 1, 2 (extended), 5 and 6 (logical): the numbers have a gap.
    ASSERT_EQ(sh("printf 'label: dos\\n2048,16M,83\\n,,5\\n,8M,83\\n,8M,83\\n' | " + tool("sfdisk") + " -q " +
                 shq(loop->node())),
              0);
    loop->addPartitions();
    const std::string p = loop->node() + "p";
    ASSERT_EQ(sh(tool("mkfs.ext4") + " -q -L rootfs " + shq(p + "1") + " && " + tool("mkfs.ext4") +
                 " -q -L 'my data' " + shq(p + "5") + " && " + tool("mkfs.ext4") + " -q " + shq(p + "6")),
              0);

    // The stale entries must be gone after the call: the maps are replaced, not added to. The full
    // comparisons below would fail on a leftover key.
    Map labels{{"stale", "x"}}, types{{"stale", "x"}};
    ASSERT_EQ(Util::getPartitionInfo(loop->node().c_str(), labels, types), 0);
    const QString q = QString::fromStdString(p);
    // The extended partition 2 holds no filesystem yet still gets an entry, with empty label and
    // type. Partition 6 was formatted without a label, so only its label is empty.
    EXPECT_EQ(labels, (Map{{q + "1", "rootfs"}, {q + "2", ""}, {q + "5", "my data"}, {q + "6", ""}}));
    EXPECT_EQ(types, (Map{{q + "1", "ext4"}, {q + "2", ""}, {q + "5", "ext4"}, {q + "6", "ext4"}}));
    EXPECT_EQ(Util::getCurrntOSInOnboardFlash(labels, types), "linux");
    EXPECT_EQ(Util::getLastPartitionName(QString::fromStdString(loop->name())),
              QString::fromStdString(loop->name() + "p6"));
    // The kernel's own list, which reports no file size, is read whole.
    EXPECT_TRUE(Util::isDeviceInPartitions(QString::fromStdString(loop->name() + "p5")));
    EXPECT_EQ(UDiskStatus::checkUDiskStatus(QString::fromStdString(loop->name() + "p")), 2);
    EXPECT_EQ(is_ext4_filesystem((p + "1").c_str()), 1);
    EXPECT_EQ(is_btrfs_image((p + "1").c_str()), 0);

    // A table without entries: the nodes the kernel still lists under the disk's name are probed.
    ASSERT_EQ(sh("dd if=/dev/zero of=" + shq(loop->node()) + " bs=1 seek=446 count=64 conv=notrunc status=none"), 0);
    // The dd cleared bytes 446 to 509, the four 16-byte entries, and left the signature at 510.
    // The disk therefore still counts as having a DOS table, and the call succeeds.
    ASSERT_EQ(Util::getPartitionInfo(loop->node().c_str(), labels, types), 0);
    const QString disk = QString::fromStdString(loop->node());
    // The default "missing" tells an entry with an empty label from no entry at all: the disk
    // itself must be listed here.
    EXPECT_EQ(labels.value(disk, "missing"), "");
    EXPECT_EQ(labels.value(q + "1"), "rootfs");
    EXPECT_EQ(labels.value(q + "5"), "my data");
    EXPECT_EQ(types.value(q + "6"), "ext4");

    // No table at all.
    ASSERT_EQ(sh("dd if=/dev/zero of=" + shq(loop->node()) + " bs=512 count=1 conv=notrunc status=none"), 0);
    // With the whole first sector zeroed the signature is gone too. The call fails, and the maps
    // filled by the previous call must come back empty, not outdated.
    EXPECT_EQ(Util::getPartitionInfo(loop->node().c_str(), labels, types), -1);
    EXPECT_TRUE(labels.isEmpty() && types.isEmpty());
}

TEST(Partitions, UnprobeableDisk)
{
    // A disk that cannot be opened also empties the maps, so a caller that ignores the -1 sees no
    // old labels.
    Map labels{{"stale", "x"}}, types;
    EXPECT_EQ(Util::getPartitionInfo("/dev/no-such-disk", labels, types), -1);
    EXPECT_TRUE(labels.isEmpty());
    EXPECT_EQ(Util::getPartitionInfo(nullptr, labels, types), -1);
}

TEST(Partitions, CurrentOS)
{
    // Labels and types are compared trimmed and without regard to case. A "system" label gives
    // android whatever the type, and wins over "rootfs" on an earlier partition. "rootfs" gives
    // linux only if the same device is ext4: the label on /dev/a1 with the type on /dev/a2 is not
    // enough.
    const struct {
        Map labels, types;
        const char *os;
    } cases[] = {
        {{}, {}, "unknow"},
        {{{"/dev/a1", " SYSTEM "}}, {}, "android"},
        {{{"/dev/a1", "rootfs"}, {"/dev/a2", "system"}}, {{"/dev/a1", "ext4"}}, "android"},
        {{{"/dev/a1", "ROOTFS"}}, {{"/dev/a1", " Ext4"}}, "linux"},
        {{{"/dev/a1", "rootfs"}}, {{"/dev/a1", "ext2"}}, "unknow"},
        {{{"/dev/a1", "rootfs"}}, {{"/dev/a2", "ext4"}}, "unknow"},
        {{{"/dev/a1", "boot"}, {"/dev/a2", ""}}, {{"/dev/a1", "vfat"}, {"/dev/a2", "ext4"}}, "unknow"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Util::getCurrntOSInOnboardFlash(c.labels, c.types), c.os) << c.os;
}

TEST(Partitions, LastPartitionName)
{
    FakeSysRoot root;
    root.write("/proc/partitions", "major minor  #blocks  name\n\n"
                                   " 179        0   15267840 mmcblk1\n"
                                   " 179        1       4096 mmcblk1p1\n"
                                   " 179        7    9000000 mmcblk1p7\n"
                                   " 179       32       4096 mmcblk1boot0\n"
                                   " 179       64       4096 mmcblk1boot1\n"
                                   " 179       96    1000000 mmcblk2\n"
                                   "   8        0    1000000 sda\n"
                                   "   8        1     900000 sda1\n"
                                   "   x        2     900000 sda2\n"
                                   " 259        0    1000000 nvme0n1\n"
                                   // Disks whose names begin with another disk's name.
                                   "   7       18      49152 loop18\n"
                                   " 259        9       8192 loop18p1\n"
                                   "   7        1      49152 loop1\n"
                                   "   8       16    1000000 sdaa\n");
    // The boot0 and boot1 rows follow mmcblk1p7 but are not partitions of mmcblk1. The sda2 row is
    // passed over for its non-numeric major, leaving sda1. A bare prefix match would wrongly give
    // loop1 the partition loop18p1. A disk without partitions and one not listed both give an
    // empty name.
    const struct {
        const char *disk, *last;
    } cases[] = {{"mmcblk1", "mmcblk1p7"}, {"mmcblk2", ""}, {"sda", "sda1"},
                 {"nvme0n1", ""},          {"sdb", ""},     {"loop1", ""},
                 {"loop18", "loop18p1"}};
    for (const auto &c : cases)
        EXPECT_EQ(Util::getLastPartitionName(c.disk), c.last) << c.disk;
    sh("rm " + shq(root / "/proc/partitions"));
    EXPECT_EQ(Util::getLastPartitionName("mmcblk1"), "");
}

TEST(Partitions, SuperblockProbes)
{
    TempDir dir;
    // The ext magic 0xEF53 is stored low byte first, at offset 56 of the superblock that starts at
    // 1024, hence 1080. The swapped bytes must not match.
    const std::string ext = "\x53\xEF";
    // The ext4 probe tells "no" (0) from "could not read" (-1): the 1100-byte file has the magic
    // but ends inside the superblock, which runs to 2048. The btrfs probe has no such third
    // answer. It needs 936 bytes from 0x10000, so a file of 66472 bytes passes and one a byte
    // shorter gives 0.
    const struct {
        const char *name;
        std::vector<unsigned char> bytes;
        int ext4, btrfs;
    } cases[] = {
        {"ext4", fileWith(2048, 1080, ext), 1, 0},
        {"ext-magic-swapped", fileWith(2048, 1080, "\xEF\x53"), 0, 0},
        {"short-superblock", fileWith(1100, 1080, ext), -1, 0},
        {"btrfs", fileWith(0x10000 + 936, 0x10040, "_BHRfS_M"), 0, 1},
        {"btrfs-cut", fileWith(0x10000 + 935, 0x10040, "_BHRfS_M"), 0, 0},
        {"btrfs-64k", fileWith(0x10000, 0, ""), 0, 0},
        {"btrfs-wrong", fileWith(0x10000 + 936, 0x10040, "_BHRfS_N"), 0, 0},
    };
    for (const auto &c : cases) {
        write_bytes(dir / c.name, c.bytes);
        EXPECT_EQ(is_ext4_filesystem((dir / c.name).c_str()), c.ext4) << c.name;
        EXPECT_EQ(is_btrfs_image((dir / c.name).c_str()), c.btrfs) << c.name;
    }
    EXPECT_EQ(is_ext4_filesystem((dir / "missing").c_str()), -1);
    EXPECT_EQ(is_btrfs_image((dir / "missing").c_str()), 0);
}
