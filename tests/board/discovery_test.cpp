/*
 * Checks how the board code finds and classifies drives, by laying out small /sys, /proc and /dev
 * trees under a fake root and comparing what the functions report. Each test builds its own tree,
 * calls the code, then often rewrites a file and calls again to see the change picked up. The
 * drive status works in two steps: reCalcUdiskStatus reads the tables and zeroes the free space,
 * and reCalcAvailableSize then measures it. The USB mount point is a global, so tests that move it
 * hold a guard object that puts it back. Free space and device nodes cannot be faked with plain
 * files, so those tests make real mounts and nodes.
 */
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/targetdevice.h"
#include "board/udiskstatus.h"
#include "board/usbdevice_functions.h"
#include "board/util.h"
#include "board/globals.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

using namespace testsupport;

namespace
{
// The USB device's own directory, where the product and id files are written; the disk sits
// several levels below it, so a lookup from the disk has to climb.
const std::string usbHost = "/sys/devices/platform/fc800000.usb/usb2/2-1";
const std::string usbDisk = usbHost + "/2-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";

// A disk under the fake root: its device directory and its class link.
std::string logText()
{
    return read_file(seam_log_path());
}

// QStringList equality also compares order, so an expected list built here fixes the order of the
// names as well as the set.
QStringList list(std::initializer_list<const char *> names)
{
    QStringList l;
    for (const char *n : names)
        l << n;
    return l;
}

// Points the USB mount point elsewhere while it lives.
struct UDiskPath {
    // Initialised before the constructor body runs, so it holds the path from before the change.
    // Nested guards would unwind in reverse and end at the first value.
    QString old = gUDiskPath;
    explicit UDiskPath(const std::string &path) { gUDiskPath = QString::fromStdString(path); }
    ~UDiskPath() { gUDiskPath = old; }
};
} // namespace

TEST(Discovery, DisksByControllerPath)
{
    FakeSysRoot root;
    BoardHardwareInfo board;
    EXPECT_EQ(board.getUdiskDevName(), "");
    EXPECT_EQ(board.getUdiskPartitionName(), "") << "no drive gives no node";
    EXPECT_TRUE(board.getAllUdiskDevNames().isEmpty());

    // The two lookups differ on this disk: the single-drive one passes it over, while
    // getAllUdiskDevNames further down does list sdb.
    root.addBlockDevice("sdb", "/sys/devices/pci0000:00/0000:00:14.0/xhci-hcd.0.auto/usb3/3-1/3-1:1.0/host1/block/sdb");
    EXPECT_EQ(board.getUdiskDevName(), "") << "a USB path without a platform controller is no USB medium";
    root.addBlockDevice("sdc", "/sys/devices/platform/fd000000.usb/usb4/4-1/4-1:1.0/host2/block/sdc");
    // Added after sdb and sdc, yet it is the one getUdiskDevName returns, so the order of creation
    // does not decide.
    root.addBlockDevice("sda", usbDisk);
    root.addBlockDevice("sdd", "/sys/devices/platform/fe210000.sata/ata1/host3/target3:0:0/3:0:0:0/block/sdd");
    root.addBlockDevice("nvme1n1", "/sys/devices/platform/fe150000.pcie/pci0000:00/0000:00:00.0/nvme/nvme1/nvme1n1");
    root.addBlockDevice("nvme3n1", "/sys/devices/platform/fe150000.pcie/nvme/nvme3/nvme3n1");
    // Its path has the same shape as that of nvme3n1, but it is missing from the expected list
    // below: the path alone does not admit a drive.
    root.addBlockDevice("nvme4n1", "/sys/devices/platform/fe150000.pcie/nvme/nvme4/nvme4n1");
    root.addBlockDevice("nvme0n1", "/sys/devices/virtual/block/nvme0n1");
    root.mkdir("/sys/class/block/sde"); // not a link: its own path holds no marker

    EXPECT_EQ(board.getUdiskDevName(), "sda");
    EXPECT_EQ(board.getUdiskPartitionName(), "/dev/sda1");
    EXPECT_EQ(board.getAllUdiskDevNames(), list({"sda", "sdb", "sdc"}));
    EXPECT_EQ(board.getAllM2SataDevNames(), list({"sdd"}));
    EXPECT_EQ(board.getAllNVMEDevNames(), list({"nvme1n1", "nvme3n1"}));
    // The argument is matched against the controller part of the path: ".sata" occurs in
    // fe210000.sata, which leaves sdd alone.
    EXPECT_EQ(board.getAllSCSIDevNames(".sata"), list({"sdd"}));

    // The name is simply put behind "/dev/", so the "null" entry resolves to the real null device.
    const TargetDevice usb{4, "sdb", "Flash Disk"}, none{7, "null", ""};
    EXPECT_EQ(usb.getFullDevName(), "/dev/sdb");
    EXPECT_EQ(none.getFullDevName(), "/dev/null");
}

TEST(Discovery, DeviceInPartitions)
{
    FakeSysRoot root;
    root.write("/proc/partitions", "major minor  #blocks  name\n\n"
                                   " 179        0   15267840 mmcblk2\n"
                                   " 179        1       4096 mmcblk0p1\n"
                                   "   8        0    1000000 sda\n");
    // A name must equal a whole word of the table: mmcblk0 is not found although mmcblk0p1 is
    // there. The column does not matter, so "8" (a major number) and "name" (from the header)
    // count as listed.
    const struct {
        const char *name;
        bool listed;
    } cases[] = {{"mmcblk2", true}, {"mmcblk0", false}, {"mmcblk0p1", true}, {"sd", false},
                 {"8", true},       {"name", true},     {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(Util::isDeviceInPartitions(c.name), c.listed) << c.name;
    sh("rm " + shq(root / "/proc/partitions"));
    EXPECT_FALSE(Util::isDeviceInPartitions("sda"));
}

TEST(UsbDriveStatus, CheckByNameColumn)
{
    FakeSysRoot root;
    // Pads the table past 3000 bytes, so that the sda lines appended in a case below are found
    // only if reading goes on beyond the first few kilobytes.
    std::string longList = "major minor  #blocks  name\n\n";
    while (longList.size() < 3000)
        longList += " 179        0   15267840 mmcblk2\n";
    // Expected results: 2 for the disk with its first partition, 1 for the disk alone, 0 when it
    // is not listed, -1 when the table cannot be opened. Names are compared whole, so sdaa is not
    // sda, and sda10 does not stand for sda1.
    const struct {
        const char *dev;
        std::string partitions; // "-": no file
        int expected;
    } cases[] = {
        {"sda", "major minor  #blocks  name\n\n   8 0 100 sda\n   8 1 90 sda1\n", 2},
        {"sda", "   8 0 100 sda\n", 1},
        {"sda", "   8 0 100 sdaa\n   8 1 90 sdaa1\n  8 16 10 sdb\n", 0},
        {"sda", "   8 0 100 sda\n   8 10 90 sda10\n", 1},
        {"sda", longList + "   8 0 100 sda\n   8 1 90 sda1\n", 2},
        {"sda", "-", -1},
        {"", "   8 0 100 sda\n", 0},
    };
    for (const auto &c : cases) {
        // Clears the table of the previous case; otherwise the "-" case would read that one
        // instead of finding no file.
        sh("rm -f " + shq(root / "/proc/partitions"));
        if (c.partitions != "-")
            root.write("/proc/partitions", c.partitions);
        EXPECT_EQ(UDiskStatus::checkUDiskStatus(c.dev), c.expected) << c.partitions.substr(0, 60);
    }
}

TEST(UsbDriveStatus, RefreshFromMountTable)
{
    FakeSysRoot root;
    UDiskPath mountPoint("/mnt/udisk");
    UDiskStatus status;
    // A leftover value, so that the zero expected below proves the refresh resets it.
    status.availableKB = 99;
    status.reCalcUdiskStatus();
    EXPECT_FALSE(status.exists || status.hasPartition1 || status.mounted || status.readOnly);
    EXPECT_EQ(status.diskSize, 0);
    EXPECT_EQ(status.availableKB, 0);

    root.addBlockDevice("sda", usbDisk);
    // The kernel gives this size in 512-byte sectors: 2048 * 512 / 1024 = 1024, the diskSize in KB
    // expected below.
    root.write(usbDisk + "/size", "2048\n");
    root.symlink("../.." + usbDisk, "/sys/block/sda");
    root.write("/proc/partitions", "   8 0 1024 sda\n   8 1 1000 sda1\n");
    const std::string longOptions = "rw," + std::string(260, 'x');
    // Options are compared one by one between commas and without regard to case: "row,ro" is
    // read-only because of its second option, and "relatime" alone is not.
    const struct {
        const char *options;
        bool readOnly;
    } cases[] = {
        {"rw,relatime", false}, {"ro,relatime", true}, {"RO", true},     {"relatime,rw", false},
        {"relatime,ro", true},  {"relatime", false},   {"row,ro", true}, {longOptions.c_str(), false},
    };
    // One status object serves all cases, so a writable case after a read-only one also shows that
    // the flag is cleared again.
    for (const auto &c : cases) {
        root.write("/proc/mounts",
                   "proc /proc proc rw 0 0\n/dev/sda1 /mnt/udisk vfat " + std::string(c.options) + " 0 0\n");
        status.reCalcUdiskStatus();
        EXPECT_TRUE(status.exists && status.hasPartition1 && status.mounted);
        EXPECT_EQ(status.readOnly, c.readOnly) << c.options;
        EXPECT_STREQ(status.fsType, "vfat");
        EXPECT_EQ(std::string(status.mountOptions), std::string(c.options).substr(0, 254));
        EXPECT_EQ(status.diskSize, 1024);
    }
    // An option cut at 254 characters is compared as cut.
    root.write("/proc/mounts", "/dev/sda1 /mnt/udisk vfat " + std::string(251, 'x') + ",rox 0 0\n");
    // 251 characters plus ",rox" make 255; the cut at 254 drops the x and leaves "ro" as the last
    // option, hence read-only.
    status.reCalcUdiskStatus();
    EXPECT_EQ(strlen(status.mountOptions), 254u);
    EXPECT_TRUE(status.readOnly);

    // A drive formatted without a partition table has no first partition to measure.
    root.write("/proc/partitions", "   8 0 1024 sda\n");
    status.reCalcUdiskStatus();
    EXPECT_TRUE(status.exists);
    EXPECT_FALSE(status.hasPartition1);
    status.reCalcAvailableSize();
    EXPECT_EQ(status.availableKB, 0);

    root.write("/proc/mounts", "/dev/sda1 /mnt/other vfat rw 0 0\n");
    status.reCalcUdiskStatus();
    EXPECT_FALSE(status.mounted);
    // Earlier refreshes filled these with vfat and its options; they must not linger once the
    // partition is no longer mounted at the expected place.
    EXPECT_STREQ(status.fsType, "");
    EXPECT_STREQ(status.mountOptions, "");
}

TEST(UsbDriveStatus, ADriveHoldingAnInstalledSystemIsNoMediumUntilPluggedInAgain)
{
    FakeSysRoot root;
    UDiskPath mountPoint("/mnt/udisk");
    root.addBlockDevice("sda", usbDisk);
    root.write(usbDisk + "/size", "2048\n");
    root.symlink("../.." + usbDisk, "/sys/block/sda");
    root.write("/proc/partitions", "   8 0 1024 sda\n   8 1 1000 sda1\n   8 16 1024 sdb\n");
    root.write("/proc/mounts", "proc /proc proc rw 0 0\n");
    UDiskStatus status;
    ASSERT_TRUE(status.mediumListed("sda"));

    // Both drives are marked, so that the later removal of sda can be shown to free that one and
    // leave sdb alone.
    status.setAsideInstalledSystems({"sda", "sdb"});
    status.reCalcUdiskStatus();
    EXPECT_FALSE(status.exists || status.hasPartition1);
    EXPECT_EQ(status.diskSize, 0);
    EXPECT_FALSE(status.mediumListed("sda"));
    // A partition list that cannot be read tells of no removal.
    root.write("/proc/partitions", "");
    EXPECT_TRUE(status.isSetAside("sda"));

    // Pulled out, then plugged in again: a medium as before.
    root.write("/proc/partitions", "   8 16 1024 sdb\n");
    // The sole call on the status while sda is gone from the table. The next write restores the
    // very same table as at the start, so without a look in between the removal would leave no
    // trace.
    EXPECT_FALSE(status.mediumListed("sda"));
    root.write("/proc/partitions", "   8 0 1024 sda\n   8 1 1000 sda1\n   8 16 1024 sdb\n");
    EXPECT_TRUE(status.mediumListed("sda"));
    status.reCalcUdiskStatus();
    EXPECT_TRUE(status.exists && status.hasPartition1);
    EXPECT_EQ(status.diskSize, 1024);
    // The other drive is still there: still set aside.
    EXPECT_TRUE(status.isSetAside("sdb"));
}

TEST(UsbDriveStatus, FreeSpaceOfTheMountedFileSystem)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir media;
    ASSERT_EQ(sh("mount -t tmpfs -o size=8m vellix-udisk " + shq(media.path())), 0);
    FakeSysRoot root;
    // The mount table is fake but the space is measured on a real file system, so the mount point
    // has to be the real directory of the tmpfs.
    UDiskPath mountPoint(media.path());
    root.addBlockDevice("sda", usbDisk);
    root.write("/proc/partitions", "   8 0 1024 sda\n   8 1 1000 sda1\n");
    // The sda10 line comes first on purpose: a match on the start of the name would take it for
    // sda1 and pick the wrong mount.
    root.write("/proc/mounts", "/dev/sda10 /elsewhere ext4 rw 0 0\n/dev/sda1 " + media.path() + " vfat rw 0 0\n");

    UDiskStatus status;
    for (int megabytes : {0, 3}) {
        if (megabytes) {
            ASSERT_EQ(sh("head -c " + std::to_string(megabytes << 20) + " /dev/zero > " + shq(media / "fill")), 0);
        }
        status.reCalcUdiskStatus();
        ASSERT_TRUE(status.exists && status.mounted && status.hasPartition1);
        // In the second round the object still held 8192 from the first, so this shows that the
        // refresh drops an old measurement.
        EXPECT_EQ(status.availableKB, 0);
        status.reCalcAvailableSize();
        std::string df;
        ASSERT_EQ(sh("df -k --output=avail " + shq(media.path()) + " | tail -n 1", &df), 0);
        EXPECT_EQ(status.availableKB, std::stoll(df)) << megabytes;
        // In KB: 8 << 10 = 8192 for the empty file system, and 8192 - (3 << 10) = 5120 once 3 MB
        // are filled.
        EXPECT_EQ(status.availableKB, (8 << 10) - (megabytes << 10));
    }
    sh("umount " + shq(media.path()));

    // The status still says mounted when the drive went away since: the
    // directory left behind is not the drive, whatever the table says.
    const std::string listed = "/dev/sda1 " + media.path() + " vfat rw 0 0\n";
    const struct {
        const char *what;
        bool mountedNow, listedNow;
    } stale[] = {
        {"unmounted, still listed", false, true},
        {"unmounted and no longer listed", false, false},
        {"mounted, but not listed", true, false},
    };
    for (const auto &c : stale) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(sh("mount -t tmpfs -o size=8m vellix-udisk " + shq(media.path())), 0);
        root.write("/proc/mounts", listed);
        status.reCalcUdiskStatus();
        ASSERT_TRUE(status.mounted);
        // A value no measurement here gives, so a zero afterwards must have been written by
        // reCalcAvailableSize.
        status.availableKB = 77;
        if (!c.mountedNow) {
            ASSERT_EQ(sh("umount " + shq(media.path())), 0);
        }
        // Written after the refresh, so status.mounted stays true while the table or the mount
        // itself has already changed.
        root.write("/proc/mounts", c.listedNow ? listed : "proc /proc proc rw 0 0\n");
        status.reCalcAvailableSize();
        EXPECT_EQ(status.availableKB, 0);
        // Needed for the case that is still mounted; in the others it fails, which is why its
        // message is hidden and its result ignored.
        sh("umount " + shq(media.path()) + " 2>/dev/null");
    }
}

TEST(CardReader, ByNameOrByIds)
{
    // Either the product name or the id pair is enough. The name is compared without regard to
    // case or extra spaces; the ids ignore case but not a trailing newline, so "0749\n" fails.
    // Swapped ids do not match either.
    const struct {
        const char *product, *pid, *vid;
        bool reader;
    } cases[] = {
        {"Flash Disk", "1000", "090c", false},
        {"Mass Storage Card Reader", "1234", "abcd", true},
        {"  MASS STORAGE CARD  READER ", "", "", true},
        {"USB3.0 CRW", "0749", "05E3", true},
        {"USB3.0 CRW", "0749\n", "05e3", false},
        {"x", "B060", "21C4", true},
        {"", "0748", "05e3", true},
        {"x", "0749", "", false},
        {"x", "05e3", "0749", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Util::isUSBCardReader(c.product, c.pid, c.vid), c.reader) << c.product << "/" << c.pid;
}

// Supplies block nodes whose numbers lead, through /sys/dev/block, to a device directory in the
// fake tree. Creating such nodes takes privileges, so SetUp checks for root before a test body
// runs.
class UsbProduct : public ::testing::Test
{
protected:
    FakeSysRoot root;

    // A block node under the fake root and its /sys/dev/block link to deviceDir.
    void blockNode(const std::string &node, unsigned maj, unsigned min, const std::string &deviceDir)
    {
        root.mkdir("/dev");
        // A failed ASSERT leaves just this helper, not the calling test; the link is then not made
        // and the lookups in the test fail as well.
        ASSERT_EQ(mknod((root / node).c_str(), S_IFBLK | 0600, makedev(maj, min)), 0) << strerror(errno);
        root.mkdir(deviceDir);
        // The three steps up lead from /sys/dev/block to the fake root, so the relative link stays
        // inside the tree.
        root.symlink("../../.." + deviceDir, "/sys/dev/block/" + std::to_string(maj) + ":" + std::to_string(min));
    }
    void SetUp() override { VELLIX_REQUIRE_ROOT(); }
};

TEST_F(UsbProduct, FindsTheUSBDeviceAboveTheNode)
{
    blockNode("/dev/sda", 8, 0, usbDisk);
    // The partition's directory lies one level below the disk's, so its climb is one step longer
    // and must end at the same USB device.
    blockNode("/dev/sda1", 8, 1, usbDisk + "/sda1");
    root.write(usbHost + "/product", "Flash Disk\n");
    root.write(usbHost + "/idProduct", "1000\n");
    root.write(usbHost + "/idVendor", "090c\n");
    root.write(usbHost + "/2-1:1.0/product", ""); // empty: the walk goes on upward

    for (const char *node : {"/dev/sda", "/dev/sda1"}) {
        char product[255] = {0}, pid[9] = {0}, vid[9] = {0};
        EXPECT_EQ(get_usbdevice_product(node, product, 254, pid, vid, 9), 0) << node;
        // The file contents come back with their newline, which is why the texts are simplified
        // before the card reader check compares them.
        EXPECT_STREQ(product, "Flash Disk\n");
        EXPECT_STREQ(pid, "1000\n");
        EXPECT_STREQ(vid, "090c\n");
        EXPECT_FALSE(
            Util::isUSBCardReader(QString(product).simplified(), QString(pid).simplified(), QString(vid).simplified()));
    }
    // The sizes include the closing null: 5 leaves room for "Flas", 3 for "10". A cut text still
    // counts as success.
    char small[5] = {0}, pid[3] = {0}, vid[3] = {0};
    EXPECT_EQ(get_usbdevice_product("/dev/sda", small, 5, pid, vid, 3), 0);
    EXPECT_STREQ(small, "Flas");
    EXPECT_STREQ(pid, "10");

    sh("rm " + shq(root / (usbHost + "/idVendor")));
    char product[255] = {0}, pid2[9] = {0}, vid2[9] = {0};
    EXPECT_EQ(get_usbdevice_product("/dev/sda", product, 254, pid2, vid2, 9), 0);
    // A missing id file is no error: the call returns 0 and the buffer stays empty.
    EXPECT_STREQ(vid2, "");
}

TEST_F(UsbProduct, NoUSBDeviceOrNoLink)
{
    blockNode("/dev/sdb", 8, 16, "/sys/devices/platform/fe210000.sata/ata1/host3/target3:0:0/3:0:0:0/block/sdb");
    // A product file beside the system root must not be found: the walk ends at the root.
    const std::string outside = root.path() + "/../product";
    write_file(outside, "Outside\n");
    char product[255] = {0}, pid[9] = {0}, vid[9] = {0};
    // The climb ended without a product file, reported as -ENOENT; the cases below, where the
    // climb cannot even begin, give -1.
    EXPECT_EQ(get_usbdevice_product("/dev/sdb", product, 254, pid, vid, 9), -ENOENT);
    EXPECT_STREQ(product, "");
    EXPECT_STREQ(pid, "");
    // The file lies beside the fake root, not in it, so it has to be removed by hand.
    sh("rm " + shq(outside));

    root.write("/dev/plain", "not a device");
    // A regular file has device number 0, so the lookup goes to the link 0:0, which does not
    // exist.
    EXPECT_EQ(get_usbdevice_product("/dev/plain", product, 254, pid, vid, 9), -1);
    EXPECT_NE(logText().find("usbdevice: cannot read this path: /sys/dev/block/0:0\n"), std::string::npos);
    EXPECT_EQ(get_usbdevice_product("/dev/missing", product, 254, pid, vid, 9), -1);
    EXPECT_NE(logText().find("usbdevice: cannot check device info: /dev/missing\n"), std::string::npos);
    // A link whose target is gone.
    blockNode("/dev/sdc", 8, 32, "/sys/devices/platform/gone/block/sdc");
    // Removes the directory but leaves the link, so the link can be read and resolving it fails.
    // The logged path is the link's folder joined with its raw text.
    sh("rm -r " + shq(root / "/sys/devices/platform/gone"));
    EXPECT_EQ(get_usbdevice_product("/dev/sdc", product, 254, pid, vid, 9), -1);
    EXPECT_NE(logText().find("usbdevice: cannot read the real path: /sys/dev/block/../../../sys/devices/platform/"
                             "gone/block/sdc\n"),
              std::string::npos);
}
