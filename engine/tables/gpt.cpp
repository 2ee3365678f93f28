/*
 * Turns a list of partition records into a GPT and writes it through a function the caller
 * supplies. Records count in sectors of PART_SECTOR_SIZE, while ranges and header fields count in
 * the device's own blocks; the factor k converts between them. The check, the query for partition
 * ends and the writer share check_table, so they agree on where partitions lie. The writer builds
 * the primary table in memory before its first write, then writes the backup.
 */
#include "engine/tables/gpt.h"

#include "engine/tables/crc32.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <sys/random.h>
#include <vector>

namespace
{

constexpr int GPT_ENTRIES = 128;
constexpr int GPT_ENTRY_SIZE = 128;
constexpr int GPT_ARRAY_BYTES = GPT_ENTRIES * GPT_ENTRY_SIZE; // 16384
constexpr int GPT_HEADER_SIZE = 92;
constexpr uint64_t GPT_ATTR_LEGACY_BOOTABLE = 1ULL << 2;
// A grow partition listed first but lying behind the others ends on this
// boundary, when there is room enough behind the others.
constexpr int64_t GROW_ALIGN = 0x2000;
// Counted in device blocks, like GROW_ALIGN, so the room in bytes grows with the block size.
constexpr int64_t GROW_MIN_ROOM = 0x80000;

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Fills either header; the caller exchanges my_lba and alt_lba for the backup. The array's CRC has
// to be final before the call, because the header's own CRC covers it.
void fill_header(uint8_t *h, uint64_t my_lba, uint64_t alt_lba, uint64_t first_usable, uint64_t last_usable,
                 const uint8_t *disk_guid, uint64_t array_lba, uint32_t array_crc)
{
    memset(h, 0, GPT_HEADER_SIZE);
    memcpy(h, "EFI PART", 8);
    part_put_le32(h + 8, 0x00010000);
    part_put_le32(h + 12, GPT_HEADER_SIZE);
    part_put_le64(h + 24, my_lba);
    part_put_le64(h + 32, alt_lba);
    part_put_le64(h + 40, first_usable);
    part_put_le64(h + 48, last_usable);
    memcpy(h + 56, disk_guid, UUID_BIN_LEN);
    part_put_le64(h + 72, array_lba);
    part_put_le32(h + 80, GPT_ENTRIES);
    part_put_le32(h + 84, GPT_ENTRY_SIZE);
    part_put_le32(h + 88, array_crc);
    // This has to come last: the CRC covers all 92 bytes with its own field still zero from the
    // memset.
    part_put_le32(h + 16, crc32_le(0, h, GPT_HEADER_SIZE));
}

// The one line of a refused layout, on standard output, unless the caller
// only asks where the partitions lie.
__attribute__((format(printf, 2, 3))) void say(bool report, const char *format, ...)
{
    if (!report)
        return;
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

struct gpt_range {
    int64_t first; // LBAs, inclusive
    int64_t last;
};

// Resolves the records into LBA ranges; prints the one reason and returns
// PART_LAYOUT_INVALID when the device cannot hold them.
int resolve_layout(const partinfo *records, int count, int64_t k, int64_t first_usable, int64_t last_usable,
                   std::vector<gpt_range> &ranges, bool report)
{
    ranges.assign(static_cast<size_t>(count), gpt_range{0, 0});
    // Follows the end of the previous record, so that a record with start 0 is placed right behind
    // it, or at first_usable when it is the first.
    int64_t next_lba = first_usable;
    bool head_grows = false;
    for (int i = 0; i < count; i++) {
        const partinfo &r = records[i];
        // Start and size are each limited by division before they are added, so first + length
        // below cannot overflow.
        if (r.start < 0 || r.size < 0 || r.start / k > last_usable || r.size / k > last_usable) {
            say(report, "Partitions layout exceds disk size\n");
            return PART_LAYOUT_INVALID;
        }
        // Images are written at start × 512; a table entry rounded to
        // another block would not hold them where they are written.
        if (r.start % k != 0 || r.size % k != 0) {
            say(report, "Partition %.*s is not aligned to %lld-byte sectors\n", PART_NAME_LEN, r.name,
                static_cast<long long>(k * PART_SECTOR_SIZE));
            return PART_LAYOUT_INVALID;
        }
        int64_t first = r.start / k;
        int64_t length = r.size / k;
        if (first == 0)
            first = next_lba;
        int64_t end = first + length;
        next_lba = end;
        if (length == 0) {
            // Size 0 means "take the rest". A single record matches this first test, so it fills
            // the device and never reaches the case for a growing first one.
            if (i == count - 1) {
                end = last_usable + 1;
            } else if (i == 0) {
                head_grows = true;
                // The one-block length only keeps the checks below valid. next_lba still equals
                // first, so a second record with start 0 would begin on the same block and be
                // refused when the head is settled.
                end = first + 1; // settled below, once the others are known
            } else {
                say(report, "Partition %.*s has no size but is not the last one\n", PART_NAME_LEN, r.name);
                return PART_LAYOUT_INVALID;
            }
        }
        if (first < first_usable) {
            say(report, "Partition overlap\n");
            return PART_LAYOUT_INVALID;
        }
        // end is exclusive, so last_usable + 1 is still allowed.
        if (end > last_usable + 1) {
            say(report, "Partitions layout exceds disk size\n");
            return PART_LAYOUT_INVALID;
        }
        ranges[i] = gpt_range{first, end - 1};
    }

    if (head_grows) {
        int64_t highest = 0;
        for (int i = 1; i < count; i++)
            highest = std::max(highest, ranges[i].last);
        // Rounds down to the boundary and ends one block before it: with last_usable 0x100DDE the
        // partition ends at 0xFFFFF.
        int64_t last = last_usable / GROW_ALIGN * GROW_ALIGN - 1;
        // The growing partition must start behind all the others, with more than 0x80000 blocks
        // between them and the end of the usable area. The rounding must also not have moved its
        // end before its start.
        if (ranges[0].first <= highest || last_usable - highest <= GROW_MIN_ROOM || last < ranges[0].first) {
            say(report, "Partition %.*s has no size but is not the last one\n", PART_NAME_LEN, records[0].name);
            return PART_LAYOUT_INVALID;
        }
        ranges[0].last = last;
    }

    for (int i = 0; i < count; i++) {
        for (int j = i + 1; j < count; j++) {
            // Two inclusive ranges overlap exactly when each starts no later than the other ends.
            // Comparing all pairs needs no sorted list, and with at most 128 records that is 8128
            // comparisons.
            if (ranges[i].first <= ranges[j].last && ranges[j].first <= ranges[i].last) {
                say(report, "Partition overlap: %.*s and %.*s\n", PART_NAME_LEN, records[i].name, PART_NAME_LEN,
                    records[j].name);
                return PART_LAYOUT_INVALID;
            }
        }
    }
    return 0;
}

// Expects e to be zeroed, since only the used name characters are written. Type and partition
// GUIDs both start out random; a valid uuid in the record then replaces the second.
int fill_entry(uint8_t *e, const partinfo &r, const gpt_range &range)
{
    int ret = gen_rand_uuid(e);
    if (ret < 0)
        return ret;
    ret = gen_rand_uuid(e + 16);
    if (ret < 0)
        return ret;
    char text[PART_UUID_LEN + 1];
    // The uuid field may be full and lack a terminator, so the copy is bounded and terminated
    // here.
    size_t n = strnlen(r.uuid, PART_UUID_LEN);
    memcpy(text, r.uuid, n);
    text[n] = '\0';
    uuid_str_to_bin(text, e + 16, UUID_STR_FORMAT_GUID); // a text that is no GUID keeps the random one
    part_put_le64(e + 32, static_cast<uint64_t>(range.first));
    part_put_le64(e + 40, static_cast<uint64_t>(range.last));
    part_put_le64(e + 48, r.bootable ? GPT_ATTR_LEGACY_BOOTABLE : 0);
    // Each byte becomes one 16-bit unit. The unsigned cast prevents sign extension: 0xE9 is stored
    // as 0x00E9, not 0xFFE9.
    for (int c = 0; c < PART_NAME_LEN && r.name[c] != '\0'; c++)
        part_put_le16(e + 56 + 2 * c, static_cast<uint8_t>(r.name[c]));
    return 0;
}

} // namespace

// Returns 0 or a negative errno. getrandom may deliver fewer bytes than asked or be interrupted,
// so the loop goes on until all are there; after an error out may be partly filled.
int gen_rand_uuid(uint8_t *out)
{
    size_t done = 0;
    while (done < UUID_BIN_LEN) {
        ssize_t n = getrandom(out + done, UUID_BIN_LEN - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -errno;
        }
        done += static_cast<size_t>(n);
    }
    // Version 4 in the little-endian field at bytes 6-7, variant 10 in byte 8.
    out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
    out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
    return 0;
}

// Parses into a local buffer and copies only at the end, so a malformed text leaves out as it was.
// fill_entry relies on this to keep its random GUID.
int uuid_str_to_bin(const char *text, uint8_t *out, int format)
{
    if (!text || strnlen(text, UUID_STR_LEN + 1) != UUID_STR_LEN)
        return -EINVAL;
    uint8_t bytes[UUID_BIN_LEN];
    int b = 0;
    for (int i = 0; i < UUID_STR_LEN;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-')
                return -EINVAL;
            i++;
            continue;
        }
        int hi = hex_value(text[i]);
        // Every group between the dashes has an even number of digits, so pairs line up with the
        // groups; a dash in the wrong place fails as a digit.
        int lo = hex_value(text[i + 1]);
        if (hi < 0 || lo < 0)
            return -EINVAL;
        bytes[b++] = static_cast<uint8_t>(hi << 4 | lo);
        i += 2;
    }
    if (format == UUID_STR_FORMAT_GUID) {
        // A GUID stores its first three groups little-endian: "00112233-4455-6677" becomes 33 22
        // 11 00 55 44 77 66. The last eight bytes keep their order.
        std::reverse(bytes, bytes + 4);
        std::reverse(bytes + 4, bytes + 6);
        std::reverse(bytes + 6, bytes + 8);
    }
    memcpy(out, bytes, UUID_BIN_LEN);
    return 0;
}

namespace
{
struct gpt_geometry {
    int64_t lbas, first_usable, last_usable;
};

// Checks shared by the public functions. Unusable arguments give -EINVAL without a message; a
// layout that does not fit gives PART_LAYOUT_INVALID, with its reason printed if report is set.
int check_table(int64_t device_sectors, int sector_size, const partinfo *records, int count, gpt_geometry &g,
                std::vector<gpt_range> &ranges, bool report)
{
    // The block size has to be a power of two no larger than the entry array, so that the array
    // fills whole blocks.
    if (count < 0 || (count > 0 && !records) || sector_size < PART_SECTOR_SIZE || sector_size > GPT_ARRAY_BYTES ||
        (sector_size & (sector_size - 1)) != 0)
        return -EINVAL;
    if (count > GPT_ENTRIES) {
        say(report, "Too many partitions for a GPT (%d, at most %d)\n", count, GPT_ENTRIES);
        return PART_LAYOUT_INVALID;
    }
    const int64_t k = sector_size / PART_SECTOR_SIZE;
    const int64_t array_lbas = GPT_ARRAY_BYTES / sector_size;
    g.lbas = device_sectors / k;
    // Block 0 holds the protective MBR, block 1 the header, and the array follows. With 512-byte
    // blocks it takes 32, so the first usable block is 34; with 4096-byte blocks it takes 4,
    // giving 6.
    g.first_usable = array_lbas + 2;
    // Mirrors the front without an MBR: on 1000 blocks of 512 bytes the last usable one is 966,
    // the backup array takes 967 to 998 and its header 999.
    g.last_usable = g.lbas - 2 - array_lbas;
    if (g.last_usable < g.first_usable) {
        say(report, "Disk too small for a GPT (%lld sectors)\n", static_cast<long long>(device_sectors));
        return PART_LAYOUT_INVALID;
    }
    return resolve_layout(records, count, k, g.first_usable, g.last_usable, ranges, report) < 0 ? PART_LAYOUT_INVALID
                                                                                                : 0;
}
} // namespace

int gpt_part_table_check(int64_t device_sectors, int sector_size, const partinfo *records, int count)
{
    gpt_geometry g{};
    std::vector<gpt_range> ranges;
    return check_table(device_sectors, sector_size, records, count, g, ranges, true);
}

// Answers silently where each partition ends, so callers can learn the result for growing ones.
// ends needs room for count values and is written only on success.
int gpt_part_table_ends(int64_t device_sectors, int sector_size, const partinfo *records, int count, int64_t *ends)
{
    gpt_geometry g{};
    std::vector<gpt_range> ranges;
    if (int ret = check_table(device_sectors, sector_size, records, count, g, ranges, false))
        return ret;
    const int64_t k = sector_size / PART_SECTOR_SIZE;
    // The end is exclusive and converted back to record sectors: a last block of 99 with k = 8
    // gives 800.
    for (int i = 0; i < count; i++)
        ends[i] = (ranges[i].last + 1) * k;
    return 0;
}

// Writes the primary table first and the backup second, each in one call. A short write gives
// -EIO; if the second one fails, the primary table is already on the device.
int gpt_part_table_make(const char *device, int64_t device_sectors, int sector_size, const partinfo *records, int count,
                        disk_write_fn write_fn)
{
    if (!write_fn)
        return -EINVAL;
    gpt_geometry g{};
    std::vector<gpt_range> ranges;
    if (int ret = check_table(device_sectors, sector_size, records, count, g, ranges, true))
        return ret;
    const int64_t lbas = g.lbas;
    const int64_t first_usable = g.first_usable;
    const int64_t last_usable = g.last_usable;

    const size_t ss = static_cast<size_t>(sector_size);
    // One zeroed buffer for MBR, header and array, each starting on a block boundary, so unused
    // entries and padding are written as zeros.
    std::vector<uint8_t> primary(2 * ss + GPT_ARRAY_BYTES, 0);
    uint8_t *pmbr = primary.data();
    uint8_t *header = primary.data() + ss;
    uint8_t *array = primary.data() + 2 * ss;

    static const uint8_t pmbr_entry[8] = {0x00, 0x00, 0x02, 0x00, 0xEE, 0xFF, 0xFF, 0xFF};
    memcpy(pmbr + 446, pmbr_entry, sizeof pmbr_entry);
    part_put_le32(pmbr + 454, 1);
    // The disk's own block count whatever the block size: a larger count makes
    // partitioning tools refuse to repair the table.
    part_put_le32(pmbr + 458, lbas - 1 <= 0xFFFFFFFFLL ? static_cast<uint32_t>(lbas - 1) : 0xFFFFFFFFu);
    pmbr[510] = 0x55;
    pmbr[511] = 0xAA;

    for (int i = 0; i < count; i++) {
        int ret = fill_entry(array + i * GPT_ENTRY_SIZE, records[i], ranges[i]);
        if (ret < 0)
            return ret;
    }
    // Drawn once and used in both headers, because the two copies have to describe the same disk.
    uint8_t disk_guid[UUID_BIN_LEN];
    int ret = gen_rand_uuid(disk_guid);
    if (ret < 0)
        return ret;
    // Covers all 128 entries, the empty ones too, so it can be taken only after every entry is
    // filled. The backup reuses it since its array is identical.
    const uint32_t array_crc = crc32_le(0, array, GPT_ARRAY_BYTES);
    const uint64_t backup_lba = static_cast<uint64_t>(lbas - 1);
    fill_header(header, 1, backup_lba, first_usable, last_usable, disk_guid, 2, array_crc);

    int n = write_fn(device, 0, static_cast<int64_t>(primary.size()), primary.data());
    if (n != static_cast<int>(primary.size()))
        return -EIO;

    // The backup: the same array, then its header with both header LBAs
    // exchanged and its own array position, right below the last block.
    std::vector<uint8_t> backup(GPT_ARRAY_BYTES + ss, 0);
    memcpy(backup.data(), array, GPT_ARRAY_BYTES);
    fill_header(backup.data() + GPT_ARRAY_BYTES, backup_lba, 1, first_usable, last_usable, disk_guid,
                static_cast<uint64_t>(last_usable + 1), array_crc);
    // The offset is in bytes, hence the block number times the block size. The buffer ends exactly
    // with the device's last block.
    n = write_fn(device, (last_usable + 1) * sector_size, static_cast<int64_t>(backup.size()), backup.data());
    if (n != static_cast<int>(backup.size()))
        return -EIO;
    return 0;
}
