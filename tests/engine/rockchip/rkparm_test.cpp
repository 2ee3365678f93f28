/*
 * Checks how a parameter file's text becomes a partition table: the CRC, the PARM block around the
 * text, the mtdparts list read into partinfo records, and the uuid lines that fill in those
 * records. Most list tests go through parse(), which hands rkparm_part_parse a zeroed table and
 * returns the result, the records and the printed text together. A uuid line is matched by name
 * against records already parsed, so the list has to come first. The last test runs the whole
 * path, writes the records to a loop device as a GPT and reads them back with sgdisk.
 */
#include "engine/rockchip/crc32_rk.h"
#include "engine/tables/gpt.h"
#include "engine/rockchip/rkimage.h"

#include "tests/engine/tables/part_io.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace testsupport;

namespace
{

// The CRC bit by bit, as its definition reads.
uint32_t crc_bitwise(uint32_t crc, const uint8_t *p, size_t n)
{
    // Works from the top bit down, with no bit reflection and no final inversion. The polynomial
    // differs in one bit from the common CRC-32 one, 0x04C11DB7, so a stock CRC-32 routine cannot
    // stand in for this.
    while (n--) {
        crc ^= static_cast<uint32_t>(*p++) << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C10DB7u : crc << 1;
    }
    return crc;
}

// A positive result is the number of records in use; the vector itself keeps its full
// MAP_PARTS_MAX length, so its size says nothing about the count.
struct parsed {
    int result;
    std::string out;
    std::vector<partinfo> records;
};

// Captures stdout itself, and googletest allows one stdout capture at a time, so a caller must not
// have one open. A null param leaves the parameter file's path to be built from dir.
parsed parse(const std::string &text, int table_type, const std::string &dir = "/img", const char *param = nullptr)
{
    parsed p;
    // Zeroed records make a field that the parser leaves alone read as 0 or as an empty string,
    // which the tests rely on for images and uuids.
    p.records.assign(MAP_PARTS_MAX, partinfo{});
    testing::internal::CaptureStdout();
    p.result = rkparm_part_parse(text.c_str(), p.records.data(), dir.c_str(), table_type, param);
    p.out = testing::internal::GetCapturedStdout();
    return p;
}

std::string name_of(const partinfo &p)
{
    // strnlen stops at the end of the field, so a name that fills it without a NUL is still read
    // within bounds.
    return std::string(p.name, strnlen(p.name, sizeof p.name));
}

} // namespace

TEST(Crc32Rk, KnownValueAndDefinition)
{
    EXPECT_EQ(crc32_rk(0, "abc", 3), 0x3A06543Eu);
    // The result of one call is the start value of the next, so data can be summed in pieces.
    EXPECT_EQ(crc32_rk(crc32_rk(0, "ab", 2), "c", 1), 0x3A06543Eu);
    EXPECT_EQ(crc32_rk(0xDEADBEEF, "", 0), 0xDEADBEEFu);
    std::vector<uint8_t> data(257);
    // The fixed seed gives the same bytes on every run, so a mismatch can be repeated.
    std::mt19937 gen(3);
    for (auto &b : data)
        b = static_cast<uint8_t>(gen());
    for (uint32_t init : {0u, 0xFFFFFFFFu, 0x12345678u})
        EXPECT_EQ(crc32_rk(init, data.data(), data.size()), crc_bitwise(init, data.data(), data.size()));
}

TEST(RkParm, ParmBlock)
{
    // The text starts at the front of the buffer and is moved back by 8 in place, so the buffer
    // needs 12 bytes beyond the text: 4 + 4 + 3 + 4 = 15.
    uint8_t block[15] = {'x', 'y', 'z'};
    // The return value 11 counts the 8 header bytes and the text, but not the four CRC bytes
    // written behind them.
    EXPECT_EQ(rkimg_build_parameter(block, 3), 11);
    const uint32_t crc = crc32_rk(0, "xyz", 3);
    // Length and CRC are stored low byte first.
    const uint8_t want[15] = {'P',
                              'A',
                              'R',
                              'M',
                              3,
                              0,
                              0,
                              0,
                              'x',
                              'y',
                              'z',
                              static_cast<uint8_t>(crc),
                              static_cast<uint8_t>(crc >> 8),
                              static_cast<uint8_t>(crc >> 16),
                              static_cast<uint8_t>(crc >> 24)};
    EXPECT_EQ(memcmp(block, want, sizeof want), 0);
    EXPECT_EQ(rkimg_build_parameter(block, -1), -EINVAL);
}

// Legacy layouts: the idbloader and parameter areas first, the list behind
// the parameter area; raw names, flags and image paths.
TEST(RkParm, LegacyLayout)
{
    TempDir t;
    write_file(t / "boot.img", "b");
    write_file(t / "uboot.img", "u");
    // The list has to end at the blank before rootwait, and the item on the second line must not
    // be read. Four items and two fixed records make 6.
    const std::string text = "CMDLINE: console=ttyFIQ0 root=PARTUUID=614e0000-0000 mtdparts=rk29xxnand:"
                             "0x00002000@0x00002000(uboot),0x00002000@0x00004000(misc),"
                             "0x00010000@0x00006000(boot:bootable),-@0x00016000(userdata:grow) rootwait\r\n"
                             "0x1@0x1(not_this_line)";
    auto p = parse(text, PART_TABLE_TYPE_RK, t.path());
    ASSERT_EQ(p.result, 6) << p.out;

    const auto &idb = p.records[0];
    EXPECT_EQ(name_of(idb), "idbloader.img");
    EXPECT_EQ(idb.start, 64);
    EXPECT_EQ(idb.size, 5120);
    EXPECT_EQ(idb.flags, PART_FS_IDB);
    // The two fixed records get their path even though neither file was written to the directory;
    // a listed partition without a file, such as misc, gets an empty path.
    EXPECT_EQ(std::string(idb.image), t / "idbloader.img");

    const auto &parm = p.records[1];
    EXPECT_EQ(name_of(parm), "parameter.txt");
    // The parameter area covers sectors 8192 to 16383. List offsets are shifted by 8192, so uboot
    // at 0x2000 lands on 16384, directly behind it.
    EXPECT_EQ(parm.start, 8192);
    EXPECT_EQ(parm.size, 8192);
    EXPECT_EQ(parm.flags, PART_FS_PARM);
    EXPECT_EQ(parm.index, 1u);
    EXPECT_EQ(std::string(parm.image), t / "parameter.txt");

    // A "-" size is stored as 0. The flags here follow the name, raw for uboot and misc, while
    // bootable is set by the ":bootable" suffix and not by ":grow".
    struct {
        const char *name;
        int64_t start, size;
        uint32_t flags, bootable;
        std::string image;
    } want[] = {
        {"uboot", 0x2000 + 8192, 0x2000, PART_FS_RAW, 0, t / "uboot.img"},
        {"misc", 0x4000 + 8192, 0x2000, PART_FS_RAW, 0, ""},
        {"boot", 0x6000 + 8192, 0x10000, PART_FS_RKPARM, 1, t / "boot.img"},
        {"userdata", 0x16000 + 8192, 0, PART_FS_RKPARM, 0, ""},
    };
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(want[i].name);
        const auto &r = p.records[2 + i];
        EXPECT_EQ(name_of(r), want[i].name);
        EXPECT_EQ(r.start, want[i].start);
        EXPECT_EQ(r.size, want[i].size);
        EXPECT_EQ(r.flags, want[i].flags);
        EXPECT_EQ(r.bootable, want[i].bootable);
        EXPECT_EQ(r.index, static_cast<uint32_t>(2 + i));
        EXPECT_EQ(r.is_mbr, 0);
        EXPECT_EQ(std::string(r.image), want[i].image);
    }

    // A path given as param replaces the one built from the directory.
    auto own = parse(text, PART_TABLE_TYPE_RK, t.path(), "/tmp/set/parameter.txt");
    EXPECT_EQ(std::string(own.records[1].image), "/tmp/set/parameter.txt");
}

// GPT layouts: no parameter area, no bias; A/B slots share one image file;
// long names keep 32 characters.
TEST(RkParm, GptLayout)
{
    TempDir t;
    write_file(t / "boot.img", "b");
    write_file(t / "kernel.img", "k");
    const std::string long_name(40, 'n');
    // The device name before the colon may be empty, and the last item's capital "0X" must be read
    // as hex too.
    const std::string text = "CMDLINE:mtdparts=:0x2000@0x4000(boot_a),0x2000@0x6000(boot_b),0x2000@0x8000(system_a),"
                             "0x2000@0xA000(kernel),0X2000@0XC000(" +
                             long_name + ")";
    auto p = parse(text, PART_TABLE_TYPE_GPT, t.path());
    // Five items and the idbloader record, as a GPT layout has no parameter record.
    ASSERT_EQ(p.result, 6) << p.out;
    EXPECT_EQ(name_of(p.records[1]), "boot_a");
    EXPECT_EQ(p.records[1].start, 0x4000);
    EXPECT_EQ(p.records[1].index, 1u);
    // boot_a and boot_b both drop their slot suffix to find boot.img; system_a stays empty because
    // there is no system.img.
    EXPECT_EQ(std::string(p.records[1].image), t / "boot.img");
    EXPECT_EQ(std::string(p.records[2].image), t / "boot.img");
    EXPECT_EQ(std::string(p.records[3].image), "");
    EXPECT_EQ(p.records[4].flags, PART_FS_RAW);
    EXPECT_EQ(std::string(p.records[4].image), t / "kernel.img");
    EXPECT_EQ(name_of(p.records[5]), long_name.substr(0, 32));
    EXPECT_EQ(p.records[5].start, 0xC000);

    // Without a list only the fixed records remain.
    EXPECT_EQ(parse("CMDLINE: console=ttyFIQ0", PART_TABLE_TYPE_GPT).result, 1);
    // The word mtdparts without "=" counts as no list, which leaves the two fixed records of this
    // layout.
    EXPECT_EQ(parse("CMDLINE: mtdparts", PART_TABLE_TYPE_RK).result, 2);
    // An item without its ')', or none at all, ends the list.
    for (const char *end : {"0x2000@0x6000(b", "0x2000@0x60", ""})
        EXPECT_EQ(parse(std::string("CMDLINE: mtdparts=:0x2000@0x4000(a),") + end, PART_TABLE_TYPE_GPT).result, 2);
    EXPECT_EQ(parse("CMDLINE: mtdparts=:", PART_TABLE_TYPE_GPT).result, 1);
}

TEST(RkParm, RefusedLists)
{
    // The items lie end to end, 0x100 sectors each from 0x10000 on, so they do not overlap and
    // their number is the one thing wrong. With the idbloader record they need one place more than
    // the table has.
    std::string many = "CMDLINE: mtdparts=:";
    for (int i = 0; i < MAP_PARTS_MAX; i++) {
        char item[40];
        snprintf(item, sizeof item, "%s0x100@0x%x(p%d)", i ? "," : "", 0x10000 + 0x100 * i, i);
        many += item;
    }
    // Bad syntax and bad names give -EINVAL, an overlap -1 and a full table -E2BIG. The item
    // "beyond 64-bit bytes" has numbers that fit, but it ends at sector 2^54, which is 2^63 bytes
    // at 512 a sector. uboot at 0 is shifted to 8192, onto the parameter area, and 0x1000 is 4096,
    // inside the idbloader area of 64 to 5183. A "-" partition reaches to the end of the disk, so
    // nothing may follow it although its stored size is 0.
    struct {
        const char *what;
        std::string text;
        int type;
        int result;
        const char *message;
    } cases[] = {
        {"no CMDLINE", "mtdparts=:0x2000@0x4000(a)", PART_TABLE_TYPE_GPT, -EINVAL, ""},
        {"junk in a size", "CMDLINE: mtdparts=:0x20g0@0x4000(a)", PART_TABLE_TYPE_GPT, -EINVAL, "invalid mtdparts"},
        {"junk in an offset", "CMDLINE: mtdparts=:0x2000@0x40z0(a)", PART_TABLE_TYPE_GPT, -EINVAL, "invalid mtdparts"},
        {"no digits", "CMDLINE: mtdparts=:0x@0x4000(a)", PART_TABLE_TYPE_GPT, -EINVAL, "invalid mtdparts"},
        {"no separator", "CMDLINE: mtdparts=:0x2000 0x4000(a)", PART_TABLE_TYPE_GPT, -EINVAL, "invalid mtdparts"},
        {"junk after an item", "CMDLINE: mtdparts=:0x2000@0x4000(a);0x2000@0x6000(b)", PART_TABLE_TYPE_GPT, -EINVAL,
         "invalid mtdparts"},
        {"64-bit overflow", "CMDLINE: mtdparts=:0x10000000000000000@0x4000(a)", PART_TABLE_TYPE_GPT, -EINVAL,
         "invalid mtdparts"},
        {"beyond 64-bit bytes", "CMDLINE: mtdparts=:0x20000000000000@0x20000000000000(a)", PART_TABLE_TYPE_GPT, -EINVAL,
         "invalid mtdparts"},
        {"slash in a name", "CMDLINE: mtdparts=:0x2000@0x4000(a/b)", PART_TABLE_TYPE_GPT, -EINVAL, "invalid part name"},
        {"dot-dot name", "CMDLINE: mtdparts=:0x2000@0x4000(..:grow)", PART_TABLE_TYPE_RK, -EINVAL, "invalid part name"},
        {"two items overlap", "CMDLINE: mtdparts=:0x400@0x8000(a),0x400@0x8200(b)", PART_TABLE_TYPE_GPT, -1,
         "** Fail: overlapped part b (0x8200 < 0x8400) **\n"},
        {"over the parameter area", "CMDLINE: mtdparts=:0x2000@0x0(uboot)", PART_TABLE_TYPE_RK, -1,
         "overlapped part uboot"},
        {"over the idbloader area", "CMDLINE: mtdparts=:0x1000@0x1000(uboot)", PART_TABLE_TYPE_GPT, -1,
         "overlapped part uboot"},
        {"inside a grow partition", "CMDLINE: mtdparts=:-@0x8000(userdata:grow),0x2000@0x10000(b)", PART_TABLE_TYPE_GPT,
         -1, "overlapped part b"},
        {"more records than the table", many, PART_TABLE_TYPE_GPT, -E2BIG, "more than 32 partitions"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto p = parse(c.text, c.type);
        EXPECT_EQ(p.result, c.result);
        // An empty message is found in any text, so for that case the result code alone counts.
        EXPECT_NE(p.out.find(c.message), std::string::npos) << p.out;
    }
    // One record fewer fills the table exactly.
    EXPECT_EQ(parse(many.substr(0, many.rfind(',')), PART_TABLE_TYPE_GPT).result, MAP_PARTS_MAX);
    // An image path that would not fit its field is refused, not cut.
    const std::string deep = "/" + std::string(234, 'd');
    // The directory has 235 characters. "/idbloader.img" makes 249, which still fits the field.
    EXPECT_EQ(parse("CMDLINE: mtdparts=:0x2000@0x4000(boot)", PART_TABLE_TYPE_GPT, deep).result, 2);
    // "/boot_partition_image.img" makes 260 characters, which is too long. The length is refused
    // although no such file exists.
    EXPECT_EQ(parse("CMDLINE: mtdparts=:0x2000@0x4000(boot_partition_image)", PART_TABLE_TYPE_GPT, deep).result,
              -ENAMETOOLONG);
}

TEST(RkParm, UuidLines)
{
    auto p =
        parse("CMDLINE: mtdparts=:0x2000@0x4000(boot_a),0x2000@0x6000(boot_b),-@0x8000(rootfs)", PART_TABLE_TYPE_GPT);
    ASSERT_EQ(p.result, 4);
    auto *r = p.records.data();
    testing::internal::CaptureStdout();
    // "boot" finds boot_a by its name without the slot suffix and stops there, so boot_b keeps an
    // empty uuid. The line's newline does not get into the stored or printed value.
    EXPECT_EQ(rkparm_uuid_parse("boot=614e0000-0000-4b53-8000-1d28000054a9\n", r, 4), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "boot_a: 614e0000-0000-4b53-8000-1d28000054a9\n");
    EXPECT_STREQ(r[1].uuid, "614e0000-0000-4b53-8000-1d28000054a9");
    EXPECT_STREQ(r[2].uuid, "");

    // An unknown name, a line without "=", an empty name, and a longer name that merely begins
    // with a partition's name.
    for (const char *no :
         {"data=614e0000-0000-4b53-8000-1d28000054a9", "rootfs 614e0000", "=614e0000", "rootfs_and_more=614e0000"}) {
        SCOPED_TRACE(no);
        EXPECT_EQ(rkparm_uuid_parse(no, r, 4), 0);
    }
    // With a count of 0 no record is looked at, although rootfs is in the table.
    EXPECT_EQ(rkparm_uuid_parse("rootfs=x", r, 0), 0);
    EXPECT_STREQ(r[3].uuid, "");
}

// A parameter file as image sets bring it, taken line by line the way the
// installer reads it, becomes a GPT on a loop device.
TEST(RkParm, ParameterFileIntoGpt)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const std::string parameter =
        "FIRMWARE_VER: 1.0\n"
        "MACHINE_MODEL: RK3568\n"
        "MACHINE_ID: 007\n"
        "MANUFACTURER: RK3568\n"
        "MAGIC: 0x5041524B\n"
        "ATAG: 0x00200800\n"
        "MACHINE: 0xffffffff\n"
        "CHECK_MASK: 0x80\n"
        "PWR_HLD: 0,0,A,0,1\n"
        "TYPE: GPT\n"
        "# CMDLINE: mtdparts=:0x1@0x1(commented_out)\n"
        "CMDLINE: mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00002000@0x00006000(misc),"
        "0x00008000@0x00008000(boot:bootable),0x00004000@0x00010000(recovery),"
        "0x00002000@0x00014000(backup),0x00006000@0x00016000(rootfs),"
        "-@0x0001c000(userdata:grow)\n"
        "uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n";
    TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk.img", 64 * MiB, 512);

    std::vector<partinfo> records(MAP_PARTS_MAX);
    // The type in force when the CMDLINE line is read decides the layout, so the lines that set it
    // must come before that one. Here MANUFACTURER first sets RK and TYPE then changes it to GPT.
    int table_type = PART_TABLE_TYPE_MBR;
    int count = 0;
    std::istringstream in(parameter);
    for (std::string line; std::getline(in, line);) {
        line += "\n";
        // Without this, the commented-out CMDLINE line would be parsed as a list.
        if (line[0] == '#')
            continue;
        if (line.find("MANUFACTURER:") != std::string::npos && line.find("RK") != std::string::npos)
            table_type = PART_TABLE_TYPE_RK;
        else if (line.find("TYPE:") != std::string::npos && line.find("GPT") != std::string::npos)
            table_type = PART_TABLE_TYPE_GPT;
        if (line.find("CMDLINE:") != std::string::npos && line.find("mtdparts") != std::string::npos) {
            count = rkparm_part_parse(line.c_str(), records.data(), t.path().c_str(), table_type, nullptr);
            if (table_type != PART_TABLE_TYPE_GPT)
                table_type = PART_TABLE_TYPE_RK;
        } else if (line.find("uuid:") != std::string::npos && count >= 1) {
            // The 5 skips "uuid:", so the parser gets "rootfs=..." as in the test above. It needs
            // the count from the CMDLINE line, which must have been read by then.
            rkparm_uuid_parse(line.c_str() + line.find("uuid:") + 5, records.data(), count);
        }
    }
    ASSERT_EQ(table_type, PART_TABLE_TYPE_GPT);
    ASSERT_EQ(count, 8);
    // The first record, the idbloader, gets no GPT entry, so the table starts at the second record
    // and takes 7 of the 8. The disk has 64 MiB / 512 = 131072 sectors.
    ASSERT_EQ(gpt_part_table_make(loop->node().c_str(), 64 * MiB / 512, 512, records.data() + 1, count - 1,
                                  partio::pwrite_fn),
              0);

    std::string out;
    sh(tool("sgdisk") + " -v " + loop->node() + " 2>&1", &out);
    EXPECT_NE(out.find("No problems found"), std::string::npos) << out;
    sh(tool("sgdisk") + " -p " + loop->node() + " 2>/dev/null", &out);
    std::vector<std::string> rows;
    // Starts behind the column titles, of which Name is the last.
    std::istringstream table(out.substr(out.find("Name\n") + 5));
    for (std::string row; std::getline(table, row);) {
        std::istringstream cols(row);
        std::string n, start, end, size, unit, code, name;
        // sgdisk prints the size as a number and a unit, which takes two reads before the code and
        // the name.
        cols >> n >> start >> end >> size >> unit >> code >> name;
        rows.push_back(n + " " + start + " " + end + " " + name);
    }
    // The end sector is inclusive: uboot is 16384 + 8192 - 1 = 24575. userdata grows to the last
    // usable sector, 131072 - 34 = 131038, as the backup GPT takes the last 33.
    const std::vector<std::string> want = {
        "1 16384 24575 uboot",  "2 24576 32767 misc",    "3 32768 65535 boot",       "4 65536 81919 recovery",
        "5 81920 90111 backup", "6 90112 114687 rootfs", "7 114688 131038 userdata",
    };
    EXPECT_EQ(rows, want) << out;
    // sgdisk prints GUIDs in capitals, so the lower-case value from the uuid line is expected in
    // upper case.
    sh(tool("sgdisk") + " -i 6 " + loop->node() + " 2>/dev/null", &out);
    EXPECT_NE(out.find("Partition unique GUID: 614E0000-0000-4B53-8000-1D28000054A9"), std::string::npos) << out;
    // The ":bootable" suffix on boot ends up as attribute bit 2, printed as the value 4.
    sh(tool("sgdisk") + " -i 3 " + loop->node() + " 2>/dev/null", &out);
    EXPECT_NE(out.find("Attribute flags: 0000000000000004"), std::string::npos) << out;
}
