#include "engine/gzip_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

namespace
{
// Input read per call: an 8 KiB read costs a system call per 8 KiB of
// compressed data.
constexpr unsigned INPUT_LEN = 256 * 1024;

enum class mode { look, member, copy, done };
} // namespace

struct gzip_stream {
    int fd;
    z_stream strm;
    bool inflate_ready;
    bool input_ended; // the file gave no more
    bool seen_member; // bytes after a member that are no member are ignored
    mode how;
    int64_t read_total; // bytes read from the file
    char error[160];
    unsigned char in[INPUT_LEN];
};

namespace
{
void fail(gzip_stream *s, const char *text)
{
    if (!s->error[0])
        snprintf(s->error, sizeof s->error, "%s", text);
    s->how = mode::done;
}

// Reads more input after what is left unconsumed, which moves to the start
// of the buffer. -1 for a failed read.
int load_input(gzip_stream *s)
{
    if (s->input_ended)
        return 0;
    if (s->strm.avail_in > 0 && s->strm.next_in != s->in)
        memmove(s->in, s->strm.next_in, s->strm.avail_in);
    s->strm.next_in = s->in;
    ssize_t n;
    do {
        n = read(s->fd, s->in + s->strm.avail_in, INPUT_LEN - s->strm.avail_in);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(s, strerror(errno));
        return -1;
    }
    if (n == 0)
        s->input_ended = true;
    s->strm.avail_in += static_cast<uInt>(n);
    s->read_total += n;
    return 0;
}

// At the start and after each member: another member, the pass-through of
// a file that is no gzip data, or the end.
int look(gzip_stream *s)
{
    while (s->strm.avail_in < 2 && !s->input_ended) {
        if (load_input(s) < 0)
            return -1;
    }
    if (s->strm.avail_in >= 2 && s->strm.next_in[0] == 0x1f && s->strm.next_in[1] == 0x8b) {
        const int ret = s->inflate_ready ? inflateReset(&s->strm) : inflateInit2(&s->strm, 15 + 16);
        if (ret != Z_OK) {
            fail(s, ret == Z_MEM_ERROR ? "out of memory" : "cannot start inflate");
            return -1;
        }
        s->inflate_ready = true;
        s->seen_member = true;
        s->how = mode::member;
    } else {
        s->how = s->seen_member ? mode::done : mode::copy;
    }
    return 0;
}

// Inflates into the output until it is full or the member ends.
int inflate_member(gzip_stream *s)
{
    while (s->strm.avail_out > 0) {
        if (s->strm.avail_in == 0) {
            if (load_input(s) < 0)
                return -1;
            if (s->strm.avail_in == 0) {
                fail(s, "unexpected end of file");
                return 0;
            }
        }
        const int ret = inflate(&s->strm, Z_NO_FLUSH);
        if (ret == Z_STREAM_END) {
            s->how = mode::look;
            return 0;
        }
        if (ret == Z_NEED_DICT || ret == Z_DATA_ERROR) {
            fail(s, s->strm.msg ? s->strm.msg : "compressed data error");
            return -1;
        }
        if (ret == Z_MEM_ERROR) {
            fail(s, "out of memory");
            return -1;
        }
    }
    return 0;
}

// Passes the input through, first what is buffered, then straight from the
// file into the output.
int copy_through(gzip_stream *s)
{
    if (s->strm.avail_in > 0) {
        const unsigned n = s->strm.avail_in < s->strm.avail_out ? s->strm.avail_in : s->strm.avail_out;
        memcpy(s->strm.next_out, s->strm.next_in, n);
        s->strm.next_in += n;
        s->strm.avail_in -= n;
        s->strm.next_out += n;
        s->strm.avail_out -= n;
        return 0;
    }
    if (s->input_ended) {
        s->how = mode::done;
        return 0;
    }
    ssize_t n;
    do {
        n = read(s->fd, s->strm.next_out, s->strm.avail_out);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(s, strerror(errno));
        return -1;
    }
    if (n == 0)
        s->input_ended = true;
    s->strm.next_out += n;
    s->strm.avail_out -= static_cast<uInt>(n);
    s->read_total += n;
    return 0;
}
} // namespace

gzip_stream *gzip_stream_open(int fd)
{
    gzip_stream *s = static_cast<gzip_stream *>(calloc(1, sizeof(gzip_stream)));
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->how = mode::look;
    s->strm.next_in = s->in;
    return s;
}

int gzip_stream_read(gzip_stream *s, void *buf, unsigned len)
{
    s->strm.next_out = static_cast<Bytef *>(buf);
    s->strm.avail_out = len;
    while (s->strm.avail_out > 0 && s->how != mode::done) {
        int ret = 0;
        switch (s->how) {
        case mode::look:
            ret = look(s);
            break;
        case mode::member:
            ret = inflate_member(s);
            break;
        case mode::copy:
            ret = copy_through(s);
            break;
        case mode::done:
            break;
        }
        if (ret < 0)
            return -1;
    }
    return static_cast<int>(len - s->strm.avail_out);
}

const char *gzip_stream_error(const gzip_stream *s)
{
    return s->error[0] ? s->error : nullptr;
}

int64_t gzip_stream_offset(const gzip_stream *s)
{
    return s->read_total - s->strm.avail_in;
}

void gzip_stream_close(gzip_stream *s)
{
    if (!s)
        return;
    if (s->inflate_ready)
        inflateEnd(&s->strm);
    close(s->fd);
    free(s);
}
