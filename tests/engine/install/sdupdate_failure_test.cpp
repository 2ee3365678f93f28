// Runs that must fail with one error event, and the rules of the partition
// map, on plain files standing in for the device (no root needed).
#include "engine/rockchip/rocknix_finish.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/install/sdupdate_support.h"

#include <fcntl.h>
#include <atomic>
#include <functional>
#include <thread>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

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
// A tmpfs of the test's, mounted at dir and let go with this object: a file
// system on no block device, which a fake sysfs and mountinfo may place on
// any disk by its device number ("MAJ:MIN") and mount id.
struct TestTmpfs {
    std::string dir;
    std::string dev;
    uint64_t mountId = 0;
    ~TestTmpfs()
    {
        if (!dir.empty())
            umount2(dir.c_str(), MNT_DETACH);
    }
};

void mount_test_tmpfs(const std::string &dir, TestTmpfs *fs)
{
    ASSERT_EQ(mount("anon", dir.c_str(), "tmpfs", 0, "mode=755"), 0);
    fs->dir = dir;
    struct statx stx;
    ASSERT_EQ(statx(AT_FDCWD, dir.c_str(), 0, STATX_MNT_ID, &stx), 0);
    fs->dev = std::to_string(stx.stx_dev_major) + ":" + std::to_string(stx.stx_dev_minor);
    fs->mountId = stx.stx_mnt_id;
}

// Swaps the file at path between two others, over and over on a thread of
// its own while it lives: a new link to each in turn (made by makeLink,
// hard or symbolic) is renamed over it.
class PathSwapper
{
public:
    PathSwapper(const std::string &path, const std::string (&targets)[2], int (*makeLink)(const char *, const char *))
        : worker([this, path, first = targets[0], second = targets[1], makeLink] {
              const std::string next = path + ".next";
              for (unsigned i = 0; !stop; ++i) {
                  unlink(next.c_str());
                  if (makeLink((i % 2 ? second : first).c_str(), next.c_str()) == 0)
                      rename(next.c_str(), path.c_str());
              }
          })
    {
    }
    ~PathSwapper()
    {
        stop = true;
        worker.join();
    }

private:
    std::atomic<bool> stop{false};
    std::thread worker;
};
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
    // A GPT laid out by a parameter line: boot and rootfs after the loader area.
    const std::string rkLayout = "TYPE: GPT\nCMDLINE: mtdparts=rk29xxnand:0x00000800@0x00002000(boot),"
                                 "-@0x00002800(rootfs:grow)\n";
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
        // What no disk is: never opened so that it could hold the run or
        // act on the open.
        {"device node leads to a FIFO", good,
         [](InstallSet &s, SDUpdateThread &) {
             ASSERT_EQ(mkfifo((s.root / "/fifo").c_str(), 0600), 0);
             s.node("mmcblk2", s.root / "/fifo");
         },
         "Fail to claim device: /dev/mmcblk2 (Block device required)", true},
        {"device node leads to a character device", good,
         [](InstallSet &s, SDUpdateThread &) { s.node("mmcblk2", "/dev/zero"); },
         "Fail to claim device: /dev/mmcblk2 (Block device required)", true},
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
        {"boot and system device both none", good,
         [](InstallSet &, SDUpdateThread &th) {
             th.bootDevice = target(7, "null");
             th.lowFormat = true;
         },
         "No device to install to: the boot and the system device are both none.", true},
        {"no image of the partition map present",
         entry("ext4", "0x100000", "0x100000", "gone.img") + entry("raw", "0x300000", "0x1000", "lost.img"),
         [](InstallSet &, SDUpdateThread &th) { th.lowFormat = true; }, "Not found any image file in <dir>.", true},
        // The set of a parameter.txt and an info.conf alone.
        {"no image of the parameter layout present", rkLayout,
         [](InstallSet &s, SDUpdateThread &th) {
             s.file("info.conf", "title=bare\n");
             th.lowFormat = true;
         },
         "Not found any image file in <dir>.", true},
        // The writer takes no file shorter than a sparse header: neither
        // for an MBR entry nor for a parameter partition.
        {"10-byte image of an MBR entry", good + entry("ext4", "0x300000", "0x100000", "ten.img"),
         [](InstallSet &s, SDUpdateThread &) { s.file("ten.img", "0123456789"); },
         "Failed to write image file: <dir>/ten.img.", true},
        {"10-byte image of a parameter partition", rkLayout,
         [](InstallSet &s, SDUpdateThread &) {
             s.file("rootfs.img", pattern_bytes(64 * 1024, 3));
             s.file("boot.img", "0123456789");
         },
         "Failed to write image file: <dir>/boot.img.", true},
        {"sparse header whose own length runs past the file", good + entry("ext4", "0x300000", "0x100000", "hdr.img"),
         [](InstallSet &s, SDUpdateThread &) {
             std::string img = enginetest::SparseImage{}.bytes();
             img[8] = 40; // file header length 40 in a file of 28 bytes, no chunks
             s.file("hdr.img", img);
         },
         "Failed to write image file: <dir>/hdr.img.", true},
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

// A set whose folder and files hold what looks like a message's own
// markers: each message names them as they are, none of "%1", "%2" or "%%"
// is taken for a place of the message.
TEST(SDUpdateFailure, MessagesShowNamesHoldingMarkersAsTheyAre)
{
    const std::string good = entry("ext4", "0x100000", "0x100000", "a.img");
    const auto single = [](SDUpdateThread &th, const char *file) {
        th.osConfig.osType = OSConfig::SingleImage;
        th.osConfig.rawImageFile = QString::fromLatin1(file);
    };
    const std::vector<FailureCase> cases = {
        {"image of the layout is a directory", good + entry("raw", "0x300000", "0x1000", "d%2%1%%.img"),
         [](InstallSet &s, SDUpdateThread &) { sh("mkdir " + shq(s.path("d%2%1%%.img"))); },
         "Fail to open file: <dir>/d%2%1%%.img, errno: 21.", true},
        {"whole-disk image is a directory", good,
         [&](InstallSet &s, SDUpdateThread &th) {
             sh("mkdir " + shq(s.path("w%1%2.raw")));
             single(th, "w%1%2.raw");
         },
         "Fail to open file: <dir>/w%1%2.raw, errno: 21.", true},
        {"whole-disk image shorter than a sparse header", good,
         [&](InstallSet &s, SDUpdateThread &th) {
             s.file("s%2%%.raw", "0123456789");
             single(th, "s%2%%.raw");
         },
         "Failed to write image file: <dir>/s%2%%.raw, retcode: -2.", true},
    };
    for (const FailureCase &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSet set("set-%1-%2-%%");
        const std::string device = set.fileDevice("mmcblk2", pattern_bytes(8 * MiB, 7));
        const std::string before = md5_of(device);
        set.file("a.img", pattern_bytes(64 * 1024, 8));
        set.file("partmap.txt", c.partmap);
        EventSink sink;
        SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
        c.prepare(set, thread);
        ASSERT_TRUE(run_to_end(thread, sink));
        const std::vector<std::string> got = summary(sink.events);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back(), "error: " + with_dir(c.message, set.dir.path()));
        EXPECT_EQ(md5_of(device), before);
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

// One image of the set missing is no reason to refuse it: that entry is
// skipped and the others are written.
TEST(SDUpdateFailure, OneMissingImageIsSkipped)
{
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", 8 * MiB);
    ASSERT_FALSE(device.empty());
    set.file("boot.img", pattern_bytes(64 * 1024, 61));
    set.file("partmap.txt", "flash=mmc,0:boot:fat:0x100000,0x100000:boot.img;\n"
                            "flash=mmc,0:rootfs:ext4:0x200000,0x0:rootfs.img;\n");
    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian), target(1, "mmcblk2"), target(7, "null"));
    ASSERT_TRUE(run_to_end(thread, sink));
    EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"step 1/2 boot.img written",
                                                              "step 2/2 rootfs.img skipped", "finish mmcblk2 null"}));
    EXPECT_TRUE(same_range(device, 0x100000, set.path("boot.img"), 0, 64 * 1024));
}

// The drive an image set is read from is refused as a target before
// anything is read from or written to it, whichever of its nodes is named:
// its disk or the partition that holds the set. The set lies on a tmpfs
// and every node carries a number of no block device (major 0), so that
// nothing could reach a disk even if the refusal failed.
TEST(SDUpdateFailure, TheDriveHoldingTheSetIsNeverATarget)
{
    VELLIX_REQUIRE_ROOT();
    char made[] = "/dev/shm/vellix-set.XXXXXX";
    if (!mkdtemp(made))
        GTEST_SKIP() << "no tmpfs at /dev/shm";
    const std::string dir = made;
    struct stat st = {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    if (major(st.st_dev) != 0) {
        sh("rm -rf " + shq(dir));
        GTEST_SKIP() << "/dev/shm is backed by a block device";
    }
    testsupport::write_file(dir + "/partmap.txt", "flash=mmc,0:boot:fat:0x100000,0x100000:boot.img;\n");
    testsupport::write_file(dir + "/boot.img", pattern_bytes(4096, 62));
    const dev_t disk = makedev(0, 250);
    const struct {
        const char *what;
        dev_t node;
    } cases[] = {{"the disk", disk}, {"the partition holding the set", st.st_dev}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSet set;
        // The tmpfs stands as the first partition of a disk of its own.
        const std::string block = "/sys/devices/virtual/block/shm";
        set.root.write(block + "/dev", "0:250\n");
        set.root.write(block + "/shm1/partition", "1\n");
        set.root.symlink("../../devices/virtual/block/shm", "/sys/dev/block/0:250");
        set.root.symlink("../../devices/virtual/block/shm/shm1",
                         "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
        ASSERT_EQ(mknod((set.root / "/dev/sda").c_str(), S_IFBLK | 0600, c.node), 0);

        OSConfig config = set.plain(OSConfig::Debian);
        config.imagePath = QString::fromStdString(dir);
        EventSink sink;
        SDUpdateThread thread(config, target(4, "sda"), target(7, "null"));
        thread.lowFormat = true;
        ASSERT_TRUE(run_to_end(thread, sink));
        EXPECT_EQ(summary(sink.events), (std::vector<std::string>{"error: The image set is read from /dev/sda: it "
                                                                  "cannot be installed onto it."}));
    }
    sh("rm -rf " + shq(dir));
}

// An image of the set that a link leads onto the target's disk, or onto a
// file system whose disk cannot be told (btrfs over a node that is gone),
// is refused before anything is written: the link is followed as the
// writer opens the file. The image lies on a tmpfs of the test's, which
// the fake sysfs and mountinfo describe in each case.
TEST(SDUpdateFailure, AnImageLinkedOntoTheTargetOrAnUnknownDiskIsRefused)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    testsupport::TempDir anon("anon");
    TestTmpfs tmpfs;
    ASSERT_NO_FATAL_FAILURE(mount_test_tmpfs(anon.path(), &tmpfs));
    const std::string &anonDev = tmpfs.dev;
    testsupport::write_file(anon / "rootfs.img", pattern_bytes(4096, 63));
    testsupport::TempDir disks("disks");
    VELLIX_LOOP_OR_SKIP(loop, disks / "flash.img", 4 * MiB, 512);
    struct stat node;
    ASSERT_EQ(stat(loop->node().c_str(), &node), 0);
    const std::string loopDev = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));

    const struct {
        const char *what;
        bool partitionOfTarget; // else: btrfs over a node that is gone
        std::string error;
    } cases[] = {
        {"on the target", true, "lies on /dev/sda: it cannot be installed onto it."},
        {"on a disk that cannot be told", false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        InstallSet set;
        set.file("partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x1000:boot.img;\n"
                                "flash=mmc,0:rootfs:raw:0x200000,0x1000:rootfs.img;\n");
        set.file("boot.img", pattern_bytes(4096, 64));
        ASSERT_EQ(symlink((anon / "rootfs.img").c_str(), set.path("rootfs.img").c_str()), 0);
        ASSERT_EQ(mknod((set.root / "/dev/sda").c_str(), S_IFBLK | 0600, node.st_rdev), 0);
        const std::string block = "/sys/devices/virtual/block/" + loop->name();
        set.root.write(block + "/dev", loopDev + "\n");
        set.root.symlink("../../devices/virtual/block/" + loop->name(), "/sys/dev/block/" + loopDev);
        if (c.partitionOfTarget) {
            set.root.write(block + "/" + loop->name() + "p1/partition", "1\n");
            set.root.symlink("../../devices/virtual/block/" + loop->name() + "/" + loop->name() + "p1",
                             "/sys/dev/block/" + anonDev);
        } else {
            sh("rm -f " + shq(set.root / "/proc/self/mountinfo"));
            set.root.write("/proc/self/mountinfo",
                           std::to_string(tmpfs.mountId) + " 1 " + anonDev + " / /x rw - btrfs /dev/gone rw\n");
        }
        const std::string image = set.path("rootfs.img");
        const std::string expected = c.partitionOfTarget ? "error: The image file " + image + " " + c.error
                                                         : "error: Cannot tell the disk of file: " + image;

        OSConfig config = set.plain(OSConfig::Debian);
        EventSink sink;
        SDUpdateThread thread(config, target(4, "sda"), target(7, "null"));
        thread.lowFormat = true;
        ASSERT_TRUE(run_to_end(thread, sink));
        EXPECT_EQ(summary(sink.events), (std::vector<std::string>{expected}));
        EXPECT_TRUE(zeros(loop->node(), 0, 4 * MiB)) << "the target was written";
    }
}

// A file of the set checked through its path and then swapped, from another
// thread over and over while the runs go, for a link to a file on the
// target: each run writes the file it checked, or refuses the one it found
// on the target, and never writes the other. A layout image, a ROCKNIX
// set's u-boot and a UFS board's idbloader, each where it goes.
TEST(SDUpdateFailure, AnImageSwappedAfterItsCheckIsNeverReadFromTheTarget)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    testsupport::TempDir anon("anon");
    TestTmpfs tmpfs;
    ASSERT_NO_FATAL_FAILURE(mount_test_tmpfs(anon.path(), &tmpfs));
    const std::string &anonDev = tmpfs.dev;
    const size_t imageSize = 256 * 1024;
    testsupport::write_file(anon / "flash.img", pattern_bytes(imageSize, 63));
    testsupport::TempDir disks("disks");
    VELLIX_LOOP_OR_SKIP(loop, disks / "flash.img", 4 * MiB, 512);
    struct stat node;
    ASSERT_EQ(stat(loop->node().c_str(), &node), 0);
    const std::string loopDev = std::to_string(major(node.st_rdev)) + ":" + std::to_string(minor(node.st_rdev));
    testsupport::write_file(disks / "old", pattern_bytes(4 * MiB, 66));
    testsupport::write_file(disks / "unit", "");

    // The ROCKNIX step's script edits a boot menu in a plain folder.
    const std::string mnt = disks / "mnt";
    sh("mkdir -p " + shq(mnt + "/extlinux"));
    testsupport::write_file(mnt + "/extlinux/extlinux.conf", "  FDT /old.dtb\n");
    struct MountPoint {
        explicit MountPoint(const std::string &dir) { rocknix_set_mount_point(dir.c_str()); }
        ~MountPoint() { rocknix_set_mount_point(nullptr); }
    } const point(mnt);
    testsupport::FakeTools tools;
    tools.addMountTools();

    const struct {
        const char *what;
        const char *swapped;
        int bootType;
        bool ufs;
        int64_t at; // where the file goes on the loop device, or on the boot unit
    } cases[] = {
        {"layout image", "rootfs.img", 4, false, 0x200000},
        {"ROCKNIX u-boot", "board_uboot.bin", 4, false, 32768},
        {"UFS idbloader", "idbloader.img", 2, true, 32768},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The tmpfs stands for a partition of the target.
        InstallSet set;
        ASSERT_EQ(mknod((set.root / "/dev/sda").c_str(), S_IFBLK | 0600, node.st_rdev), 0);
        const std::string block = "/sys/devices/virtual/block/" + loop->name();
        set.root.write(block + "/dev", loopDev + "\n");
        set.root.symlink("../../devices/virtual/block/" + loop->name(), "/sys/dev/block/" + loopDev);
        set.root.write(block + "/" + loop->name() + "p1/partition", "1\n");
        set.root.symlink("../../devices/virtual/block/" + loop->name() + "/" + loop->name() + "p1",
                         "/sys/dev/block/" + anonDev);
        // The UFS board's boot unit, present already.
        set.root.addBlockDevice("sdb", "/sys/devices/platform/2a2d0000.ufs/host0/target0:0:0/0:0:0:1/block/sdb");
        set.node("sdb", disks / "unit");
        FakeBoard board("RK3576");
        board.info.HasUFS = c.ufs;
        board.info.HasEMMC = !c.ufs;

        set.file("partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n"
                                "flash=mmc,0:rootfs:raw:0x200000,0x100000:rootfs.img;\n");
        for (const char *name : {"boot.img", "rootfs.img", "board_uboot.bin", "board.dtb", "idbloader.img"})
            set.file(name, pattern_bytes(imageSize, 64));
        set.file("good.img", pattern_bytes(imageSize, 65));
        const std::string image = set.path(c.swapped);
        const std::string links[2] = {set.path("good.img"), anon / "flash.img"};
        ASSERT_EQ(unlink(image.c_str()), 0);
        ASSERT_EQ(symlink(links[0].c_str(), image.c_str()), 0);
        OSConfig config = set.plain(OSConfig::Debian);
        if (c.swapped == std::string("board_uboot.bin"))
            make_rocknix(config, "board_uboot.bin", "board.dtb");
        config.os_idbloader_img = QStringLiteral("idbloader.img");
        const std::string written = c.ufs ? disks / "unit" : loop->node();

        const PathSwapper swapper(image, links, symlink);

        int wrote = 0, refused = 0;
        for (int run = 0; run < 40; run++) {
            SCOPED_TRACE(run);
            ASSERT_TRUE(fill_device(loop->node(), disks / "old"));
            testsupport::write_file(disks / "unit", read_file(disks / "old"));
            EventSink sink;
            SDUpdateThread thread(config, target(c.bootType, "sda"), target(7, "null"));
            ASSERT_TRUE(run_to_end(thread, sink));
            const std::vector<std::string> events = summary(sink.events);
            if (events.back() ==
                "error: The image file " + image + " lies on /dev/sda: it cannot be installed onto it.") {
                refused++;
                EXPECT_TRUE(same_range(loop->node(), 0, disks / "old", 0, 4 * MiB)) << "a refused run wrote";
                EXPECT_TRUE(same_range(disks / "unit", 0, disks / "old", 0, 4 * MiB)) << "a refused run wrote";
                continue;
            }
            ASSERT_EQ(events.back(), "finish sda null");
            wrote++;
            EXPECT_TRUE(same_range(written, c.at, set.path("good.img"), 0, imageSize))
                << "the target holds another file than the one checked";
        }
        EXPECT_EQ(wrote + refused, 40);
    }
}

// A legacy parameter layout names the partitions and is itself the text of
// the parameter block: both come from the one open of the file that was
// checked. Its path is swapped between two texts, over and over while the
// runs go, on both roads that take a parameter file (a set, and a single
// parameter file): each run places the image where the text in its blocks
// says, never by the other text.
TEST(SDUpdateFailure, AParameterTextSwappedAfterItsCheckNeverReachesTheFlash)
{
    const auto text = [](const char *start) {
        return std::string("FIRMWARE_VER: 1.0\nMACHINE_MODEL: RK3588\nMANUFACTURER: RK3588\n"
                           "CMDLINE: mtdparts=rk29xxnand:0x00000800@") +
               start + "(boot)\n";
    };
    // Behind the parameter area's 8192 sectors: 8 MiB, or 10 MiB.
    const std::string texts[2] = {text("0x00002000"), text("0x00003000")};
    const int64_t bootAt[2] = {0x4000 * 512LL, 0x5000 * 512LL};
    const size_t bootSize = 64 * KiB;
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single parameter file" : "parameter set");
        FakeBoard board("RK3588");
        InstallSet set;
        const std::string device = set.fileDevice("mmcblk2", 16 * MiB);
        ASSERT_FALSE(device.empty());
        set.file("boot.img", pattern_bytes(bootSize, 71));
        set.file("a.txt", texts[0]);
        set.file("b.txt", texts[1]);
        const std::string param = set.path("parameter.txt");
        const std::string versions[2] = {set.path("a.txt"), set.path("b.txt")};
        ASSERT_EQ(link(versions[0].c_str(), param.c_str()), 0);
        OSConfig config = set.plain(single ? OSConfig::SingleImage : OSConfig::Debian, "parameter.txt");
        if (single)
            config.rawImageFile = QStringLiteral("parameter.txt");

        const PathSwapper swapper(param, versions, link);

        for (int run = 0; run < 40; run++) {
            SCOPED_TRACE(run);
            ASSERT_EQ(truncate(device.c_str(), 0), 0);
            ASSERT_EQ(truncate(device.c_str(), 16 * MiB), 0);
            EventSink sink;
            SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
            ASSERT_TRUE(run_to_end(thread, sink));
            ASSERT_EQ(summary(sink.events).back(), "finish mmcblk2 null");
            // The text of the first block tells which one the run read.
            const std::string block = read_file(device).substr(4 * MiB, 512 * KiB);
            int v = -1;
            for (int k = 0; k < 2; k++)
                if (block.compare(8, texts[k].size(), texts[k]) == 0)
                    v = k;
            ASSERT_GE(v, 0) << "the parameter block holds neither text";
            for (int copy = 1; copy < 8; copy++)
                EXPECT_TRUE(same_range(device, 4 * MiB, device, 4 * MiB + copy * 512 * KiB, 512 * KiB)) << copy;
            EXPECT_TRUE(same_range(device, bootAt[v], set.path("boot.img"), 0, bootSize))
                << "the image is not where the text of the block places it";
            EXPECT_TRUE(zeros(device, bootAt[1 - v], bootSize)) << "the image is where the other text places it";
        }
    }
}
