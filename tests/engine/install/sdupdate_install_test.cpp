// Whole installations onto loop devices reached through the board's own
// node names under a fake system root, checked with sfdisk, sgdisk and cmp.
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/install/sdupdate_support.h"

using namespace sdtest;

namespace
{
// A raw file with data blocks and holes, and the Android sparse image of it.
void make_sparse(const std::string &raw, const std::string &sparse, long long size, unsigned seed)
{
    // Extending an empty file with truncate leaves one large hole, and only the three blocks
    // written below hold data.
    testsupport::write_file(raw, "");
    ASSERT_EQ(truncate(raw.c_str(), size), 0);
    const std::string data = pattern_bytes(256 * 1024, seed);
    // For a size of 4 MiB the blocks start at 0, 2 MiB and 3.75 MiB, so the image begins and ends
    // with data and has a hole on either side of the middle block. Sizes under 1 MiB would make
    // the blocks overlap.
    for (long long off : {0LL, size / 2, size - 256 * 1024}) {
        // Mode "r+b" keeps the length and the earlier blocks; "wb" would cut the file to nothing
        // each time.
        FILE *f = fopen(raw.c_str(), "r+b");
        ASSERT_TRUE(f);
        fseek(f, off, SEEK_SET);
        fwrite(data.data(), 1, data.size(), f);
        fclose(f);
    }
    // The last argument is the block size of the sparse image, so size has to be a multiple of
    // 4096.
    ASSERT_EQ(sh("img2simg " + shq(raw) + " " + shq(sparse) + " 4096"), 0);
}
} // namespace

TEST(SDUpdateInstall, PartitionMapSetOntoALoopDevice)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    const std::string dev = loop->node();
    InstallSet set;
    set.node("mmcblk2", dev);

    set.file("bl1.bin", pattern_bytes(8000, 1)); // no boot header: one is added
    set.file("uboot.bin", pattern_bytes(100 * 1024, 2));
    set.file("boot.img", pattern_bytes(MiB, 3));
    // The raw file stays outside the set and serves as the reference, since the device must end up
    // with the expanded content and not with the sparse file.
    make_sparse(t / "rootfs.raw", set.path("rootfs.img"), 4 * MiB, 4);
    testsupport::write_file(t / "data", pattern_bytes(200 * 1024, 5));
    ASSERT_EQ(sh("cp " + shq(t / "data") + " " + shq(set.path("data.img"))), 0);
    set.file("misc.img", pattern_bytes(64 * 1024, 6));
    // The entries cover each way a step can go: env names no image, misc.img is present but
    // excluded below, and userdata.img is named but never created. A size of 0x0 lets userdata run
    // to the end of the device.
    set.file("partmap.txt", "# loader, kernel and root file system\n"
                            "flash=mmc,0:2ndboot:2nd:0x200,0x7e00:bl1.bin;\n"
                            "flash=mmc,0:bootloader:raw:0x8000,0x78000:uboot.bin;\n"
                            "flash=mmc,0:env:raw:0x80000,0x80000:\n"
                            "flash=mmc,0:boot:fat:0x100000,0x800000:boot.img;\n"
                            "flash=mmc,0:rootfs:ext4:0x900000,0x1000000:rootfs.img;\n"
                            "flash=mmc,0:misc:raw:0x1900000,0x80000:misc.img;\n"
                            "flash=mmc,0:data:raw:0x1980000,0x80000:data.img;\n"
                            "flash=mmc,0:userdata:ext4:0x1a00000,0x0:userdata.img;\n");

    EventSink sink;
    SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
    // An excluded image still counts as a step, so the total stays at 8 and the step is reported
    // as skipped.
    thread.excludedFiles = {QStringLiteral("misc.img")};
    ASSERT_TRUE(run_to_end(thread, sink));

    const std::vector<std::string> expected = {
        "step 1/8 bl1.bin written",  "step 2/8 uboot.bin written",    "step 3/8 - skipped",
        "step 4/8 boot.img written", "step 5/8 rootfs.img written",   "step 6/8 misc.img skipped",
        "step 7/8 data.img written", "step 8/8 userdata.img skipped", "finish mmcblk2 null",
    };
    EXPECT_EQ(summary(sink.events), expected);
    // The global descriptor must be closed and reset when the thread ends, or the next run would
    // start with a stale one.
    EXPECT_EQ(mmc_fd, -1);

    const auto table = partio::sfdisk_json(dev);
    EXPECT_EQ(table.label, "dos");
    // Only the fat and ext4 entries get into the table, in sectors: 0x100000 / 512 = 2048,
    // 0x900000 / 512 = 18432 and 0x1a00000 / 512 = 53248. The last one takes what is left of the
    // 131072 sectors, 131072 - 53248 = 77824.
    const std::vector<partio::extent> want = {{2048, 16384}, {18432, 32768}, {53248, 77824}};
    EXPECT_EQ(partio::extents(table), want);

    // The second-stage loader follows its generated header.
    EXPECT_EQ(text_of("dd if=" + shq(dev) + " bs=1 skip=1020 count=4 2>/dev/null"), "NSIH");
    EXPECT_TRUE(same_range(dev, 1024, set.path("bl1.bin"), 0, 8000));
    EXPECT_TRUE(same_range(dev, 0x8000, set.path("uboot.bin"), 0, 100 * 1024));
    EXPECT_TRUE(same_range(dev, 0x100000, set.path("boot.img"), 0, MiB));
    EXPECT_TRUE(same_range(dev, 0x900000, t / "rootfs.raw", 0, 4 * MiB));
    // The excluded file holds pattern data, so a region of zeros proves that none of it was
    // written.
    EXPECT_TRUE(zeros(dev, 0x1900000, 0x80000)) << "the excluded image was written";
    EXPECT_TRUE(same_range(dev, 0x1980000, set.path("data.img"), 0, file_size_of(set.path("data.img"))));
}

TEST(SDUpdateInstall, ParameterSetOntoALoopDeviceGetsAGpt)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    FakeBoard board("RK3588");
    // The layout counts in sectors of 512 bytes whatever the device uses, so the run with 4096
    // shows that the positions are converted.
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, ss);
        const std::string dev = loop->node();
        InstallSet set;
        set.node("mmcblk2", dev);

        set.file("idbloader.img", pattern_bytes(200 * 1024, 11));
        set.file("uboot.img", pattern_bytes(300 * 1024, 12));
        set.file("boot.img", pattern_bytes(2 * MiB, 13));
        make_sparse(t / "rootfs.raw", set.path("rootfs.img"), 8 * MiB, 14);
        // Each partition is given as size@offset(name), and "-" as the size takes the remaining
        // space. No image is provided for misc and userdata, so their steps are skipped.
        set.file("parameter.txt",
                 "FIRMWARE_VER: 1.0\n"
                 "MACHINE_MODEL: RK3588\n"
                 "MANUFACTURER: RK3588\n"
                 "MAGIC: 0x5041524B\n"
                 "ATAG: 0x00200800\n"
                 "MACHINE: 0xffffffff\n"
                 "CHECK_MASK: 0x80\n"
                 "PWR_HLD: 0,0,A,0,1\n"
                 "TYPE: GPT\n"
                 "CMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(uboot),0x00000800@0x00004800(misc),"
                 "0x00008000@0x00005000(boot:bootable),0x00010000@0x0000D000(rootfs),-@0x0001D000(userdata:grow)\n"
                 "uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n");

        EventSink sink;
        SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
        ASSERT_TRUE(run_to_end(thread, sink));

        // The idbloader has no entry in CMDLINE but comes as an extra first step, which makes six
        // steps for five partitions.
        const std::vector<std::string> expected = {
            "step 1/6 idbloader.img written",
            "step 2/6 uboot.img written",
            "step 3/6 - skipped",
            "step 4/6 boot.img written",
            "step 5/6 rootfs.img written",
            "step 6/6 - skipped",
            "finish mmcblk2 null",
        };
        EXPECT_EQ(summary(sink.events), expected);

        const std::string verify = partio::sgdisk_verify(dev);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        const auto table = partio::sfdisk_json(dev);
        EXPECT_EQ(table.label, "gpt");
        const int k = ss / 512;
        // The backup GPT at the end takes one block for its header and 16384 bytes for its
        // entries. With 512-byte sectors that is 131072 - 1 - 33 = 131038, and with 4096-byte
        // sectors 16384 - 1 - 5 = 16378.
        const long long lastUsable = 64 * MiB / ss - 1 - (1 + 16384 / ss);
        // k is 1 or 8, so offset 0x4000 becomes block 0x800 on the 4096-byte device. The first and
        // last blocks both belong to the growing partition, hence the + 1 in its size.
        const std::vector<partio::extent> want = {
            {0x4000 / k, 0x800 / k},
            {0x4800 / k, 0x800 / k},
            {0x5000 / k, 0x8000 / k},
            {0xD000 / k, 0x10000 / k},
            {0x1D000 / k, lastUsable - 0x1D000 / k + 1},
        };
        EXPECT_EQ(partio::extents(table), want);
        // rootfs is the fourth partition. The set writes its uuid in lower case, and sfdisk prints
        // it in upper case.
        EXPECT_NE(
            text_of(tool("sfdisk") + " --part-uuid " + shq(dev) + " 4").find("614E0000-0000-4B53-8000-1D28000054A9"),
            std::string::npos);

        // The idbloader twice in its area, each copy padded to 512 KiB.
        for (long long copy : {0LL, 512 * 1024LL}) {
            // The copies start at 32 KiB and 544 KiB. Each has 200 KiB of data and 312 KiB of
            // padding, together 512 KiB.
            EXPECT_TRUE(same_range(dev, 32768 + copy, set.path("idbloader.img"), 0, 200 * 1024)) << copy;
            EXPECT_TRUE(zeros(dev, 32768 + copy + 200 * 1024, 312 * 1024)) << copy;
        }
        EXPECT_TRUE(same_range(dev, 0x4000LL * 512, set.path("uboot.img"), 0, 300 * 1024));
        EXPECT_TRUE(same_range(dev, 0x5000LL * 512, set.path("boot.img"), 0, 2 * MiB));
        EXPECT_TRUE(same_range(dev, 0xD000LL * 512, t / "rootfs.raw", 0, 8 * MiB));
    }
}

TEST(SDUpdateInstall, LowFormatLeavesZerosAndReportsTheDiscard)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    // The backing file gets pattern data before the loop device is attached, so that it does not
    // start out as the zeros the test looks for.
    testsupport::write_file(t / "disk", pattern_bytes(64 * MiB, 21));
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    InstallSet set;
    set.node("mmcblk2", loop->node());
    // One raw region without an image: no table and no byte of data.
    set.file("partmap.txt", "flash=mmc,0:p:raw:0x100000,0x100000:;\n");

    mmc_set_discard_step(16 * MiB); // several steps, so the discard reports progress
    EventSink sink;
    SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
    thread.lowFormat = true;
    const bool ended = run_to_end(thread, sink);
    // Reset before the assertion, so that a failure here does not carry the small step over into
    // later tests.
    mmc_set_discard_step(0);
    ASSERT_TRUE(ended);

    const std::vector<std::string> expected = {"low-format active", "low-format done", "low-format done",
                                               "step 1/1 - skipped", "finish mmcblk2 null"};
    EXPECT_EQ(summary(sink.events), expected);
    // The summary lists "low-format active" just once, so the single progress events are counted
    // from the raw list. Steps of 16 MiB over 64 MiB give four, of which at least three must be
    // reported.
    int active = 0;
    for (const Event &e : sink.events)
        active += e.type == 1110 && e.active;
    EXPECT_GE(active, 3);
    EXPECT_TRUE(zeros(loop->node(), 0, 64 * MiB));
}

// The partition that grows to the end of a GPT ends on the table's last
// usable block: an image that fills it leaves the backup table behind it
// whole, and one sector more is refused before anything is written.
TEST(SDUpdateInstall, AnImageThatFillsTheGrowingGptPartitionKeepsTheBackupTable)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    FakeBoard board("RK3588");
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, ss);
        const std::string dev = loop->node();
        InstallSet set;
        set.node("mmcblk2", dev);
        set.file("idbloader.img", pattern_bytes(200 * 1024, 21));
        set.file("parameter.txt", "FIRMWARE_VER: 1.0\nMACHINE_MODEL: RK3588\nMANUFACTURER: RK3588\nTYPE: GPT\n"
                                  "CMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(uboot),"
                                  "-@0x00008000(userdata:grow)\n");
        const long long lastUsable = 64 * MiB / ss - 1 - (1 + 16384 / ss);
        // This is the byte count from the partition's start at 16 MiB through the last usable
        // block: 67091968 - 16777216 = 50314752 for 512-byte sectors, and 67088384 - 16777216 =
        // 50311168 for 4096-byte ones.
        const long long room = (lastUsable + 1) * ss - 0x8000LL * 512;

        // The excess is 512 bytes in both runs, on the 4096-byte device just a fraction of a
        // block, so a check that rounded down to whole blocks would miss it.
        set.file("userdata.img", pattern_bytes(room + 512, 22));
        // The idbloader comes before userdata in the set, so an unchanged checksum shows that the
        // size was checked before any step began.
        const std::string before = md5_of(dev);
        EventSink refused;
        SDUpdateThread tooBig(set.config(), target(1, "mmcblk2"), target(7, "null"));
        ASSERT_TRUE(run_to_end(tooBig, refused));
        // Asserted first, because back() on an empty list is undefined.
        ASSERT_FALSE(refused.events.empty());
        EXPECT_TRUE(refused.events.back().isError);
        EXPECT_EQ(refused.events.back().message.toStdString(), "Image file " + set.path("userdata.img") + " too big.");
        EXPECT_EQ(md5_of(dev), before) << "the device was changed";

        // The second run uses the same device and set with an image exactly as large as the room,
        // so only the size decides between refusal and success.
        set.file("userdata.img", pattern_bytes(room, 23));
        EventSink sink;
        SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
        ASSERT_TRUE(run_to_end(thread, sink));
        EXPECT_EQ(summary(sink.events).back(), "finish mmcblk2 null");
        const std::string verify = partio::sgdisk_verify(dev);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        const auto table = partio::sfdisk_json(dev);
        ASSERT_EQ(table.parts.size(), 2u);
        // Start plus size gives the first byte after the partition, which must be where the backup
        // table begins.
        EXPECT_EQ(table.parts[1].start * ss + table.parts[1].size * ss, (lastUsable + 1) * ss);
        EXPECT_TRUE(same_range(dev, 0x8000LL * 512, set.path("userdata.img"), 0, room));
    }
}
