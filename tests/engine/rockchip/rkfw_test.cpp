#include "engine/rockchip/afptool.h"
#include "engine/rockchip/crc32_rk.h"
#include "engine/rockchip/img_unpack.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/rockchip/rkfw_builder.h"

#include <algorithm>
#include <cctype>
#include <gtest/gtest.h>
#include <set>

using namespace testsupport;
using namespace enginetest;
using namespace rkfwtest;

namespace
{

// What the install step does with a package: the update image out of the
// firmware file, then its files into a directory.
int unpack_package(const TempDir &t, const std::string &fw_bytes)
{
    write_file(t / "fw.img", fw_bytes);
    int ret = unpack_rom((t / "fw.img").c_str(), (t / "unpack.img").c_str());
    if (ret != 0)
        return ret;
    return unpack_update((t / "unpack.img").c_str(), (t / "pkg").c_str());
}

// Every file below dir, as paths relative to it.
std::set<std::string> files_below(const std::string &dir)
{
    std::string out;
    sh("cd " + shq(dir) + " && find . -type f | cut -c3-", &out);
    std::set<std::string> files;
    size_t start = 0;
    for (size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        files.insert(out.substr(start, end - start));
    return files;
}

const std::string parameter_text = "FIRMWARE_VER:1.0\nMACHINE_MODEL:test\n"
                                   "CMDLINE:mtdparts=rk29xxnand:0x2000@0x2000(uboot),-@0x4000(rootfs:grow)\n";
const std::string long_name = "deep/" + std::string(55, 'n'); // fills its field: no NUL

UpdateImage sample_update()
{
    UpdateImage u;
    u.add("parameter", "parameter.txt", parm_block(parameter_text))
        .add("uboot", "Image/uboot.img", pattern_bytes(5000, 1))
        .add("boot", "a/b/c.img", pattern_bytes(70000, 2))
        .add("misc", "Image/misc.img", "")
        .add("rootfs", long_name, pattern_bytes(1025, 3))
        .add("backup", "SELF");
    return u;
}

} // namespace

TEST(RockchipFirmware, PackageIsUnpackedByteForByte)
{
    for (bool upper : {false, true}) {
        SCOPED_TRACE(upper ? "upper-case MD5" : "lower-case MD5");
        TempDir t;
        Log log;
        const UpdateImage u = sample_update();
        const std::string update = u.bytes();
        ASSERT_EQ(unpack_package(t, firmware(t, update, upper)), 0);

        EXPECT_EQ(read_file(t / "unpack.img"), update);
        EXPECT_EQ(files_below(t / "pkg"), (std::set<std::string>{"parameter.txt", "Image/uboot.img", "a/b/c.img",
                                                                 "Image/misc.img", long_name}));
        // The parameter file is the bare text, without its PARM wrapping.
        EXPECT_EQ(read_file(t / "pkg/parameter.txt"), parameter_text);
        for (size_t i = 1; i < 5; ++i)
            EXPECT_EQ(read_file(t / ("pkg/" + u.entries[i].file)), u.entries[i].data) << u.entries[i].file;
        for (const char *line : {"rom version: 1.2.3\n", "build time: 2024-05-06 07:08:09\n", "chip: 33353638\n",
                                 "checking md5sum....OK\n", "Check file...OK\n", "Skip SELF file.\n",
                                 "a/b/c.img\t0x00002800\t0x00011170\n"})
            EXPECT_TRUE(log.has(line)) << line;
    }
}

// A firmware file that fails its check leaves neither the update image nor
// the package directory.
TEST(RockchipFirmware, BadFirmwareFileLeavesNothing)
{
    TempDir fx;
    const std::string update = sample_update().bytes();
    const std::string good = firmware(fx, update, false);
    std::string wrong_md5 = good;
    wrong_md5[wrong_md5.size() - 5] = wrong_md5[wrong_md5.size() - 5] == '0' ? '1' : '0';
    std::string not_rkfw = good;
    not_rkfw[3] = 'X';
    // Offset and length that add up, in 32 bits only, to the end of the
    // header, where the header's own MD5 stands.
    std::string wrapping = good.substr(0, 102);
    put32(wrapping, 33, 204);
    put32(wrapping, 37, static_cast<uint32_t>(0x100000000LL + 102 - 204));
    wrapping += md5_of(fx, wrapping) + update;

    const struct {
        const char *what;
        std::string bytes;
        bool md5_checked;
    } cases[] = {
        {"wrong MD5", wrong_md5, true},
        {"cut inside the header", good.substr(0, 50), false},
        {"cut inside the update image", good.substr(0, 102 + update.size() / 2), true},
        {"cut inside the MD5", good.substr(0, good.size() - 1), true},
        {"not a firmware file", not_rkfw, false},
        {"image length wrapping around 4 GiB", wrapping, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        Log log;
        EXPECT_EQ(unpack_package(t, c.bytes), -1);
        EXPECT_FALSE(exists(t / "unpack.img"));
        EXPECT_FALSE(exists(t / "pkg"));
        EXPECT_EQ(log.has("Not match!\n"), c.md5_checked);
    }
    TempDir t;
    EXPECT_EQ(unpack_rom((t / "absent.img").c_str(), (t / "unpack.img").c_str()), -1);
    EXPECT_FALSE(exists(t / "unpack.img"));
}

// A broken or hostile update image is refused before the first file is
// written, even when entries before the bad one are good.
TEST(RockchipUpdateImage, InvalidImageWritesNothing)
{
    auto with = [](const std::function<void(UpdateImage &)> &change) {
        UpdateImage u;
        u.add("uboot", "Image/uboot.img", pattern_bytes(3000, 4));
        change(u);
        return u.bytes();
    };
    const std::string good = with([](UpdateImage &) {});
    std::string flipped = good;
    flipped[2048 + 100] ^= 1;
    std::string bad_magic = good;
    bad_magic[1] = 'X';

    const struct {
        const char *what;
        std::string bytes;
        const char *stderr_text;
    } cases[] = {
        {"a changed byte", flipped, ""},
        {"cut inside the header", good.substr(0, 1000), "Can't read image header\n"},
        {"cut inside the CRC", good.substr(0, good.size() - 2), "Can't read crc checksum\n"},
        {"not an update image", bad_magic, "Invalid header magic\n"},
        // The entry's own block is the last, from 6144 to the end at 8192.
        {"entry one byte past the end", with([](UpdateImage &u) { u.add("boot", "boot.img", "x").force(6144, 2049); }),
         "Invalid part: boot\n"},
        {"entry wrapping around 4 GiB in 32 bits",
         with([](UpdateImage &u) { u.add("boot", "boot.img", "x").force(0xFFFFF800u, 0x1000); }),
         "Invalid part: boot\n"},
        {"more entries than the header holds", with([](UpdateImage &u) {
             while (u.entries.size() < 17)
                 u.add("backup", "SELF");
             u.count = 18;
         }),
         ""},
        {"name leaving the directory", with([](UpdateImage &u) { u.add("evil", "../evil.img", "x"); }),
         "Invalid part: evil\n"},
        {"name leaving it further down", with([](UpdateImage &u) { u.add("evil", "sub/../../evil.img", "x"); }),
         "Invalid part: evil\n"},
        {"absolute name", with([](UpdateImage &u) { u.add("evil", "/evil.img", "x"); }), "Invalid part: evil\n"},
        {"empty name", with([](UpdateImage &u) { u.add("evil", "", "x"); }), "Invalid part: evil\n"},
        {"parameter entry smaller than its PARM header",
         with([](UpdateImage &u) { u.add("parameter", "parameter.txt", "PARM\0\0\0\0"); }),
         "Invalid part: parameter\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "update.img", c.bytes);
        testing::internal::CaptureStderr();
        const int ret = unpack_update((t / "update.img").c_str(), (t / "out/pkg").c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(ret, -1);
        EXPECT_FALSE(exists(t / "out"));
        EXPECT_FALSE(exists(t / "evil.img"));
        EXPECT_NE(err.find(c.stderr_text), std::string::npos) << err;
    }

    // A full header, and an entry that ends exactly at the end of the image,
    // are good.
    TempDir t;
    write_file(t / "full.img", with([](UpdateImage &u) {
                   while (u.entries.size() < 17)
                       u.add("backup", "SELF");
               }));
    EXPECT_EQ(unpack_update((t / "full.img").c_str(), (t / "full").c_str()), 0);
    EXPECT_EQ(read_file(t / "full/Image/uboot.img"), pattern_bytes(3000, 4));
    write_file(t / "update.img", with([](UpdateImage &u) { u.add("boot", "boot.img", "x").force(6144, 2048); }));
    EXPECT_EQ(unpack_update((t / "update.img").c_str(), (t / "pkg").c_str()), 0);
    EXPECT_EQ(read_file(t / "pkg/boot.img"), "x" + std::string(2047, '\0'));
}

TEST(RockchipUpdateImage, ImageWithoutFilesExtractsNothing)
{
    UpdateImage empty;
    UpdateImage self_only;
    self_only.add("backup", "SELF");
    for (const UpdateImage &u : {empty, self_only}) {
        TempDir t;
        write_file(t / "update.img", u.bytes());
        EXPECT_EQ(unpack_update((t / "update.img").c_str(), (t / "pkg").c_str()), 0);
        EXPECT_FALSE(exists(t / "pkg"));
    }
}

// Files are only ever created new: a link or a file in their place, or a
// file where a directory should be, fails the unpack and leaves what was
// there as it was.
TEST(RockchipUpdateImage, EntryThatCannotBeExtractedFailsTheUnpack)
{
    const struct {
        const char *what;
        UpdateImage update;
        bool link; // Image/boot.img below the output directory links to a file outside
    } cases[] = {
        {"a link in the file's place", UpdateImage().add("boot", "Image/boot.img", "new"), true},
        {"two entries of one name",
         UpdateImage().add("boot", "boot.img", "first").add("recovery", "boot.img", "second"), false},
        {"a file where a directory should be", UpdateImage().add("a", "a", "file").add("b", "a/b.img", "x"), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "outside", "keep");
        ASSERT_EQ(sh("mkdir -p " + shq(t / "pkg/Image")), 0);
        if (c.link) {
            ASSERT_EQ(symlink((t / "outside").c_str(), (t / "pkg/Image/boot.img").c_str()), 0);
        }
        write_file(t / "update.img", c.update.bytes());
        EXPECT_EQ(unpack_update((t / "update.img").c_str(), (t / "pkg").c_str()), -1);
        EXPECT_EQ(read_file(t / "outside"), "keep");
    }

    // The update image's own output follows no link either.
    TempDir t;
    write_file(t / "elsewhere", "keep");
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "unpack.img").c_str()), 0);
    write_file(t / "fw.img", firmware(t, sample_update().bytes(), false));
    EXPECT_EQ(unpack_rom((t / "fw.img").c_str(), (t / "unpack.img").c_str()), -1);
    EXPECT_EQ(read_file(t / "elsewhere"), "keep");
}
