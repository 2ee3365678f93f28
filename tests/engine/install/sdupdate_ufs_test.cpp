// Rockchip boards that boot from UFS: the installation provisions the
// simulated UFS device when its boot unit is missing, waits for the unit,
// and writes the idbloader there; a unit that is not below the UFS host is
// never written.
#include "engine/rockchip/idbloader.h"
#include "board/targetclaim.h"
#include "engine/install/ufs_boot.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/install/sdupdate_support.h"
#include "tests/engine/ufs/ufs_sim.h"

#include <QDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <tuple>

using namespace sdtest;

namespace
{
const std::string ufsHost = "/sys/devices/platform/2a2d0000.ufs/host0/target0:0:0";
const std::string usbHost = "/sys/devices/platform/fc800000.usb/usb2/2-1/2-1:1.0/host1/target1:0:0";

// The disk at SCSI address H:0:0:L below a host.
void scsi_disk(const InstallSet &set, const std::string &name, const std::string &host, int lun,
               const std::string &node)
{
    const size_t target = host.rfind("/target") + 7;
    const std::string hostNumber = host.substr(target, host.find(':', target) - target);
    const std::string dir = host + "/" + hostNumber + ":0:0:" + std::to_string(lun) + "/block/" + name;
    set.root.addBlockDevice(name, dir);
    set.node(name, node);
}

// A Rockchip UFS board under the fake system root of an image set: the
// UFS host with its bsg node, rescan file and simulated device, and disks
// whose nodes are links to the test's devices.
struct UfsBoard {
    // A fresh device's geometry gives its system unit systemUnitBytes once
    // provisioned: allocation units of 512 KiB, the boot units 8 of them,
    // LU3 16 (an enhanced-memory factor of 1).
    explicit UfsBoard(bool provisioned = false, const char *soc = "RK3576", int64_t systemUnitBytes = 4 * MiB)
        : board(soc), device(ufssim::Device::ufs31(provisioned))
    {
        if (!provisioned)
            device.set_geometry({uint64_t(systemUnitBytes / 512 + 32 * 1024), 1024, 1, 1, 0});
        board.info.HasUFS = true;
        board.info.HasEMMC = false;
        set.root.write("/dev/bsg/ufs-bsg0", "");
        set.root.write(scan, "");
        set.root.write("/proc/scsi/scsi", "");
        device.node = set.root / "/dev/bsg/ufs-bsg0";
        device.attach();
    }
    ~UfsBoard()
    {
        if (watcher.joinable())
            watcher.join();
    }

    // A disk below a host (LUN lun): sysfs class link and device node.
    void disk(const std::string &name, const std::string &host, int lun, const std::string &target) const
    {
        scsi_disk(set, name, host, lun, target);
    }
    // The boot unit shows up this long after the host rescan was asked for
    // (and, when mainTarget is given, the system unit is that device from
    // then on).
    void bootUnitAfterRescan(int delayMs, const std::string &target, const std::string &mainTarget = "")
    {
        watcher = std::thread([this, delayMs, target, mainTarget] {
            // A guard only: the run writes the rescan after it has written the images.
            for (int i = 0; i < 12000 && read_file(set.root / scan).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (!mainTarget.empty())
                disk("sda", ufsHost, 0, mainTarget);
            disk("sdb", ufsHost, 1, target);
        });
    }
    bool rescanned() const { return read_file(set.root / scan) == "0 - -\n"; }

    InstallSet set;
    FakeBoard board;
    ufssim::Device device;
    const std::string scan = "/sys/class/scsi_host/host0/scan";
    std::thread watcher;
};

const std::string layout = "flash=mmc,0:boot:ext4:0x100000,0x100000:boot.img;\n";

// Both copies of the idbloader from sector 64, each padded to 512 KiB.
void expect_idbloader(const std::string &unit, const std::string &image)
{
    const long long size = file_size_of(image);
    for (long long copy : {0LL, 512 * KiB}) {
        EXPECT_TRUE(same_range(unit, 32768 + copy, image, 0, size)) << copy;
        EXPECT_TRUE(zeros(unit, 32768 + copy + size, 512 * KiB - size)) << copy;
    }
}

} // namespace

TEST(SDUpdateUfs, WhichInstallationsBootFromTheUfsDevice)
{
    const struct {
        const char *soc;
        bool ufs;
        int bootType;
        ufs_boot_case expected;
    } cases[] = {
        {"RK3576", true, 2, UFS_BOOT_APPLIES},
        {"rk3576", true, 7, UFS_BOOT_APPLIES},
        {"RK3576", true, 1, UFS_BOOT_OTHER_DEVICE},
        {"RK3576", true, 3, UFS_BOOT_OTHER_DEVICE},
        {"RK3576", true, 4, UFS_BOOT_OTHER_DEVICE},
        {"RK3588", false, 2, UFS_BOOT_NONE},
        {"H6", true, 2, UFS_BOOT_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.soc) + " type " + std::to_string(c.bootType));
        BoardHardwareInfo board;
        board.CPUName = QString::fromLatin1(c.soc);
        board.HasUFS = c.ufs;
        EXPECT_EQ(rockchip_ufs_boot_case(board, target(c.bootType, "sda")), c.expected);
    }
}

TEST(SDUpdateUfs, FreshDeviceIsProvisionedAndItsBootUnitGetsTheSetsIdbloader)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(main, t / "main", 8 * MiB, 4096);
    VELLIX_LOOP_OR_SKIP(unit, t / "unit", 4 * MiB, 4096);
    UfsBoard ufs(false, "RK3576", 8 * MiB);
    ufs.disk("sda", ufsHost, 0, main->node());
    ufs.set.file("partmap.txt", layout);
    ufs.set.file("boot.img", pattern_bytes(256 * KiB, 1));
    ufs.set.file("idbloader.img", pattern_bytes(200 * KiB, 2));
    ufs.bootUnitAfterRescan(700, unit->node());
    enginetest::Log log;

    EventSink sink;
    OSConfig config = ufs.set.plain(OSConfig::Debian);
    config.os_idbloader_img = QStringLiteral("idbloader.img");
    SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));

    const std::vector<std::string> expected = {"step 1/1 boot.img written", "step 1/1 idbloader.img written",
                                               "finish sda null"};
    EXPECT_EQ(summary(sink.events), expected);
    EXPECT_TRUE(ufs.rescanned());
    EXPECT_GT(ufs.device.writes(), 0);
    EXPECT_TRUE(log.has("not found the UFS boot unit (LUN 1), will call ufs_init\n"));
    EXPECT_TRUE(log.has("ufs_init return 0\n"));
    expect_idbloader(unit->node(), ufs.set.path("idbloader.img"));
    EXPECT_TRUE(same_range(main->node(), MiB, ufs.set.path("boot.img"), 0, 256 * KiB));
}

TEST(SDUpdateUfs, SetWithoutIdbloaderGetsTheBuiltInOneAndItsDirectoryIsRemoved)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(main, t / "main", 8 * MiB, 512);
    VELLIX_LOOP_OR_SKIP(unit, t / "unit", 4 * MiB, 512);
    UfsBoard ufs(true);
    ufs.disk("sda", ufsHost, 0, main->node());
    ufs.disk("sdb", ufsHost, 1, unit->node());
    ufs.set.file("partmap.txt", layout);
    ufs.set.file("boot.img", pattern_bytes(64 * KiB, 5));
    const enginetest::BuiltinIdbloader builtIn("RK3576", pattern_bytes(300 * KiB, 3));
    testsupport::write_file(t / "builtin.img", builtIn.data);

    EventSink sink;
    SDUpdateThread thread(ufs.set.plain(OSConfig::Debian), target(2, "sda"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));

    ASSERT_FALSE(summary(sink.events).empty());
    EXPECT_EQ(summary(sink.events).back(), "finish sda null");
    EXPECT_EQ(ufs.device.sg_io_calls, 0) << "a present boot unit needs no provisioning";
    expect_idbloader(unit->node(), t / "builtin.img");
    EXPECT_TRUE(scratch_dirs("img.*").empty()) << "the built-in image's directory was left";
}

TEST(SDUpdateUfs, RunsThatEndBeforeTheBootUnitIsWritten)
{
    const std::string before = pattern_bytes(4 * MiB, 9);
    const struct {
        const char *what;
        std::function<void(UfsBoard &, SDUpdateThread &, const TempDir &)> prepare;
        std::string outcome; // last line of the run
        bool provisioned;    // the host rescan was asked for
    } cases[] = {
        {"boot unit never appears", [](UfsBoard &, SDUpdateThread &, const TempDir &) {},
         "error: Fail to init UFS drive.", true},
        {"no UFS host to provision",
         [](UfsBoard &u, SDUpdateThread &, const TempDir &) { sh("rm -r " + shq(u.set.root / "/dev/bsg")); },
         "error: Fail to init UFS drive.", false},
        {"sdb is a USB disk, the second LUN of a USB card reader too",
         [](UfsBoard &u, SDUpdateThread &, const TempDir &t) {
             u.disk("sdb", usbHost, 0, t / "unit");
             u.disk("sdc", usbHost, 1, t / "card");
         },
         "error: Fail to init UFS drive.", true},
        {"SoC without a built-in idbloader",
         [](UfsBoard &u, SDUpdateThread &, const TempDir &t) {
             u.disk("sdb", ufsHost, 1, t / "unit");
             sh("rm " + shq(u.set.path("idbloader.img"))); // named, but not in the set
         },
         "error: Dose not support this model.", false},
        {"ROCKNIX set without its idbloader",
         [](UfsBoard &u, SDUpdateThread &th, const TempDir &t) {
             u.disk("sdb", ufsHost, 1, t / "unit");
             u.set.file("board_uboot.bin", "u-boot");
             u.set.file("board.dtb", "dtb");
             th.osConfig.os_idbloader_img.clear();
             make_rocknix(th.osConfig, "board_uboot.bin");
         },
         "error: File not found: idbloader.img.", false},
        {"boot device elsewhere: no UFS step at all",
         [](UfsBoard &u, SDUpdateThread &th, const TempDir &t) {
             u.disk("sdc", usbHost, 0, t / "card");
             th.bootDevice = target(3, "sdc");
         },
         "finish sdc null", false},
        // With no system device either, nothing would be installed: the
        // device is not even provisioned.
        {"no boot device", [](UfsBoard &, SDUpdateThread &th, const TempDir &) { th.bootDevice = target(7, "null"); },
         "error: No device to install to: the boot and the system device are both none.", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        for (const char *name : {"main", "unit", "card"})
            testsupport::write_file(t / name, before);
        const std::string md5Before = md5_of(t / "unit");
        UfsBoard ufs(false, "RK3566"); // a SoC that has no built-in idbloader
        ufs.disk("sda", ufsHost, 0, t / "main");
        ufs.set.file("partmap.txt", layout);
        ufs.set.file("boot.img", pattern_bytes(64 * KiB, 5));
        ufs.set.file("idbloader.img", pattern_bytes(100 * KiB, 4));
        enginetest::Log log;
        EventSink sink;
        OSConfig config = ufs.set.plain(OSConfig::Debian);
        config.os_idbloader_img = QStringLiteral("idbloader.img");
        SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
        c.prepare(ufs, thread, t);
        ASSERT_TRUE(run_to_end(thread, sink));

        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.outcome);
        EXPECT_EQ(ufs.rescanned(), c.provisioned);
        EXPECT_EQ(md5_of(t / "unit"), md5Before) << "the boot unit was written";
        EXPECT_EQ(log.has("not boot from ufs, set is_rockchip_ufs to false.\n"), thread.bootDevice.type == 3);
        if (c.outcome.rfind("error", 0) == 0) {
            EXPECT_EQ(md5_of(t / "main"), md5Before) << "written before the failure";
        }
        EXPECT_TRUE(scratch_dirs("img.*").empty());
    }
}

// Provisioning reallocates the device's logical units: a set that any check
// of its road refuses (what an image holds, a source that is not there, a
// size, the layout) is refused before the first query that writes, and the
// device keeps its descriptors and attributes as they were.
TEST(SDUpdateUfs, ARefusedSetLeavesTheDeviceAsItWas)
{
    const std::string xz = std::string("\xfd\x37\x7a\x58\x5a\x00\x00\x04", 8) + pattern_bytes(100, 4);
    const struct {
        const char *what;
        std::function<void(UfsBoard &, OSConfig &)> prepare;
        std::string outcome; // "<dir>" stands for the set directory
    } cases[] = {
        {"xz-compressed boot.img", [&](UfsBoard &u, OSConfig &) { u.set.file("boot.img", xz); },
         "error: Image file <dir>/boot.img is compressed with xz: decompress it first."},
        {"no image of the layout is there", [](UfsBoard &u, OSConfig &) { sh("rm " + shq(u.set.path("boot.img"))); },
         "error: Not found any image file in <dir>."},
        {"boot.img larger than its partition",
         [](UfsBoard &u, OSConfig &) { u.set.file("boot.img", pattern_bytes(MiB + 512, 5)); },
         "error: Image file <dir>/boot.img too big."},
        {"a layout without partitions", [](UfsBoard &u, OSConfig &) { u.set.file("partmap.txt", "# nothing here\n"); },
         "error: Invalid partition layout, please check partmap.txt."},
        {"a layout beyond the main unit",
         [](UfsBoard &u, OSConfig &) {
             u.set.file("partmap.txt", "flash=mmc,0:boot:ext4:0x100000,0x500000:boot.img;\n");
         },
         "error: Device /dev/sda is too small for the partition layout partmap.txt."},
        {"whole-disk image larger than the main unit",
         [](UfsBoard &u, OSConfig &c) {
             u.set.file("disk.img", pattern_bytes(5 * MiB, 6));
             c.osType = OSConfig::SingleImage;
             c.rawImageFile = QStringLiteral("disk.img");
         },
         "error: File too big: <dir>/disk.img."},
        {"locked configuration", [](UfsBoard &u, OSConfig &) { u.device.attrs[ufssim::ATTR_CONF_DESCR_LOCK] = 1; },
         "error: Fail to init UFS drive."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        // Fresh from the factory the unit is larger than provisioning
        // leaves it: the checks measure it as it will be.
        const std::string before = pattern_bytes(8 * MiB, 9);
        testsupport::write_file(t / "main", before);
        UfsBoard ufs(false);
        ufs.disk("sda", ufsHost, 0, t / "main");
        ufs.set.file("partmap.txt", layout);
        ufs.set.file("boot.img", pattern_bytes(64 * KiB, 5));
        ufs.set.file("idbloader.img", pattern_bytes(100 * KiB, 4));
        OSConfig config = ufs.set.plain(OSConfig::Debian);
        config.os_idbloader_img = QStringLiteral("idbloader.img");
        c.prepare(ufs, config);
        const auto descs = ufs.device.descs;
        const auto attrs = ufs.device.attrs;

        EventSink sink;
        SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
        thread.lowFormat = true;
        ASSERT_TRUE(run_to_end(thread, sink));
        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), with_dir(c.outcome, ufs.set.dir.path()));
        EXPECT_EQ(ufs.device.writes(), 0) << "the device was provisioned";
        EXPECT_TRUE(ufs.device.descs == descs) << "a descriptor changed";
        EXPECT_TRUE(ufs.device.attrs == attrs) << "an attribute changed";
        EXPECT_FALSE(ufs.rescanned());
        EXPECT_EQ(read_file(t / "main"), before) << "the main unit was written";
    }
}

TEST(SDUpdateUfs, BootUnitIsFoundByItsAddressWhateverItsName)
{
    // A USB drive took sda, so the UFS units are sdb (main), sdc (boot A)
    // and sdd (boot B): the idbloader goes to sdc, the image to sdb, and
    // no other node changes.
    TempDir t;
    const std::vector<std::string> nodes = {"usb", "main", "bootA", "bootB"};
    for (size_t i = 0; i < nodes.size(); ++i)
        testsupport::write_file(t / nodes[i], pattern_bytes(4 * MiB, int(10 + i)));
    testsupport::write_file(t / "main.before", pattern_bytes(4 * MiB, 11));
    std::map<std::string, std::string> before;
    for (const std::string &n : nodes)
        before[n] = md5_of(t / n);

    UfsBoard ufs(true);
    ufs.disk("sda", usbHost, 0, t / "usb");
    ufs.disk("sdb", ufsHost, 0, t / "main");
    ufs.disk("sdc", ufsHost, 1, t / "bootA");
    ufs.disk("sdd", ufsHost, 2, t / "bootB");
    EXPECT_EQ(ufs_find_boot_unit().toStdString(), "/dev/sdc");
    ufs.set.file("partmap.txt", layout);
    ufs.set.file("boot.img", pattern_bytes(256 * KiB, 5));
    ufs.set.file("idbloader.img", pattern_bytes(120 * KiB, 6));

    EventSink sink;
    OSConfig config = ufs.set.plain(OSConfig::Debian);
    config.os_idbloader_img = QStringLiteral("idbloader.img");
    SDUpdateThread thread(config, target(2, "sdb"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));

    ASSERT_FALSE(summary(sink.events).empty());
    EXPECT_EQ(summary(sink.events).back(), "finish sdb null");
    EXPECT_EQ(ufs.device.sg_io_calls, 0) << "a present boot unit needs no provisioning";
    expect_idbloader(t / "bootA", ufs.set.path("idbloader.img"));
    EXPECT_TRUE(same_range(t / "main", MiB, ufs.set.path("boot.img"), 0, 256 * KiB));
    EXPECT_TRUE(same_range(t / "main", 32 * KiB, t / "main.before", 32 * KiB, MiB - 32 * KiB))
        << "the idbloader went to the main unit";
    EXPECT_EQ(md5_of(t / "usb"), before["usb"]);
    EXPECT_EQ(md5_of(t / "bootB"), before["bootB"]);
}

TEST(SDUpdateUfs, BootUnitLookupNeedsLunOneBelowTheUfsHost)
{
    const std::string otherUfs = "/sys/devices/platform/2a2e0000.ufs/host3/target3:0:0";
    const struct {
        const char *what;
        std::vector<std::tuple<std::string, std::string, int>> disks; // name, host, LUN
        const char *found;
    } cases[] = {
        {"no disks", {}, ""},
        {"main unit only", {{"sda", ufsHost, 0}}, ""},
        {"second LUN of a USB reader", {{"sda", usbHost, 0}, {"sdb", usbHost, 1}}, ""},
        {"boot unit as sdb", {{"sda", ufsHost, 0}, {"sdb", ufsHost, 1}}, "/dev/sdb"},
        {"boot unit behind a USB drive", {{"sda", usbHost, 0}, {"sdb", ufsHost, 0}, {"sdc", ufsHost, 1}}, "/dev/sdc"},
        {"another host number", {{"sdf", otherUfs, 0}, {"sdg", otherUfs, 1}}, "/dev/sdg"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        InstallSet set;
        for (const auto &[name, host, lun] : c.disks) {
            testsupport::write_file(t / name, "");
            scsi_disk(set, name, host, lun, t / name);
        }
        EXPECT_EQ(ufs_find_boot_unit().toStdString(), c.found);
        // Not there before its node is.
        if (*c.found) {
            sh("rm " + shq(t / (c.found + 5)));
            EXPECT_EQ(ufs_find_boot_unit().toStdString(), "");
        }
    }
}

TEST(SDUpdateUfs, WriteIsRefusedWhenTheNodeIsNoLongerTheBootUnit)
{
    // Disks came or went after the provisioning: the node that was found
    // then is written only while it still is the boot unit.
    TempDir t;
    InstallSet set;
    for (const char *name : {"sda", "sdb", "sdc"})
        testsupport::write_file(t / name, pattern_bytes(4 * MiB, 7));
    testsupport::write_file(t / "idbloader.img", pattern_bytes(64 * KiB, 8));
    const std::string before = md5_of(t / "sdb");
    scsi_disk(set, "sda", usbHost, 0, t / "sda");
    scsi_disk(set, "sdb", ufsHost, 0, t / "sdb");
    scsi_disk(set, "sdc", ufsHost, 1, t / "sdc");
    const QString name = QString::fromStdString(t / "idbloader.img");
    FILE *file = fopen((t / "idbloader.img").c_str(), "rbe");
    ASSERT_NE(file, nullptr);
    const int64_t size = file_size_of(t / "idbloader.img");
    for (const char *node : {"/dev/sdb", "", "/dev/sda"}) {
        QString error;
        EXPECT_EQ(write_ufs_boot_idbloader(QString::fromLatin1(node), name, file, size, &error), -1) << node;
        EXPECT_EQ(error.toStdString(), "Fail to find the boot unit of the UFS device.") << node;
    }
    EXPECT_EQ(md5_of(t / "sdb"), before);
    QString error;
    EXPECT_EQ(write_ufs_boot_idbloader("/dev/sdc", name, file, size, &error), 0) << error.toStdString();
    fclose(file);
    expect_idbloader(t / "sdc", t / "idbloader.img");
}

// The boot unit that provisioning makes is claimed before its first byte,
// as the other targets were before the run: one that another job holds is
// refused and nothing of the run is written.
TEST(SDUpdateUfs, TheBootUnitThatAppearsIsClaimedBeforeItIsWritten)
{
    TempDir t;
    const std::string before = pattern_bytes(4 * MiB, 9);
    for (const char *name : {"main", "unit"})
        testsupport::write_file(t / name, before);
    UfsBoard ufs(false);
    ufs.disk("sda", ufsHost, 0, t / "main");
    ufs.set.file("partmap.txt", layout);
    ufs.set.file("boot.img", pattern_bytes(64 * KiB, 5));
    ufs.set.file("idbloader.img", pattern_bytes(100 * KiB, 4));
    // The node is there before the unit: a backup, say, holds what it
    // names, which the unit turns out to be once sysfs shows it.
    ufs.set.node("sdb", t / "unit");
    TargetClaim other;
    ASSERT_EQ(other.take({QStringLiteral("/dev/sdb")}, TargetClaim::Backup), 0);
    ufs.bootUnitAfterRescan(100, t / "unit");

    EventSink sink;
    OSConfig config = ufs.set.plain(OSConfig::Debian);
    config.os_idbloader_img = QStringLiteral("idbloader.img");
    SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));
    const std::vector<std::string> lines = summary(sink.events);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error: /dev/sdb is in use by a backup.");
    EXPECT_TRUE(ufs.rescanned());
    for (const char *name : {"main", "unit"})
        EXPECT_EQ(read_file(t / name), before) << name << " was written";

    // Once free, the same run writes it.
    other.release();
    EventSink again;
    SDUpdateThread second(config, target(2, "sda"), target(7, "null"));
    ASSERT_TRUE(run_to_end(second, again));
    ASSERT_FALSE(summary(again.events).empty());
    EXPECT_EQ(summary(again.events).back(), "finish sda null");
    expect_idbloader(t / "unit", ufs.set.path("idbloader.img"));
}

// Provisioning gives the system unit 4096-byte blocks and the size the
// configuration defines, and the rescan may make it a new device: the table
// is laid for the unit as it is after provisioning, and that unit is held
// as the one before it was.
TEST(SDUpdateUfs, TheTableIsLaidForTheSystemUnitAsProvisioningLeavesIt)
{
    TempDir t;
    VELLIX_LOOP_OR_SKIP(after, t / "after", 8 * MiB, 4096);
    VELLIX_LOOP_OR_SKIP(unit, t / "unit", 4 * MiB, 4096);
    const std::string before = pattern_bytes(16 * MiB, 9);
    testsupport::write_file(t / "factory", before);
    UfsBoard ufs(false, "RK3576", 8 * MiB);
    ufs.disk("sda", ufsHost, 0, t / "factory");
    ufs.set.file("partmap.txt", layout);
    ufs.set.file("boot.img", pattern_bytes(256 * KiB, 1));
    ufs.set.file("idbloader.img", pattern_bytes(100 * KiB, 2));
    ufs.bootUnitAfterRescan(0, unit->node(), after->node());

    EventSink sink;
    OSConfig config = ufs.set.plain(OSConfig::Debian);
    config.os_idbloader_img = QStringLiteral("idbloader.img");
    SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));
    ASSERT_FALSE(summary(sink.events).empty());
    EXPECT_EQ(summary(sink.events).back(), "finish sda null");
    EXPECT_EQ(read_file(t / "factory"), before) << "the unit the factory left was written";
    // The MBR entry in 4096-byte sectors: start 1 MiB = sector 256.
    const std::string mbr = read_file(after->node()).substr(0, 512);
    EXPECT_EQ(uint8_t(mbr[446 + 8]) | uint8_t(mbr[446 + 9]) << 8, 256);
    EXPECT_EQ(uint8_t(mbr[446 + 12]) | uint8_t(mbr[446 + 13]) << 8, 256);
    EXPECT_TRUE(same_range(after->node(), MiB, ufs.set.path("boot.img"), 0, 256 * KiB));
    expect_idbloader(unit->node(), ufs.set.path("idbloader.img"));
}

// A system unit that provisioning left other than its configuration said is
// refused before its first byte, named with both sizes.
TEST(SDUpdateUfs, ASystemUnitThatDiffersAfterProvisioningIsRefused)
{
    TempDir t;
    VELLIX_LOOP_OR_SKIP(larger, t / "larger", 8 * MiB, 4096);
    const std::string image = pattern_bytes(8 * MiB, 9);
    testsupport::write_file(t / "sectors", image);
    const struct {
        const char *what;
        std::string node;
        int64_t predicted;
        const char *message;
    } cases[] = {
        {"512-byte sectors", t / "sectors", 8 * MiB,
         "error: the system unit has 16384 sectors of 512 bytes after provisioning, 2048 were expected"},
        {"another size", larger->node(), 4 * MiB,
         "error: the system unit has 2048 sectors of 4096 bytes after provisioning, 1024 were expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string md5Before = md5_of(c.node);
        testsupport::write_file(t / "unit", pattern_bytes(4 * MiB, 3));
        const std::string unitBefore = md5_of(t / "unit");
        UfsBoard ufs(false, "RK3576", c.predicted);
        ufs.disk("sda", ufsHost, 0, t / "factory");
        testsupport::write_file(t / "factory", pattern_bytes(16 * MiB, 4));
        ufs.set.file("partmap.txt", layout);
        ufs.set.file("boot.img", pattern_bytes(256 * KiB, 1));
        ufs.set.file("idbloader.img", pattern_bytes(100 * KiB, 2));
        ufs.bootUnitAfterRescan(0, t / "unit", c.node);

        EventSink sink;
        OSConfig config = ufs.set.plain(OSConfig::Debian);
        config.os_idbloader_img = QStringLiteral("idbloader.img");
        SDUpdateThread thread(config, target(2, "sda"), target(7, "null"));
        thread.lowFormat = true;
        ASSERT_TRUE(run_to_end(thread, sink));
        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.message);
        EXPECT_TRUE(ufs.rescanned());
        EXPECT_EQ(md5_of(c.node), md5Before) << "the system unit was written";
        EXPECT_EQ(md5_of(t / "unit"), unitBefore) << "the boot unit was written";
    }
}
