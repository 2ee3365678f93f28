// The ROCKNIX finishing step: the board's u-boot from byte 32768 of the boot
// device and the generated script that points the boot menu of the first
// partition at the board's device tree. The script runs for real with bash:
// against a mounted ext4 partition on a loop device, and, without root,
// with fakes of mount, umount and mountpoint over a plain directory.
#include "board/targetclaim.h"
#include "board/stoprule.h"
#include "engine/tables/partition_node.h"
#include "engine/install/sdupdatethread_rocknix.h"
#include "engine/rockchip/rocknix_finish.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/install/sdupdate_support.h"
#include "tests/support/qt_support.h"

#include <QDir>
#include <cerrno>
#include <fcntl.h>
#include <functional>

using namespace sdtest;

namespace
{
const std::string menu = "LABEL ROCKNIX\n"
                         "  LINUX /KERNEL\n"
                         "  FDT /rk3566-old.dtb\n"
                         "  FDTDIR /dtbs\n"
                         "  APPEND boot=LABEL=ROCKNIX quiet fbcon=rotate:1 console=tty0\n";
const std::string switched = "LABEL ROCKNIX\n"
                             "  LINUX /KERNEL\n"
                             "  FDT /board-v2.dtb\n"
                             "  FDTDIR /dtbs\n"
                             "  APPEND boot=LABEL=ROCKNIX quiet console=tty0\n";

// The mount point of the step while it lives.
struct MountPoint {
    explicit MountPoint(const std::string &dir) { rocknix_set_mount_point(dir.c_str()); }
    ~MountPoint() { rocknix_set_mount_point(nullptr); }
};

// A ROCKNIX set in a directory of the given name inside an InstallSet: the
// board's u-boot and device tree, a layout with the boot partition at
// 4 MiB, and the boot partition's image.
struct RocknixSet {
    explicit RocknixSet(const std::string &name) : setName(name)
    {
        EXPECT_EQ(mkdir(dir().c_str(), 0755), 0);
        testsupport::write_file(file("board_uboot.bin"), pattern_bytes(300 * KiB, 1));
        testsupport::write_file(file("board-v2.dtb"), pattern_bytes(3000, 2));
        testsupport::write_file(file("partmap.txt"), "flash=mmc,0:boot:ext4:0x400000,0x800000:boot.img;\n");
    }
    std::string dir() const { return set.dir / setName; }
    std::string file(const std::string &name) const { return dir() + "/" + name; }
    OSConfig config() const
    {
        OSConfig c = set.plain(OSConfig::Rocknix);
        c.imagePath = QString::fromStdString(dir());
        make_rocknix(c, "board_uboot.bin", "board-v2.dtb");
        return c;
    }

    InstallSet set;
    std::string setName;
};

// An ext4 file-system image holding the given files.
std::string ext4_image(const TempDir &t, const std::vector<std::pair<std::string, std::string>> &files)
{
    const std::string tree = t / "tree";
    for (const auto &[name, content] : files)
        testsupport::put_file(tree + "/" + name, content);
    sh("mkdir -p " + shq(tree));
    const std::string image = t / "boot.ext4";
    EXPECT_EQ(sh(tool("mkfs.ext4") + " -q -F -d " + shq(tree) + " " + shq(image) + " 8M"), 0);
    return image;
}

// A second loop device over a range of the first: the boot partition as
// its own node, for a kernel that parses no partition tables itself.
class PartitionLoop
{
public:
    PartitionLoop(const std::string &disk, long long offset, long long size)
    {
        sh(tool("losetup") + " -f --show -o " + std::to_string(offset) + " --sizelimit " + std::to_string(size) + " " +
               shq(disk),
           &dev);
        while (!dev.empty() && dev.back() == '\n')
            dev.pop_back();
    }
    ~PartitionLoop()
    {
        if (!dev.empty())
            sh(tool("losetup") + " -d " + shq(dev));
    }
    std::string dev;
};

std::string debugfs_cat(const std::string &dev, const std::string &path)
{
    return text_of(tool("debugfs") + " -R " + shq("cat " + path) + " " + shq(dev) + " 2>/dev/null");
}

partinfo part(int64_t start, int64_t size, bool mbr, uint32_t flags = 0)
{
    partinfo p = {};
    p.start = start;
    p.size = size;
    p.is_mbr = mbr;
    p.flags = flags;
    return p;
}
} // namespace

TEST(SDUpdateRocknix, PartitionNodesFollowTheKernel)
{
    const std::pair<const char *, const char *> cases[] = {
        {"/dev/sdb", "/dev/sdb1"},          {"/dev/sda", "/dev/sda1"},      {"/dev/mmcblk0", "/dev/mmcblk0p1"},
        {"/dev/nvme0n1", "/dev/nvme0n1p1"}, {"/dev/loop7", "/dev/loop7p1"}, {"/dev/vda", "/dev/vda1"},
    };
    for (const auto &[disk, node] : cases)
        EXPECT_EQ(partition_node(QString::fromLatin1(disk), 1).toStdString(), node);
    EXPECT_EQ(partition_node(QStringLiteral("/dev/nvme0n1"), 2).toStdString(), "/dev/nvme0n1p2");
}

TEST(SDUpdateRocknix, RoomOfTheUbootEndsAtTheFirstPartition)
{
    const int64_t device = 64 * MiB;
    const struct {
        const char *what;
        int table;
        std::vector<partinfo> parts;
        int64_t room;
    } cases[] = {
        {"no layout", PART_TABLE_TYPE_MBR, {}, device - 32768},
        {"MBR partition at 1 MiB", PART_TABLE_TYPE_MBR, {part(2048, 2048, true)}, MiB - 32768},
        {"loader areas do not count",
         PART_TABLE_TYPE_MBR,
         {part(64, 5120, false, PART_FS_IDB), part(16384, 2048, false, PART_FS_RAW), part(32768, 0, true)},
         16 * MiB - 32768},
        {"partitions in any order",
         PART_TABLE_TYPE_MBR,
         {part(32768, 0, true), part(8192, 100, true)},
         4 * MiB - 32768},
        {"parameter-file partition",
         PART_TABLE_TYPE_RK,
         {part(64, 5120, false, PART_FS_IDB), part(0x5000, 0x8000, false, PART_FS_RKPARM)},
         0x5000 * 512 - 32768},
        {"a partition wholly before the u-boot",
         PART_TABLE_TYPE_MBR,
         {part(1, 63, true), part(4096, 0, true)},
         2 * MiB - 32768},
        {"a partition reaching over the u-boot's offset", PART_TABLE_TYPE_MBR, {part(32, 64, true)}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        install_device d;
        memset(&d, 0, sizeof d);
        d.table_type = c.table;
        d.map_part_count = static_cast<int>(c.parts.size());
        std::copy(c.parts.begin(), c.parts.end(), d.map_parts);
        EXPECT_EQ(rocknix_uboot_room(d, device), c.room);
    }
}

// The whole installation onto a loop device; the script mounts the boot
// partition for real in a mount namespace of this test's own.
TEST(SDUpdateRocknix, ScriptSwitchesTheDeviceTreeOnAnExt4BootPartition)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const struct {
        const char *what;
        std::string setName;
        bool withMenu;
        bool debug;
        std::string outcome;
    } cases[] = {
        {"plain set", "rocknix", true, false, "finish mmcblk2 null"},
        {"set directory with shell characters", "r \"q\" $(touch pwned1) `touch pwned2` 'x;touch pwned3'", true, false,
         "finish mmcblk2 null"},
        {"boot partition without extlinux.conf", "rocknix", false, true, "error: Failed to update DTB settings."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(disk, t / "disk", 32 * MiB, 512);
        PartitionLoop boot(disk->node(), 4 * MiB, 8 * MiB);
        ASSERT_FALSE(boot.dev.empty()) << "losetup with an offset failed";
        const std::string image = c.withMenu ? ext4_image(t, {{"extlinux/extlinux.conf", menu}, {"KERNEL", "k"}})
                                             : ext4_image(t, {{"KERNEL", "k"}});
        RocknixSet rs(c.setName);
        ASSERT_EQ(sh("cp " + shq(image) + " " + shq(rs.file("boot.img"))), 0);
        rs.set.node("mmcblk2", disk->node());
        rs.set.node("mmcblk2p1", boot.dev);
        MountPoint mnt(t / "mnt");
        std::optional<testsupport::DebugOn> debug;
        if (c.debug)
            debug.emplace();
        FakeBoard board("RK3566");

        EventSink sink;
        SDUpdateThread thread(rs.config(), target(1, "mmcblk2"), target(7, "null"));
        const std::string cwd = t / "cwd";
        sh("mkdir -p " + shq(cwd));
        ASSERT_EQ(chdir(cwd.c_str()), 0);
        const bool ended = run_to_end(thread, sink);
        ASSERT_EQ(chdir("/"), 0);
        ASSERT_TRUE(ended);

        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "step 1/1 boot.img written");
        EXPECT_EQ(lines[1], "step 1/1 board_uboot.bin written");
        EXPECT_EQ(lines.back(), c.outcome);
        EXPECT_TRUE(same_range(disk->node(), 32768, rs.file("board_uboot.bin"), 0, 300 * KiB));
        EXPECT_NE(sh("mountpoint -q " + shq(t / "mnt")), 0) << "left mounted";
        if (c.withMenu) {
            EXPECT_EQ(debugfs_cat(boot.dev, "/extlinux/extlinux.conf"), switched);
            EXPECT_TRUE(debugfs_cat(boot.dev, "/board-v2.dtb") == read_file(rs.file("board-v2.dtb")))
                << "the device tree was not copied";
        }
        std::string pwned;
        sh("find " + shq(t.path()) + " " + shq(rs.set.dir.path()) + " -name 'pwned*'", &pwned);
        EXPECT_EQ(pwned, "");
        const std::vector<std::string> kept = scratch_dirs("rocknix.*");
        ASSERT_EQ(kept.size(), c.debug ? 1u : 0u) << "the script's directory stays in debug mode only";
        if (c.debug) {
            EXPECT_NE(read_file(kept[0] + "/rocknix_change_dtb.log")
                          .find("ERROR: Config file not found: " + t / "mnt" + "/extlinux/extlinux.conf"),
                      std::string::npos);
            EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(kept[0] + "/rocknix_change_dtb_error")));
            sh("rm -rf " + shq(kept[0]));
        }
    }
}

// The step on a disk that the run holds as an installation holds it: claimed
// and open exclusively, on a real loop disk whose partitions the kernel
// knows. The hold gives way to the script's own mount of the boot partition
// alone: while the step runs no other program can lock the disk, open it
// exclusively or mount its other partition, and the whole disk is held
// again after it. A disk that something else took meanwhile leaves every
// image written and the run finished, its lost hold kept for the run to
// name.
TEST(SDUpdateRocknix, TheStepMountsTheBootPartitionOfTheHeldDisk)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const struct {
        const char *what;
        bool otherMount; // another program mounts the boot partition during the step
    } cases[] = {
        {"nothing else on the disk", false},
        {"another mount of the boot partition stays", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(disk, t / "disk", 32 * MiB, 512);
        const std::string part = disk->node() + "p1", second = disk->node() + "p2";
        const std::string other = t / "other", intruder = t / "intruder";
        sh("mkdir -p " + shq(other) + " " + shq(intruder));
        // The kernel's partitions as the set lays them, and a second one
        // with a file system of its own. This kernel reads no tables: the
        // run's re-read, refused while the test keeps a partition open,
        // leaves them as they are, as a kernel that reads them would.
        ASSERT_EQ(sh("printf 'label: dos\\nstart=8192, size=16384\\nstart=24576, size=16384\\n' | " + tool("sfdisk") +
                     " -q " + shq(disk->node()) + " && " + tool("partx") + " -a " + shq(disk->node()) +
                     " && mkfs.ext4 -q -F " + shq(second)),
                  0);
        const int keep = open(second.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(keep, 0);
        RocknixSet rs("rocknix");
        const std::string image = ext4_image(t, {{"extlinux/extlinux.conf", menu}, {"KERNEL", "k"}});
        ASSERT_EQ(sh("cp " + shq(image) + " " + shq(rs.file("boot.img"))), 0);
        rs.set.node("mmcblk2", disk->node());
        rs.set.node("mmcblk2p1", part);
        // The claim finds the disk's partitions in sysfs and their nodes
        // by their kernel names.
        rs.set.root.symlink("/sys", "/sys");
        rs.set.node(disk->name() + "p1", part);
        rs.set.node(disk->name() + "p2", second);
        MountPoint mnt(t / "mnt");
        FakeBoard board("RK3566");

        // Each tool tells whether another program could lock the disk,
        // open it exclusively or mount its second partition at that moment.
        const std::string realMount = tool("mount"), realCp = tool("cp");
        const std::string tries = "{ if " + tool("flock") + " -n " + shq(disk->node()) +
                                  " true; then echo locked; else echo refused; fi\n"
                                  "if python3 -c 'import os, sys; os.open(sys.argv[1], os.O_RDONLY | os.O_EXCL)' " +
                                  shq(disk->node()) + " 2>/dev/null; then echo opened; else echo refused; fi\n" +
                                  "if " + realMount + " " + shq(second) + " " + shq(intruder) +
                                  " 2>/dev/null; then umount " + shq(intruder) +
                                  "; echo mounted; else echo refused; fi; } >> " + shq(t / "tries") + "\n";
        testsupport::FakeTools tools;
        tools.add("mount", tries + "exec " + realMount + " \"$@\"");
        tools.add("cp", tries + realCp + " \"$@\" || exit\n" +
                            (c.otherMount ? "exec " + realMount + " " + shq(part) + " " + shq(other) : "exit 0"));

        TargetClaim claim;
        ASSERT_EQ(claim.take({QStringLiteral("/dev/mmcblk2")}, TargetClaim::Installation), 0);
        QString refusal;
        ASSERT_EQ(claim.holdExclusive(&refusal), 0) << refusal.toStdString();
        EventSink sink;
        SDUpdateThread thread(rs.config(), target(1, "mmcblk2"), target(7, "null"));
        thread.targetClaim = &claim;
        const bool ended = run_to_end(thread, sink);
        if (c.otherMount)
            sh("umount " + shq(other));
        close(keep);
        ASSERT_TRUE(ended);

        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), "finish mmcblk2 null") << "every image is written";
        const QStringList lost = claim.takeLostHolds();
        if (c.otherMount)
            EXPECT_EQ(lost, QStringList{QString::fromStdString("/dev/mmcblk2 is in use: " + part + " is mounted at " +
                                                               other + ".")});
        else
            EXPECT_TRUE(lost.isEmpty()) << lost.join(',').toStdString();
        EXPECT_EQ(read_file(t / "tries"), "refused\nrefused\nrefused\nrefused\nrefused\nrefused\n")
            << "the disk could be taken during the step";
        EXPECT_TRUE(same_range(disk->node(), 32768, rs.file("board_uboot.bin"), 0, 300 * KiB));
        EXPECT_EQ(debugfs_cat(part, "/extlinux/extlinux.conf"), switched);
        EXPECT_TRUE(debugfs_cat(part, "/board-v2.dtb") == read_file(rs.file("board-v2.dtb")))
            << "the device tree was not copied";
        EXPECT_NE(sh("mountpoint -q " + shq(t / "mnt")), 0) << "left mounted";
        EXPECT_EQ(claim.holdsExclusive(), !c.otherMount);
        if (!c.otherMount) {
            const int fd = open(disk->node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
            EXPECT_LT(fd, 0) << "the disk is not held after the step";
            if (fd >= 0)
                close(fd);
        }
        claim.release();
        sh(tool("partx") + " -d " + shq(disk->node()) + " 2>/dev/null");
    }
}

namespace
{
const char *const kHungMount = "mount hangs until the run is cancelled";
SDUpdateThread *cancelledThread = nullptr;
} // namespace

// The same step without root: mount, umount and mountpoint are fakes, and
// the "mounted" partition is a plain directory.
TEST(SDUpdateRocknix, UbootAndScriptOutcomes)
{
    const struct {
        const char *what;
        long long uboot;     // size of the u-boot file
        std::string partmap; // "" = the boot partition at 4 MiB
        std::function<void(testsupport::FakeTools &, SDUpdateThread &)> prepare;
        std::string outcome; // "<dir>" stands for the set directory
        bool ubootWritten;
        bool scriptRan;
    } cases[] = {
        {"u-boot beyond the idbloader area, before the partition", 3 * MiB, "", nullptr, "finish mmcblk2 null", true,
         true},
        {"u-boot running into the first partition", 5 * MiB, "", nullptr,
         "error: File too big: <dir>/board_uboot.bin (it would overwrite the first partition of /dev/mmcblk2).", false,
         false},
        // A raw region without an image: no partition stands in the way.
        {"u-boot larger than the device", 13 * MiB, "flash=mmc,0:spare:raw:0x100000,0x100000:;\n", nullptr,
         "error: File too big: <dir>/board_uboot.bin (target: /dev/mmcblk2).", false, false},
        {"empty u-boot", 0, "", nullptr, "error: Cannot get file size: <dir>/board_uboot.bin.", false, false},
        // With no system device either, nothing would be installed at all.
        {"no boot device", 300 * KiB, "",
         [](testsupport::FakeTools &, SDUpdateThread &th) { th.bootDevice = target(7, "null"); },
         "error: No device to install to: the boot and the system device are both none.", false, false},
        {"mount fails", 300 * KiB, "",
         [](testsupport::FakeTools &tools, SDUpdateThread &) { tools.add("mount", "exit 32"); },
         "error: Failed to update DTB settings.", true, true},
        {"script exits 0 without its OK flag", 300 * KiB, "",
         [](testsupport::FakeTools &, SDUpdateThread &) {
             seam_set_shell_runner([](const char *const *) { return 0; });
         },
         "error: Failed to update DTB settings.", true, false},
        {"script leaves its OK flag but exits 3", 300 * KiB, "",
         [](testsupport::FakeTools &, SDUpdateThread &) {
             seam_set_shell_runner([](const char *const *argv) { return seam_default_runner(argv) == 0 ? 3 : -1; });
         },
         "error: Failed to update DTB settings.", true, true},
        // Cancelled while its mount hangs, deaf to SIGTERM: the script is
        // ended, and the run with it, without an error.
        {kHungMount, 300 * KiB, "",
         [](testsupport::FakeTools &tools, SDUpdateThread &th) {
             tools.add("mount", "trap '' TERM\nwhile :; do sleep 0.05; done");
             stop_set_grace_ms(100);
             cancelledThread = &th;
             seam_set_shell_runner([](const char *const *argv) {
                 cancelledThread->requestCancel();
                 return seam_default_runner(argv);
             });
         },
         "step 1/1 board_uboot.bin written", true, true},
        {"no room for the script's directory", 300 * KiB, "",
         [](testsupport::FakeTools &tools, SDUpdateThread &) {
             const std::string notADir = tools.dir() + "/file";
             testsupport::write_file(notADir, "");
             seam_set_scratch_dir(notADir.c_str());
         },
         "error: Failed to mkdtemp.", true, false},
    };
    const std::string scratch = seam_scratch_dir();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        RocknixSet rs("rocknix");
        const std::string device = rs.set.fileDevice("mmcblk2", 12 * MiB);
        ASSERT_FALSE(device.empty());
        testsupport::write_file(rs.file("board_uboot.bin"), pattern_bytes(c.uboot, 7));
        testsupport::write_file(rs.file("boot.img"), pattern_bytes(64 * KiB, 8));
        if (!c.partmap.empty())
            testsupport::write_file(rs.file("partmap.txt"), c.partmap);
        const std::string mnt = t / "mnt";
        sh("mkdir -p " + shq(mnt + "/extlinux"));
        testsupport::write_file(mnt + "/extlinux/extlinux.conf", menu);
        MountPoint point(mnt);
        testsupport::FakeTools tools;
        tools.addMountTools();
        FakeBoard board("RK3566");

        EventSink sink;
        SDUpdateThread thread(rs.config(), target(1, "mmcblk2"), target(7, "null"));
        if (c.prepare)
            c.prepare(tools, thread);
        const bool ended = run_to_end(thread, sink);
        seam_set_shell_runner(nullptr);
        stop_set_grace_ms(0);
        seam_set_scratch_dir(scratch.c_str());
        ASSERT_TRUE(ended);

        const std::vector<std::string> lines = summary(sink.events);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), with_dir(c.outcome, rs.dir()));
        EXPECT_EQ(same_range(device, 32768, rs.file("board_uboot.bin"), 0, c.uboot) && c.uboot > 0, c.ubootWritten);
        if (c.scriptRan) {
            EXPECT_EQ(tools.calls("mount"), rs.set.root / "/dev/mmcblk2p1" + " " + mnt + "\n");
        } else {
            EXPECT_EQ(tools.calls("mount"), "");
        }
        const bool switchedMenu = read_file(mnt + "/extlinux/extlinux.conf") == switched;
        EXPECT_EQ(switchedMenu,
                  c.scriptRan && c.what != std::string("mount fails") && c.what != std::string(kHungMount));
        EXPECT_TRUE(scratch_dirs("rocknix.*").empty()) << "the script's directory was left";
    }
}
