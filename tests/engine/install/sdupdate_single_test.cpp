// Single image files: whole-disk images (raw, gzip, Android sparse), a
// parameter file given as the image, and Rockchip firmware packages, each
// installed by the thread onto a loop device or a plain file.
#include "engine/rockchip/idbloader.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/rockchip/rkfw_builder.h"
#include "tests/engine/install/sdupdate_support.h"

#include <QDir>

using namespace sdtest;

namespace
{
// The set's image as a single-image record, the way the media scan builds it.
OSConfig single(const InstallSet &set, const std::string &name)
{
    return OSConfig(QString::fromStdString(set.dir.path()), QString::fromStdString(name));
}

std::vector<Event> install(const OSConfig &config, bool lowFormat = false)
{
    EventSink sink;
    SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
    thread.lowFormat = lowFormat;
    EXPECT_TRUE(run_to_end(thread, sink));
    return sink.events;
}

std::string errorOf(const std::vector<Event> &events)
{
    for (const Event &e : events)
        if (e.isError)
            return e.message.toStdString();
    return "";
}

// Directories an unpacked package left beside the image.
QStringList unpackDirs(const std::string &dir)
{
    return QDir(QString::fromStdString(dir)).entryList({QStringLiteral("img.*")}, QDir::Dirs | QDir::Hidden);
}

// Blocks of data, of zeros written out and of a repeated byte, without holes,
// so that its sparse image covers every block.
std::string sparseSource(long long size)
{
    std::string s = pattern_bytes(static_cast<size_t>(size), 7);
    std::fill(s.begin() + size / 4, s.begin() + size / 2, '\0');
    std::fill(s.begin() + size / 2, s.begin() + size / 2 + 64 * 1024, '\x5a');
    return s;
}

// A Rockchip package: the parameter layout, two partition images, an
// idbloader of its own (which the built-in one replaces) and the package list.
struct Package {
    std::string parameter = "FIRMWARE_VER: 1.0\nMACHINE_MODEL: RK3588\nMANUFACTURER: RK3588\nTYPE: GPT\n"
                            "CMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(uboot),"
                            "0x00008000@0x00004800(boot),-@0x0000C800(rootfs:grow)\n";
    std::string list = "# name\tfile\npackage-file\tpackage-file\nparameter\tImage/parameter.txt\n"
                       "uboot\tImage/uboot.img\nboot\tImage/boot.img\n";
    std::string uboot = pattern_bytes(300 * 1024, 31);
    std::string boot = pattern_bytes(2 * MiB, 32);

    std::string update() const
    {
        rkfwtest::UpdateImage u;
        u.add("package-file", "package-file", list)
            .add("parameter", "Image/parameter.txt", rkfwtest::parm_block(parameter))
            .add("loader", "Image/idbloader.img", pattern_bytes(4096, 33))
            .add("uboot", "Image/uboot.img", uboot)
            .add("boot", "Image/boot.img", boot)
            .add("backup", "SELF");
        return u.bytes();
    }
};

// The built-in idbloader of the test board while it lives.
struct BuiltinIdbloader : enginetest::BuiltinIdbloader {
    BuiltinIdbloader() : enginetest::BuiltinIdbloader("RK3588", pattern_bytes(100 * 1024, 34)) {}
};
} // namespace

TEST(SDUpdateSingleImage, WholeDiskImagesAreWrittenAsTheirSourceExpands)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    const long long deviceSize = 16 * MiB;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", deviceSize, 512);
    const std::string dev = loop->node();
    testsupport::write_file(t / "old", pattern_bytes(deviceSize, 1));
    InstallSet set;
    set.node("mmcblk2", dev);

    testsupport::write_file(t / "raw", pattern_bytes(5 * MiB + 1000, 2));
    testsupport::write_file(t / "sparse.raw", sparseSource(6 * MiB));
    testsupport::write_file(t / "notes", "# only two key lines\nCMDLINE: mtdparts=rk29xxnand:-@0x4000(rootfs)\n"
                                         "MANUFACTURER: RK3588\n" +
                                             std::string(200, '#') + "\n");
    const struct {
        const char *name;
        std::string make;   // makes the image in the set directory from t
        std::string expand; // prints what the device must hold from byte 0
    } cases[] = {
        {"disk.img", "cp raw $SET/disk.img", "cat raw"},
        {"disk.img.gz", "gzip -c raw > $SET/disk.img.gz", "zcat $SET/disk.img.gz"},
        // Whether an image is compressed is told by its content, not its name.
        {"backup.raw", "gzip -c raw > $SET/backup.raw", "zcat $SET/backup.raw"},
        {"plain.gz", "cp raw $SET/plain.gz", "cat raw"},
        {"rootfs.img", "img2simg sparse.raw $SET/rootfs.img 4096", "simg2img $SET/rootfs.img /dev/stdout"},
        {"notes.img", "cp notes $SET/notes.img", "cat notes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fill_device(dev, t / "old"));
        const std::string env = "cd " + shq(t.path()) + " && SET=" + shq(set.dir.path()) + " && ";
        ASSERT_EQ(sh(env + c.make), 0);
        ASSERT_EQ(sh(env + c.expand + " > expected"), 0);
        const long long n = file_size_of(t / "expected");

        const std::vector<std::string> expected = {std::string("step 1/1 ") + c.name + " written",
                                                   "finish mmcblk2 null"};
        EXPECT_EQ(summary(install(single(set, c.name))), expected);
        EXPECT_TRUE(same_range(dev, 0, t / "expected", 0, n));
        // Past the image and the cleared first MiB the device keeps its
        // data, up to its last MiB, cleared of whatever table stood there.
        const long long kept = std::max(n, MiB);
        EXPECT_TRUE(same_range(dev, kept, t / "old", kept, deviceSize - MiB - kept));
        EXPECT_TRUE(zeros(dev, deviceSize - MiB, MiB));
        sh("rm -f " + shq(set.path(c.name)));
    }
}

TEST(SDUpdateSingleImage, ImageThatCannotBeWrittenLeavesTheDeviceAsItWas)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    const long long deviceSize = 8 * MiB;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", deviceSize, 512);
    const std::string dev = loop->node();
    testsupport::write_file(t / "old", pattern_bytes(deviceSize, 1));
    InstallSet set;
    set.node("mmcblk2", dev);

    // Small as a file, one block more than the device once expanded.
    enginetest::SparseImage tooWide;
    for (int i = 0; i < 4; i++)
        tooWide.fill(0, 256);
    tooWide.fill(0, static_cast<uint32_t>(deviceSize / 4096 + 1 - 4 * 256));
    // Announces one block more than its chunks hold.
    enginetest::SparseImage shortSparse;
    shortSparse.raw(pattern_bytes(4 * 4096, 5)).fill(0x11111111, 4);
    testsupport::write_file(t / "disk.img", pattern_bytes(MiB, 6));
    ASSERT_EQ(sh("cd " + shq(t.path()) + " && tar --format=v7 -cf v7.tar disk.img"), 0);
    const std::string v7tar = testsupport::read_file(t / "v7.tar");
    const struct {
        const char *name;
        std::string content;
        std::string error; // %1: the image path
    } cases[] = {
        {"one-more.img", pattern_bytes(deviceSize + 1, 2), "File too big: %1."},
        {"wide-sparse.img", tooWide.bytes(), "File too big: %1."},
        // An empty or short file is no read error; neither reaches the device.
        {"empty.img", "", "Cannot get file size: %1."},
        {"short.img", "27 bytes, no sparse header!", "Failed to write image file: %1, retcode: -2."},
        {"short-sparse.img", shortSparse.bytes(9), "Failed to write image file: %1, retcode: -1."},
        {"broken.gz", std::string("\x1f\x8b\x08\x00", 4) + pattern_bytes(200, 3), "Failed to decompress file, ret = "},
        // What is no image, whatever its name: found before the low format.
        {"zlib.img.gz", std::string("\x78\x5e\x2b\x4b\xcd\xc9\xc9\xac\x00\x00\x09\x01\x02\x95", 14),
         "Image file %1 is compressed with zlib: decompress it first."},
        {"disk.img.xz", std::string("\xfd\x37\x7a\x58\x5a\x00\x00\x04", 8) + pattern_bytes(100, 4),
         "Image file %1 is compressed with xz: decompress it first."},
        {"sparse.img.gz", enginetest::gzip_of(shortSparse.bytes()),
         "Image file %1 is an Android sparse image compressed with gzip: decompress it first."},
        {"empty.img.gz", enginetest::gzip_of(""), "Image file %1 holds no data once decompressed."},
        {"xz-inside.gz", enginetest::gzip_of(std::string("\xfd\x37\x7a\x58\x5a\x00", 6) + pattern_bytes(100, 4)),
         "Image file %1 is compressed with xz inside gzip: decompress it first."},
        // Cut inside its header: no byte of what it holds is known, but the
        // fault is.
        {"header-cut.img.gz", enginetest::gzip_of(pattern_bytes(1000, 5)).substr(0, 6),
         "Failed to write image file, the file ends too early: %1, retcode: -32."},
        // The oldest tar format has no magic.
        {"v7.img", v7tar, "Image file %1 is a tar archive: extract the image from it first."},
        {"v7.img.gz", enginetest::gzip_of(v7tar),
         "Image file %1 is a tar archive compressed with gzip: extract the image from it first."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fill_device(dev, t / "old"));
        set.file(c.name, c.content);
        const std::vector<Event> events = install(single(set, c.name), true);
        std::string error = c.error;
        const size_t marker = error.find("%1");
        if (marker != std::string::npos)
            error.replace(marker, 2, set.path(c.name));
        EXPECT_EQ(errorOf(events).substr(0, error.size()), error);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().isError);
        EXPECT_EQ(md5_of(dev), md5_of(t / "old")) << "the device was changed";
        sh("rm -f " + shq(set.path(c.name)));
    }

    // Exactly the device's size is written whole.
    set.file("exact.img", pattern_bytes(deviceSize, 4));
    EXPECT_EQ(summary(install(single(set, "exact.img"))),
              (std::vector<std::string>{"step 1/1 exact.img written", "finish mmcblk2 null"}));
    EXPECT_EQ(md5_of(dev), md5_of(set.path("exact.img")));
}

// A gzip image whose fault shows only once it is read, after its first
// bytes are on the device (damaged, cut, or larger than the device once
// expanded): the error says what is wrong with the file, in its first 60
// characters, which the panel's three lines show.
TEST(SDUpdateSingleImage, ADamagedGzipImageIsNamedByItsCause)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 16 * MiB, 512);
    InstallSet set;
    set.node("mmcblk2", loop->node());
    testsupport::write_file(t / "disk", pattern_bytes(6 * MiB, 31));
    ASSERT_EQ(sh("cd " + shq(t.path()) + " && gzip -c disk > disk.gz"), 0);
    const long long size = file_size_of(t / "disk.gz");
    const struct {
        const char *name;
        std::string make; // from disk.gz in the test's folder
        const char *cause;
        bool sound = false; // a gzip stream without fault of its own
    } cases[] = {
        {"cut.img.gz", "head -c " + std::to_string(size / 2) + " disk.gz", "the file ends too early"},
        {"no-trailer.img.gz", "head -c " + std::to_string(size - 8) + " disk.gz", "the file ends too early"},
        {"bad-crc.img.gz",
         "cp disk.gz crc.tmp && printf '\\125' | dd of=crc.tmp bs=1 seek=" + std::to_string(size - 8) +
             " conv=notrunc status=none && cat crc.tmp",
         "the compressed data is damaged"},
        {"bad-length.img.gz",
         "cp disk.gz length.tmp && printf '\\125' | dd of=length.tmp bs=1 seek=" + std::to_string(size - 2) +
             " conv=notrunc status=none && cat length.tmp",
         "the compressed data is damaged"},
        // Small as a file, one byte more than the device once expanded.
        {"too-big.img.gz", "head -c $((16 * 1024 * 1024 + 1)) /dev/zero | gzip -c",
         "the image is larger than the device", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && { " + c.make + "; } > " + shq(set.path(c.name))), 0);
        ASSERT_EQ(sh("zcat " + shq(set.path(c.name)) + " >/dev/null 2>&1") == 0, c.sound) << "what zcat says of it";
        const std::string error = errorOf(install(single(set, c.name)));
        const std::string head = std::string("Failed to write image file, ") + c.cause + ": ";
        EXPECT_EQ(error.substr(0, head.size()), head);
        // Every word of the cause begins there; the last may be cut.
        const std::string cause = c.cause;
        EXPECT_LE(error.find(c.cause) + cause.rfind(' ') + 1, 60u);
        EXPECT_NE(error.find(set.path(c.name) + ", retcode: -"), std::string::npos) << error;
        sh("rm -f " + shq(set.path(c.name)));
    }
}

TEST(SDUpdateSingleImage, ParameterFileAsTheImageLaysOutTheDevice)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    FakeBoard board("RK3588");
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    const std::string dev = loop->node();
    InstallSet set;
    set.node("mmcblk2", dev);
    set.file("uboot.img", pattern_bytes(300 * 1024, 1));
    set.file("boot.img", pattern_bytes(2 * MiB, 2));
    set.file("layout.img", "# a parameter file under another name\nFIRMWARE_VER: 1.0\nMACHINE_MODEL: RK3588\n"
                           "TYPE: GPT\nCMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(uboot),"
                           "0x00008000@0x00004800(boot),-@0x0000C800(rootfs:grow)\n");

    const std::vector<std::string> expected = {"step 1/4 idbloader.img skipped", "step 2/4 uboot.img written",
                                               "step 3/4 boot.img written", "step 4/4 - skipped",
                                               "finish mmcblk2 null"};
    EXPECT_EQ(summary(install(single(set, "layout.img"))), expected);
    const std::string verify = partio::sgdisk_verify(dev);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    EXPECT_EQ(partio::sfdisk_json(dev).parts.size(), 3u);
    EXPECT_TRUE(same_range(dev, 0x4000LL * 512, set.path("uboot.img"), 0, 300 * 1024));
    EXPECT_TRUE(same_range(dev, 0x4800LL * 512, set.path("boot.img"), 0, 2 * MiB));
}

TEST(SDUpdateSingleImage, FirmwarePackageIsUnpackedAndInstalled)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    FakeBoard board("RK3588");
    BuiltinIdbloader idbloader;
    const Package package;
    for (const char *name : {"update.img", "update.img.gz"}) {
        SCOPED_TRACE(name);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
        const std::string dev = loop->node();
        InstallSet set;
        set.node("mmcblk2", dev);
        testsupport::write_file(t / "fw", rkfwtest::firmware(t, package.update(), false));
        ASSERT_EQ(sh((std::string(name).ends_with(".gz") ? "gzip -c " : "cat ") + shq(t / "fw") + " > " +
                     shq(set.path(name))),
                  0);

        const std::vector<std::string> expected = {"step 1/4 idbloader.img written", "step 2/4 uboot.img written",
                                                   "step 3/4 boot.img written", "step 4/4 - skipped",
                                                   "finish mmcblk2 null"};
        EXPECT_EQ(summary(install(single(set, name))), expected);
        const std::string verify = partio::sgdisk_verify(dev);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        EXPECT_EQ(partio::sfdisk_json(dev).parts.size(), 3u);
        testsupport::write_file(t / "uboot", package.uboot);
        testsupport::write_file(t / "boot", package.boot);
        testsupport::write_file(t / "idbloader", idbloader.data);
        EXPECT_TRUE(same_range(dev, 0x4000LL * 512, t / "uboot", 0, 300 * 1024));
        EXPECT_TRUE(same_range(dev, 0x4800LL * 512, t / "boot", 0, 2 * MiB));
        // The built-in idbloader, not the package's own.
        EXPECT_TRUE(same_range(dev, 32768, t / "idbloader", 0, idbloader.len()));
        EXPECT_TRUE(unpackDirs(set.dir.path()).isEmpty());
    }
}

TEST(SDUpdateSingleImage, FirmwarePackageThatCannotBeUnpackedLeavesNothing)
{
    FakeBoard board("RK3588");
    BuiltinIdbloader idbloader;
    TempDir t;
    InstallSet set;
    const std::string disk = set.fileDevice("mmcblk2", pattern_bytes(16 * MiB, 1));
    const std::string before = md5_of(disk);
    // A layout beside the package, which the package must not reach.
    set.file("layout.txt", Package().parameter);

    const auto withList = [](const std::string &list) {
        Package p;
        p.list = list;
        return p.update();
    };
    const auto withoutList = [] {
        rkfwtest::UpdateImage u;
        u.add("parameter", "parameter.txt", rkfwtest::parm_block(Package().parameter));
        return u.bytes();
    };
    std::string badMd5 = rkfwtest::firmware(t, Package().update(), false);
    badMd5[badMd5.size() - 1] = badMd5.back() == '0' ? '1' : '0';
    const struct {
        const char *name;
        std::string firmware;
        std::string error;
    } cases[] = {
        {"checksum that does not match", badMd5, "Failed to unpack rk firmware."},
        {"no package list", rkfwtest::firmware(t, withoutList(), false),
         "Failed to parse rk package-file, ret = No such file or directory."},
        {"parameter file outside the package", rkfwtest::firmware(t, withList("parameter\t../layout.txt\n"), false),
         "Not found parameter file in this package."},
        {"parameter file that is a directory", rkfwtest::firmware(t, withList("parameter\tImage\n"), false),
         "Not found parameter file in this package."},
        {"parameter file not in the package", rkfwtest::firmware(t, withList("parameter\tparameter.txt\n"), false),
         "Not found parameter file in this package."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set.file("update.img", c.firmware);
        const std::vector<Event> events = install(single(set, "update.img"));
        EXPECT_EQ(errorOf(events), c.error);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().isError);
        EXPECT_TRUE(unpackDirs(set.dir.path()).isEmpty());
        EXPECT_EQ(md5_of(disk), before);
    }
}

TEST(SDUpdateSingleImage, UnpackingNeedsRoomBesideTheImage)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    FakeBoard board("RK3588");
    TempDir t;
    InstallSet set;
    const std::string disk = set.fileDevice("mmcblk2", pattern_bytes(16 * MiB, 1));
    const std::string before = md5_of(disk);
    testsupport::write_file(t / "fw", rkfwtest::firmware(t, Package().update(), false));

    // The root file system has room; the one that holds the image decides.
    const struct {
        const char *name, *tmpfsSize;
        std::string make;
        std::string error;
    } cases[] = {
        {"less than 100 MiB free", "99m", "cp fw $MEDIA/update.img", "Not enough free disk space."},
        {"decompressed package does not fit", "110m",
         "{ cat fw; head -c 120M /dev/zero; } | gzip -1 > $MEDIA/update.img",
         "Failed to decompress file, out of storage."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir media("media");
        ASSERT_EQ(sh(std::string("mount -t tmpfs -o size=") + c.tmpfsSize + " tmpfs " + shq(media.path())), 0);
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && MEDIA=" + shq(media.path()) + " && " + c.make), 0);
        const std::vector<Event> events =
            install(OSConfig(QString::fromStdString(media.path()), QStringLiteral("update.img")));
        EXPECT_EQ(errorOf(events), c.error);
        EXPECT_TRUE(unpackDirs(media.path()).isEmpty());
        EXPECT_EQ(md5_of(disk), before);
        sh("umount " + shq(media.path()));
    }
}
