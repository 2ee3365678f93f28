#include "engine/writers/image_format.h"

#include "engine/tables/part.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/gzip_stream.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace
{
struct signature {
    const char *name;
    unsigned char bytes[9];
    size_t len;
};

// Magic numbers long enough that no file system, partition table or boot
// loader begins with them.
const signature signatures[] = {
    {"xz", {0xFD, '7', 'z', 'X', 'Z', 0x00}, 6},
    {"zstd", {0x28, 0xB5, 0x2F, 0xFD}, 4},
    {"lz4", {0x04, 0x22, 0x4D, 0x18}, 4},
    {"lz4", {0x02, 0x21, 0x4C, 0x18}, 4}, // the legacy frame of lz4 -l
    {"lzip", {'L', 'Z', 'I', 'P'}, 4},
    {"lzop", {0x89, 'L', 'Z', 'O', 0x00, 0x0D, 0x0A, 0x1A, 0x0A}, 9},
    {"compress", {0x1F, 0x9D}, 2},
    {"7z", {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C}, 6},
    {"zip", {'P', 'K', 0x03, 0x04}, 4},
};

bool starts_with(const unsigned char *head, size_t len, const signature &s)
{
    return len >= s.len && memcmp(head, s.bytes, s.len) == 0;
}

// The frame formats of zstd and lz4 let a stream begin with skippable
// frames (magic 0x184D2A50 to 0x184D2A5F, a 32-bit length, that many bytes
// of the writer's own data); pzstd begins every file with one. What the
// frames that follow are is the stream's format; where they lie beyond the
// head, zstd, whose tools write them.
const char *skippable_frames_format(const unsigned char *h, size_t len)
{
    size_t at = 0;
    while (len - at >= 8 && (part_get_le32(h + at) & 0xFFFFFFF0u) == 0x184D2A50u) {
        const uint64_t next = at + 8 + static_cast<uint64_t>(part_get_le32(h + at + 4));
        if (next >= len)
            return "zstd";
        at = static_cast<size_t>(next);
    }
    if (at == 0)
        return nullptr;
    for (const signature &s : signatures)
        if (starts_with(h + at, len - at, s))
            return s.name;
    return "zstd";
}

// A tar header: 512 bytes in the layout of the oldest format, which every
// later one keeps, told by its checksum (the sum of the header's bytes, its
// own field counted as blanks, written in octal; the tools sum the bytes
// unsigned, old ones signed) and by fields that parse as the tools write
// them. The "ustar" magic at byte 257 is no requirement: the oldest format
// has none and leaves those bytes zero. No disk begins so: a boot sector,
// a table, a file system or a loader has no octal numbers where mode, size
// and time stand, and zeros carry no checksum.
constexpr size_t TAR_HEADER = 512;
constexpr size_t TAR_NAME = 0, TAR_NAME_LEN = 100;
constexpr size_t TAR_SUM = 148, TAR_SUM_LEN = 8;
constexpr size_t TAR_TYPE = 156;
constexpr size_t TAR_MAGIC = 257;

// A number field: blanks, octal digits, then blanks or NULs to the field's
// end. With extensions (a header with the magic) a value too large for
// octal may be binary, the first byte's high bit set (0x80, or 0xFF for a
// negative one). An empty field passes only where allowed.
bool tar_number(const unsigned char *f, size_t len, bool may_be_empty, bool extended)
{
    if (extended && (f[0] == 0x80 || f[0] == 0xFF))
        return true;
    size_t i = 0;
    while (i < len && f[i] == ' ')
        i++;
    const size_t digits_at = i;
    while (i < len && f[i] >= '0' && f[i] <= '7')
        i++;
    if (i == digits_at && !may_be_empty)
        return false;
    for (; i < len; i++)
        if (f[i] != ' ' && f[i] != '\0')
            return false;
    return true;
}

bool tar_checksum_holds(const unsigned char *h)
{
    size_t i = TAR_SUM;
    while (i < TAR_SUM + TAR_SUM_LEN && h[i] == ' ')
        i++;
    uint32_t stored = 0;
    bool digits = false;
    for (; i < TAR_SUM + TAR_SUM_LEN && h[i] >= '0' && h[i] <= '7'; i++, digits = true)
        stored = stored * 8 + static_cast<uint32_t>(h[i] - '0');
    if (!digits || (i < TAR_SUM + TAR_SUM_LEN && h[i] != ' ' && h[i] != '\0'))
        return false;
    uint32_t sum = 0;
    int32_t signed_sum = 0;
    for (size_t k = 0; k < TAR_HEADER; k++) {
        const unsigned char c = k >= TAR_SUM && k < TAR_SUM + TAR_SUM_LEN ? ' ' : h[k];
        sum += c;
        signed_sum += static_cast<signed char>(c);
    }
    return stored == sum || static_cast<int32_t>(stored) == signed_sum;
}

bool is_tar(const unsigned char *h, size_t len)
{
    if (len < TAR_HEADER || !tar_checksum_holds(h))
        return false;
    // A name of text: control characters never stand in one; bytes above
    // 127 do (UTF-8).
    if (h[TAR_NAME] == '\0')
        return false;
    for (size_t i = TAR_NAME; i < TAR_NAME + TAR_NAME_LEN && h[i] != '\0'; i++)
        if (h[i] < 0x20 || h[i] == 0x7F)
            return false;
    const bool extended = memcmp(h + TAR_MAGIC, "ustar", 5) == 0;
    // Mode, owner, group, size and time; old tools left owner and group
    // empty.
    const struct {
        size_t at, len;
        bool may_be_empty;
    } numbers[] = {{100, 8, false}, {108, 8, true}, {116, 8, true}, {124, 12, false}, {136, 12, false}};
    for (const auto &n : numbers)
        if (!tar_number(h + n.at, n.len, n.may_be_empty, extended))
            return false;
    // The oldest format knows files, links and the special files; later
    // ones add letters for their own headers.
    const unsigned char type = h[TAR_TYPE];
    if (extended)
        return type == '\0' || (type >= 0x20 && type < 0x7F);
    return type == '\0' || (type >= '0' && type <= '7');
}

// "BZh", the block size, then the magic of the first block or of the end
// of an empty stream.
bool is_bzip2(const unsigned char *h, size_t len)
{
    static const unsigned char block[] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char end[] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    return len >= 10 && memcmp(h, "BZh", 3) == 0 && h[3] >= '1' && h[3] <= '9' &&
           (memcmp(h + 4, block, 6) == 0 || memcmp(h + 4, end, 6) == 0);
}

// The header of the lzma format without container: the properties byte
// the tools write, a dictionary size they choose (2^n or 2^n + 2^(n-1)),
// and an expanded size that is either unknown or plausible.
bool is_lzma_alone(const unsigned char *h, size_t len)
{
    if (len < 13 || h[0] != 0x5D)
        return false;
    const uint32_t dict = part_get_le32(h + 1);
    const uint64_t size = static_cast<uint64_t>(part_get_le32(h + 5)) | static_cast<uint64_t>(part_get_le32(h + 9))
                                                                            << 32;
    const int bits = __builtin_popcount(dict);
    const bool dict_ok = dict >= 4096 && (bits == 1 || (bits == 2 && (dict & (dict >> 1)) != 0));
    return dict_ok && (size == UINT64_MAX || size < (1ULL << 48));
}

// Two header bytes of a zlib stream carry a check, which one raw image in
// a few hundred passes by chance: the deflate data after it must inflate
// too, as far as the head goes.
bool is_zlib(const unsigned char *h, size_t len)
{
    if (len < 2 || (h[0] & 0x0F) != 8 || (h[0] >> 4) > 7 || (h[1] & 0x20) != 0 || ((h[0] << 8) | h[1]) % 31 != 0)
        return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    unsigned char out[16384];
    z.next_in = const_cast<unsigned char *>(h);
    z.avail_in = static_cast<uInt>(len);
    int rc = Z_OK;
    while (rc == Z_OK && z.avail_in > 0) {
        z.next_out = out;
        z.avail_out = sizeof out;
        rc = inflate(&z, Z_NO_FLUSH);
    }
    inflateEnd(&z);
    // Z_BUF_ERROR: the head ended inside a sound stream.
    return rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
}

bool pread_head(int fd, unsigned char *buf, size_t want, size_t *got)
{
    size_t n = 0;
    while (n < want) {
        const ssize_t r = pread(fd, buf + n, want - n, static_cast<off_t>(n));
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        n += static_cast<size_t>(r);
    }
    *got = n;
    return true;
}

// Inflates the first bytes of the gzip file on the descriptor; false for a
// gzip whose start is damaged, or (*cut set) whose file ends before them.
// The descriptor's offset is left as found: the caller's file shares it.
bool gzip_head(int fd, unsigned char *buf, size_t want, size_t *got, int *err, bool *cut)
{
    *err = 0;
    *cut = false;
    const off_t pos = lseek(fd, 0, SEEK_CUR);
    const int dup_fd = dup(fd);
    if (pos < 0 || dup_fd < 0 || lseek(dup_fd, 0, SEEK_SET) < 0) {
        *err = errno ? errno : EIO;
        if (dup_fd >= 0)
            close(dup_fd);
        return false;
    }
    gzip_stream *gz = gzip_stream_open(dup_fd);
    bool ok = gz != nullptr;
    if (!gz)
        *err = ENOMEM;
    size_t n = 0;
    while (ok && n < want) {
        const int r = gzip_stream_read(gz, buf + n, static_cast<unsigned>(want - n));
        if (r < 0 || (r == 0 && gzip_stream_error(gz)))
            ok = false;
        if (r <= 0)
            break;
        n += static_cast<size_t>(r);
    }
    if (!ok && gz)
        *cut = gzip_stream_failure(gz) == gzip_failure::truncated;
    if (gz)
        gzip_stream_close(gz);
    if (lseek(fd, pos, SEEK_SET) < 0 && ok) {
        *err = errno;
        ok = false;
    }
    *got = n;
    return ok;
}
} // namespace

image_format image_format_of_head(const unsigned char *head, size_t len)
{
    if (len == 0)
        return {IMAGE_KIND_EMPTY, nullptr};
    if (len >= 2 && head[0] == 0x1F && head[1] == 0x8B)
        return {IMAGE_KIND_GZIP, "gzip"};
    if (len >= SPARSE_HEADER_LEN && sparse_header_is_sparse(sparse_header_parse(head)))
        return {IMAGE_KIND_SPARSE, nullptr};
    for (const signature &s : signatures)
        if (starts_with(head, len, s))
            return {IMAGE_KIND_COMPRESSED, s.name};
    if (const char *framed = skippable_frames_format(head, len))
        return {IMAGE_KIND_COMPRESSED, framed};
    if (is_bzip2(head, len))
        return {IMAGE_KIND_COMPRESSED, "bzip2"};
    if (is_lzma_alone(head, len))
        return {IMAGE_KIND_COMPRESSED, "lzma"};
    if (is_zlib(head, len))
        return {IMAGE_KIND_COMPRESSED, "zlib"};
    if (is_tar(head, len))
        return {IMAGE_KIND_ARCHIVE, nullptr};
    return {IMAGE_KIND_RAW, nullptr};
}

int image_format_of_file(FILE *file, image_format *out)
{
    const int fd = fileno(file);
    unsigned char head[IMAGE_FORMAT_HEAD_LEN];
    size_t len = 0;
    if (!pread_head(fd, head, sizeof head, &len))
        return -(errno ? errno : EIO);
    *out = image_format_of_head(head, len);
    if (out->kind != IMAGE_KIND_GZIP)
        return 0;

    int err = 0;
    bool cut = false;
    if (!gzip_head(fd, head, sizeof head, &len, &err, &cut)) {
        if (err)
            return -err;
        *out = {cut ? IMAGE_KIND_GZIP_TRUNCATED : IMAGE_KIND_GZIP_DAMAGED, "gzip"};
        return 0;
    }
    const image_format inner = image_format_of_head(head, len);
    switch (inner.kind) {
    case IMAGE_KIND_EMPTY:
        *out = {IMAGE_KIND_GZIP_EMPTY, "gzip"};
        break;
    case IMAGE_KIND_SPARSE:
        *out = {IMAGE_KIND_GZIP_SPARSE, "gzip"};
        break;
    case IMAGE_KIND_ARCHIVE:
        *out = {IMAGE_KIND_GZIP_ARCHIVE, "gzip"};
        break;
    case IMAGE_KIND_GZIP:
    case IMAGE_KIND_COMPRESSED:
        *out = {IMAGE_KIND_GZIP_COMPRESSED, inner.compression};
        break;
    default:
        break;
    }
    return 0;
}

bool image_format_is_no_image(const image_format &f)
{
    return f.kind != IMAGE_KIND_EMPTY && f.kind != IMAGE_KIND_RAW && f.kind != IMAGE_KIND_SPARSE;
}

const char *image_format_label(const image_format &f)
{
    switch (f.kind) {
    case IMAGE_KIND_EMPTY:
    case IMAGE_KIND_GZIP_EMPTY:
        return "no data";
    case IMAGE_KIND_SPARSE:
    case IMAGE_KIND_GZIP_SPARSE:
        return "a sparse image";
    case IMAGE_KIND_ARCHIVE:
    case IMAGE_KIND_GZIP_ARCHIVE:
        return "a tar archive";
    case IMAGE_KIND_RAW:
        return "raw data";
    default:
        return f.compression;
    }
}

bool image_format_gzip_writable(const image_format &f)
{
    return f.kind == IMAGE_KIND_GZIP;
}
