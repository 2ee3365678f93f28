// The gzip side of the image writers.
#include "engine/writers/fs_write.h"

#include "board/log2file.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/gzip_stream.h"
#include "engine/writers/image_format.h"
#include "engine/writers/mmc.h"
#include "engine/writers/write_behind.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <cstring>
#include <unistd.h>

namespace
{
constexpr unsigned DECOMPRESS_BUFFER_LEN = 1600000;
// The image writer decompresses into a ring of slots while the write-behind
// thread writes the slots before them out: the decompression, which takes
// longer than the write, then never waits for the device. Slot starts are
// page-aligned so that the writes can bypass the page cache.
constexpr unsigned GZ_SLOT_LEN = 2 * 1024 * 1024;
constexpr int GZ_SLOTS = 8;

// Opens a reader on a duplicate of the file's descriptor, from the start of
// the file whatever the caller read of it before. Null on failure.
gzip_stream *open_reader(FILE *file)
{
    int fd = dup(fileno(file));
    if (fd < 0)
        return nullptr;
    if (lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return nullptr;
    }
    // The compressed file is read once from start to end: a larger
    // read-ahead keeps the decompression from waiting for the disk.
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return gzip_stream_open(fd);
}

// Reads up to len decompressed bytes; a read error is logged and -1, with
// errno as the failed read left it (0 stays 0 for damaged data).
int read_chunk(gzip_stream *gz, void *buf, unsigned len)
{
    int n = gzip_stream_read(gz, buf, len);
    if (n < 0) {
        const int err = errno;
        log2file("gzread failed: %s", gzip_stream_error(gz));
        errno = err;
    }
    return n;
}

// After the data ended: a stream cut short shows only in the error state.
int check_end(const gzip_stream *gz)
{
    if (const char *text = gzip_stream_error(gz)) {
        const int err = errno;
        log2file("gzread failed: %s", text);
        errno = err;
        return WRITE_FAILED;
    }
    return 0;
}

// The image writer's result for a failed read of the stream: the two
// faults of the file itself have their own, which the user is told.
int image_read_failure(const gzip_stream *gz)
{
    switch (gzip_stream_failure(gz)) {
    case gzip_failure::damaged:
        return WRITE_DAMAGED;
    case gzip_failure::truncated:
        return WRITE_TRUNCATED;
    default:
        return WRITE_FAILED;
    }
}
// What the data expands to, told from its first bytes before any of them
// is written: nothing, a sparse container, an archive or another
// compressed stream would leave the device holding no image.
bool expands_to_image(const unsigned char *head, int n)
{
    const image_format f = image_format_of_head(head, std::min<size_t>(static_cast<size_t>(n), IMAGE_FORMAT_HEAD_LEN));
    if (f.kind == IMAGE_KIND_RAW)
        return true;
    log2file("\nNot an image once decompressed: %s\n", image_format_label(f));
    return false;
}
} // namespace

bool is_gzip_file(FILE *file)
{
    unsigned char magic[2];
    return pread(fileno(file), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x1f &&
           magic[1] == 0x8b;
}

int write_raw_gz(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                 const char *image_name, const char *part_name, int step_count, int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    stream_start_clock();
    void *mem = nullptr;
    if (posix_memalign(&mem, 4096, static_cast<size_t>(GZ_SLOT_LEN) * GZ_SLOTS) != 0) {
        log2file(": out of memory");
        return WRITE_FAILED;
    }
    unsigned char *ring = static_cast<unsigned char *>(mem);
    gzip_stream *gz = open_reader(file);
    if (!gz) {
        log2file(": fail on gzdopen");
        free(mem);
        return WRITE_FAILED;
    }
    log2file(">     ");

    // Progress is the compressed input behind what the device has taken.
    write_behind_begin(dev, true, file_size, 0);
    uint64_t busy[GZ_SLOTS] = {};
    int ret = 0;
    int64_t cur = offset;
    for (int slot = 0;; slot = (slot + 1) % GZ_SLOTS) {
        if (stream_cancel_requested()) {
            ret = -ECANCELED;
            break;
        }
        if (const int rc = write_behind_wait(busy[slot])) {
            if (rc == -ECANCELED)
                ret = rc;
            break; // a failed write's result is taken below
        }
        unsigned char *buf = ring + static_cast<size_t>(slot) * GZ_SLOT_LEN;
        int n = read_chunk(gz, buf, GZ_SLOT_LEN);
        if (n < 0) {
            ret = image_read_failure(gz);
            break;
        }
        // A file cut short ends in a short read with the error set: the
        // cut is its fault, whatever the bytes before it are (none at all
        // for a cut inside the header).
        const bool last = n < static_cast<int>(GZ_SLOT_LEN);
        if (last && check_end(gz) < 0) {
            ret = image_read_failure(gz);
            break;
        }
        if (cur == offset && !expands_to_image(buf, n)) {
            ret = WRITE_NOT_IMAGE;
            break;
        }
        // What it expands to is known only now: the compressed size that
        // the caller compared says nothing of it. What fits is written, as
        // a device that ends inside an image has it.
        if (n > offset + part_size - cur) {
            const int64_t fits = std::max<int64_t>(0, offset + part_size - cur);
            log2file("\nThe image expands beyond the %lld bytes from 0x%llx\n", static_cast<long long>(part_size),
                     static_cast<long long>(offset));
            if (fits > 0)
                busy[slot] = write_behind_queue(cur, buf, fits, gzip_stream_offset(gz));
            ret = WRITE_TOO_BIG;
            break;
        }
        if (n > 0) {
            busy[slot] = write_behind_queue(cur, buf, n, gzip_stream_offset(gz));
            cur += n;
        }
        if (!write_behind_threaded())
            stream_report(gzip_stream_offset(gz), file_size);
        if (last)
            break;
    }
    // A cancelled writer drops every write not yet made.
    const int written = write_behind_end(ret == -ECANCELED ? 0 : WRITE_BEHIND_ALL);
    if (written == -ECANCELED && ret >= 0) {
        ret = written;
    } else if (written < 0 && ret >= 0) {
        write_behind_failure f{};
        write_behind_failed(&f);
        ret = f.result < 0 ? f.result : -1;
    }
    // All taken: the end of the input (its trailer too) is reported.
    if (ret == 0)
        stream_report(gzip_stream_offset(gz), file_size);
    free(mem);
    gzip_stream_close(gz);
    if (ret == -ECANCELED)
        mmc_release();
    return ret;
}

int gzip_read(FILE *file, void *dst, int64_t count)
{
    gzip_stream *gz = open_reader(file);
    if (!gz) {
        log2file(": fail on gzdopen\n");
        return WRITE_FAILED;
    }
    // Straight into the destination: the caller asks for a header only.
    unsigned char *out = static_cast<unsigned char *>(dst);
    int64_t filled = 0;
    int ret = 0;
    while (filled < count) {
        const int64_t left = count - filled;
        const unsigned want = left < DECOMPRESS_BUFFER_LEN ? static_cast<unsigned>(left) : DECOMPRESS_BUFFER_LEN;
        int n = read_chunk(gz, out + filled, want);
        if (n < 0) {
            ret = WRITE_FAILED;
            break;
        }
        if (n == 0) {
            ret = check_end(gz);
            if (ret == 0)
                memset(out + filled, 0, static_cast<size_t>(count - filled));
            break;
        }
        filled += n;
    }
    gzip_stream_close(gz);
    return ret;
}

int decompress_gz(FILE *out, FILE *in, int64_t in_size)
{
    void *buf = calloc(1, DECOMPRESS_BUFFER_LEN);
    if (!buf) {
        log2file(": out of memory\n");
        return GZ_NO_MEMORY;
    }
    gzip_stream *gz = open_reader(in);
    if (!gz) {
        log2file(": fail on gzdopen\n");
        free(buf);
        return WRITE_FAILED;
    }
    log2file(">     ");

    int ret = 0;
    int percent = -1;
    for (;;) {
        if (stream_cancel_requested()) {
            ret = -ECANCELED;
            break;
        }
        int n = read_chunk(gz, buf, DECOMPRESS_BUFFER_LEN);
        if (n < 0) {
            ret = WRITE_FAILED;
            break;
        }
        if (n == 0) {
            ret = check_end(gz);
            break;
        }
        if (fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            log2file("\nfwrite(uncompr) failed\n");
            ret = GZ_WRITE_FAILED;
            break;
        }
        int now = stream_percent(gzip_stream_offset(gz), in_size);
        if (now != percent) {
            percent = now;
            log2file("\b\b\b\b%3d%%", percent);
        }
    }
    // Data still in the file's buffer counts only once it is written.
    if (ret == 0 && fflush(out) != 0) {
        log2file("\nfwrite(uncompr) failed\n");
        ret = GZ_WRITE_FAILED;
    }
    free(buf);
    gzip_stream_close(gz);
    if (ret == -ECANCELED)
        mmc_release();
    return ret;
}
