// Runs that must fail with one error event, and the rules of the partition
// map, on plain files standing in for the device (no root needed).
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/install/sdupdate_support.h"

#include <functional>

using namespace sdtest;

namespace
{
struct FailureCase {
    const char *what;
    std::string partmap; // "" = no layout file at all
    std::function<void(InstallSet &, SDUpdateThread &)> prepare;
    std::string message; // "<dir>" stands for the set directory
    bool untouched;      // the check comes before the first write
};

std::string entry(const std::string &kind, const std::string &start, const std::string &size, const std::string &image)
{
    return "flash=mmc,0:p:" + kind + ":" + start + "," + size + ":" + image + ";\n";
}
} // namespace

TEST(SDUpdateFailure, EachFailureIsOneErrorEventAndChecksComeBeforeWriting)
{
    const std::string good = entry("ext4", "0x100000", "0x100000", "a.img");
    std::string many;
    for (int i = 0; i < 33; i++)
        many += entry("raw", "0x" + std::to_string(100 + i) + "000", "0x1000", "");
    // A CMDLINE line starts the records anew, but 40 MBR partitions stay 40.
    std::string mbrAround;
    for (int i = 0; i < 40; i++) {
        char start[16];
        snprintf(start, sizeof start, "0x%x", 0x100000 + i * 0x10000);
        mbrAround +=
            entry("ext4", start, "0x1000", "") + (i == 19 ? "CMDLINE: mtdparts=rk29xxnand:-@0x4000(rootfs)\n" : "");
    }
    // A NUL early in an overlong line must not hide the rest of it.
    const std::string hidden =
        "x" + std::string(1, '\0') + std::string(4094, 'y') + entry("raw", "0x300000", "0x1000", "a.img");

    const std::vector<FailureCase> cases = {
        {"image is a directory", good + entry("raw", "0x300000", "0x1000", "dir.img"),
         [](InstallSet &s, SDUpdateThread &) { sh("mkdir " + shq(s.path("dir.img"))); },
         "Fail to open file: <dir>/dir.img, errno: 21.", true},
        {"image cannot be opened", good + entry("raw", "0x300000", "0x1000", "loop.img"),
         [](InstallSet &s, SDUpdateThread &) { sh("ln -s loop.img " + shq(s.path("loop.img"))); },
         "Fail to open file: <dir>/loop.img, errno: 40.", true},
        {"image is a FIFO", good + entry("raw", "0x300000", "0x1000", "fifo.img"),
         [](InstallSet &s, SDUpdateThread &) { sh("mkfifo " + shq(s.path("fifo.img"))); },
         "Fail to open file: <dir>/fifo.img, errno: 22.", true},
        {"image one byte larger than its partition", good + entry("raw", "0x300000", "0x1000", "big.img"),
         [](InstallSet &s, SDUpdateThread &) { s.file("big.img", std::string(0x1001, 'b')); },
         "Image file <dir>/big.img too big.", true},
        {"partition beyond the device", good + entry("raw", "0x7ff000", "0x2000", ""), nullptr,
         "Device /dev/mmcblk2 is too small for the partition layout partmap.txt.", true},
        {"partition starting at the device end", good + entry("raw", "0x800000", "0", ""), nullptr,
         "Device /dev/mmcblk2 is too small for the partition layout partmap.txt.", true},
        {"start not hexadecimal", good + entry("raw", "0x3z0000", "0x1000", ""), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"start not sector aligned", good + entry("raw", "0x300100", "0x1000", ""), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"size not sector aligned", good + entry("raw", "0x300000", "0x1001", ""), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"image name leaving the set", good + entry("raw", "0x300000", "0x1000", "../a.img"), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"absolute image name", good + entry("raw", "0x300000", "0x1000", "/etc/hostname"), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"field longer than 255 characters", good + entry("raw", "0x300000", "0x1000", std::string(300, 'n')), nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"line longer than 4095 characters", good + entry("raw", "0x300000", "0x1000", "") + std::string(5000, 'x'),
         nullptr, "Invalid partition layout, please check partmap.txt.", true},
        {"more than 32 entries", many, nullptr, "Invalid partition layout, please check partmap.txt.", true},
        {"more than 32 MBR partitions around a CMDLINE line", mbrAround, nullptr,
         "Invalid partition layout, please check partmap.txt.", true},
        {"NUL byte in a line", good + hidden, nullptr, "Invalid partition layout, please check partmap.txt.", true},
        {"grow partition listed first, overlapped by a later one",
         entry("ext4", "0x300000", "0", "") + entry("ext4", "0x200000", "0x200000", ""), nullptr,
         "Fail make mbr-part table, ret = -1.", true},
        {"no layout file", "", nullptr, "File not found: <dir>/partmap.txt", true},
        {"no device node", good, [](InstallSet &s, SDUpdateThread &) { sh("rm " + shq(s.root / "/dev/mmcblk2")); },
         "Fail to open device: /dev/mmcblk2", true},
        {"empty device", good,
         [](InstallSet &s, SDUpdateThread &) {
             s.root.write("/empty", "");
             s.node("mmcblk2", s.root / "/empty");
         },
         "Invalid disk size (0) /dev/mmcblk2", true},
        {"discard not possible on the device", good, [](InstallSet &, SDUpdateThread &th) { th.lowFormat = true; },
         "Fail to low format /dev/mmcblk2.", true},
        {"system device for a set that cannot be split", good,
         [](InstallSet &, SDUpdateThread &th) { th.systemDevice = target(4, "sda"); },
         "This image set cannot be split: install it without a separate system device (/dev/sda).", true},
        {"single image file missing", good,
         [](InstallSet &, SDUpdateThread &th) {
             th.osConfig.osType = OSConfig::SingleImage;
             th.osConfig.rawImageFile = QStringLiteral("disk.img");
         },
         "File not found: <dir>/disk.img", true},
        {"ROCKNIX set without its u-boot file", good,
         [](InstallSet &s, SDUpdateThread &th) {
             s.file("board.dtb", "dtb");
             make_rocknix(th.osConfig);
         },
         "File not found: <dir>/u-boot.bin.", true},
        {"ROCKNIX set without its device tree", good,
         [](InstallSet &s, SDUpdateThread &th) {
             s.file("u-boot.bin", "uboot");
             make_rocknix(th.osConfig);
         },
         "File not found: <dir>/board.dtb.", true},
        {"sparse image with an unknown chunk", good + entry("ext4", "0x300000", "0x100000", "bad.img"),
         [](InstallSet &s, SDUpdateThread &) {
             enginetest::SparseImage img;
             img.raw(std::string(4096, 'r')).chunk(0xCAFF, 1, "");
             s.file("bad.img", img.bytes());
         },
         "Failed to write image file: <dir>/bad.img.", true},
        {"sparse image whose chunks hold fewer blocks than it announces",
         good + entry("ext4", "0x300000", "0x100000", "short.img"),
         [](InstallSet &s, SDUpdateThread &) {
             enginetest::SparseImage img;
             img.raw(std::string(4096, 'r')).fill(0, 10);
             s.file("short.img", img.bytes(12));
         },
         "Failed to write image file: <dir>/short.img.", true},
        {"sparse image cut off inside a chunk", good + entry("ext4", "0x300000", "0x100000", "cut.img"),
         [](InstallSet &s, SDUpdateThread &) {
             enginetest::SparseImage img;
             img.raw(std::string(8192, 'r'));
             s.file("cut.img", img.bytes().substr(0, 28 + 12 + 4096));
         },
         "Failed to write image file: <dir>/cut.img.", true},
        {"sparse image that expands beyond its partition", good + entry("ext4", "0x300000", "0x100000", "wide.img"),
         [](InstallSet &s, SDUpdateThread &) {
             enginetest::SparseImage img;
             img.fill(0, 257);
             s.file("wide.img", img.bytes());
         },
         "Image file <dir>/wide.img too big.", true},
        // Nothing to write is no success, and nothing is erased for it.
        {"layout of comments only", "# only\n#comments\n",
         [](InstallSet &, SDUpdateThread &th) { th.lowFormat = true; },
         "Invalid partition layout, please check partmap.txt.", true},
    };

    const std::string content = pattern_bytes(8 * MiB, 7);
    std::string before;
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSet set;
        const std::string device = set.fileDevice("mmcblk2", content);
        if (before.empty())
            before = md5_of(device);
        set.file("a.img", pattern_bytes(64 * 1024, 8));
        if (!c.partmap.empty())
            set.file("partmap.txt", c.partmap);

        EventSink sink;
        SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
        if (c.prepare)
            c.prepare(set, thread);
        ASSERT_TRUE(run_to_end(thread, sink));

        const std::vector<std::string> got = summary(sink.events);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "error: " + with_dir(c.message, set.dir.path()));
        int errors = 0, finishes = 0;
        for (const Event &e : sink.events) {
            errors += e.type == 1100 && e.isError;
            finishes += e.type == 1111;
        }
        EXPECT_EQ(errors, 1);
        EXPECT_EQ(finishes, 0);
        if (c.untouched) {
            for (const std::string &line : got)
                EXPECT_NE(line.rfind("step ", 0), 0u) << "no step may start before the inputs are checked";
            EXPECT_EQ(md5_of(device), before);
        }
        EXPECT_EQ(mmc_fd, -1);
    }
}

TEST(SDUpdateFailure, PartitionMapRulesOnAPlainDevice)
{
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", 8 * MiB);
    ASSERT_FALSE(device.empty());
    set.file("exact.img", pattern_bytes(MiB, 31));
    set.file("userdata.img", pattern_bytes(4096, 32));
    set.file("kernel.img", pattern_bytes(64 * 1024, 33));
    sh("mkdir " + shq(set.path("sub")));
    set.file("sub/skip.img", pattern_bytes(4096, 34));
    set.file("rootfs.img", pattern_bytes(3 * MiB, 35));
    set.file("partmap.txt", "flash=mmc,0:boot:fat:0x100000,0x100000:exact.img;\n"
                            "flash=mmc,0:userdata:ext4:0x200000,0x100000:userdata.img;\n"
                            "flash=mmc,0:kernel:EXT4:0x300000,0x100000:kernel.img;\n"
                            "flash=mmc,0:opt:raw:0x400000,0x100000:sub/skip.img;\n"
                            "flash=mmc,0:rootfs:ext4:0x500000,0x0:rootfs.img;\n");

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    thread.overlayfsDisabled = true;                     // drops the user-data entry
    thread.excludedFiles = {QStringLiteral("skip.img")}; // matched by file name only
    ASSERT_TRUE(run_to_end(thread, sink));

    const std::vector<std::string> expected = {"step 1/4 exact.img written", "step 2/4 kernel.img written",
                                               "step 3/4 skip.img skipped", "step 4/4 rootfs.img written",
                                               "finish mmcblk2 null"};
    EXPECT_EQ(summary(sink.events), expected);
    // The capital EXT4 is no MBR kind, the user-data entry left no slot,
    // and the size-0 entry runs to the end of the device.
    const std::vector<partio::extent> want = {{2048, 2048}, {10240, 6144}};
    EXPECT_EQ(partio::extents(partio::sfdisk_json(device)), want);
    EXPECT_TRUE(same_range(device, 0x100000, set.path("exact.img"), 0, MiB));
    EXPECT_TRUE(same_range(device, 0x300000, set.path("kernel.img"), 0, 64 * 1024));
    EXPECT_TRUE(same_range(device, 0x500000, set.path("rootfs.img"), 0, 3 * MiB));
    EXPECT_TRUE(zeros(device, 0x200000, MiB)) << "user data was written";
    EXPECT_TRUE(zeros(device, 0x400000, MiB)) << "excluded image was written";
}

// Layout files as they are written: blanks after the comma of start and
// size, and a grow partition listed before the partitions in front of it.
TEST(SDUpdateFailure, LayoutFilesAsTheyExistAreAccepted)
{
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", 8 * MiB);
    ASSERT_FALSE(device.empty());
    set.file("rootfs.img", pattern_bytes(MiB, 51));
    set.file("boot.img", pattern_bytes(MiB, 52));
    set.file("partmap.txt", "flash=mmc,0:rootfs:ext4:0x300000, 0x0:rootfs.img;\n"
                            "flash=mmc,0:boot:fat:0x100000, 0x100000:boot.img;\n");

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));
    EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"step 1/2 rootfs.img written",
                                                              "step 2/2 boot.img written", "finish mmcblk2 null"}));
    const std::vector<partio::extent> want = {{6144, 10240}, {2048, 2048}};
    EXPECT_EQ(partio::extents(partio::sfdisk_json(device)), want);
    EXPECT_TRUE(same_range(device, 0x300000, set.path("rootfs.img"), 0, MiB));
    EXPECT_TRUE(same_range(device, 0x100000, set.path("boot.img"), 0, MiB));
}

// A flash that takes the writes into its page cache but cannot keep them:
// the installation ends on the error, for a whole-disk image and for a
// partition layout alike, and never reports a finish.
TEST(SDUpdateFailure, AFlashThatCannotKeepTheWritesEndsOnTheError)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const struct {
        const char *what;
        bool wholeDisk;
        std::string message; // "<dir>" stands for the set directory
    } cases[] = {
        {"whole-disk image", true, "Failed to write image file: <dir>/disk.raw, retcode: -5."},
        {"partition table and image", false, "Failed to write image file: /dev/mmcblk2."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        VELLIX_FULL_LOOP_OR_SKIP(flash, 8 * MiB);
        InstallSet set;
        set.node("mmcblk2", flash->node());
        // 1000 bytes: no write of it can bypass the page cache.
        set.file("disk.raw", pattern_bytes(1000, 3));
        set.file("partmap.txt", entry("ext4", "0x100000", "0x100000", "disk.raw"));
        const OSConfig config =
            c.wholeDisk ? OSConfig(QString::fromStdString(set.dir.path()), "disk.raw") : set.plain(OSConfig::Debian);
        EventSink sink;
        SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
        ASSERT_TRUE(run_to_end(thread, sink));
        const std::vector<std::string> got = summary(sink.events);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "error: " + with_dir(c.message, set.dir.path()));
        for (const Event &e : sink.events)
            EXPECT_NE(e.type, 1111) << "finish reported";
        EXPECT_EQ(mmc_fd, -1);
    }
}
