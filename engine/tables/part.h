// Partition entries of a target device's layout, and the DOS-style (MBR with
// an EBR chain) partition tables written from and read into them.
#pragma once

#include <cstdint>

// The partition code counts in 512-byte sectors whatever the device's own
// logical sector size.
#define PART_SECTOR_SIZE 512
#define PART_SECTOR_SHIFT 9

// Records kept per target device (`map_parts`) and the most partitions a
// DOS table written here may hold.
#define MAP_PARTS_MAX 32
#define MBR_PARTS_MAX 32

// Writer flags of a partition record.
#define PART_FS_2ND 0x1
#define PART_FS_BOOT 0x2
#define PART_FS_RAW 0x4
#define PART_FS_FAT 0x10
#define PART_FS_EXT4 0x20
#define PART_FS_UBI 0x40
#define PART_FS_UBIFS 0x80
#define PART_FS_EMMC 0x100
#define PART_FS_IDB 0x10000
#define PART_FS_PARM 0x20000
#define PART_FS_RKPARM 0x40000 // a partition taken from a Rockchip parameter file
#define PART_FS_MBR_MASK 0x1f0

// The result of the table checks and writers (MBR and GPT) for a layout that
// the device cannot hold: an overlap, a partition beyond the end, an entry
// not on the device's sectors, too many partitions. The installation shows
// it in its messages and callers compare it, so it keeps its value rather
// than becoming an errno; the other failures are negative errnos.
#define PART_LAYOUT_INVALID (-1)

// Kinds of table a target device gets.
#define PART_TABLE_TYPE_MBR 2
#define PART_TABLE_TYPE_GPT 5
#define PART_TABLE_TYPE_RK 6 // an empty GPT; the layout is in the PARM block

#define PART_NAME_LEN 32
#define PART_IMAGE_LEN 256
#define PART_UUID_LEN 40

// One partition of a layout. Copied and zeroed as bytes; an all-zero record
// is unused. `name` is NUL-terminated only when shorter than its field.
struct partinfo {
    int64_t start; // 512-byte sectors from the start of the device
    int64_t size;  // 512-byte sectors; 0 = to the end of the device
    uint8_t is_mbr;
    uint32_t flags;
    uint32_t index;
    uint32_t bootable;
    char image[PART_IMAGE_LEN];
    char name[PART_NAME_LEN];
    char uuid[PART_UUID_LEN];
};

// The file-system words of a partition map and their writer flags.
struct part_fs_entry {
    const char *word;
    uint32_t flags;
};
extern const part_fs_entry part_fs[];
extern const int part_fs_count;
// Flags of a word, compared exactly and case-sensitively; 0 when unknown.
uint32_t part_fs_lookup(const char *word);

// On-disk numbers of the partition formats are little-endian; they are read
// and written byte by byte, never through a cast of the buffer.
static inline void part_put_le16(uint8_t *p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
static inline void part_put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline void part_put_le64(uint8_t *p, uint64_t v)
{
    for (int i = 0; i < 8; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
static inline uint16_t part_get_le16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
static inline uint32_t part_get_le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// How the table code reaches a device: bytes transferred, or negative.
typedef int (*disk_write_fn)(const char *device, int64_t offset, int64_t length, const void *buffer);
typedef int (*disk_read_fn)(const char *device, int64_t offset, int64_t length, void *buffer);

// A partition to create; size 0 runs it to the end of the device (every
// other partition then lies before it).
struct mbr_part {
    int64_t start; // 512-byte sectors
    int64_t size;  // 512-byte sectors
};

// A partition found on a device; extended entries of the MBR included.
struct mbr_part_info {
    int64_t start; // absolute, 512-byte sectors
    int64_t size;  // 512-byte sectors
    int type;      // partition-type byte
};

// Writes an MBR with up to four primary partitions, or three and an
// extended partition holding the rest as a chain of EBRs. The whole layout
// is checked before the first write. Values reach the disk in the device's
// own sectors (sector_size bytes, a power of two of at least 512).
// Result: the last write's byte count; -EINVAL without write_fn;
// PART_LAYOUT_INVALID for a layout the device cannot hold; -EIO for a short
// write; the callback's
// negative result when it fails.
int disk_part_table_make(const char *device, int64_t device_sectors, int sector_size, const mbr_part *parts, int count,
                         disk_write_fn write_fn);

// The checks of disk_part_table_make alone, with its results and messages;
// writes nothing.
int disk_part_table_check(int64_t device_sectors, int sector_size, const mbr_part *parts, int count);

// Reads the MBR and its EBR chains into list (at most max entries; *count
// is increased per entry). Values are converted to 512-byte sectors.
// Result: 0; -22 without read_fn or with a bad sector size; -5 for a short
// read; -7 (E2BIG) when the table holds more than max entries; -40 (ELOOP)
// when the chain links back to a table already read or runs on beyond any
// table that could be valid; the callback's negative result.
int disk_part_table_info(const char *device, int sector_size, mbr_part_info *list, int max, int *count,
                         disk_read_fn read_fn);
