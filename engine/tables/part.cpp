#include "engine/tables/part.h"

#include "board/log2file.h"

#include <cerrno>
#include <cstring>
#include <vector>

const part_fs_entry part_fs[] = {
    {"2nd", PART_FS_2ND},   {"boot", PART_FS_BOOT},   {"raw", PART_FS_RAW},   {"idb", PART_FS_IDB},
    {"parm", PART_FS_PARM}, {"fat", PART_FS_FAT},     {"ext4", PART_FS_EXT4}, {"emmc", PART_FS_EMMC},
    {"ubi", PART_FS_UBI},   {"ubifs", PART_FS_UBIFS},
};
const int part_fs_count = sizeof part_fs / sizeof part_fs[0];

uint32_t part_fs_lookup(const char *word)
{
    if (!word)
        return 0;
    for (int i = 0; i < part_fs_count; i++)
        if (strcmp(part_fs[i].word, word) == 0)
            return part_fs[i].flags;
    return 0;
}

namespace
{

// Each logical partition is preceded by its EBR, 1 MiB before it.
constexpr int64_t EBR_GAP = 2048;
constexpr int MBR_TABLE_OFFSET = 446;
constexpr int MBR_ENTRY_SIZE = 16;
// No valid chain needs more tables than this (the kernel stops at 100).
constexpr int EBR_TABLES_MAX = 128;

constexpr uint8_t TYPE_LINUX = 0x83;
constexpr uint8_t TYPE_EXTENDED = 0x05;

bool valid_sector_size(int sector_size)
{
    // The 1 MiB EBR gap must be a whole number of device sectors.
    return sector_size >= PART_SECTOR_SIZE && (sector_size & (sector_size - 1)) == 0 &&
           EBR_GAP % (sector_size / PART_SECTOR_SIZE) == 0;
}

unsigned long long bytes(int64_t sectors)
{
    return static_cast<unsigned long long>(sectors) << PART_SECTOR_SHIFT;
}

// A table sector: entries filled by set_entry, then written whole.
struct table_sector {
    std::vector<uint8_t> buf;
    int64_t k; // 512-byte sectors per device sector

    table_sector(int sector_size) : buf(static_cast<size_t>(sector_size), 0), k(sector_size / PART_SECTOR_SIZE)
    {
        buf[510] = 0x55;
        buf[511] = 0xAA;
    }
    void set_entry(int slot, uint8_t type, int64_t first, int64_t count)
    {
        uint8_t *e = buf.data() + MBR_TABLE_OFFSET + slot * MBR_ENTRY_SIZE;
        static const uint8_t chs_first[3] = {0x01, 0x01, 0x00};
        static const uint8_t chs_last[3] = {0xFE, 0xFF, 0xFF};
        e[0] = 0;
        memcpy(e + 1, chs_first, 3);
        e[4] = type;
        memcpy(e + 5, chs_last, 3);
        // The layout check guarantees whole device sectors that fit 32 bits.
        part_put_le32(e + 8, static_cast<uint32_t>(first / k));
        part_put_le32(e + 12, static_cast<uint32_t>(count / k));
    }
    int write(const char *device, int64_t sector, disk_write_fn write_fn) const
    {
        int r = write_fn(device, sector << PART_SECTOR_SHIFT, static_cast<int64_t>(buf.size()), buf.data());
        if (r < 0)
            return r;
        if (r != static_cast<int>(buf.size())) {
            log2file("-- Fail: short write of the table at 0x%llx (%d of %zu bytes) --\n", bytes(sector), r,
                     buf.size());
            return -EIO;
        }
        return r;
    }
};

bool ranges_overlap(const mbr_part &a, const mbr_part &b)
{
    return a.start < b.start + b.size && b.start < a.start + a.size;
}

// Checks the whole layout and resolves sizes of 0; nothing is written here
// so that a refused layout leaves the device untouched. A size of 0 runs the
// partition to the end of the device wherever it stands in the list (a grow
// partition may be listed first), so every other partition has to lie
// before it.
int check_layout(int64_t device_sectors, int sector_size, const mbr_part *parts, int count, std::vector<mbr_part> &out)
{
    const int64_t k = sector_size / PART_SECTOR_SIZE;
    if (device_sectors <= 0 || device_sectors % k != 0) {
        log2file("-- Fail: invalid device size 0x%llx for %d-byte sectors --\n", bytes(device_sectors), sector_size);
        return PART_LAYOUT_INVALID;
    }
    // Every start and length of the table is an unsigned 32-bit count of
    // device sectors; a larger device would get wrapped values.
    if (device_sectors / k > 0xFFFFFFFFLL) {
        log2file("-- Fail: device of 0x%llx bytes is too large for an MBR table (at most 0x%llx bytes with %d-byte "
                 "sectors) --\n",
                 bytes(device_sectors), static_cast<unsigned long long>(0xFFFFFFFFULL * sector_size), sector_size);
        return PART_LAYOUT_INVALID;
    }

    out.assign(parts, parts + count);
    for (int i = 0; i < count; i++) {
        const int64_t start = parts[i].start;
        int64_t size = parts[i].size;
        if (start <= 0) {
            log2file("-- Fail: invalid part.%d start %ld block --\n", i, static_cast<long>(start));
            return PART_LAYOUT_INVALID;
        }
        if (start % k != 0 || size % k != 0) {
            log2file("-- Fail: part.%d (start 0x%llx, size 0x%llx) is not aligned to the %d-byte sectors of the "
                     "device --\n",
                     i, bytes(start), bytes(size), sector_size);
            return PART_LAYOUT_INVALID;
        }
        if (start >= device_sectors) {
            log2file("-- Fail: invalid part.%d start 0x%llx, beyond the device end 0x%llx --\n", i, bytes(start),
                     bytes(device_sectors));
            return PART_LAYOUT_INVALID;
        }
        if (size == 0)
            size = device_sectors - start;
        if (size < 0 || size > device_sectors - start) {
            log2file("-- Fail: invalid length 0x%llx, avaliable (0x%llx) --\n", bytes(size),
                     bytes(device_sectors - start));
            return PART_LAYOUT_INVALID;
        }
        out[i].size = size;
    }

    // Primary partitions may stand in any order, but never on each other.
    const int primaries = count <= 4 ? count : 3;
    for (int i = 0; i < primaries; i++) {
        for (int j = 0; j < i; j++) {
            if (ranges_overlap(out[i], out[j])) {
                log2file("** Fail: overlapped part table (0x%llx < 0x%llx) **\n", bytes(out[i].start),
                         bytes(out[j].start + out[j].size));
                return PART_LAYOUT_INVALID;
            }
        }
    }
    if (count <= 4)
        return 0;

    // The extended partition opens with the EBR 1 MiB before the fourth
    // partition and reaches the end of the device: no primary may lie there.
    const mbr_part extended = {out[3].start - EBR_GAP, device_sectors - (out[3].start - EBR_GAP)};
    for (int i = 0; i < primaries; i++) {
        if (extended.start < 1 || ranges_overlap(extended, out[i])) {
            log2file("** Overlapped extended part table 0x%llx (with offset -0x%llx) previous 0x%llx **\n",
                     bytes(extended.start), bytes(EBR_GAP), bytes(out[i].start + out[i].size));
            return PART_LAYOUT_INVALID;
        }
    }
    // Logical partitions follow each other, each behind its own EBR.
    for (int i = 4; i < count; i++) {
        const int64_t prev_end = out[i - 1].start + out[i - 1].size;
        if (out[i].start - EBR_GAP < prev_end) {
            log2file("** Fail: part.%d overruns the EBR of part.%d (0x%llx > 0x%llx) (EBR) **\n", i - 1, i,
                     bytes(prev_end), bytes(out[i].start - EBR_GAP));
            return PART_LAYOUT_INVALID;
        }
    }
    return 0;
}

// Writes the EBR of the first logical partition of parts and continues
// with the rest. ebr_sector is where this EBR lies, extended_start the
// first sector of the extended partition; links are relative to it.
int part_table_make_extended(const char *device, int sector_size, int64_t ebr_sector, int64_t extended_start,
                             const mbr_part *parts, int count, disk_write_fn write_fn)
{
    int r = 0;
    for (int i = 0; i < count; i++) {
        table_sector ebr(sector_size);
        ebr.set_entry(0, TYPE_LINUX, parts[i].start - ebr_sector, parts[i].size);
        if (i + 1 < count)
            ebr.set_entry(1, TYPE_EXTENDED, parts[i + 1].start - EBR_GAP - extended_start, parts[i + 1].size + EBR_GAP);
        r = ebr.write(device, ebr_sector, write_fn);
        if (r < 0)
            return r;
        if (i + 1 < count)
            ebr_sector = parts[i + 1].start - EBR_GAP;
    }
    return r;
}

struct table_walk {
    const char *device;
    int64_t k;
    mbr_part_info *list;
    int max;
    int *count;
    disk_read_fn read_fn;
    int64_t visited[EBR_TABLES_MAX + 1];
    int tables;
};

bool is_extended(int type)
{
    return type == 0x0F || (type & 0x7F) == 0x05;
}

// sector and extended_start are in device sectors, as the table holds them.
int read_table(table_walk &w, int64_t sector, int64_t extended_start)
{
    for (int i = 0; i < w.tables; i++) {
        if (w.visited[i] == sector) {
            log2file("Error, partition table at 0x%llx is linked twice (EBR loop)\n",
                     static_cast<unsigned long long>(sector * w.k) << PART_SECTOR_SHIFT);
            return -ELOOP;
        }
    }
    if (w.tables > EBR_TABLES_MAX) {
        log2file("Error, more than %d extended boot records\n", EBR_TABLES_MAX);
        return -ELOOP;
    }
    w.visited[w.tables++] = sector;

    uint8_t buf[PART_SECTOR_SIZE];
    int r = w.read_fn(w.device, (sector * w.k) << PART_SECTOR_SHIFT, sizeof buf, buf);
    if (r < 0)
        return r;
    if (r != static_cast<int>(sizeof buf)) {
        log2file("Error, short read of the partition table at 0x%llx (%d bytes)\n",
                 static_cast<unsigned long long>(sector * w.k) << PART_SECTOR_SHIFT, r);
        return -EIO;
    }
    // Without its signature the sector holds no table: stale data on a disk
    // that never had one must not be taken for partitions.
    if (buf[510] != 0x55 || buf[511] != 0xAA)
        return 0;

    const bool is_mbr = sector == 0;
    for (int slot = 0; slot < 4; slot++) {
        const uint8_t *e = buf + MBR_TABLE_OFFSET + slot * MBR_ENTRY_SIZE;
        int type = e[4];
        int64_t first = part_get_le32(e + 8);
        int64_t length = part_get_le32(e + 12);
        if (type == 0 || first == 0 || length == 0)
            continue;
        if (!is_mbr && is_extended(type))
            continue;
        if (*w.count >= w.max) {
            log2file("Error, more than %d partitions in the partition table\n", w.max);
            return -E2BIG;
        }
        mbr_part_info &p = w.list[(*w.count)++];
        p.start = (is_mbr ? first : sector + first) * w.k;
        p.size = length * w.k;
        p.type = type;
    }
    for (int slot = 0; slot < 4; slot++) {
        const uint8_t *e = buf + MBR_TABLE_OFFSET + slot * MBR_ENTRY_SIZE;
        int type = e[4];
        int64_t first = part_get_le32(e + 8);
        if (type == 0 || first == 0 || part_get_le32(e + 12) == 0 || !is_extended(type))
            continue;
        int64_t next = extended_start + first;
        r = read_table(w, next, is_mbr ? next : extended_start);
        if (r < 0)
            return r;
    }
    return 0;
}

} // namespace

namespace
{
int check_table(int64_t device_sectors, int sector_size, const mbr_part *parts, int count, std::vector<mbr_part> &out)
{
    if (count < 1 || count > MBR_PARTS_MAX || !parts) {
        log2file("** Can't make partition tables %d (1 ~ %d) **\n", count, MBR_PARTS_MAX);
        return PART_LAYOUT_INVALID;
    }
    if (!valid_sector_size(sector_size)) {
        log2file("-- Fail: unsupported sector size %d --\n", sector_size);
        return -EINVAL;
    }
    return check_layout(device_sectors, sector_size, parts, count, out);
}
} // namespace

int disk_part_table_check(int64_t device_sectors, int sector_size, const mbr_part *parts, int count)
{
    std::vector<mbr_part> layout;
    return check_table(device_sectors, sector_size, parts, count, layout);
}

int disk_part_table_make(const char *device, int64_t device_sectors, int sector_size, const mbr_part *parts, int count,
                         disk_write_fn write_fn)
{
    if (!write_fn) {
        log2file("Error, not defined disk write callback fn !!!\n");
        return -EINVAL;
    }
    std::vector<mbr_part> layout;
    int r = check_table(device_sectors, sector_size, parts, count, layout);
    if (r < 0)
        return r;

    table_sector mbr(sector_size);
    const int primaries = count <= 4 ? count : 3;
    for (int i = 0; i < primaries; i++)
        mbr.set_entry(i, TYPE_LINUX, layout[i].start, layout[i].size);
    if (count <= 4)
        return mbr.write(device, 0, write_fn);

    // The extended partition opens with the first EBR and reaches the end
    // of the device.
    const int64_t extended_start = layout[3].start - EBR_GAP;
    mbr.set_entry(3, TYPE_EXTENDED, extended_start, device_sectors - extended_start);
    r = mbr.write(device, 0, write_fn);
    if (r < 0)
        return r;
    return part_table_make_extended(device, sector_size, extended_start, extended_start, layout.data() + 3, count - 3,
                                    write_fn);
}

int disk_part_table_info(const char *device, int sector_size, mbr_part_info *list, int max, int *count,
                         disk_read_fn read_fn)
{
    if (!read_fn) {
        log2file("Error, not defined disk read function ptr !!!\n");
        return -EINVAL;
    }
    if (!valid_sector_size(sector_size) || !list || !count || max < 0)
        return -EINVAL;
    table_walk w{};
    w.device = device;
    w.k = sector_size / PART_SECTOR_SIZE;
    w.list = list;
    w.max = max;
    w.count = count;
    w.read_fn = read_fn;
    return read_table(w, 0, 0);
}
