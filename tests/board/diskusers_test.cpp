#include "board/blockdisk.h"
#include "board/diskusers.h"
#include "board/targetclaim.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <cerrno>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace testsupport;

namespace
{
// The flash mmcblk2 (179:0) with three partitions and a USB drive sda
// (8:0) with one, as sysfs shows them, with mountinfo and swaps of the
// test's own instead of the live ones.
struct UsedDisks {
    FakeSysRoot root;
    UsedDisks()
    {
        const struct {
            const char *dir, *dev;
            bool partition;
        } devices[] = {
            {"/sys/devices/platform/mmc/block/mmcblk2", "179:0", false},
            {"/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p1", "179:1", true},
            {"/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p2", "179:2", true},
            {"/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p3", "179:3", true},
            {"/sys/devices/platform/usb/block/sda", "8:0", false},
            {"/sys/devices/platform/usb/block/sda/sda1", "8:1", true},
        };
        for (const auto &d : devices) {
            root.write(std::string(d.dir) + "/dev", std::string(d.dev) + "\n");
            if (d.partition)
                root.write(std::string(d.dir) + "/partition", "1\n");
            root.symlink(root.path() + d.dir, std::string("/sys/dev/block/") + d.dev);
        }
        unlink((root / "/proc/self/mountinfo").c_str());
        lay("", "", "");
    }
    // The mount lines (after the first fields), the swap areas, a holder
    // of mmcblk2p1 and the backing file of the loop device loop3 (7:3; ""
    // for nothing attached to it).
    void lay(const std::string &mounts, const std::string &swaps, const std::string &holder,
             const std::string &loopBacking = "") const
    {
        const std::string loop = "/sys/devices/virtual/block/loop3";
        sh("rm -rf " + shq(root / loop));
        root.write(loop + "/dev", "7:3\n");
        root.symlink(root.path() + loop, "/sys/dev/block/7:3");
        if (!loopBacking.empty())
            root.write(loop + "/loop/backing_file", loopBacking + "\n");
        root.write("/proc/self/mountinfo", "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
                                           "30 1 8:1 / /mnt/udisk rw,relatime - vfat /dev/sda1 rw\n" +
                                               mounts);
        root.write("/proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n" + swaps);
        sh("rm -rf " + shq(root / "/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p1/holders"));
        root.mkdir("/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p1/holders");
        if (!holder.empty())
            root.symlink("../../../../virtual/block/" + holder,
                         "/sys/devices/platform/mmc/block/mmcblk2/mmcblk2p1/holders/" + holder);
    }
};

std::string describe(const disk_use *uses, int n)
{
    std::string out;
    static const char *const kinds[] = {"mount", "swap", "holder", "loop"};
    for (int i = 0; i < n; i++)
        out += std::string(kinds[uses[i].kind]) + " " + uses[i].part + " " + uses[i].where +
               (uses[i].read_only ? " ro" : "") + "\n";
    return out;
}
} // namespace

// Every use is told with the partition it is on; the uses of another
// disk, and file systems on no disk, are not the flash's.
TEST(DiskUsers, MountsSwapsAndHoldersOfTheDiskAndItsPartitionsAreFound)
{
    UsedDisks d;
    d.lay("40 1 179:2 / /media/my\\040root rw,relatime - ext4 /dev/mmcblk2p2 rw\n"
          "41 1 179:1 / /boot ro,relatime - ext4 /dev/mmcblk2p1 ro\n"
          "42 40 179:2 /home /home rw shared:5 master:1 - ext4 /dev/mmcblk2p2 rw\n"
          "43 1 0:45 /@ /data rw - btrfs /dev/mmcblk2p3 rw,space_cache\n"
          "44 1 0:46 / /tmp rw - tmpfs tmpfs rw\n",
          "/dev/mmcblk2p3                          partition\t1024\t0\t-2\n"
          "/swap\\040file                          file\t\t1024\t0\t-3\n",
          "dm-0");
    disk_use uses[8];
    const int n = disk_find_uses(makedev(179, 0), uses, 8);
    EXPECT_EQ(describe(uses, std::min(n, 8)), "mount mmcblk2p2 /media/my root\n"
                                              "mount mmcblk2p1 /boot ro\n"
                                              "mount mmcblk2p2 /home\n"
                                              "mount mmcblk2p3 /data\n"
                                              "swap mmcblk2p3 /dev/mmcblk2p3\n"
                                              "holder mmcblk2p1 dm-0\n");
    // Counted whole, stored as far as there is room.
    EXPECT_EQ(disk_find_uses(makedev(179, 0), uses, 2), 6);
    EXPECT_EQ(describe(uses, 2), "mount mmcblk2p2 /media/my root\nmount mmcblk2p1 /boot ro\n");

    EXPECT_EQ(describe(uses, disk_find_uses(makedev(8, 0), uses, 8)), "mount sda1 /mnt/udisk\n");
    // A partition is no disk of its own: its own folder has no partitions.
    EXPECT_EQ(describe(uses, disk_find_uses(makedev(179, 3), uses, 8)),
              "mount mmcblk2p3 /data\nswap mmcblk2p3 /dev/mmcblk2p3\n");
    EXPECT_EQ(disk_find_uses(makedev(179, 8), uses, 8), -ENOENT);
    EXPECT_EQ(block_kernel_name(makedev(179, 2)), "mmcblk2p2");
    EXPECT_EQ(block_kernel_name(makedev(179, 8)), "");
}

// What refuses an installation (any use) and a backup (a file system that
// may change under the copy), in the words the user reads.
TEST(DiskUsers, TheRefusalNamesThePartitionAndWhereItIsMounted)
{
    UsedDisks d;
    d.root.mkdir("/dev");
    for (const auto &[node, dev] :
         {std::pair{"/dev/mmcblk2", makedev(179, 0)}, std::pair{"/dev/mmcblk2p2", makedev(179, 2)},
          std::pair{"/dev/sda1", makedev(8, 1)}})
        if (mknod((d.root / node).c_str(), S_IFBLK | 0600, dev) != 0)
            GTEST_SKIP() << "cannot make block device nodes here (not root?)";
    d.root.write("/images/flash.img", "");
    const struct {
        const char *what;
        std::string mounts, swaps, holder;
        const char *writing, *reading;
        std::string loopBacking = ""; // below the root
    } cases[] = {
        {"nothing but another disk's partition", "", "", "", "", ""},
        {"a partition mounted read-write",
         "40 1 179:2 / /media/my\\040root rw,relatime - ext4 /dev/mmcblk2p2 rw,errors=remount-ro\n", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p2 is mounted at /media/my root.",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p2 is mounted at /media/my root."},
        {"a partition mounted read-only", "41 1 179:1 / /boot ro,relatime - ext4 /dev/mmcblk2p1 ro\n", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p1 is mounted at /boot.", ""},
        {"a read-write file system bound read-only somewhere",
         "41 1 179:1 / /boot ro,relatime - ext4 /dev/mmcblk2p1 rw\n", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p1 is mounted at /boot.",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p1 is mounted at /boot."},
        {"a btrfs by its source", "43 1 0:45 /@ /data rw - btrfs /dev/mmcblk2p3 rw\n", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /data.",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /data."},
        {"the whole disk mounted", "45 1 179:0 / /mnt/x rw - ext4 /dev/mmcblk2 rw\n", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2 is mounted at /mnt/x.",
         "/dev/mmcblk2 is in use: /dev/mmcblk2 is mounted at /mnt/x."},
        {"a swap partition", "", "/dev/mmcblk2p3 partition 1024 0 -2\n", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is used as swap.", ""},
        {"a stacked device", "", "", "dm-0", "/dev/mmcblk2 is in use: /dev/mmcblk2p1 is held by /dev/dm-0.", ""},
        // A loop device opens its backing device without a claim, and
        // shows in no holders/: its backing file, a node of the disk
        // wherever it lies, tells. A copy does not fear it: what would
        // change under it is a file system mounted from the loop device.
        {"a loop device over a partition", "", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2p2 is the backing file of /dev/loop3.", "", "/dev/mmcblk2p2"},
        {"a loop device over the whole disk", "", "", "",
         "/dev/mmcblk2 is in use: /dev/mmcblk2 is the backing file of /dev/loop3.", "", "/dev/mmcblk2"},
        {"a loop device over another disk's partition", "", "", "", "", "", "/dev/sda1"},
        // Its file lies on a file system of the disk, found by the mount.
        {"a loop device over a file", "", "", "", "", "", "/images/flash.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        d.lay(c.mounts, c.swaps, c.holder, c.loopBacking.empty() ? "" : d.root / c.loopBacking);
        EXPECT_EQ(TargetClaim::useRefusal("/dev/mmcblk2", false).toStdString(), c.writing);
        EXPECT_EQ(TargetClaim::useRefusal("/dev/mmcblk2", true).toStdString(), c.reading);
    }
}

namespace
{
// A loop device of the test's own over path (with losetup's options),
// detached at the end.
struct OwnLoop {
    std::string node;
    OwnLoop(const std::string &path, const std::string &options)
    {
        sh("losetup -f --show " + options + " -- " + shq(path), &node);
        while (!node.empty() && node.back() == '\n')
            node.pop_back();
    }
    ~OwnLoop()
    {
        if (!node.empty())
            sh("losetup -d " + shq(node));
    }
};
} // namespace

// On this machine's own loop devices: a loop device over a part of the
// disk is a use of it however it was made: through a node of its own that
// was then removed or hidden under a mount, over the whole disk from a
// partition's offset on, over a file of a partition's file system whose
// mount is gone. No path that sysfs names leads to what it reads; its own
// status still tells, and names the partition.
TEST(DiskUsers, ALoopDeviceOverAPartOfTheDiskIsAUseHoweverItWasMade)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir t;
    std::string why;
    auto disk = LoopDevice::attach(t / "disk.img", 64 << 20, 512, &why);
    if (!disk)
        GTEST_SKIP() << why;
    ASSERT_EQ(sh("printf 'label: dos\\nstart=2048, size=20480\\nstart=24576\\n' | sfdisk -q " + shq(disk->node())), 0);
    disk->addPartitions();
    struct stat whole, p2;
    ASSERT_EQ(stat(disk->node().c_str(), &whole), 0);
    ASSERT_EQ(stat((disk->node() + "p2").c_str(), &p2), 0);
    const std::string part1 = disk->node() + "p1", fs = t / "fs";
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(part1) + " && mkdir " + shq(fs)), 0);

    const struct {
        const char *what;
        dev_t node;          // made for the loop device; 0: it reads the file
        std::string before;  // what is laid first
        const char *options; // of losetup
        std::string then;    // what becomes of the node's folder ($D), or of the file's mount
        std::string part;    // the use found
    } ways[] = {
        {"a node of the second partition, removed", p2.st_rdev, "", "", "rm $D/node", disk->name() + "p2"},
        {"a node of the second partition, hidden under a mount", p2.st_rdev, "", "", "mount -t tmpfs hidden $D",
         disk->name() + "p2"},
        {"a node of the whole disk, removed, from the second partition on", whole.st_rdev, "", "-o 12582912",
         "rm $D/node", disk->name() + "p2"},
        {"a file of the first partition, its mount gone", 0,
         "mount " + shq(part1) + " " + shq(fs) + " && head -c 1M /dev/zero > " + shq(fs + "/file.img"), "",
         "umount -l " + shq(fs), disk->name() + "p1"},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        const std::string folder = t / ("n" + std::to_string(&w - ways));
        ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
        if (w.node) {
            ASSERT_EQ(mknod((folder + "/node").c_str(), S_IFBLK | 0600, w.node), 0);
        }
        ASSERT_EQ(sh(w.before.empty() ? "true" : w.before), 0);
        const OwnLoop loop(w.node ? folder + "/node" : fs + "/file.img", w.options);
        ASSERT_FALSE(loop.node.empty());
        ASSERT_EQ(sh("D=" + shq(folder) + "; " + w.then), 0);

        disk_use uses[8];
        const int n = disk_find_uses(whole.st_rdev, uses, 8);
        std::string found;
        for (int i = 0; i < std::min(n, 8); i++)
            if (uses[i].kind == DISK_USE_LOOP && "/dev/" + uses[i].where == loop.node)
                found = uses[i].part;
        EXPECT_EQ(found, w.part) << describe(uses, std::min(n, 8));
        EXPECT_EQ(TargetClaim::useRefusal(QString::fromStdString(disk->node()), false).toStdString(),
                  disk->node() + " is in use: /dev/" + w.part + " is the backing file of " + loop.node + ".");
        // What lies beneath the loop device: the disk.
        struct stat st;
        ASSERT_EQ(stat(loop.node.c_str(), &st), 0);
        block_disk_set beneath{};
        EXPECT_EQ(block_disks_of_devnum(st.st_rdev, &beneath), 0);
        EXPECT_TRUE(block_disk_set_has(&beneath, whole.st_rdev));
        sh("umount " + shq(folder) + " 2>/dev/null");
    }
}
