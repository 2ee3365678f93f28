#include "board/blockdisk.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <tuple>
#include <unistd.h>
#include <vector>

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
    VELLIX_BOARD_TEST_OR_SKIP();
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

namespace
{
// The mount id of the file system that holds path, as mountinfo's first field.
unsigned long long mountIdOf(const std::string &path)
{
    struct statx stx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return 0;
    return stx.stx_mnt_id;
}

// Takes a mount of the test away on every way out of it.
struct Unmount {
    std::string dir;
    ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
};
} // namespace

// The disk behind a file of every kind of file system, through links: a
// real block device of its own by sysfs, and for an anonymous one (btrfs,
// FUSE, overlay, tmpfs) the source its mount names, from a fake sysfs and
// mountinfo. The anonymous file system is a tmpfs of the test's, which the
// fake mountinfo gives each kind in turn.
TEST(BlockDisk, TheDiskBehindAFileOnEveryFileSystemThroughLinks)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir dir("behind");
    const std::string anon = dir / "anon";
    sh("mkdir -p " + shq(anon) + " " + shq(dir / "layer-a") + " " + shq(dir / "layer-b"));
    ASSERT_EQ(mount("behind", anon.c_str(), "tmpfs", 0, "mode=755"), 0);
    const Unmount unmount{anon};
    write_file(anon + "/rootfs.img", "image");
    write_file(dir / "plain.img", "plain");
    write_file(dir / "fuse-source.img", "an image that a FUSE file system serves");
    ASSERT_EQ(symlink((anon + "/rootfs.img").c_str(), (dir / "to-anon.img").c_str()), 0);
    ASSERT_EQ(symlink((dir / "plain.img").c_str(), (anon + "/to-plain.img").c_str()), 0);
    const unsigned long long id = mountIdOf(anon);
    ASSERT_NE(id, 0u);
    struct stat plain;
    ASSERT_EQ(stat((dir / "plain.img").c_str(), &plain), 0);

    FakeSysRoot root;
    // sdq: a disk with two partitions; the sandbox's own file system shown
    // as a partition of the disk vdz.
    const std::string sdq = "/sys/devices/platform/usb/block/sdq";
    root.write(sdq + "/dev", "8:48\n");
    for (const char *p : {"2", "3"}) {
        root.write(sdq + "/sdq" + p + "/dev", std::string("8:") + std::to_string(48 + atoi(p)) + "\n");
        root.write(sdq + "/sdq" + p + "/partition", std::string(p) + "\n");
        root.symlink("../../devices/platform/usb/block/sdq/sdq" + std::string(p),
                     "/sys/dev/block/8:" + std::to_string(48 + atoi(p)));
    }
    root.symlink("../../devices/platform/usb/block/sdq", "/sys/dev/block/8:48");
    const bool sandboxOnBlock = major(plain.st_dev) != 0;
    if (sandboxOnBlock) {
        const std::string vdz = "/sys/devices/virtual/block/vdz";
        const std::string part = std::to_string(major(plain.st_dev)) + ":" + std::to_string(minor(plain.st_dev));
        root.write(vdz + "/dev", "252:240\n");
        root.write(vdz + "/vdz1/dev", part + "\n");
        root.write(vdz + "/vdz1/partition", "1\n");
        root.symlink("../../devices/virtual/block/vdz/vdz1", "/sys/dev/block/" + part);
    }
    root.mkdir("/dev");
    ASSERT_EQ(mknod((root / "/dev/sdq2").c_str(), S_IFBLK | 0600, makedev(8, 50)), 0);
    ASSERT_EQ(mknod((root / "/dev/sdq3").c_str(), S_IFBLK | 0600, makedev(8, 51)), 0);
    ASSERT_EQ(mknod((root / "/dev/sdx9").c_str(), S_IFBLK | 0600, makedev(8, 250)), 0);
    const dev_t sdqDisk = makedev(8, 48), vdz = makedev(252, 240);
    // A layer of an overlay on the disk of the sandbox.
    const std::string onVdz = dir.path();

    const struct {
        const char *what;
        std::string mount; // fstype source super-options of the tmpfs's line
        std::string file;
        int result;
        dev_t disk;
    } cases[] = {
        {"btrfs on a partition", "btrfs /dev/sdq2 rw,subvol=/", anon + "/rootfs.img", BLOCK_DISK_FOUND, sdqDisk},
        {"btrfs, through a link", "btrfs /dev/sdq2 rw", dir / "to-anon.img", BLOCK_DISK_FOUND, sdqDisk},
        {"btrfs on a partition sysfs does not know", "btrfs /dev/sdx9 rw", anon + "/rootfs.img", -ENODEV, 0},
        {"btrfs on a node that is gone", "btrfs /dev/sdq7 rw", anon + "/rootfs.img", -ENODEV, 0},
        {"FUSE over a partition", "fuse.fuse2fs /dev/sdq3 rw,user_id=0", anon + "/rootfs.img", BLOCK_DISK_FOUND,
         sdqDisk},
        {"FUSE over an image file", "fuse.squashfuse " + dir / "fuse-source.img" + " rw", anon + "/rootfs.img",
         sandboxOnBlock ? BLOCK_DISK_FOUND : -ENODEV, vdz},
        {"FUSE with a source that names nothing", "fuse.mystery mystery rw", anon + "/rootfs.img", -ENODEV, 0},
        {"overlay on one disk", "overlay overlay rw,lowerdir=" + onVdz + "/layer-a:" + onVdz + "/layer-b",
         anon + "/rootfs.img", sandboxOnBlock ? BLOCK_DISK_FOUND : -ENODEV, vdz},
        {"overlay without layers", "overlay overlay rw", anon + "/rootfs.img", -ENODEV, 0},
        {"tmpfs", "tmpfs tmpfs rw", anon + "/rootfs.img", BLOCK_DISK_NONE, 0},
        {"ramfs", "ramfs none rw", anon + "/rootfs.img", BLOCK_DISK_NONE, 0},
        {"a link off the anonymous file system", "btrfs /dev/sdq2 rw", anon + "/to-plain.img",
         sandboxOnBlock ? BLOCK_DISK_FOUND : -ENODEV, vdz},
        {"ext4 of its own", "tmpfs tmpfs rw", dir / "plain.img", sandboxOnBlock ? BLOCK_DISK_FOUND : -ENODEV, vdz},
        {"a file that is not there", "tmpfs tmpfs rw", anon + "/none.img", -ENOENT, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + shq(root / "/proc/self/mountinfo"));
        // A line with an escaped blank in its mount point, and the one of the tmpfs.
        root.write("/proc/self/mountinfo", "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n" + std::to_string(id) +
                                               " 1 0:99 / /mnt/with\\040blank rw shared:1 - " + c.mount + "\n");
        dev_t found = 0;
        EXPECT_EQ(block_disk_of_file(c.file.c_str(), &found), c.result);
        if (c.result == BLOCK_DISK_FOUND) {
            EXPECT_EQ(found, c.disk);
        }
        const int fd = open(c.file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            dev_t viaFd = 0;
            EXPECT_EQ(block_disk_of_fd(fd, &viaFd), c.result) << "the open file";
            EXPECT_EQ(viaFd, found);
            close(fd);
        }
    }
}

// A real btrfs on a loop device, and a real FUSE file system over one when
// fuse2fs is there: both give their files a number of their own, and
// both lead to the loop device.
TEST(BlockDisk, RealBtrfsAndFuseFilesLeadToTheirLoopDisk)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir dir("realfs");
    const struct {
        const char *fs, *needs;
        std::string make, mount;
    } kinds[] = {
        {"btrfs", "mkfs.btrfs", tool("mkfs.btrfs") + " -q -f", "mount -t btrfs"},
        {"fuse2fs", "fuse2fs", tool("mkfs.ext4") + " -q -F", tool("fuse2fs")},
    };
    int tried = 0;
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.fs);
        if (find_tool(k.needs).empty())
            continue;
        VELLIX_LOOP_OR_SKIP(loop, dir / (std::string(k.fs) + ".img"), 160 * MiB, 512);
        ASSERT_EQ(sh(k.make + " " + shq(loop->node()) + " >/dev/null 2>&1"), 0);
        const std::string mnt = dir / k.fs;
        sh("mkdir -p " + shq(mnt));
        if (sh(k.mount + " " + shq(loop->node()) + " " + shq(mnt) + " >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "cannot mount " << k.fs;
            continue;
        }
        const Unmount unmount{mnt};
        ++tried;
        write_file(mnt + "/rootfs.img", "image");
        ASSERT_EQ(symlink((mnt + "/rootfs.img").c_str(), (dir / (std::string(k.fs) + "-link.img")).c_str()), 0);
        std::vector<std::string> files{mnt + "/rootfs.img", dir / (std::string(k.fs) + "-link.img")};
        if (std::string(k.fs) == "btrfs" &&
            sh(tool("btrfs") + " subvolume create " + shq(mnt + "/sub") + " >/dev/null 2>&1") == 0) {
            write_file(mnt + "/sub/in-subvolume.img", "image");
            files.push_back(mnt + "/sub/in-subvolume.img");
        }
        struct stat file, node;
        ASSERT_EQ(stat(files[0].c_str(), &file), 0);
        ASSERT_EQ(stat(loop->node().c_str(), &node), 0);
        EXPECT_EQ(major(file.st_dev), 0u) << "a number of its own";
        for (const std::string &f : files) {
            dev_t disk = 0;
            EXPECT_EQ(block_disk_of_file(f.c_str(), &disk), BLOCK_DISK_FOUND) << f;
            EXPECT_EQ(disk, node.st_rdev) << f;
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "neither file system can be made here";
}

// The kernel names the backing file of a loop device over a partition by
// the partition's node: a file on that loop device lies on the loop
// device and on the partition's disk, not on what holds /dev.
TEST(BlockDisk, AFileOnALoopDeviceOverAPartitionLiesOnThePartitionsDisk)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir dir("looppart");
    VELLIX_LOOP_OR_SKIP(disk, dir / "disk.img", 32 * MiB, 512);
    ASSERT_EQ(sh("echo 'start=2048, type=83' | sfdisk -q " + shq(disk->node()) + " >/dev/null 2>&1"), 0);
    disk->addPartitions();
    VELLIX_LOOP_OR_SKIP(over, disk->node() + "p1", 0, 512);
    ASSERT_EQ(sh(tool("mkfs.ext4") + " -q -F " + shq(over->node()) + " >/dev/null 2>&1"), 0);
    const std::string mnt = dir / "mnt";
    sh("mkdir -p " + shq(mnt));
    ASSERT_EQ(sh("mount " + shq(over->node()) + " " + shq(mnt)), 0);
    const Unmount unmount{mnt};
    write_file(mnt + "/rootfs.img", "image");
    struct stat diskNode, overNode;
    ASSERT_EQ(stat(disk->node().c_str(), &diskNode), 0);
    ASSERT_EQ(stat(over->node().c_str(), &overNode), 0);
    block_disk_set set{};
    ASSERT_EQ(block_disks_of_file((mnt + "/rootfs.img").c_str(), &set), BLOCK_DISK_FOUND);
    // The disk's own backing file's disk follows, as for any loop device.
    EXPECT_EQ(set.disks[0], overNode.st_rdev) << "the disk the file system sits on";
    EXPECT_TRUE(block_disk_set_has(&set, diskNode.st_rdev)) << "the disk the loop device reads";
}

namespace
{
std::string devText(dev_t d)
{
    return std::to_string(major(d)) + ":" + std::to_string(minor(d));
}

// A block device of a fake sysfs: its folder under devices, its dev file
// and its /sys/dev/block link, and its node below the root.
void fakeDevice(const FakeSysRoot &root, const std::string &folder, dev_t dev, bool partition = false)
{
    root.write(folder + "/dev", devText(dev) + "\n");
    if (partition)
        root.write(folder + "/partition", "1\n");
    root.symlink(std::string("../..") + folder.substr(4), "/sys/dev/block/" + devText(dev));
    const std::string node = "/dev/" + folder.substr(folder.rfind('/') + 1);
    ASSERT_EQ(mknod((root / node).c_str(), S_IFBLK | 0600, dev), 0) << node;
}
} // namespace

// The disks beneath a file whose file system lies on a stacked device: a
// loop device (over a file of a flash partition, over a file of another
// loop device, or over the partition's own node), device mapper and md by their slaves, every device of a
// two-device btrfs, and an overlay whose layer paths hold a colon, a comma
// and a backslash in the kernel's escaped form. Three tmpfs mounts of the
// test stand for the file systems; the fake mountinfo says what each lies on:
// the file's (varied by case), one on loop7 holding loop8's backing file,
// and one on the flash's partition holding loop7's.
TEST(BlockDisk, EveryDiskBeneathAStackedFileSystem)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir dir("stacked");
    const std::string top = dir / "top", onLoop = dir / "on-loop7", onFlash = dir / "on-flash";
    const Unmount unmountTop{top}, unmountLoop{onLoop}, unmountFlash{onFlash};
    for (const std::string &m : {top, onLoop, onFlash}) {
        sh("mkdir -p " + shq(m));
        ASSERT_EQ(mount("stacked", m.c_str(), "tmpfs", 0, "mode=755"), 0);
    }
    write_file(top + "/rootfs.img", "image");
    write_file(onLoop + "/inner.img", "a file system image");
    write_file(onFlash + "/flash.img", "a file system image");
    // Layers whose names hold what the kernel escapes, beside a plain one.
    const std::string oddLayer = onLoop + "/lo:a,b\\c";
    sh("mkdir -p " + shq(oddLayer) + " " + shq(onFlash + "/lo2"));

    FakeSysRoot root;
    root.mkdir("/dev");
    const dev_t mmc = makedev(179, 0), sdq = makedev(8, 48), loop7 = makedev(7, 7), loop8 = makedev(7, 8),
                dm0 = makedev(253, 0), md0 = makedev(9, 0);
    const std::string mmcDir = "/sys/devices/platform/mmc/block/mmcblk2",
                      sdqDir = "/sys/devices/platform/usb/block/sdq", virt = "/sys/devices/virtual/block";
    fakeDevice(root, mmcDir, mmc);
    fakeDevice(root, mmcDir + "/mmcblk2p3", makedev(179, 3), true);
    fakeDevice(root, sdqDir, sdq);
    fakeDevice(root, sdqDir + "/sdq2", makedev(8, 50), true);
    fakeDevice(root, sdqDir + "/sdq3", makedev(8, 51), true);
    for (const auto &[name, dev, backing] :
         {std::tuple{"loop6", makedev(7, 6), dir / "never-made.img"},
          std::tuple{"loop7", loop7, onFlash + "/flash.img"}, std::tuple{"loop8", loop8, onLoop + "/inner.img"},
          std::tuple{"loop9", makedev(7, 9), onFlash + "/removed.img (deleted)"},
          std::tuple{"loop4", makedev(7, 4), root / "/dev/mmcblk2p3"},
          std::tuple{"loop3", makedev(7, 3), root / "/dev/loop4"}}) {
        fakeDevice(root, virt + "/" + name, dev);
        root.write(virt + "/" + name + "/loop/backing_file", backing + "\n");
    }
    // A loop device with nothing attached is a disk of its own.
    fakeDevice(root, virt + "/loop5", makedev(7, 5));
    fakeDevice(root, virt + "/dm-0", dm0);
    root.symlink("../../../../platform/usb/block/sdq/sdq2", virt + "/dm-0/slaves/sdq2");
    root.symlink("../../../../platform/mmc/block/mmcblk2/mmcblk2p3", virt + "/dm-0/slaves/mmcblk2p3");
    fakeDevice(root, virt + "/dm-1", makedev(253, 1));
    root.mkdir(virt + "/dm-1/slaves/vanished");
    fakeDevice(root, virt + "/md0", md0);
    fakeDevice(root, virt + "/md0/md0p1", makedev(259, 1), true);
    root.symlink("../../../../platform/usb/block/sdq/sdq3", virt + "/md0/slaves/sdq3");
    root.symlink("../../../../platform/mmc/block/mmcblk2/mmcblk2p3", virt + "/md0/slaves/mmcblk2p3");
    const std::string fsid = "/sys/fs/btrfs/5d4c3b2a-1f0e-4d3c-8b7a-695847362514/devices";
    root.symlink("../../../../devices/platform/usb/block/sdq/sdq2", fsid + "/sdq2");
    root.symlink("../../../../devices/platform/mmc/block/mmcblk2/mmcblk2p3", fsid + "/mmcblk2p3");

    const struct {
        const char *what;
        std::string mount; // fstype source super-options of the file's file system
        int result;
        std::vector<dev_t> disks; // the first is the one the file system sits on
    } cases[] = {
        {"a loop device over a file of the flash", "ext4 /dev/loop7 rw", BLOCK_DISK_FOUND, {loop7, mmc}},
        {"a loop of a loop", "ext4 /dev/loop8 rw", BLOCK_DISK_FOUND, {loop8, loop7, mmc}},
        // Its backing file is the partition's node, on a file system of
        // its own: the disk is the partition's.
        {"a loop device over a flash partition", "ext4 /dev/loop4 rw", BLOCK_DISK_FOUND, {makedev(7, 4), mmc}},
        {"a loop over that loop device", "ext4 /dev/loop3 rw", BLOCK_DISK_FOUND, {makedev(7, 3), makedev(7, 4), mmc}},
        {"a loop device with nothing attached", "ext4 /dev/loop5 rw", BLOCK_DISK_FOUND, {makedev(7, 5)}},
        {"a loop device whose file cannot be found", "ext4 /dev/loop6 rw", -ENODEV, {}},
        {"a loop device whose file was removed", "ext4 /dev/loop9 rw", -ENODEV, {}},
        {"device mapper over a drive and the flash", "ext4 /dev/dm-0 rw", BLOCK_DISK_FOUND, {dm0, sdq, mmc}},
        {"device mapper over a device without a number", "ext4 /dev/dm-1 rw", -ENODEV, {}},
        {"a partition of md over a drive and the flash", "ext4 /dev/md0p1 rw", BLOCK_DISK_FOUND, {md0, sdq, mmc}},
        {"btrfs over a drive and the flash, named by the drive",
         "btrfs /dev/sdq2 rw,subvol=/",
         BLOCK_DISK_FOUND,
         {sdq, mmc}},
        {"btrfs of one device", "btrfs /dev/sdq3 rw", BLOCK_DISK_FOUND, {sdq}},
        {"overlay with a colon, a comma and a backslash in a layer",
         "overlay overlay rw,lowerdir=" + onLoop + "/lo\\134:a\\134\\054b\\134\\134c:" + onFlash +
             "/lo2,upperdir=" + onFlash + "/lo2,workdir=" + onFlash + "/lo2,uuid=on",
         BLOCK_DISK_FOUND,
         {loop7, mmc}},
        {"overlay with the layer of odd name as its upper folder",
         "overlay overlay rw,lowerdir=" + onFlash + "/lo2,upperdir=" + onLoop + "/lo\\134:a\\134\\054b\\134\\134c",
         BLOCK_DISK_FOUND,
         {mmc, loop7}},
        {"overlay whose escaped layer does not exist",
         "overlay overlay rw,lowerdir=" + onLoop + "/lo\\134:x:" + onFlash + "/lo2",
         -ENODEV,
         {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sh("rm -f " + shq(root / "/proc/self/mountinfo"));
        root.write("/proc/self/mountinfo",
                   std::to_string(mountIdOf(onFlash)) + " 1 0:97 / " + onFlash + " rw - ext4 /dev/mmcblk2p3 rw\n" +
                       std::to_string(mountIdOf(onLoop)) + " 1 0:98 / " + onLoop + " rw - ext4 /dev/loop7 rw\n" +
                       std::to_string(mountIdOf(top)) + " 1 0:99 / " + top + " rw - " + c.mount + "\n");
        block_disk_set viaPath{}, viaFd{};
        EXPECT_EQ(block_disks_of_file((top + "/rootfs.img").c_str(), &viaPath), c.result);
        const int fd = open((top + "/rootfs.img").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(block_disks_of_fd(fd, &viaFd), c.result) << "the open file";
        dev_t first = 0;
        EXPECT_EQ(block_disk_of_fd(fd, &first), c.result);
        close(fd);
        if (c.result != BLOCK_DISK_FOUND)
            continue;
        EXPECT_EQ(first, c.disks[0]) << "the disk the file system sits on";
        for (const block_disk_set *set : {&viaPath, &viaFd}) {
            EXPECT_EQ(set->count, static_cast<int>(c.disks.size()));
            for (const dev_t d : c.disks)
                EXPECT_TRUE(block_disk_set_has(set, d)) << devText(d);
        }
    }
}
