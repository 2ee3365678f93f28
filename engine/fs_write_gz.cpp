// The gzip side of the image writers, on zlib's gz* interface.
#include "engine/fs_write.h"

#include "board/log2file.h"
#include "engine/devio_util.h"
#include "engine/mmc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace
{
constexpr unsigned DECOMPRESS_BUFFER_LEN = 1600000;
// zlib's own input buffer; its 8 KiB default costs a read call per 8 KiB of
// compressed data.
constexpr unsigned GZ_INPUT_BUFFER_LEN = 256 * 1024;

// Opens a reader on a duplicate of the file's descriptor, from the start of
// the file whatever the caller read of it before. Null on failure.
gzFile open_reader(FILE *file)
{
    int fd = dup(fileno(file));
    if (fd < 0)
        return nullptr;
    if (lseek(fd, 0, SEEK_SET) < 0) {
        close(fd);
        return nullptr;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        close(fd);
        return nullptr;
    }
    gzbuffer(gz, GZ_INPUT_BUFFER_LEN);
    return gz;
}

// Reads up to len decompressed bytes; a read error is logged and -1.
int read_chunk(gzFile gz, void *buf, unsigned len)
{
    int n = gzread(gz, buf, len);
    if (n < 0) {
        int err;
        log2file("gzread failed: %s", gzerror(gz, &err));
        return -1;
    }
    return n;
}

// After the data ended: zlib reports a stream cut short (or damaged at its
// very end) only through its error state.
int check_end(gzFile gz)
{
    int err = Z_OK;
    const char *text = gzerror(gz, &err);
    if (err != Z_OK) {
        log2file("gzread failed: %s", text);
        return -1;
    }
    return 0;
}
} // namespace

bool is_gzip_file(FILE *file)
{
    unsigned char magic[2];
    return pread(fileno(file), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x1f &&
           magic[1] == 0x8b;
}

int write_raw_gz(const char *dev, int64_t offset, int64_t, FILE *file, int64_t file_size, const char *image_name,
                 const char *part_name, int step_count, int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    stream_start_clock();
    void *buf = calloc(1, DECOMPRESS_BUFFER_LEN);
    if (!buf) {
        log2file(": out of memory");
        return -1;
    }
    gzFile gz = open_reader(file);
    if (!gz) {
        log2file(": fail on gzdopen");
        free(buf);
        return -1;
    }
    log2file(">     ");

    int ret = 0;
    int64_t cur = offset;
    for (;;) {
        if (stream_cancel_requested()) {
            ret = -ECANCELED;
            break;
        }
        int n = read_chunk(gz, buf, DECOMPRESS_BUFFER_LEN);
        if (n < 0) {
            ret = -1;
            break;
        }
        if (n > 0) {
            int put = mmc_write(dev, cur, n, buf);
            if (put != n) {
                ret = put < 0 ? put : -1;
                break;
            }
            cur += n;
        }
        stream_report(gzoffset64(gz), file_size);
        if (n < static_cast<int>(DECOMPRESS_BUFFER_LEN)) {
            ret = check_end(gz);
            break;
        }
    }
    free(buf);
    gzclose(gz);
    if (ret == -ECANCELED)
        mmc_release();
    return ret;
}

int gzip_read(FILE *file, void *dst, int64_t count)
{
    gzFile gz = open_reader(file);
    if (!gz) {
        log2file(": fail on gzdopen\n");
        return -1;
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
            ret = -1;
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
    gzclose(gz);
    return ret;
}

int decompress_gz(FILE *out, FILE *in, int64_t in_size)
{
    void *buf = calloc(1, DECOMPRESS_BUFFER_LEN);
    if (!buf) {
        log2file(": out of memory\n");
        return -2;
    }
    gzFile gz = open_reader(in);
    if (!gz) {
        log2file(": fail on gzdopen\n");
        free(buf);
        return -1;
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
            ret = -1;
            break;
        }
        if (n == 0) {
            ret = check_end(gz);
            break;
        }
        if (fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            log2file("\nfwrite(uncompr) failed\n");
            ret = -3;
            break;
        }
        int now = stream_percent(gzoffset64(gz), in_size);
        if (now != percent) {
            percent = now;
            log2file("\b\b\b\b%3d%%", percent);
        }
    }
    // Data still in the file's buffer counts only once it is written.
    if (ret == 0 && fflush(out) != 0) {
        log2file("\nfwrite(uncompr) failed\n");
        ret = -3;
    }
    free(buf);
    gzclose(gz);
    if (ret == -ECANCELED)
        mmc_release();
    return ret;
}
