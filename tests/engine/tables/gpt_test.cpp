/*
 * Compares the CRC-32, the UUID conversion and the GPT writer with outside judges: zlib,
 * hand-written byte tables, sgdisk, sfdisk and blkid. gpt_part_table_make gets its disk access as
 * a callback, so the same call can fill an in-memory map, write to a loop device, or meet a
 * callback that fails or comes up short. Starts, sizes and disk lengths go in as 512-byte units
 * whatever the sector size, while the results are read back in device sectors. The in-memory map
 * and the write counter are shared globals, so a test that relies on their contents resets them
 * before the call.
 */
#include "engine/tables/gpt.h"

#include "engine/tables/crc32.h"
#include "tests/engine/tables/part_io.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace testsupport;
using partio::mem_write_fn;
using partio::mem_writes;

namespace
{

// In the layouts below, a start of 0 means "follow the partition before" and a size of 0 means
// "grow to the end". An empty uuid asks the writer to make one up.
partinfo record(const char *name, int64_t start, int64_t size, const char *uuid = "", uint32_t bootable = 0)
{
    partinfo p{};
    p.start = start;
    p.size = size;
    p.bootable = bootable;
    // The record starts zeroed, so a uuid cut at one byte less than its field still ends in a zero
    // byte. strncpy gives a name that fills its whole field no terminator.
    strncpy(p.name, name, sizeof p.name);
    strncpy(p.uuid, uuid, sizeof p.uuid - 1);
    return p;
}

std::string upper(std::string s)
{
    // toupper takes only values of an unsigned char or EOF, hence the inner cast for a plain char
    // that may be negative.
    for (auto &c : s)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// What a command prints, errors included.
std::string run(const std::string &command)
{
    return text_of(command + " 2>&1");
}

std::vector<uint8_t> read_at(const std::string &path, int64_t offset, size_t length)
{
    std::vector<uint8_t> buf(length);
    // The full count is expected, because a short read would leave zeros from the vector's
    // construction at the end, and these would pass for zeros on the disk.
    EXPECT_EQ(partio::pread_fn(path.c_str(), offset, static_cast<int64_t>(length), buf.data()),
              static_cast<int>(length));
    return buf;
}

uint64_t le64(const uint8_t *p)
{
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return part_get_le32(p) | static_cast<uint64_t>(part_get_le32(p + 4)) << 32;
}

int short_write_fn(const char *, int64_t, int64_t length, const void *)
{
    // One byte less than asked is still a positive count, so a writer that looks only for negative
    // results would take it as success.
    return static_cast<int>(length) - 1;
}

} // namespace

TEST(Crc32Le, MatchesZlibOnUnalignedBuffers)
{
    std::vector<uint8_t> data(600);
    // The fixed seed gives the same bytes on every run, so a failing offset and length can be
    // reproduced.
    std::mt19937 gen(7);
    for (auto &b : data)
        b = static_cast<uint8_t>(gen());
    for (size_t offset = 0; offset < 8; offset++) {
        // Lengths lie around 4, 8 and 64 to reach the head and tail handling of a routine that
        // works in words. The furthest byte used is 7 + 590 = 597, inside the 600 bytes.
        for (size_t length : {0, 1, 2, 3, 4, 5, 7, 8, 9, 63, 64, 65, 511, 590}) {
            const uint8_t *p = data.data() + offset;
            EXPECT_EQ(crc32_le(0, p, length), ::crc32(0, p, static_cast<uInt>(length))) << offset << "+" << length;
            // A running value continues across calls.
            uint32_t head = crc32_le(0, p, length / 3);
            // Splitting at a third puts the second part at another alignment: for length 65 the
            // head takes 21 bytes and the rest 44.
            EXPECT_EQ(crc32_le(head, p + length / 3, length - length / 3), ::crc32(0, p, static_cast<uInt>(length)));
        }
    }
    EXPECT_EQ(crc32_le(0, "123456789", 9), 0xCBF43926u);
    // With no data the running value must come back unchanged, not inverted once.
    EXPECT_EQ(crc32_le(0x1234, "", 0), 0x1234u);
}

TEST(Crc32Le, GenericStepsLeaveOutTheInversions)
{
    const struct {
        uint32_t crc;
        const char *data;
        size_t length;
        uint32_t expected;
    } cases[] = {
        {0xFFFFFFFFu, "123456789", 9, 0x340BC6D9u}, // the check value without the final inversion
        {0x1234, "", 0, 0x1234u},
        {0, "\0\0\0\0", 4, 0}, // zeros keep a zero register
    };
    for (const auto &c : cases)
        EXPECT_EQ(crc32_le_generic(c.crc, c.data, c.length), c.expected) << c.data;
    // The running value of the inverted form, byte by byte, for any start.
    const uint8_t bytes[] = {0x00, 0xFF, 0x5A, 0xC3, 0x81, 0x7E};
    // crc32_le inverts its value on entry and on exit, the generic form does neither. Start 0
    // therefore equals a generic start of 0xFFFFFFFF, with the result inverted once more.
    for (uint32_t start : {0u, 1u, 0xDEADBEEFu})
        EXPECT_EQ(crc32_le_generic(~start, bytes, sizeof bytes), ~crc32_le(start, bytes, sizeof bytes)) << start;
}

TEST(Uuid, TextToBytes)
{
    const char *text = "00112233-4455-6677-8899-aAbBcCdDeEfF";
    // The GUID form stores the first three fields little-endian, so 00112233 becomes 33 22 11 00
    // and 4455 becomes 55 44. The last eight bytes keep their text order in both forms.
    const uint8_t guid[16] = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    const uint8_t std_order[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                   0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    uint8_t out[16];
    ASSERT_EQ(uuid_str_to_bin(text, out, UUID_STR_FORMAT_GUID), 0);
    EXPECT_EQ(memcmp(out, guid, 16), 0);
    ASSERT_EQ(uuid_str_to_bin(text, out, UUID_STR_FORMAT_STD), 0);
    EXPECT_EQ(memcmp(out, std_order, 16), 0);

    // The bad texts are, in order: empty, one digit short, one too long, a newline in place of the
    // last digit, a newline after it, a dash moved by one at the right total length, a letter
    // beyond f, a plus for a dash, and an 0x prefix that a strtoul-like parser would let through.
    for (const char *bad : {"", "00112233-4455-6677-8899-aabbccddeef", "00112233-4455-6677-8899-aabbccddeeff0",
                            "00112233-4455-6677-8899-aabbccddeef\n", "00112233-4455-6677-8899-aabbccddeeff\n",
                            "001122334-455-6677-8899-aabbccddeeff", "00112233-4455-6677-8899-aabbccddeefg",
                            "00112233+4455-6677-8899-aabbccddeeff", "0x112233-4455-6677-8899-aabbccddeeff"}) {
        SCOPED_TRACE(bad);
        // The fill pattern shows whether a refused text has already changed the start of the
        // output.
        memset(out, 0x5A, sizeof out);
        EXPECT_EQ(uuid_str_to_bin(bad, out, UUID_STR_FORMAT_GUID), -EINVAL);
        EXPECT_EQ(out[0], 0x5A); // untouched
    }
    EXPECT_EQ(uuid_str_to_bin(nullptr, out, UUID_STR_FORMAT_GUID), -EINVAL);
}

TEST(Uuid, RandomGuidsAreVersion4AndDistinct)
{
    std::set<std::vector<uint8_t>> seen;
    for (int i = 0; i < 64; i++) {
        uint8_t g[16];
        ASSERT_EQ(gen_rand_uuid(g), 0);
        // The version sits in the high half of byte 7, not byte 6, because the third field is
        // stored little-endian. The top two bits of byte 8 must be 10, the variant.
        EXPECT_EQ(g[7] & 0xF0, 0x40);
        EXPECT_EQ(g[8] & 0xC0, 0x80);
        seen.insert(std::vector<uint8_t>(g, g + 16));
    }
    EXPECT_EQ(seen.size(), 64u);
}

// The header fields at both sector sizes, with the backup right below the
// last block and the protective MBR's count as each size wants it.
TEST(GptTable, HeaderGeometry)
{
    // The first usable block is 2 + 16384 / ss: 34 at 512 bytes, 6 at 4096. The protective count
    // is the number of blocks minus one, so 65536 / 8 - 1 = 8191, and it stays at 0xFFFFFFFF once
    // that no longer fits, as for 0x100000001 blocks.
    struct {
        int ss;
        int64_t dev;
        uint64_t first_usable;
        uint32_t pmbr_count;
    } cases[] = {
        {512, 65536, 34, 65535},
        {4096, 65536, 6, 8191},
        {512, 0x100000001LL, 34, 0xFFFFFFFF}, // more blocks than 32 bits hold
        {4096, 0x800000008LL, 6, 0xFFFFFFFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ss);
        // The map is keyed by offset, so a backup kept from the case before would spoil the count
        // of two writes.
        mem_writes.clear();
        ASSERT_EQ(gpt_part_table_make("mem", c.dev, c.ss, nullptr, 0, mem_write_fn), 0);
        const int64_t lbas = c.dev / (c.ss / 512);
        const int64_t array_lbas = 16384 / c.ss;
        // Above the last usable block come the backup array and then the backup header: 65536 - 2
        // - 32 = 65502 at 512 bytes, 8192 - 2 - 4 = 8186 at 4096.
        const int64_t last_usable = lbas - 2 - array_lbas;
        ASSERT_EQ(mem_writes.size(), 2u);
        const auto &primary = mem_writes.at(0);
        // The front of the disk goes out as one write: protective MBR, header and entry array, the
        // first two taking a sector each.
        ASSERT_EQ(primary.size(), 2u * c.ss + 16384);
        // The first MBR entry begins at byte 446; its type is at +4, its start at +8 and its count
        // at +12.
        EXPECT_EQ(primary[450], 0xEE);
        EXPECT_EQ(part_get_le32(primary.data() + 454), 1u);
        EXPECT_EQ(part_get_le32(primary.data() + 458), c.pmbr_count);
        const uint8_t *h = primary.data() + c.ss;
        EXPECT_EQ(memcmp(h, "EFI PART", 8), 0);
        // Offset 32 holds the block of the other header, here the backup in the last block.
        // Offsets 40 and 48 bound the usable range, both ends included.
        EXPECT_EQ(le64(h + 32), static_cast<uint64_t>(lbas - 1));
        EXPECT_EQ(le64(h + 40), c.first_usable);
        EXPECT_EQ(le64(h + 48), static_cast<uint64_t>(last_usable));
        // An empty table still has a full array of 16384 zero bytes, and its CRC is not zero.
        EXPECT_EQ(part_get_le32(h + 88), crc32_le(0, std::vector<uint8_t>(16384).data(), 16384));

        // The backup is mirrored: the array comes first and the header after it, in the last
        // block. If no write began at this offset, at() throws and the test fails.
        const auto &backup = mem_writes.at((last_usable + 1) * c.ss);
        ASSERT_EQ(backup.size(), 16384u + c.ss);
        const uint8_t *b = backup.data() + 16384;
        // The backup names its own block at 24, points back to block 1 at 32, and at 72 gives the
        // start of its own array, not of the primary one.
        EXPECT_EQ(le64(b + 24), static_cast<uint64_t>(lbas - 1));
        EXPECT_EQ(le64(b + 32), 1u);
        EXPECT_EQ(le64(b + 72), static_cast<uint64_t>(lbas - 1 - array_lbas));
        EXPECT_EQ(memcmp(b + 56, h + 56, 16), 0); // one disk GUID
        std::vector<uint8_t> hcopy(b, b + 92);
        // The header's CRC covers its 92 bytes with the CRC field itself taken as zero, hence the
        // copy.
        memset(hcopy.data() + 16, 0, 4);
        EXPECT_EQ(part_get_le32(b + 16), crc32_le(0, hcopy.data(), 92));
    }
}

// A layout on loop devices of both sector sizes, checked by sgdisk and
// blkid, then its primary header destroyed and rebuilt from the backup.
TEST(GptTable, LoopDevicesCheckedBySgdisk)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const char *uboot_uuid = "614e0000-0000-4b53-8000-1d28000054a9";
    const char *root_uuid = "B921B045-1DF0-41C3-AF44-4C6F280D3FAE";
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk.img", 32 * MiB, ss);
        const std::string node = loop->node();
        const int64_t dev = 32 * MiB / 512;
        const int k = ss / 512;
        const int64_t last_usable = dev / k - 2 - 16384 / ss;
        // uboot at 8 MiB, boot following it, rootfs growing to the end.
        const partinfo parts[] = {
            record("uboot", 0x4000, 0x2000, uboot_uuid),
            record("boot", 0, 0x4000, "", 1),
            record("rootfs", 0xA000, 0, root_uuid),
        };
        ASSERT_EQ(gpt_part_table_make(node.c_str(), dev, ss, parts, 3, partio::pwrite_fn), 0);

        EXPECT_TRUE(has(run(tool("sgdisk") + " -v " + node), "No problems found"))
            << run(tool("sgdisk") + " -v " + node);
        std::string p = run(tool("sgdisk") + " -p " + node);
        EXPECT_TRUE(has(p, "Disk " + node + ": " + std::to_string(dev / k) + " sectors")) << p;
        EXPECT_TRUE(has(p, "First usable sector is " + std::to_string(ss == 512 ? 34 : 6) + ", last usable sector is " +
                               std::to_string(last_usable)))
            << p;
        // Last sectors are inclusive. At 4096 bytes k is 8, so uboot runs from 2048 to 3071 and
        // boot from 3072 to 5119. The bootable flag appears as attribute value 4. boot was given
        // no uuid, so there is none to compare.
        struct {
            int n;
            const char *name;
            int64_t first, last;
            const char *uuid;
            const char *attrs;
        } want[] = {
            {1, "uboot", 0x4000 / k, 0x6000 / k - 1, uboot_uuid, "0000000000000000"},
            {2, "boot", 0x6000 / k, 0xA000 / k - 1, nullptr, "0000000000000004"},
            {3, "rootfs", 0xA000 / k, last_usable, root_uuid, "0000000000000000"},
        };
        std::string guids[3];
        for (const auto &w : want) {
            std::string info = run(tool("sgdisk") + " -i " + std::to_string(w.n) + " " + node);
            EXPECT_TRUE(has(info, std::string("Partition name: '") + w.name + "'")) << info;
            // The space at the end of the search text keeps 2048 from matching 20480.
            EXPECT_TRUE(has(info, "First sector: " + std::to_string(w.first) + " ")) << info;
            EXPECT_TRUE(has(info, "Last sector: " + std::to_string(w.last) + " ")) << info;
            EXPECT_TRUE(has(info, std::string("Attribute flags: ") + w.attrs)) << info;
            size_t at = info.find("Partition unique GUID: ");
            ASSERT_NE(at, std::string::npos) << info;
            // The label is 23 characters long and the GUID text 36. All three are kept, because
            // they are compared again after the header has been rebuilt.
            guids[w.n - 1] = info.substr(at + 23, 36);
            if (w.uuid) {
                EXPECT_EQ(guids[w.n - 1], upper(w.uuid));
            }
        }
        EXPECT_NE(guids[1], guids[0]);

        // The kernel's view through blkid: the text GUID, byte for byte.
        loop->addPartitions();
        // Only partitions 1 and 3 have a uuid known beforehand. If the byte order on disk were
        // wrong, blkid would print the first three fields reversed.
        for (int n : {1, 3}) {
            std::string partuuid;
            sh(tool("blkid") + " -p -o value -s PART_ENTRY_UUID " + node + "p" + std::to_string(n), &partuuid);
            EXPECT_EQ(upper(partuuid.substr(0, 36)), upper(n == 1 ? uboot_uuid : root_uuid));
        }

        // Block 1 alone is zeroed. The protective MBR, the primary array and the whole backup
        // stay, so sgdisk can still load the table from the end of the disk.
        ASSERT_EQ(
            sh("dd if=/dev/zero of=" + node + " bs=" + std::to_string(ss) + " seek=1 count=1 conv=notrunc status=none"),
            0);
        EXPECT_TRUE(has(run(tool("sgdisk") + " -v " + node), "Main header: ERROR"));
        // The -e option puts the backup structures at the end of the disk and saves the table,
        // which also writes a new main header.
        EXPECT_EQ(sh(tool("sgdisk") + " -e " + node + " >/dev/null 2>&1"), 0);
        std::string v = run(tool("sgdisk") + " -v " + node);
        EXPECT_TRUE(has(v, "No problems found") && !has(v, "ERROR") && !has(v, "invalid main")) << v;
        // The same GUIDs as before show that the table was recovered from the backup and not made
        // anew; boot's, being random, could not come out the same by chance.
        for (int n : {1, 2, 3}) {
            std::string info = run(tool("sgdisk") + " -i " + std::to_string(n) + " " + node);
            EXPECT_TRUE(has(info, "Partition unique GUID: " + guids[n - 1])) << info;
        }
    }
}

// An empty table over a disk that sgdisk had laid out leaves nothing of the
// old one, at either end of the disk.
TEST(GptTable, EmptyTableReplacesOldOne)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (int ss : {512, 4096}) {
        SCOPED_TRACE(ss);
        TempDir t;
        VELLIX_LOOP_OR_SKIP(loop, t / "disk.img", 16 * MiB, ss);
        const std::string node = loop->node();
        ASSERT_EQ(
            sh(tool("sgdisk") + " -n 1:0:+2M -c 1:old1 -n 2:0:+2M -c 2:old2 -n 3:0:0 " + node + " >/dev/null 2>&1"), 0);
        // Without proof that the old table is there, the checks for its absence further down would
        // mean nothing.
        ASSERT_EQ(partio::sfdisk_json(node).parts.size(), 3u);
        const int64_t dev = 16 * MiB / 512;
        ASSERT_EQ(gpt_part_table_make(node.c_str(), dev, ss, nullptr, 0, partio::pwrite_fn), 0);

        std::string v = run(tool("sgdisk") + " -v " + node);
        EXPECT_TRUE(has(v, "No problems found") && !has(v, "Caution")) << v;
        auto table = partio::sfdisk_json(node);
        EXPECT_EQ(table.label, "gpt");
        EXPECT_TRUE(table.parts.empty());
        const int64_t lbas = 16 * MiB / ss;
        // The backup array is looked for at its computed place, block 32768 - 1 - 32 = 32735 at
        // 512 bytes. sgdisk lists only what the headers describe, so the raw bytes are compared
        // with zeros too.
        EXPECT_EQ(read_at(node, (lbas - 1 - 16384 / ss) * ss, 16384), std::vector<uint8_t>(16384));
        EXPECT_EQ(read_at(node, 2LL * ss, 16384), std::vector<uint8_t>(16384));
    }
}

TEST(GptTable, RefusedLayoutsWriteNothing)
{
    const int64_t dev = 65536; // last usable LBA 65502 at 512 bytes
    // The limits are hit by one block where possible. The range past the end closes at 16384 +
    // 49120 - 1 = 65503, one above the last usable 65502. In the "following" case b lands on
    // 0x6000 to 0x7FFF and so runs into c at 0x7000. A disk of 67 sectors needs 2 + 32 in front
    // and 33 behind, which leaves no usable block.
    struct {
        const char *what;
        int ss;
        int64_t dev;
        std::vector<partinfo> parts;
        int result;
        const char *message;
    } cases[] = {
        {"covers LBA 33", 512, dev, {record("a", 33, 100)}, -1, "Partition overlap\n"},
        {"grows over the header", 512, dev, {record("a", 1, 0)}, -1, "Partition overlap\n"},
        {"past the last usable LBA",
         512,
         dev,
         {record("a", 0x4000, dev - 0x4000 - 32)},
         -1,
         "Partitions layout exceds disk size\n"},
        {"size 0 not last",
         512,
         dev,
         {record("a", 0x4000, 0), record("b", 0x2000, 0x1000)},
         -1,
         "Partition a has no size but is not the last one\n"},
        {"two explicit ranges",
         512,
         dev,
         {record("a", 0x4000, 0x2000), record("b", 0x5000, 0x2000)},
         -1,
         "Partition overlap: a and b\n"},
        {"following into the next",
         512,
         dev,
         {record("a", 0x4000, 0x2000), record("b", 0, 0x2000), record("c", 0x7000, 0)},
         -1,
         "Partition overlap: b and c\n"},
        {"not in 4096-byte blocks",
         4096,
         dev,
         {record("a", 0x4004, 0x2000)},
         -1,
         "Partition a is not aligned to 4096-byte sectors\n"},
        {"disk too small", 512, 67, {}, -1, "Disk too small"},
        {"sector size 1000", 1000, dev, {}, -EINVAL, ""},
        {"sector size 32768", 32768, dev, {}, -EINVAL, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The callback counts its calls and fails, so a count of 0 proves that the refusal came
        // before the first write.
        partio::writes = 0;
        testing::internal::CaptureStdout();
        int r = gpt_part_table_make("/dev/null", c.dev, c.ss, c.parts.data(), static_cast<int>(c.parts.size()),
                                    partio::no_write_fn);
        // gtest allows one stdout capture at a time, so it is ended before the next case begins.
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(partio::writes, 0);
        // The cases with a bad sector size have an empty message, which matches any output; for
        // them only the result and the write count tell.
        EXPECT_TRUE(has(out, c.message)) << out;
    }

    // The last usable LBA itself is still inside; 129 entries are not.
    const partinfo edge = record("a", 0x4000, dev - 0x4000 - 34 + 1);
    mem_writes.clear();
    EXPECT_EQ(gpt_part_table_make("mem", dev, 512, &edge, 1, mem_write_fn), 0);
    // The array holds 16384 / 128 = 128 entries, so 129 is one too many however small the
    // partitions are.
    std::vector<partinfo> many(129, record("x", 0, 8));
    EXPECT_EQ(gpt_part_table_make("mem", dev, 512, many.data(), 129, partio::no_write_fn), -1);
    EXPECT_EQ(gpt_part_table_make("mem", dev, 512, &edge, 1, short_write_fn), -EIO);
}

// A grow partition listed first but lying behind the others ends on a
// 4 MiB boundary below the backup table, given room enough behind them.
TEST(GptTable, GrowPartitionListedFirst)
{
    const int64_t dev = 2048 * MiB / 512;
    const int64_t last_usable = dev - 34;
    const partinfo parts[] = {record("userdata", 0x100000, 0), record("uboot", 0x4000, 0x2000),
                              record("boot", 0x6000, 0x8000)};
    mem_writes.clear();
    ASSERT_EQ(gpt_part_table_make("mem", dev, 512, parts, 3, mem_write_fn), 0);
    // The entry array starts at block 2, byte 1024. Its first entry belongs to the partition
    // listed first, even though that one lies last on the disk.
    const uint8_t *e = mem_writes.at(0).data() + 1024;
    EXPECT_EQ(le64(e + 32), 0x100000u);
    // The end is rounded down to a multiple of 0x2000 sectors, which is 4 MiB: 4194270 / 8192
    // gives 511, and 511 * 8192 - 1 = 4186111 is the last block.
    EXPECT_EQ(le64(e + 40), static_cast<uint64_t>(last_usable / 0x2000 * 0x2000 - 1));
    // Names widen to 16-bit code units; the rest of the field stays zero.
    EXPECT_EQ(e[56], 'u');
    EXPECT_EQ(e[57], 0);
    EXPECT_EQ(e[56 + 2 * 7], 'a');
    // Eight letters take 16 bytes from offset 56, so bytes 72 to 127 of the entry must be zero.
    EXPECT_EQ(std::vector<uint8_t>(e + 56 + 16, e + 128), std::vector<uint8_t>(128 - 56 - 16));

    // Without more than 0x80000 blocks behind the others, or in front of
    // one of them, it would get no end of its own.
    const int64_t highest = last_usable - 0x80000;
    // crowded leaves userdata exactly 0x80000 blocks, one too few, and boot ends on the block
    // right before it, so the refusal cannot come from an overlap. In in_front, boot lies behind
    // the growing partition.
    const partinfo crowded[] = {record("userdata", highest + 1, 0), record("boot", 0x6000, highest - 0x6000 + 1)};
    const partinfo in_front[] = {record("userdata", 0x4000, 0), record("boot", 0x6000, 0x2000)};
    for (const auto *layout : {crowded, in_front}) {
        testing::internal::CaptureStdout();
        EXPECT_EQ(gpt_part_table_make("mem", dev, 512, layout, 2, mem_write_fn), -1);
        EXPECT_TRUE(has(testing::internal::GetCapturedStdout(), "Partition userdata has no size"));
    }
}
