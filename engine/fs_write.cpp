#include "engine/fs_write.h"

#include "board/log2file.h"
#include "engine/devio_util.h"
#include "engine/mmc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
uint16_t get_le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get_le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

constexpr size_t FILL_BUFFER_LEN = 16 * 1024;
constexpr int64_t IO_PIECE = 256 * 1024;

// Common start of the writers that move data through the stream.
int begin_transfer(FILE *file, int64_t file_size, const char *image_name, const char *part_name, int step_count,
                   int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    int ret = stream_init(file, file_size);
    if (ret < 0)
        return ret;
    log2file(">     ");
    return 0;
}

// Reads and drops n bytes of the stream (header extensions).
int skip_stream(int64_t n)
{
    unsigned char *buf = stream_buffer();
    while (n > 0) {
        int got = stream_read(buf, n);
        if (got == -ECANCELED)
            return got;
        if (got <= 0)
            return -1;
        n -= got;
    }
    return 0;
}

// Reads exactly n (small) bytes of the stream into buf.
int read_exact(void *buf, int n)
{
    int got = stream_read(buf, n);
    if (got == -ECANCELED)
        return got;
    return got == n ? 0 : -1;
}

// The chunked copy behind ext4_write_raw. The first `prefilled` bytes of the
// count (fewer than IO_PIECE) are already at the start of the transfer
// buffer, so that a header read first still goes out in writes aligned to
// the offset: a write that starts or ends inside a device block makes the
// kernel read that block back first.
//
// Each chunk of BUFFER_SIZE (one progress step) is read and written in
// pieces of IO_PIECE through the start of the buffer, so that a piece is
// written while it is still in the processor's cache: a whole chunk goes
// out to memory and back in between, and that copying took longer than the
// device write itself.
int copy_to_device(const char *dev, int64_t offset, int64_t count, int64_t prefilled)
{
    unsigned char *buf = stream_buffer();
    int64_t done = 0;
    while (done < count) {
        if (stream_cancel_requested())
            return -ECANCELED;
        const int64_t chunk = std::min<int64_t>(BUFFER_SIZE, count - done);
        for (int64_t cdone = 0; cdone < chunk;) {
            const int64_t piece = std::min<int64_t>(IO_PIECE, chunk - cdone);
            const int64_t have = std::min(prefilled, piece);
            prefilled = 0;
            if (have < piece) {
                int got = stream_read(buf + have, piece - have);
                if (got == -ECANCELED)
                    return got;
                if (got != piece - have) {
                    log2file("in ext4_write_raw: stream_read failed, return ret=%d, not eq %d (BUFFER_SIZE)\n", got,
                             static_cast<int>(BUFFER_SIZE));
                    return -1;
                }
            }
            int put = mmc_write(dev, offset + done + cdone, piece, buf);
            if (put != piece) {
                log2file("in ext4_write_raw: mmc_write failed, return ret=%d, not eq %d (BUFFER_SIZE)\n", put,
                         static_cast<int>(BUFFER_SIZE));
                return -1;
            }
            cdone += piece;
        }
        done += chunk;
        stream_show_stat();
    }
    return 0;
}

int write_fill(const char *dev, int64_t offset, int64_t len, const unsigned char value[4])
{
    unsigned char fill[FILL_BUFFER_LEN];
    for (size_t i = 0; i < sizeof fill; i += 4)
        memcpy(fill + i, value, 4);
    while (len > 0) {
        if (stream_cancel_requested())
            return -ECANCELED;
        const int64_t piece = std::min<int64_t>(len, sizeof fill);
        if (mmc_write(dev, offset, piece, fill) != piece)
            return -1;
        offset += piece;
        len -= piece;
    }
    return 0;
}
} // namespace

sparse_header sparse_header_parse(const unsigned char *b)
{
    sparse_header h;
    h.magic = get_le32(b + 0);
    h.major_version = get_le16(b + 4);
    h.minor_version = get_le16(b + 6);
    h.file_hdr_sz = get_le16(b + 8);
    h.chunk_hdr_sz = get_le16(b + 10);
    h.blk_sz = get_le32(b + 12);
    h.total_blks = get_le32(b + 16);
    h.total_chunks = get_le32(b + 20);
    h.image_checksum = get_le32(b + 24);
    return h;
}

bool sparse_header_is_sparse(const sparse_header &h)
{
    // Every block size that the format's tools produce (a multiple of the
    // 4-byte fill pattern) is expanded; only 4096 is the common one.
    return h.magic == SPARSE_HEADER_MAGIC && h.major_version == 1 && h.blk_sz != 0 && h.blk_sz % 4 == 0 &&
           h.blk_sz <= 0x7FFFFFFFu;
}

int ext4_write_raw(const char *dev, int64_t offset, int64_t count)
{
    return copy_to_device(dev, offset, count, 0);
}

int ext4_read_raw(const char *dev, int64_t offset, int64_t count)
{
    unsigned char *buf = stream_buffer();
    int64_t done = 0;
    while (done < count) {
        if (stream_cancel_requested())
            return -ECANCELED;
        const int64_t chunk = std::min<int64_t>(BUFFER_SIZE, count - done);
        if (mmc_read(dev, offset + done, chunk, buf) != chunk)
            return -1;
        int put = stream_write(buf, static_cast<int>(chunk));
        if (put == -ECANCELED)
            return put;
        if (put != chunk)
            return -1;
        done += chunk;
        stream_show_stat();
    }
    return 0;
}

int ext4_compress_write(const char *dev, int64_t offset, int64_t part_size, const sparse_header &h)
{
    if (h.file_hdr_sz < SPARSE_HEADER_LEN || h.chunk_hdr_sz < SPARSE_CHUNK_HEADER_LEN)
        return -1;
    int ret = skip_stream(h.file_hdr_sz - SPARSE_HEADER_LEN);
    if (ret < 0)
        return ret;

    const int64_t blk_sz = h.blk_sz;
    const int64_t end = offset + part_size;
    int64_t cur = offset;
    uint32_t blocks_left = h.total_blks;
    for (uint32_t i = 0; i < h.total_chunks; ++i) {
        if (stream_cancel_requested())
            return -ECANCELED;
        unsigned char ch[SPARSE_CHUNK_HEADER_LEN];
        if ((ret = read_exact(ch, sizeof ch)) < 0)
            return ret;
        if ((ret = skip_stream(h.chunk_hdr_sz - SPARSE_CHUNK_HEADER_LEN)) < 0)
            return ret;
        const uint16_t type = get_le16(ch + 0);
        const uint32_t chunk_blocks = get_le32(ch + 4);
        const int64_t total_sz = get_le32(ch + 8);
        const int64_t len = chunk_blocks * blk_sz;
        // Checked chunk by chunk, before anything of the chunk is written:
        // an image whose chunks outgrow its own total would otherwise write
        // past the partition it was checked against.
        if (chunk_blocks > blocks_left || len > end - cur)
            return -1;

        switch (type) {
        case CHUNK_TYPE_RAW:
            if (total_sz != h.chunk_hdr_sz + len)
                return -1;
            if ((ret = ext4_write_raw(dev, cur, len)) < 0)
                return ret;
            break;
        case CHUNK_TYPE_FILL: {
            unsigned char value[4];
            if (total_sz != h.chunk_hdr_sz + 4)
                return -1;
            if ((ret = read_exact(value, 4)) < 0)
                return ret;
            if ((ret = write_fill(dev, cur, len, value)) < 0)
                return ret;
            break;
        }
        case CHUNK_TYPE_DONT_CARE:
            // Carries no data; a payload would be read as the next header.
            if (total_sz != h.chunk_hdr_sz)
                return -1;
            break;
        case CHUNK_TYPE_CRC32: {
            unsigned char crc[4];
            if (total_sz != h.chunk_hdr_sz + 4)
                return -1;
            if ((ret = read_exact(crc, 4)) < 0)
                return ret;
            break;
        }
        default:
            return -1;
        }
        cur += len;
        blocks_left -= chunk_blocks;
    }
    return 0;
}

int write_image(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                const char *image_name, const char *part_name, int step_count, int step_index)
{
    int ret = begin_transfer(file, file_size, image_name, part_name, step_count, step_index);
    if (ret < 0)
        return ret;
    unsigned char *buf = stream_buffer();
    ret = read_exact(buf, SPARSE_HEADER_LEN);
    if (ret == -ECANCELED)
        return stream_finish(ret, true);
    if (ret < 0) {
        stream_release();
        return -2;
    }

    const sparse_header h = sparse_header_parse(buf);
    if (sparse_header_is_sparse(h)) {
        const int64_t expanded = static_cast<int64_t>(h.total_blks) * h.blk_sz;
        if (part_size < expanded) {
            log2file("\nInvalid sparse image, it is bigger than partition !\n");
            log2file("image size %lld, partion size %lld\n", static_cast<long long>(expanded),
                     static_cast<long long>(part_size));
            ret = -12;
        } else {
            ret = ext4_compress_write(dev, offset, part_size, h);
        }
    } else {
        // The 28 bytes already read go out at the start of the first chunk.
        ret = copy_to_device(dev, offset, file_size, SPARSE_HEADER_LEN);
        if (ret < 0 && ret != -ECANCELED)
            log2file("#### fail to ext4_write_raw");
    }
    return stream_finish(ret, true);
}

int write_raw(const char *dev, int64_t offset, int64_t, FILE *file, int64_t file_size, const char *image_name,
              const char *part_name, int step_count, int step_index)
{
    int ret = begin_transfer(file, file_size, image_name, part_name, step_count, step_index);
    if (ret < 0)
        return ret;
    ret = stream_cancel_requested() ? -ECANCELED : ext4_write_raw(dev, offset, file_size);
    return stream_finish(ret, true);
}

int read_raw(const char *dev, int64_t offset, int64_t, FILE *file, int64_t file_size, const char *image_name,
             const char *part_name, int step_count, int step_index)
{
    int ret = begin_transfer(file, file_size, image_name, part_name, step_count, step_index);
    if (ret < 0)
        return ret;
    ret = stream_cancel_requested() ? -ECANCELED : ext4_read_raw(dev, offset, file_size);
    // What the file still buffers must reach it before success is claimed.
    if (ret == 0 && fflush(file) != 0)
        ret = -1;
    return stream_finish(ret, true);
}
