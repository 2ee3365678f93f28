// What an installation makes of its inputs before and while it writes: set
// directories whose names are not ASCII, sets refused after a low format was
// asked for, devices without discard, old tables it cannot follow, and the
// tables a whole-disk image leaves behind.
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/install/sdupdate_support.h"

#include <QFile>
#include <functional>

using namespace sdtest;

namespace
{
// A loop device whose backing file lies on a file system without hole
// punching, so that the kernel refuses its discards as unsupported. The
// ramfs is mounted in a namespace of its own and lives on through the loop
// device's hold on the file. Empty with a reason when that cannot be made.
std::string attach_without_discard(long long size, std::string *why)
{
    // Checked first, so that the skip message names the missing privilege and not a command that
    // failed for lack of it.
    if (geteuid() != 0) {
        *why = "needs root (loop devices, namespaces or mounts)";
        return "";
    }
    TempDir mnt("ramfs");
    std::string node;
    // The mount exists only inside the unshared namespace, so the outer directory stays empty and
    // nothing has to be unmounted here. The commands are chained with &&, so a failure in any of
    // them shows in rc, and --show makes losetup print the node it picked, which ends up in node.
    const int rc = sh("unshare -m sh -c " +
                          shq("mount -t ramfs none " + shq(mnt.path()) + " && truncate -s " + std::to_string(size) +
                              " " + shq(mnt / "disk") + " && " + tool("losetup") + " -f --show " + shq(mnt / "disk")),
                      &node);
    // For "/dev/loop7\n" the last other character is at index 9, so erasing starts at 10. With no
    // output find_last_not_of gives npos, and npos + 1 wraps to 0, which is a valid position in an
    // empty string too.
    node.erase(node.find_last_not_of('\n') + 1);
    // rfind with position 0 can match only at the start, so this is a prefix test. It keeps any
    // other text the command printed from being used as a device node.
    if (rc != 0 || node.rfind("/dev/loop", 0) != 0) {
        *why = "cannot attach a loop device over a ramfs file";
        return "";
    }
    // The loop device outlives this function, so the caller has to detach it.
    return node;
}
} // namespace

// Runs each of the three kinds of set from each directory name and checks the events, the paths
// they carry and the bytes on the device.
TEST(SDUpdateInputs, SetDirectoriesOutsideAsciiInstallEveryImage)
{
    FakeBoard board("RK3588");
    // The offsets are where the images must land in bytes. In parameter.txt they are counted in
    // sectors, so 0x4000 becomes 0x4000 * 512 = 8 MiB and 0x4800 becomes 9 MiB. The idbloader is
    // not in that file's partition list, yet it is expected at 0x8000 as the first step. An empty
    // layout name marks the whole-disk image, which starts at 0.
    const struct {
        const char *layout;
        int osType;
        std::string layoutText;
        std::vector<std::pair<std::string, long long>> images; // name, device offset
        std::vector<std::string> steps;
    } layouts[] = {
        {"partmap.txt",
         OSConfig::Debian,
         "flash=mmc,0:boot:fat:0x100000,0x100000:boot.img;\nflash=mmc,0:rootfs:ext4:0x200000,0x0:rootfs.img;\n",
         {{"boot.img", 0x100000}, {"rootfs.img", 0x200000}},
         {"step 1/2 boot.img written", "step 2/2 rootfs.img written"}},
        {"parameter.txt",
         OSConfig::Debian,
         "MANUFACTURER: RK3588\nTYPE: GPT\n"
         "CMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(boot),-@0x00004800(rootfs:grow)\n",
         {{"idbloader.img", 0x8000}, {"boot.img", 0x4000LL * 512}, {"rootfs.img", 0x4800LL * 512}},
         {"step 1/3 idbloader.img written", "step 2/3 boot.img written", "step 3/3 rootfs.img written"}},
        {"", OSConfig::SingleImage, "", {{"rootfs.img", 0}}, {"step 1/1 rootfs.img written"}},
    };
    // The first literal is split because a hex escape takes every hex digit that follows, and the
    // "b" of "bian" is one. The second name also contains a space, so an unquoted path would break
    // apart.
    for (const char *dirName : {"D\xc3\xa9"
                                "bian",
                                "\xe9\x95\x9c\xe5\x83\x8f \xe9\x9b\x86"}) {
        for (const auto &l : layouts) {
            SCOPED_TRACE(std::string(dirName) + " " + (l.layout[0] ? l.layout : "whole-disk image"));
            InstallSet set;
            const std::string device = set.fileDevice("mmcblk2", 16 * MiB);
            ASSERT_FALSE(device.empty());
            const std::string dir = set.dir / dirName;
            ASSERT_EQ(sh("mkdir " + shq(dir)), 0);
            // Each image gets its own seed, so two images written to each other's places would
            // fail the comparison.
            unsigned seed = 1;
            for (const auto &[name, offset] : l.images)
                testsupport::write_file(dir + "/" + name,
                                        pattern_bytes(name == "idbloader.img" ? 4096 : 64 * 1024, seed++));
            if (l.layout[0])
                testsupport::write_file(dir + "/" + l.layout, l.layoutText);

            OSConfig config = set.plain(l.osType, l.layout);
            // The images lie in the subdirectory, not in the set's own directory, so the path is
            // replaced. The name is UTF-8 bytes and must be decoded as such to lead back to the
            // same directory.
            config.imagePath = QString::fromUtf8(dir.c_str());
            if (l.osType == OSConfig::SingleImage)
                config.rawImageFile = QStringLiteral("rootfs.img");
            EventSink sink;
            SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
            ASSERT_TRUE(run_to_end(thread, sink));

            // The whole event list is compared, so an extra event or an error fails the test as
            // well as a missing step.
            std::vector<std::string> expected = l.steps;
            expected.push_back("finish mmcblk2 null");
            EXPECT_EQ(summary(sink.events), expected);
            // The events name each image by its path as the set has it.
            for (const Event &e : sink.events) {
                // Looking the path up on disk proves that the name survived the way through the
                // thread and back, which a comparison of printed text alone would not.
                if (e.type == 1100 && !e.isError) {
                    EXPECT_TRUE(QFile::exists(e.image)) << e.image.toStdString();
                }
            }
            for (const auto &[name, offset] : l.images)
                EXPECT_TRUE(same_range(device, offset, dir + "/" + name, 0, file_size_of(dir + "/" + name))) << name;
        }
    }
}

// Every check of the inputs comes before the low format: a refused set
// leaves the device byte for byte as it was, although it could be discarded.
TEST(SDUpdateInputs, RefusedSetsLeaveALowFormatTargetAsItWas)
{
    // The GPT case below is a parameter.txt set, which the other tests here also run under this
    // board name.
    FakeBoard board("RK3588");
    const std::string loader = "flash=mmc,0:bl:2nd:0x200,0x400:bl1.bin;\n";
    // The sizes put each case just where its rule applies. Partition a ends at 0x300000 and b
    // starts at 0x200000. The 16 MiB device has 0x8000 sectors, and "last" ends exactly there, on
    // top of the backup GPT. The idbloader of 600 KiB and the PARM text of 512 KiB both fit their
    // partitions, so a separate limit must refuse them. The loader fills its 0x400 bytes alone and
    // leaves no room for a header. The u-boot of 2 MiB meets a partition that starts at 1 MiB.
    const struct {
        const char *what;
        const char *layout;
        std::string layoutText;
        std::vector<std::pair<std::string, size_t>> files; // name, size
        std::string message;
        bool rocknix;
        std::vector<std::pair<std::string, std::string>> contents = {}; // name, bytes
    } cases[] = {
        {"overlapping MBR partitions",
         "partmap.txt",
         "flash=mmc,0:a:ext4:0x100000,0x200000:;\nflash=mmc,0:b:ext4:0x200000,0x100000:;\n",
         {},
         "Fail make mbr-part table, ret = -1.",
         false},
        {"GPT partition over the backup table",
         "parameter.txt",
         "TYPE: GPT\nCMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(boot),0x00000800@0x00007800(last)\n",
         {},
         "Fail make gpt-part table, ret = -1.",
         false},
        {"idbloader over its room",
         "partmap.txt",
         "flash=mmc,0:idb:idb:0x8000,0x280000:idb.img;\n",
         {{"idb.img", 600 * 1024}},
         "Image file <dir>/idb.img too big.",
         false},
        {"PARM text too long",
         "partmap.txt",
         "flash=mmc,0:parm:parm:0x400000,0x400000:parm.txt;\n",
         {{"parm.txt", 512 * 1024}},
         "Image file <dir>/parm.txt too big.",
         false},
        {"second-stage loader with its header larger than its partition",
         "partmap.txt",
         loader,
         {{"bl1.bin", 0x400}},
         "Image file <dir>/bl1.bin too big.",
         false},
        {"ROCKNIX u-boot running into the first partition",
         "partmap.txt",
         "flash=mmc,0:boot:fat:0x100000,0x100000:;\n",
         {{"u-boot.bin", 2 * MiB}},
         "File too big: <dir>/u-boot.bin (it would overwrite the first partition of /dev/mmcblk2).",
         true},
        // No writer of a layout inflates anything: its partition would hold
        // the compressed stream and no file system.
        {"a gzip image for an ext4 partition",
         "partmap.txt",
         "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\nflash=mmc,0:rootfs:ext4:0x200000,0x400000:rootfs.img.gz;\n",
         {{"boot.img", 4096}},
         "Image file <dir>/rootfs.img.gz is compressed with gzip: decompress it first.",
         false,
         {{"rootfs.img.gz", enginetest::gzip_of(pattern_bytes(MiB, 8))}}},
        {"zstd data for a raw region",
         "partmap.txt",
         "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n",
         {},
         "Image file <dir>/boot.img is compressed with zstd: decompress it first.",
         false,
         {{"boot.img", std::string("\x28\xb5\x2f\xfd\x04\x58\x31\x00\x00vellix\x39\xc9\xce\x17", 19)}}},
    };
    // In the gzip case the first image is valid and only the second is refused, so the check has
    // to cover the whole set before the first write. The zstd data sits in a file called boot.img,
    // so it can be recognised only by its content. Its string is built with an explicit length of
    // 19 because it contains zero bytes that would otherwise end it early.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk", 16 * MiB, 512);
        // The same pattern is kept in a file as the reference for the comparison at the end.
        testsupport::write_file(t / "old", pattern_bytes(16 * MiB, 5));
        ASSERT_TRUE(fill_device(loop->node(), t / "old"));
        InstallSet set;
        set.node("mmcblk2", loop->node());
        set.file(c.layout, c.layoutText);
        // These files matter only by size and get pattern bytes; those in contents need exact
        // bytes.
        for (const auto &[name, size] : c.files)
            set.file(name, pattern_bytes(size, 9));
        for (const auto &[name, bytes] : c.contents)
            set.file(name, bytes);
        OSConfig config = set.plain(OSConfig::Debian, c.layout);
        if (c.rocknix) {
            set.file("board.dtb", "dtb");
            make_rocknix(config);
        }

        EventSink sink;
        SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
        // With low format on, a check that came after the discard would show up as lost pattern
        // data.
        thread.lowFormat = true;
        // A true result says only that the thread came to its end, which holds for a refused set
        // too.
        ASSERT_TRUE(run_to_end(thread, sink));
        // The error must be the only event: no low-format event, no step and no finish. The set's
        // directory differs from run to run, so it is filled in for <dir>.
        EXPECT_EQ(summary(sink.events), std::vector<std::string>{"error: " + with_dir(c.message, set.dir.path())});
        EXPECT_TRUE(same_range(loop->node(), 0, t / "old", 0, 16 * MiB)) << "the device was changed";
    }
}

TEST(SDUpdateInputs, DeviceWithoutDiscardIsInstalledAnyway)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    std::string why;
    const std::string node = attach_without_discard(16 * MiB, &why);
    if (node.empty())
        GTEST_SKIP() << why;
    // A lambda, because the device must be released by hand after the last read from it and before
    // any assertion can leave the test.
    const auto detach = [&] { sh(tool("losetup") + " -d " + shq(node)); };
    InstallSet set;
    set.node("mmcblk2", node);
    set.file("boot.img", pattern_bytes(MiB, 3));
    set.file("partmap.txt", "flash=mmc,0:boot:fat:0x100000,0x100000:boot.img;\n");

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    thread.lowFormat = true;
    enginetest::Log log;
    // Both results are taken while the device is still attached and judged only after the detach,
    // so a failing ASSERT_TRUE cannot leave the loop device behind.
    const bool ended = run_to_end(thread, sink);
    const bool written = same_range(node, 0x100000, set.path("boot.img"), 0, MiB);
    detach();
    ASSERT_TRUE(ended);
    // There is no "low-format active" here, unlike in the runs where the discard makes progress,
    // and the image step still follows.
    EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"low-format done", "low-format done",
                                                              "step 1/1 boot.img written", "finish mmcblk2 null"}));
    EXPECT_TRUE(written);
    EXPECT_TRUE(log.has("no discard support")) << log.text();
}

// The device's old table is read for the log only: one that cannot be
// followed is logged and replaced.
TEST(SDUpdateInputs, StrangeOldTablesAreLoggedAndReplaced)
{
    // Each make function puts one unusual table on the device, and logged is the text its reading
    // must leave in the log. The functions return void because ASSERT_EQ needs that.
    const struct {
        const char *what;
        std::function<void(const std::string &)> make;
        const char *logged;
    } cases[] = {
        {"EBR link past the device end",
         [](const std::string &dev) {
             // An extended entry pointing far beyond the 16 MiB device.
             unsigned char mbr[512] = {};
             // The first of the four MBR entries starts at byte 446. Within an entry byte 4 is the
             // type, bytes 8 to 11 the start sector and bytes 12 to 15 the sector count, both
             // little-endian.
             unsigned char *e = mbr + 446;
             e[4] = 0x05;
             // Sector 0x10000000 lies at 128 GiB, while the device made below has 256 MiB, so the
             // link cannot be read.
             part_put_le32(e + 8, 0x10000000);
             part_put_le32(e + 12, 2048);
             mbr[510] = 0x55;
             mbr[511] = 0xAA;
             ASSERT_EQ(partio::pwrite_fn(dev.c_str(), 0, 512, mbr), 512);
         },
         "invalid partition info, -5"},
        {"more than 32 partitions",
         [](const std::string &dev) {
             // The first line gives no size, so the extended partition takes the rest of the
             // device. The 34 partitions of 1 MiB each then exceed the limit of 32 and still fit
             // into 256 MiB.
             std::string script = "start=2048,type=5\n";
             for (int i = 0; i < 34; i++)
                 script += "size=2048,type=83\n";
             testsupport::write_file(dev + ".sfdisk", script);
             ASSERT_EQ(sh(tool("sfdisk") + " -q " + shq(dev) + " < " + shq(dev + ".sfdisk") + " >/dev/null 2>&1"), 0);
         },
         "invalid partition info, -7"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSet set;
        const std::string device = set.fileDevice("mmcblk2", 256 * MiB);
        ASSERT_FALSE(device.empty());
        // The table has to be there before the thread starts, since the installation replaces it.
        c.make(device);
        set.file("boot.img", pattern_bytes(64 * 1024, 3));
        set.file("partmap.txt", "flash=mmc,0:boot:fat:0x100000,0x100000:boot.img;\n");
        enginetest::Log log;
        EventSink sink;
        SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
        ASSERT_TRUE(run_to_end(thread, sink));
        EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"step 1/1 boot.img written", "finish mmcblk2 null"}));
        EXPECT_TRUE(log.has(c.logged)) << log.text();
        // Exactly one partition must remain, at 0x100000 / 512 = sector 2048; anything more would
        // be left over from the old table.
        const auto table = partio::sfdisk_json(device);
        ASSERT_EQ(table.parts.size(), 1u);
        EXPECT_EQ(table.parts[0].start, 2048);
    }
}

// A whole-disk image with an MBR over a device that held a GPT: afterwards
// the device holds the image's table alone, no stale backup GPT.
TEST(SDUpdateInputs, WholeDiskImageLeavesNoStaleGpt)
{
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", 32 * MiB);
    ASSERT_FALSE(device.empty());
    // This leaves a primary GPT at the start and a backup GPT in the last sectors of the 32 MiB
    // device.
    ASSERT_EQ(sh(tool("sgdisk") + " -n 1:2048:+4M " + shq(device) + " >/dev/null"), 0);
    const std::string image = set.path("disk.img");
    testsupport::write_file(image, "");
    // The image is much shorter than the device. Writing its 8 MiB covers the primary GPT but
    // never reaches the backup, which therefore has to be cleared separately.
    ASSERT_EQ(truncate(image.c_str(), 8 * MiB), 0);
    ASSERT_EQ(sh("echo 'start=2048,size=4096,type=83' | " + tool("sfdisk") + " -q " + shq(image)), 0);

    OSConfig config = set.plain(OSConfig::SingleImage);
    config.rawImageFile = QStringLiteral("disk.img");
    EventSink sink;
    SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));
    EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"step 1/1 disk.img written", "finish mmcblk2 null"}));

    // sgdisk would mention a backup table if it still found one, so the word must not appear in
    // its output.
    const std::string verify = partio::sgdisk_verify(device);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    EXPECT_EQ(verify.find("backup"), std::string::npos) << verify;
    const auto table = partio::sfdisk_json(device);
    EXPECT_EQ(table.label, "dos");
    ASSERT_EQ(table.parts.size(), 1u);
    EXPECT_EQ(table.parts[0].start, 2048);
    // The backup GPT takes the last 33 sectors, well inside this last MiB, so zeros here show that
    // it was erased and not just ignored.
    EXPECT_TRUE(zeros(device, 32 * MiB - MiB, MiB));
}

// With low format the discard belongs to the preparation: its events come
// before the image step begins.
TEST(SDUpdateInputs, WholeDiskLowFormatComesBeforeTheImageStep)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    InstallSet set;
    set.node("mmcblk2", loop->node());
    set.file("disk.img", pattern_bytes(MiB, 4));
    OSConfig config = set.plain(OSConfig::SingleImage);
    config.rawImageFile = QStringLiteral("disk.img");

    // With steps of 16 MiB the 64 MiB device takes several discards, so there is progress to
    // report. The setting outlasts the thread, so it is put back to 0 before the first assertion
    // that could leave the test.
    mmc_set_discard_step(16 * MiB);
    EventSink sink;
    SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
    thread.lowFormat = true;
    const bool ended = run_to_end(thread, sink);
    mmc_set_discard_step(0);
    ASSERT_TRUE(ended);
    // The order is the point: the low-format events must all stand before step 1/1.
    EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"low-format active", "low-format done", "low-format done",
                                                              "step 1/1 disk.img written", "finish mmcblk2 null"}));
    EXPECT_TRUE(same_range(loop->node(), 0, set.path("disk.img"), 0, MiB));
}
