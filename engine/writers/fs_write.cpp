#include "engine/writers/fs_write.h"

#include "board/log2file.h"
#include "engine/tables/part.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/image_format.h"
#include "engine/writers/mmc.h"
#include "engine/writers/piece_pace.h"
#include "engine/writers/write_behind.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace
{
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

// Reads and drops n bytes of the stream (header extensions), through a
// buffer of its own: the transfer buffer may still be being written out.
int skip_stream(int64_t n)
{
    unsigned char buf[4096];
    while (n > 0) {
        int got = stream_read(buf, std::min<int64_t>(n, sizeof buf));
        if (got == -ECANCELED)
            return got;
        if (got <= 0)
            return WRITE_FAILED;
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
    return got == n ? 0 : WRITE_FAILED;
}

// Device writes run behind the reading (write_behind.h) from a ring of two
// slots at the start of the transfer buffer: the next slot is read while
// the last one is written. Slots of a few MiB: big enough that an uncached
// write keeps the device busy, and two of them even with the small buffer
// of the Allwinner boards. No more than that is in flight, whatever
// BUFFER_SIZE is: more kept the device no busier and made the transfer
// slower, as each further slot is memory touched for the first time and out
// of the processor's cache again by the time it is written. The rest of
// the buffer stays untouched, so the memory in use follows the ring.
constexpr int64_t SLOT_MAX = 4 * 1024 * 1024;
constexpr int64_t CACHED_PIECE = 256 * 1024;
constexpr int RING_SLOTS = 2;

struct write_ring {
    int64_t slot_len;
    int slot_count;
    int next;
    uint64_t busy[RING_SLOTS]; // ticket of the last write out of each slot
    // The fill pattern lives in the 4 MiB after BUFFER_SIZE: pattern_len bytes
    // of it hold the value, and pattern_busy is the last write out of it.
    unsigned char pattern[4];
    int64_t pattern_len;
    uint64_t pattern_busy;
};
write_ring ring;

void begin_writes(const char *dev)
{
    ring = write_ring{};
    const int64_t size = BUFFER_SIZE;
    // Progress is what the device has taken of the image, not what was read.
    write_behind_begin(dev, false, stream_size(), stream_position());
    // Written at once, a piece is best copied on while it is still in the
    // processor's cache: a whole chunk went out to memory and back in
    // between, and that copying took longer than the write itself.
    const int64_t slot_max = write_behind_threaded() ? SLOT_MAX : CACHED_PIECE;
    ring.slot_len = size >= 2 * 4096 ? std::min<int64_t>(slot_max, (size / 2) & ~static_cast<int64_t>(4095)) : size;
    ring.slot_count = static_cast<int>(std::min<int64_t>(RING_SLOTS, size / std::max<int64_t>(ring.slot_len, 1)));
}

void log_write_failure()
{
    write_behind_failure f{};
    write_behind_failed(&f);
    log2file("in ext4_write_raw: mmc_write failed, return ret=%d, not eq %d (BUFFER_SIZE)\n", f.result,
             static_cast<int>(BUFFER_SIZE));
}

// Ends the writes of a transfer with the transfer's result: a write that
// failed unseen makes it a failure.
int end_writes(int ret)
{
    // A cancelled writer drops every write not yet made.
    const int written = write_behind_end(ret == -ECANCELED ? 0 : WRITE_BEHIND_ALL);
    if (written == -ECANCELED && ret >= 0)
        return written;
    if (written < 0 && ret >= 0) {
        log_write_failure();
        return WRITE_FAILED;
    }
    return ret;
}

// The result of a writer that found a write of its own failed.
int write_failed()
{
    log_write_failure();
    return WRITE_FAILED;
}

// The next slot of the ring once the write out of it is done; -1 when a
// write failed, -ECANCELED when a cancel came while waiting.
int claim_slot()
{
    const int i = ring.next;
    ring.next = (i + 1) % ring.slot_count;
    const int rc = write_behind_wait(ring.busy[i]);
    return rc < 0 ? rc : i;
}

unsigned char *slot_data(int i)
{
    return stream_buffer() + i * ring.slot_len;
}

// Reports progress after a chunk whose writes are made at once; writes made
// by the thread report themselves as the device takes them.
void report_chunk()
{
    if (!write_behind_threaded())
        stream_show_stat();
}

// The chunked copy behind ext4_write_raw. The first `prefilled` bytes of the
// count (fewer than a slot) are already at the start of the transfer buffer,
// the first slot of a fresh ring, so that a header read first still goes
// out in writes aligned to the offset: a write that starts or ends inside a
// device block makes the kernel read that block back first, and cannot
// bypass the page cache.
int copy_to_device(int64_t offset, int64_t count, int64_t prefilled)
{
    int64_t done = 0;
    while (done < count) {
        if (stream_cancel_requested())
            return -ECANCELED;
        const int64_t chunk = std::min<int64_t>(BUFFER_SIZE, count - done);
        for (int64_t cdone = 0; cdone < chunk;) {
            if (stream_cancel_requested())
                return -ECANCELED;
            const int64_t piece = std::min<int64_t>(ring.slot_len, chunk - cdone);
            const int slot = claim_slot();
            if (slot == -ECANCELED)
                return slot;
            if (slot < 0)
                return write_failed();
            unsigned char *buf = slot_data(slot);
            const int64_t have = std::min(prefilled, piece);
            prefilled = 0;
            if (have < piece) {
                int got = stream_read(buf + have, piece - have);
                if (got == -ECANCELED)
                    return got;
                if (got != piece - have) {
                    log2file("in ext4_write_raw: stream_read failed, return ret=%d, not eq %d (BUFFER_SIZE)\n", got,
                             static_cast<int>(BUFFER_SIZE));
                    return WRITE_FAILED;
                }
            }
            ring.busy[slot] = write_behind_queue(offset + done + cdone, buf, piece, stream_position());
            cdone += piece;
        }
        done += chunk;
        if (write_behind_failed(nullptr))
            return write_failed();
        report_chunk();
    }
    return 0;
}

// Writes len bytes of the repeated 4-byte value from the pattern area, in
// writes of up to its 4 MiB. The area is refilled only for another value,
// and only once the writes out of it are done.
int write_fill(int64_t offset, int64_t len, const unsigned char value[4])
{
    unsigned char *area = stream_buffer() + BUFFER_SIZE;
    const int64_t want = std::min<int64_t>(len, STREAM_BUFFER_EXTRA);
    if (ring.pattern_len > 0 && memcmp(ring.pattern, value, 4) != 0) {
        if (const int rc = write_behind_wait(ring.pattern_busy))
            return rc == -ECANCELED ? rc : WRITE_FAILED;
        ring.pattern_len = 0;
    }
    if (ring.pattern_len < want) {
        // Past pattern_len nothing is being written: extending needs no wait.
        for (int64_t i = ring.pattern_len; i < want; i += 4)
            memcpy(area + i, value, 4);
        memcpy(ring.pattern, value, 4);
        ring.pattern_len = want;
    }
    const bool zero = memcmp(value, "\0\0\0\0", 4) == 0;
    while (len > 0) {
        if (stream_cancel_requested())
            return -ECANCELED;
        if (write_behind_failed(nullptr))
            return WRITE_FAILED;
        const int64_t piece = std::min(len, ring.pattern_len);
        // Most fills of a file system image are zeros: the device zeroes
        // those itself where it can.
        const int64_t mark = stream_position();
        ring.pattern_busy =
            zero ? write_behind_queue_zeroes(offset, area, piece, mark) : write_behind_queue(offset, area, piece, mark);
        offset += piece;
        len -= piece;
    }
    return 0;
}

// Runs a copy inside the writes of the transfer, or, called on its own,
// inside writes of its own that are done when it returns.
template <typename Copy> int with_writes(const char *dev, Copy copy)
{
    if (write_behind_active())
        return copy();
    begin_writes(dev);
    return end_writes(copy());
}

// A backup is read in pieces (above), and each piece the file took is sent
// on to its disk at once while the one before it is waited for: the
// progress then counts what the medium has taken, give or take a piece, a
// cancel waits for one piece whatever the medium's speed, and the flush at
// the end has little left to write. A file system that cannot say leaves
// it all to that flush.
void settle_file_piece(int fd, int64_t before_at, int64_t before_len, int64_t at, int64_t len)
{
    if (before_len > 0)
        sync_file_range(fd, before_at, before_len,
                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    sync_file_range(fd, at, len, SYNC_FILE_RANGE_WRITE);
}
} // namespace

sparse_header sparse_header_parse(const unsigned char *b)
{
    sparse_header h;
    h.magic = part_get_le32(b + 0);
    h.major_version = part_get_le16(b + 4);
    h.minor_version = part_get_le16(b + 6);
    h.file_hdr_sz = part_get_le16(b + 8);
    h.chunk_hdr_sz = part_get_le16(b + 10);
    h.blk_sz = part_get_le32(b + 12);
    h.total_blks = part_get_le32(b + 16);
    h.total_chunks = part_get_le32(b + 20);
    h.image_checksum = part_get_le32(b + 24);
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
    return with_writes(dev, [&] { return copy_to_device(offset, count, 0); });
}

int ext4_read_raw(const char *dev, int64_t offset, int64_t count)
{
    unsigned char *buf = stream_buffer();
    FILE *file = stream_file();
    // Where the file's stream stands, so that what each piece left in the
    // page cache can be named to the kernel (-1: not a file that has any).
    const int64_t file_start = file && fflush(file) == 0 ? ftello(file) : -1;
    piece_pace pace;
    int64_t done = 0;
    int64_t last_piece = 0;
    while (done < count) {
        if (stream_cancel_requested())
            return -ECANCELED;
        const int64_t piece = std::min<int64_t>({pace.len, static_cast<int64_t>(BUFFER_SIZE), count - done});
        const auto start = std::chrono::steady_clock::now();
        if (mmc_read_piece(dev, offset + done, piece, buf) != piece)
            return WRITE_FAILED;
        int put = stream_write(buf, static_cast<int>(piece));
        if (put == -ECANCELED)
            return put;
        if (put != piece)
            return WRITE_FAILED;
        if (file_start >= 0) {
            if (fflush(file) != 0)
                return WRITE_FAILED;
            settle_file_piece(fileno(file), file_start + done - last_piece, last_piece, file_start + done, piece);
        }
        piece_pace_adapt(
            &pace, piece, true,
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        done += piece;
        last_piece = piece;
        stream_show_stat();
    }
    return 0;
}

namespace
{
int64_t sparse_expanded_size(const sparse_header &h)
{
    return static_cast<int64_t>(h.total_blks) * h.blk_sz;
}

bool pread_exact(int fd, unsigned char *buf, size_t n, int64_t at)
{
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(fd, buf + done, n - done, at + static_cast<int64_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// The one walk over the chunks of a sparse image whose 28-byte header has
// been read, for the check before writing and for the writer alike, so
// that what the one accepts the other writes. The source reads the bytes
// that follow in file order: read(buf, n) and skip(n) give 0 or a negative
// code; chunk(type, offset, len, value) takes each chunk once it is known
// to be sound, and consumes a raw chunk's len bytes of data itself.
// 0; WRITE_TOO_BIG when the image expands beyond part_size; WRITE_FAILED
// for a header, a chunk or a total that is wrong or runs past file_size;
// or the source's own negative result.
template <typename Source> int walk_sparse(Source &src, const sparse_header &h, int64_t file_size, int64_t part_size)
{
    const int64_t blk_sz = h.blk_sz;
    if (sparse_expanded_size(h) > part_size)
        return WRITE_TOO_BIG;
    if (h.file_hdr_sz < SPARSE_HEADER_LEN || h.chunk_hdr_sz < SPARSE_CHUNK_HEADER_LEN || h.file_hdr_sz > file_size)
        return WRITE_FAILED;
    int ret = src.skip(h.file_hdr_sz - SPARSE_HEADER_LEN);
    if (ret < 0)
        return ret;

    int64_t at = h.file_hdr_sz;
    int64_t cur = 0;
    uint32_t blocks_left = h.total_blks;
    for (uint32_t i = 0; i < h.total_chunks; ++i) {
        if (at > file_size - h.chunk_hdr_sz)
            return WRITE_FAILED;
        unsigned char ch[SPARSE_CHUNK_HEADER_LEN];
        if ((ret = src.read(ch, sizeof ch)) < 0)
            return ret;
        if ((ret = src.skip(h.chunk_hdr_sz - SPARSE_CHUNK_HEADER_LEN)) < 0)
            return ret;
        const uint16_t type = part_get_le16(ch + 0);
        const uint32_t chunk_blocks = part_get_le32(ch + 4);
        const int64_t total_sz = part_get_le32(ch + 8);
        const int64_t len = chunk_blocks * blk_sz;
        // Checked chunk by chunk, before anything of the chunk is written:
        // an image whose chunks outgrow its own total would otherwise write
        // past the partition it was checked against.
        if (chunk_blocks > blocks_left)
            return WRITE_FAILED;
        int64_t want = 0;
        switch (type) {
        case CHUNK_TYPE_RAW:
            want = h.chunk_hdr_sz + len;
            break;
        case CHUNK_TYPE_FILL:
        case CHUNK_TYPE_CRC32:
            want = h.chunk_hdr_sz + 4;
            break;
        case CHUNK_TYPE_DONT_CARE:
            // Carries no data; a payload would be read as the next header.
            want = h.chunk_hdr_sz;
            break;
        default:
            return WRITE_FAILED;
        }
        if (total_sz != want || total_sz > file_size - at)
            return WRITE_FAILED;
        unsigned char value[4] = {};
        if ((type == CHUNK_TYPE_FILL || type == CHUNK_TYPE_CRC32) && (ret = src.read(value, 4)) < 0)
            return ret;
        if ((ret = src.chunk(type, cur, len, value)) < 0)
            return ret;
        at += total_sz;
        cur += len;
        blocks_left -= chunk_blocks;
    }
    // An image that announces more blocks than its chunks hold would leave
    // the rest of its room with whatever the device held before.
    if (blocks_left != 0) {
        log2file("\nInvalid sparse image, its chunks end %u blocks short of its total\n", blocks_left);
        return WRITE_FAILED;
    }
    return 0;
}

// The walk over the headers alone, read at their offsets.
struct file_source {
    int fd;
    int64_t at;
    int read(unsigned char *buf, int64_t n)
    {
        if (!pread_exact(fd, buf, static_cast<size_t>(n), at))
            return WRITE_FAILED;
        at += n;
        return 0;
    }
    int skip(int64_t n)
    {
        at += n;
        return 0;
    }
    int chunk(uint16_t type, int64_t, int64_t len, const unsigned char *)
    {
        if (type == CHUNK_TYPE_RAW)
            at += len;
        return 0;
    }
};

// The walk that writes: the chunks expanded from the stream to the device.
struct device_source {
    int64_t offset;
    int read(unsigned char *buf, int64_t n) { return read_exact(buf, static_cast<int>(n)); }
    int skip(int64_t n) { return skip_stream(n); }
    int chunk(uint16_t type, int64_t at, int64_t len, const unsigned char *value)
    {
        if (type == CHUNK_TYPE_RAW)
            return copy_to_device(offset + at, len, 0);
        if (type == CHUNK_TYPE_FILL)
            return write_fill(offset + at, len, value);
        return 0;
    }
};

// What write_image makes of a file from its first bytes.
enum image_kind_of_writer { IMAGE_SHORT, IMAGE_PLAIN, IMAGE_SPARSE };

image_kind_of_writer classify_image(const unsigned char *head, int64_t head_len, sparse_header *h)
{
    if (head_len < SPARSE_HEADER_LEN)
        return IMAGE_SHORT;
    *h = sparse_header_parse(head);
    return sparse_header_is_sparse(*h) ? IMAGE_SPARSE : IMAGE_PLAIN;
}

// Compressed data or an archive is no image (image_format.h); asked of the
// file itself, so that the writer and the check before it agree.
bool is_no_image(FILE *file)
{
    image_format f{};
    if (image_format_of_file(file, &f) < 0 || !image_format_is_no_image(f))
        return false;
    log2file("\nNot an image: %s\n", image_format_label(f));
    return true;
}
} // namespace

int image_file_check(FILE *file, int64_t file_size, int64_t part_size)
{
    const int fd = fileno(file);
    unsigned char bytes[SPARSE_HEADER_LEN];
    const bool whole = file_size >= SPARSE_HEADER_LEN && pread_exact(fd, bytes, sizeof bytes, 0);
    sparse_header h{};
    switch (classify_image(bytes, whole ? SPARSE_HEADER_LEN : 0, &h)) {
    case IMAGE_SHORT:
        return WRITE_SHORT_FILE;
    case IMAGE_PLAIN:
        return is_no_image(file) ? WRITE_NOT_IMAGE : 0;
    case IMAGE_SPARSE:
        break;
    }
    file_source src{fd, SPARSE_HEADER_LEN};
    return walk_sparse(src, h, file_size, part_size);
}

int ext4_compress_write(const char *dev, int64_t offset, int64_t part_size, const sparse_header &h)
{
    return with_writes(dev, [&] {
        device_source src{offset};
        return walk_sparse(src, h, stream_size(), part_size);
    });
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
    sparse_header h{};
    const auto kind = classify_image(buf, ret < 0 ? 0 : SPARSE_HEADER_LEN, &h);
    if (kind == IMAGE_SHORT) {
        stream_release();
        return WRITE_SHORT_FILE;
    }
    if (kind == IMAGE_PLAIN && is_no_image(file)) {
        stream_release();
        return WRITE_NOT_IMAGE;
    }
    if (kind == IMAGE_SPARSE) {
        if (sparse_expanded_size(h) > part_size) {
            log2file("\nInvalid sparse image, it is bigger than partition !\n");
            log2file("image size %lld, partion size %lld\n", static_cast<long long>(sparse_expanded_size(h)),
                     static_cast<long long>(part_size));
            ret = WRITE_TOO_BIG;
        } else {
            ret = ext4_compress_write(dev, offset, part_size, h);
        }
    } else {
        // The 28 bytes already read go out at the start of the first chunk.
        ret = with_writes(dev, [&] { return copy_to_device(offset, file_size, SPARSE_HEADER_LEN); });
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
        ret = WRITE_FAILED;
    return stream_finish(ret, true);
}
