/*
 * Writes MBR partition tables through a callback and reads them back twice, with sfdisk and with
 * the engine's own reader, so that writer and reader cannot agree on a shared mistake. Layouts are
 * given in 512-byte units; expected_listing and read_back turn both sides into device sectors
 * before they are compared. With more than four partitions, the first three stay primary and the
 * rest become logical ones in an extended partition, chained by EBRs. Other tests feed the reader
 * tables made by sfdisk or with broken links, and give the writer layouts it must refuse before
 * touching the disk.
 */
#include "engine/tables/part.h"

#include "board/seams.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

using namespace testsupport;
using enginetest::log_text;
using partio::mem_write_fn;
using partio::mem_writes;
using partio::sfdisk_part;

namespace
{

// In 512-byte units, also where a case passes 4096 as the sector size.
constexpr int64_t DEV_SECTORS = 64 * MiB / 512; // 131072

int short_write_fn(const char *, int64_t, int64_t, const void *)
{
    // A positive count below one sector: the writer has to compare it with the length it asked
    // for, not just test its sign.
    return 100;
}

uint32_t entry_field(const std::vector<uint8_t> &sector, int slot, int field)
{
    // Entries are 16 bytes from byte 446 on, in an MBR and an EBR alike. Field 8 is the start and
    // field 12 the size, so the size in slot 3 is read at 446 + 48 + 12 = 506.
    return part_get_le32(sector.data() + 446 + 16 * slot + field);
}

// n partitions of 1 MiB, 2 MiB apart from 1 MiB on, each EBR right behind
// the partition before it; the last runs to the end.
std::vector<mbr_part> spaced(int n)
{
    std::vector<mbr_part> v;
    // For n = 5 the starts are 2048, 6144, 10240, 14336 and 18432. An EBR lies 2048 before its
    // partition, so the fourth has it at 12288, exactly where the third ends.
    for (int i = 0; i < n; i++)
        v.push_back({2048 + 4096LL * i, i == n - 1 ? 0 : 2048});
    return v;
}

// What sfdisk must list for a layout of ours, in device sectors of k × 512.
std::vector<sfdisk_part> expected_listing(const std::vector<mbr_part> &parts, int64_t dev, int k)
{
    std::vector<sfdisk_part> out;
    auto add = [&](int64_t start, int64_t size, const char *type) { out.push_back({start / k, size / k, type}); };
    const size_t n = parts.size();
    // Up to four partitions are all primary; beyond that only the first three are, as the fourth
    // slot is needed for the extended one.
    for (size_t i = 0; i < n && (i < 3 || n <= 4); i++)
        add(parts[i].start, parts[i].size ? parts[i].size : dev - parts[i].start, "83");
    if (n > 4) {
        // The extended partition begins at the EBR of the fourth partition, 2048 before its data,
        // and runs to the end of the device even if the last logical one stops earlier. It is
        // listed before its logical partitions. For spaced(5) it starts at 12288 and is 131072 -
        // 12288 = 118784 long.
        add(parts[3].start - 2048, dev - (parts[3].start - 2048), "5");
        for (size_t i = 3; i < n; i++)
            add(parts[i].start, parts[i].size ? parts[i].size : dev - parts[i].start, "83");
    }
    return out;
}

std::vector<sfdisk_part> read_back(const std::string &node, int sector_size)
{
    // The reader lists the extended partition as well, so 32 partitions give 33 entries and a list
    // of MBR_PARTS_MAX would be too short.
    mbr_part_info list[MBR_PARTS_MAX + 4];
    int count = 0;
    EXPECT_EQ(disk_part_table_info(node.c_str(), sector_size, list, MBR_PARTS_MAX + 4, &count, partio::pread_fn), 0);
    std::vector<sfdisk_part> out;
    const int k = sector_size / 512;
    for (int i = 0; i < count; i++) {
        char type[8];
        // sfdisk prints types as bare hex digits, so the same form lets the two listings be
        // compared as text.
        snprintf(type, sizeof type, "%x", list[i].type);
        // The reader reports 512-byte units; dividing by k gives the device sectors that sfdisk
        // uses.
        out.push_back({list[i].start / k, list[i].size / k, type});
    }
    return out;
}

} // namespace

// A lookup matches whole words and is case-sensitive: "EXT4" and "ext" give 0, just as the empty
// word and a null pointer do. The ten words with flags are the whole table, so a new word also
// needs a row here and a new count below.
TEST(PartFs, WordsGiveWriterFlags)
{
    struct {
        const char *word;
        uint32_t flags;
        bool mbr;
    } cases[] = {
        {"2nd", 0x1, false},      {"boot", 0x2, false},  {"raw", 0x4, false},  {"idb", 0x10000, false},
        {"parm", 0x20000, false}, {"fat", 0x10, true},   {"ext4", 0x20, true}, {"emmc", 0x100, true},
        {"ubi", 0x40, true},      {"ubifs", 0x80, true}, {"EXT4", 0, false},   {"ext", 0, false},
        {"", 0, false},           {nullptr, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word ? c.word : "(null)");
        EXPECT_EQ(part_fs_lookup(c.word), c.flags);
        EXPECT_EQ((part_fs_lookup(c.word) & PART_FS_MBR_MASK) != 0, c.mbr);
    }
    EXPECT_EQ(part_fs_count, 10);
}

// Our tables as sfdisk reads them, on a file of 512-byte sectors whose old
// boot code must be gone; our own reader lists the same.
TEST(MbrTable, LayoutsReadBackBySfdisk)
{
    // The sixth layout packs its logical partitions tightly: the fourth ends at 20480, where the
    // EBR of the fifth sits. Its last partition has a size of its own, unlike the growing ones of
    // spaced(). With MBR_PARTS_MAX partitions the last one starts at 129024 and keeps 2048
    // sectors.
    std::vector<std::vector<mbr_part>> layouts = {
        {{2048, 2048}},
        {{100000, 0}, {2048, 2048}, {4096, 8192}}, // a grow partition listed first
        spaced(4),
        spaced(5),
        {{2048, 4096}, {6144, 4096}, {10240, 4096}, {16384, 4096}, {22528, 2048}, {26624, 4096}},
        spaced(MBR_PARTS_MAX),
    };
    TempDir t;
    for (const auto &parts : layouts) {
        SCOPED_TRACE(parts.size());
        const std::string disk = t / "disk.img";
        // The first MiB is filled with 0xFF, so the 446 zero bytes expected below can only come
        // from the writer. truncate then extends the file to its full 64 MiB with zeros.
        write_file(disk, std::string(MiB, '\xff'));
        ASSERT_EQ(sh("truncate -s " + std::to_string(DEV_SECTORS * 512) + " " + shq(disk)), 0);

        // Success returns the size of one device sector, not 0, so callers have to test for a
        // negative value.
        ASSERT_EQ(disk_part_table_make(disk.c_str(), DEV_SECTORS, 512, parts.data(), static_cast<int>(parts.size()),
                                       partio::pwrite_fn),
                  512);

        char mbr[512];
        ASSERT_EQ(partio::pread_fn(disk.c_str(), 0, 512, mbr), 512);
        EXPECT_EQ(std::string(mbr, 446), std::string(446, '\0'));
        auto table = partio::sfdisk_json(disk);
        EXPECT_EQ(table.label, "dos");
        const auto expected = expected_listing(parts, DEV_SECTORS, 1);
        EXPECT_EQ(table.parts, expected);
        EXPECT_EQ(read_back(disk, 512), expected);
        EXPECT_EQ(sh(tool("sfdisk") + " --verify " + shq(disk) + " >/dev/null 2>&1"), 0);
    }
}

// On a device of 4096-byte sectors the table counts in those sectors.
TEST(MbrTable, LoopDevicesOfBothSectorSizes)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk.img", 32 * MiB, ss);
        const int64_t dev = 32 * MiB / 512;
        // Starts and sizes are all multiples of 8, so the same layout fits both sector sizes. In
        // 4096-byte sectors the first partition is listed at 256 with size 512.
        const std::vector<mbr_part> parts = {{2048, 4096}, {8192, 2048}, {12288, 4096}, {20480, 8192}, {32768, 0}};
        ASSERT_GE(disk_part_table_make(loop->node().c_str(), dev, ss, parts.data(), 5, partio::pwrite_fn), 0);

        auto table = partio::sfdisk_json(loop->node());
        // The comparison below holds only if sfdisk counts in the sector size that was asked for,
        // so that is confirmed first.
        EXPECT_EQ(table.sectorsize, ss);
        const auto expected = expected_listing(parts, dev, ss / 512);
        EXPECT_EQ(table.parts, expected);
        EXPECT_EQ(read_back(loop->node(), ss), expected);
    }
}

TEST(MbrTable, RefusedLayoutsWriteNothing)
{
    std::vector<mbr_part> thirty_three = spaced(33);
    // The fourth partition ends at 10240 + 8192 = 18432, but the EBR of the fifth lies at 19456 -
    // 2048 = 17408, inside it. The data ranges alone do not overlap.
    const mbr_part ebr_overrun[] = {{2048, 2048}, {4096, 2048}, {6144, 2048}, {10240, 8192}, {19456, 2048}};
    // Several cases fail only through the room the EBRs need. In "extended overlaps third", the
    // extended partition starts at 9216 - 2048 = 7168, while the third ends at 8192. With a
    // growing primary at 100000, an extended partition that also runs to the end must cover it,
    // although no logical one starts there.
    struct {
        const char *what;
        int64_t dev;
        int ss;
        std::vector<mbr_part> parts;
        const char *message;
    } cases[] = {
        {"no partition", DEV_SECTORS, 512, {}, "Can't make partition tables 0 (1 ~ 32)"},
        {"33 partitions", DEV_SECTORS, 512, thirty_three, "Can't make partition tables 33 (1 ~ 32)"},
        {"start 0", DEV_SECTORS, 512, {{0, 2048}}, "invalid part.0 start"},
        {"primaries overlap", DEV_SECTORS, 512, {{2048, 8192}, {4096, 2048}}, "overlapped part table"},
        {"later partition inside a grow one listed first",
         DEV_SECTORS,
         512,
         {{100000, 0}, {2048, 2048}, {99000, 2048}},
         "overlapped part table"},
        {"two grow partitions", DEV_SECTORS, 512, {{100000, 0}, {2048, 0}}, "overlapped part table"},
        {"extended partition over a grow primary",
         DEV_SECTORS,
         512,
         {{100000, 0}, {2048, 2048}, {4096, 2048}, {10240, 2048}, {14336, 2048}},
         "Overlapped extended part table"},
        {"past the end", DEV_SECTORS, 512, {{2048, DEV_SECTORS}}, "invalid length"},
        {"start past the end", DEV_SECTORS, 512, {{DEV_SECTORS, 0}}, "beyond the device end"},
        {"extended overlaps third",
         DEV_SECTORS,
         512,
         {{2048, 2048}, {4096, 2048}, {6144, 2048}, {9216, 2048}, {20000, 0}},
         "Overlapped extended part table"},
        {"logical over the next EBR",
         DEV_SECTORS,
         512,
         {std::begin(ebr_overrun), std::end(ebr_overrun)},
         "part.3 overruns the EBR of part.4"},
        {"2 TiB of 512-byte sectors", 1LL << 32, 512, {{2048, 2048}}, "too large for an MBR"},
        {"not in 4096-byte sectors", DEV_SECTORS, 4096, {{2048, 2052}}, "not aligned"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        partio::writes = 0;
        // The check takes no callback and must give the same verdict as the writer, so a layout
        // can be judged before a device is opened.
        EXPECT_EQ(disk_part_table_check(c.dev, c.ss, c.parts.data(), static_cast<int>(c.parts.size())), -1);
        EXPECT_EQ(disk_part_table_make("/dev/null", c.dev, c.ss, c.parts.data(), static_cast<int>(c.parts.size()),
                                       partio::no_write_fn),
                  -1);
        EXPECT_EQ(partio::writes, 0);
        EXPECT_NE(log_text().find(c.message), std::string::npos) << log_text();
    }
    // A missing callback and a short write have error codes of their own, apart from the -1 of a
    // refused layout.
    EXPECT_EQ(disk_part_table_make("/dev/null", DEV_SECTORS, 512, spaced(1).data(), 1, nullptr), -EINVAL);
    EXPECT_EQ(disk_part_table_make("/dev/null", DEV_SECTORS, 512, spaced(1).data(), 1, short_write_fn), -EIO);
}

// The largest devices an MBR can describe, counted in their own sectors.
TEST(MbrTable, LargestDevices)
{
    // 0xFFFFFFFF sectors is the most that a 32-bit field can count. 2^32 units, refused above at
    // 512 bytes, are only 2^29 sectors of 4096 bytes, and the third case reaches the limit in that
    // size.
    struct {
        int64_t dev;
        int ss;
    } cases[] = {{0xFFFFFFFFLL, 512}, {1LL << 32, 4096}, {0xFFFFFFFFLL * 8, 4096}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.dev);
        mem_writes.clear();
        const int k = c.ss / 512;
        const std::vector<mbr_part> parts = {{2048, 2048}, {8192, 2048}, {16384, 2048}, {32768, 8192}, {65536, 0}};
        ASSERT_EQ(disk_part_table_make("big", c.dev, c.ss, parts.data(), 5, mem_write_fn), c.ss);
        // One write for the MBR and one for the EBR of each of the two logical partitions.
        ASSERT_EQ(mem_writes.size(), 3u);
        const auto &mbr = mem_writes.at(0);
        ASSERT_EQ(mbr.size(), static_cast<size_t>(c.ss));
        EXPECT_EQ(entry_field(mbr, 0, 8), 2048u / k);
        // The extended partition starts at 32768 - 2048 = 30720, which is sector 3840 at 4096
        // bytes.
        EXPECT_EQ(entry_field(mbr, 3, 8), (32768u - 2048) / k);
        EXPECT_EQ(entry_field(mbr, 3, 12), static_cast<uint32_t>((c.dev - (32768 - 2048)) / k));
        // The map is keyed by byte offset, and 512 is the right factor for both sector sizes
        // because the layout is in 512-byte units.
        const auto &last_ebr = mem_writes.at((65536 - 2048) * 512LL);
        // The start of a logical partition is relative to its own EBR, so it is the 2048 gap and
        // not the absolute 65536. The second entry would link to the next EBR; size 0 there ends
        // the chain.
        EXPECT_EQ(entry_field(last_ebr, 0, 8), 2048u / k);
        EXPECT_EQ(entry_field(last_ebr, 0, 12), static_cast<uint32_t>((c.dev - 65536) / k));
        EXPECT_EQ(entry_field(last_ebr, 1, 12), 0u);
    }
}

// Tables that sfdisk made, each read as untrusted input.
TEST(MbrTable, ReadsTablesMadeBySfdisk)
{
    // Builds an sfdisk script with three primaries, an extended partition over the rest and the
    // given number of logical ones, whose starts sfdisk picks itself. The reader should therefore
    // list 4 + logicals entries: 28 fill a list of 32 exactly, and 29 need one more.
    auto dos = [](const char *ext_type, int logicals) {
        std::string s = "label: dos\nunit: sectors\n";
        s += "start=2048, size=2048, type=83\nstart=4096, size=2048, type=c\nstart=6144, size=2048, type=83\n";
        s += std::string("start=8192, type=") + ext_type + "\n";
        for (int i = 0; i < logicals; i++)
            s += "size=2048, type=83\n";
        return s;
    };
    struct {
        const char *what;
        std::string script;
        int max;
        int result;
        size_t count;
    } cases[] = {
        {"protective MBR", "label: gpt\nsize=4096\n", 32, 0, 1},
        {"extended 0x05", dos("5", 2), 32, 0, 6},
        {"extended 0x0F", dos("f", 2), 32, 0, 6},
        {"extended 0x85", dos("85", 2), 32, 0, 6},
        {"long chain", dos("f", 28), 32, 0, 32},
        {"chain longer than the list", dos("5", 29), 32, -E2BIG, 32},
        {"no table", "", 32, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string disk = t / "disk.img";
        ASSERT_EQ(sh("truncate -s " + std::to_string(DEV_SECTORS * 512) + " " + shq(disk)), 0);
        if (!c.script.empty()) {
            write_file(t / "script", c.script);
            ASSERT_EQ(sh(tool("sfdisk") + " -q " + shq(disk) + " <" + shq(t / "script") + " >/dev/null 2>&1"), 0);
        }
        // The array is larger than the limit handed to the reader, so c.max and not the array
        // decides when the list is full.
        mbr_part_info list[40];
        int count = 0;
        EXPECT_EQ(disk_part_table_info(disk.c_str(), 512, list, c.max, &count, partio::pread_fn), c.result);
        ASSERT_EQ(static_cast<size_t>(count), c.count);
        // An overlong chain still fills the 32 entries that fit, but sfdisk lists all 33, so the
        // two cannot be compared.
        if (c.result != 0)
            continue;
        std::vector<sfdisk_part> got;
        for (int i = 0; i < count; i++) {
            char type[8];
            snprintf(type, sizeof type, "%x", list[i].type);
            got.push_back({list[i].start, list[i].size, type});
        }
        auto table = partio::sfdisk_json(disk);
        // For a GPT disk sfdisk lists the GPT partitions, while the reader sees the protective
        // MBR: one entry of type ee from sector 1 to the end.
        if (table.label == "gpt")
            EXPECT_EQ(got, (std::vector<sfdisk_part>{{1, DEV_SECTORS - 1, "ee"}}));
        else
            EXPECT_EQ(got, table.parts);
    }
}

// Broken links of an EBR chain end the walk with an error instead of
// running on or reading what is not there.
TEST(MbrTable, BrokenChainsAreRefused)
{
    const std::vector<mbr_part> parts = {{2048, 2048},  {4096, 2048},  {6144, 2048},
                                         {16384, 2048}, {22528, 2048}, {28672, 2048}};
    // The extended partition starts at 14336, with EBRs at 14336, 20480 and 26624. Links are
    // stored relative to its start, so the way back to the second EBR is 20480 - 14336 = 6144.
    const int64_t extended = 16384 - 2048;
    const int64_t last_ebr = 28672 - 2048;
    // A link to an EBR already visited must give -ELOOP, be it an earlier one or the last one
    // itself. DEV_SECTORS as a relative link points beyond the image, where the read returns no
    // bytes, hence -EIO.
    struct {
        const char *what;
        int64_t link; // relative to the extended partition
        int result;
    } cases[] = {
        {"intact", 0, 0},
        {"back to the second EBR", (22528 - 2048) - extended, -ELOOP},
        {"to itself", last_ebr - extended, -ELOOP},
        {"past the device end", DEV_SECTORS, -EIO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string disk = t / "disk.img";
        ASSERT_EQ(sh("truncate -s " + std::to_string(DEV_SECTORS * 512) + " " + shq(disk)), 0);
        ASSERT_GE(disk_part_table_make(disk.c_str(), DEV_SECTORS, 512, parts.data(), 6, partio::pwrite_fn), 0);
        if (c.link) {
            // Byte 4 is the type, 0x05 for an extended link; the bytes around it are the old
            // cylinder-head-sector fields. Start and size follow as little-endian words at 8 and
            // 12.
            uint8_t entry[16] = {0, 1, 1, 0, 0x05, 0xFE, 0xFF, 0xFF};
            part_put_le32(entry + 8, static_cast<uint32_t>(c.link));
            part_put_le32(entry + 12, 4096);
            // Only the second entry of the last EBR is overwritten, the slot for the link. Its
            // first entry stays, so the last logical partition is still found.
            ASSERT_EQ(partio::pwrite_fn(disk.c_str(), last_ebr * 512 + 446 + 16, 16, entry), 16);
        }
        mbr_part_info list[MBR_PARTS_MAX];
        int count = 0;
        EXPECT_EQ(disk_part_table_info(disk.c_str(), 512, list, MBR_PARTS_MAX, &count, partio::pread_fn), c.result);
        // Three primaries, the extended one and three logical ones. Whatever was read before the
        // broken link stays in the list, so the count is the same with and without an error.
        EXPECT_EQ(count, 7);
    }
    mbr_part_info list[1];
    int count = 0;
    EXPECT_EQ(disk_part_table_info("/dev/null", 512, list, 1, &count, nullptr), -EINVAL);
    EXPECT_NE(log_text().find("Error, not defined disk read function ptr !!!\n"), std::string::npos);
}
