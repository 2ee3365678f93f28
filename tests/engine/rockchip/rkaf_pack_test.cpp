// The update-image packer, checked by unpacking what it packed.
#include "engine/rockchip/afptool.h"
#include "engine/rockchip/crc32_rk.h"
#include "tests/engine/engine_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testsupport;
using enginetest::le32_at;

namespace
{
// A field that its text fills to the last byte has no NUL; find() then gives npos and substr()
// keeps the whole field.
std::string text_at(const std::string &s, size_t at, size_t len)
{
    const std::string field = s.substr(at, len);
    return field.substr(0, field.find('\0'));
}

// The spaces around the manufacturer's value check that the packer trims it. The list gives uboot
// and boot a size, and "-" leaves that of rootfs open.
const std::string parameter = "FIRMWARE_VER:8.1.2\nMACHINE_MODEL:RK3568\nMACHINE_ID:007\nMANUFACTURER: RK3568 Maker \n"
                              "MAGIC: 0x5041524B\nCMDLINE: console=ttyFIQ0 mtdparts=rk29xxnand:0x00002000@0x00004000"
                              "(uboot),0x00010000@0x00006000(boot:bootable),-@0x00016000(rootfs:grow) rootwait\n";
// Mixes tabs and runs of spaces, a comment line, a trailing comment and a blank line, which must
// still give seven entries. misc has no partition in the parameter text, so its header entry can
// carry no flash place.
const std::string packageFile = "# name\tfile\npackage-file\tpackage-file\nparameter parameter\n"
                                "uboot\tImage/uboot.img   # the loader\nboot  Image/boot.img\n\n"
                                "misc Image/misc.img\nrootfs\tImage/rootfs.img\nbackup\tSELF\n";

struct Source {
    // The body can use dir although it is declared below, since members are initialised before the
    // constructor body runs. The image sizes cover the padding cases: 2048 bytes fill one block,
    // 5000 need three, 0 need none and 70000 need 35.
    Source()
    {
        write_file(dir / "parameter", parameter);
        write_file(dir / "package-file", packageFile);
        sh("mkdir -p " + shq(dir / "Image"));
        write_file(dir / "Image/uboot.img", pattern_bytes(2048, 1));
        write_file(dir / "Image/boot.img", pattern_bytes(5000, 2));
        write_file(dir / "Image/misc.img", "");
        write_file(dir / "Image/rootfs.img", pattern_bytes(70000, 3));
    }
    TempDir dir{"pack-src"};
};
} // namespace

TEST(UpdateImagePacker, RoundTripThroughTheUnpacker)
{
    Source src;
    TempDir t;
    const std::string image = t / "update.img";
    ASSERT_EQ(pack_update(src.dir.path().c_str(), image.c_str()), 0);
    ASSERT_EQ(unpack_update(image.c_str(), (t / "out").c_str()), 0);
    for (const char *file :
         {"package-file", "parameter", "Image/uboot.img", "Image/boot.img", "Image/misc.img", "Image/rootfs.img"})
        EXPECT_EQ(sh("cmp " + shq(src.dir / file) + " " + shq(t / "out" + "/" + file)), 0) << file;
    // SELF stands for the update image itself, so it is listed in the header but not written out
    // as a file.
    EXPECT_FALSE(exists(t / "out/SELF"));

    const std::string bytes = read_file(image);
    // The stored length leaves out the four CRC bytes, so the CRC stands at offset length and the
    // file is four bytes longer.
    const uint32_t length = le32_at(bytes, 4);
    ASSERT_EQ(bytes.size(), length + 4u);
    EXPECT_EQ(bytes.substr(0, 4), "RKAF");
    EXPECT_EQ(le32_at(bytes, length), crc32_rk(0, bytes.data(), length));
    EXPECT_EQ(text_at(bytes, 8, 34), "RK3568");
    EXPECT_EQ(text_at(bytes, 42, 30), "007");
    EXPECT_EQ(text_at(bytes, 72, 56), "RK3568 Maker");
    // Version 8.1.2 is packed as 8 in the top byte, 1 in the next and 2 in the low 16 bits.
    EXPECT_EQ(le32_at(bytes, 132), 0x08010002u);
    ASSERT_EQ(le32_at(bytes, 136), 7u);

    // An entry without a partition has flash offset 0xFFFFFFFF and flash size 0, while rootfs with
    // its open size has 0xFFFFFFFF as the size. The parameter entry counts 12 bytes more than its
    // text: the PARM mark, the length and the CRC, four bytes each.
    const struct {
        const char *name, *file;
        uint32_t flashOffset, flashSize, size;
    } entries[] = {
        {"package-file", "package-file", 0xFFFFFFFFu, 0, uint32_t(packageFile.size())},
        {"parameter", "parameter", 0, 8192, uint32_t(parameter.size() + 12)},
        {"uboot", "Image/uboot.img", 0x4000, 0x2000, 2048},
        {"boot", "Image/boot.img", 0x6000, 0x10000, 5000},
        {"misc", "Image/misc.img", 0xFFFFFFFFu, 0, 0},
        {"rootfs", "Image/rootfs.img", 0x16000, 0xFFFFFFFFu, 70000},
        {"backup", "SELF", 0xFFFFFFFFu, 0, length + 4},
    };
    // File data begins right behind the 2048-byte header; next then follows the end of the padded
    // blocks.
    uint32_t next = 2048;
    for (size_t i = 0; i < std::size(entries); ++i) {
        const auto &e = entries[i];
        SCOPED_TRACE(e.name);
        const size_t at = 140 + 112 * i;
        EXPECT_EQ(text_at(bytes, at, 32), e.name);
        EXPECT_EQ(text_at(bytes, at + 32, 60), e.file);
        EXPECT_EQ(le32_at(bytes, at + 92), e.flashSize);
        EXPECT_EQ(le32_at(bytes, at + 100), e.flashOffset);
        EXPECT_EQ(le32_at(bytes, at + 108), e.size);
        if (std::string(e.file) == "SELF") {
            // SELF takes up no data blocks, so next stays put. Its padded size is rounded to 512
            // instead of 2048: as length is a multiple of 2048, length + 4 becomes length + 512.
            EXPECT_EQ(le32_at(bytes, at + 104), (length + 4 + 511) / 512 * 512);
            continue;
        }
        // Each file starts a block and is padded with zeros to whole blocks.
        const uint32_t pos = le32_at(bytes, at + 96), padded = le32_at(bytes, at + 104);
        EXPECT_EQ(pos, next);
        // For boot, (5000 + 2047) / 2048 * 2048 is 6144, which leaves 1144 zeros. misc gets 0, so
        // rootfs starts at the same position.
        EXPECT_EQ(padded, (e.size + 2047) / 2048 * 2048);
        EXPECT_EQ(bytes.substr(pos + e.size, padded - e.size), std::string(padded - e.size, '\0'));
        next = pos + padded;
    }
    EXPECT_EQ(next, length);
    EXPECT_EQ(bytes.substr(2048 + (packageFile.size() + 2047) / 2048 * 2048, 4), "PARM")
        << "the parameter file as its block";
}

TEST(UpdateImagePacker, RefusedSourcesLeaveNoImage)
{
    // 18 entries are one more than the 17 that fit the header, and all name an existing file, so a
    // missing file cannot be what refuses them.
    std::string many;
    for (int i = 0; i < 18; ++i)
        many += "p" + std::to_string(i) + " Image/misc.img\n";
    // Every case replaces or removes one file of an otherwise good source. The overlong text
    // passes the 2036 bytes that a 2048-byte block leaves beside the 12 bytes of PARM wrapping;
    // the broken list lacks the "@" and offset.
    const struct {
        const char *what;
        const char *file;
        std::string content; // "-" removes the file
    } cases[] = {
        {"no package list", "package-file", "-"},
        {"no parameter file", "parameter", "-"},
        {"a listed file is missing", "package-file", "boot Image/none.img\n"},
        {"a name without a file", "package-file", "boot\n"},
        {"more entries than the header holds", "package-file", many},
        {"a parameter text beyond one block", "parameter", parameter + std::string(2036, '#') + "\n"},
        {"a version that is no version", "parameter", "FIRMWARE_VER:8.1\n"},
        {"a broken partition list", "parameter", "CMDLINE: mtdparts=rk29xxnand:0x2000(uboot)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for every case, so that the damage of one does not reach the next.
        Source src;
        if (c.content == "-")
            sh("rm " + shq(src.dir / c.file));
        else
            write_file(src.dir / c.file, c.content);
        TempDir t;
        // Keeps the expected error messages out of the test output; their wording is not checked
        // here.
        testing::internal::CaptureStderr();
        EXPECT_EQ(pack_update(src.dir.path().c_str(), (t / "update.img").c_str()), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_FALSE(exists(t / "update.img"));
    }
}
