/*
 * Each probe opens the path, reads one superblock at a fixed offset, closes the file and compares
 * the magic bytes, keeping no state between calls. Only the magic is compared, so a match does not
 * show that the rest of the file system is intact.
 */
#include "board/btrfs_utils.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace
{
constexpr long EXT_SUPERBLOCK_OFFSET = 1024;
constexpr size_t EXT_SUPERBLOCK_READ = 84;
constexpr size_t EXT_MAGIC_OFFSET = 56;
constexpr uint16_t EXT_MAGIC = 0xEF53;

constexpr off_t BTRFS_SUPERBLOCK_OFFSET = 0x10000;
constexpr size_t BTRFS_SUPERBLOCK_READ = 936;
constexpr size_t BTRFS_MAGIC_OFFSET = 64;
constexpr char BTRFS_MAGIC[] = "_BHRfS_M";

// Low byte first, whatever the host's byte order: the bytes 53 EF give 0x53 | 0xEF00 = 0xEF53.
uint16_t get_le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
} // namespace

int is_ext4_filesystem(const char *path)
{
    FILE *f = path ? fopen(path, "rbe") : nullptr;
    if (!f) {
        perror("Failed to open image file");
        return -1;
    }
    if (fseek(f, EXT_SUPERBLOCK_OFFSET, SEEK_SET) != 0) {
        perror("Failed to seek to superblock");
        fclose(f);
        return -1;
    }
    unsigned char sb[EXT_SUPERBLOCK_READ];
    // Seeking past the end succeeds on a regular file, so a file shorter than 1024 + 84 = 1108
    // bytes fails here, with -1 and not 0.
    if (fread(sb, 1, sizeof sb, f) != sizeof sb) {
        perror("Failed to read superblock");
        fclose(f);
        return -1;
    }
    fclose(f);
    return get_le16(sb + EXT_MAGIC_OFFSET) == EXT_MAGIC ? 1 : 0;
}

int is_btrfs_image(const char *path)
{
    int fd = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (fd < 0) {
        perror("open");
        return 0;
    }
    if (lseek(fd, BTRFS_SUPERBLOCK_OFFSET, SEEK_SET) != BTRFS_SUPERBLOCK_OFFSET) {
        perror("lseek");
        close(fd);
        return 0;
    }
    unsigned char sb[BTRFS_SUPERBLOCK_READ];
    size_t got = 0;
    while (got < sizeof sb) { // a read may come back short before the end
        ssize_t n = read(fd, sb + got, sizeof sb - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (got < sizeof sb) {
        perror("read");
        return 0;
    }
    // The magic has no terminator on disk, so the array's closing NUL is left out and 8 bytes are
    // compared, from file offset 65536 + 64 = 65600.
    return memcmp(sb + BTRFS_MAGIC_OFFSET, BTRFS_MAGIC, sizeof BTRFS_MAGIC - 1) == 0 ? 1 : 0;
}
