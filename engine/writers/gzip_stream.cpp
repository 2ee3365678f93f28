#include "engine/writers/gzip_stream.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <zlib.h>

#if VELLIX_HAVE_ISAL
#include <isa-l/igzip_lib.h>
#endif

namespace
{
// Input read per call: with ISA-L's inflate, reads of 256 KiB still cost
// a few percent of the writer's time.
constexpr unsigned INPUT_LEN = 1024 * 1024;

enum class mode { look, member, copy, done };

// What one inflate call came to.
enum class step { more, member_end, failed };
} // namespace

struct gzip_stream {
    int fd;
    gzip_inflater inflater;
    bool inflate_ready;
    bool input_ended; // the file gave no more
    bool seen_member; // bytes after a member that are no member are ignored
    mode how;
    int64_t read_total; // bytes read from the file
    // The windows that the inflaters and the pass-through work on.
    unsigned char *next_in;
    unsigned avail_in;
    unsigned char *next_out;
    unsigned avail_out;
    z_stream zlib;
#if VELLIX_HAVE_ISAL
    inflate_state isal;
#endif
    gzip_failure failure;
    char error[160];
    unsigned char in[INPUT_LEN];
};

namespace
{
void fail(gzip_stream *s, gzip_failure why, const char *text)
{
    if (!s->error[0]) {
        snprintf(s->error, sizeof s->error, "%s", text);
        s->failure = why;
    }
    s->how = mode::done;
}

// ---- zlib

int zlib_start(gzip_stream *s)
{
    const int ret = s->inflate_ready ? inflateReset(&s->zlib) : inflateInit2(&s->zlib, 15 + 16);
    if (ret != Z_OK) {
        fail(s, gzip_failure::memory, ret == Z_MEM_ERROR ? "out of memory" : "cannot start inflate");
        return -1;
    }
    return 0;
}

step zlib_step(gzip_stream *s)
{
    z_stream &z = s->zlib;
    z.next_in = s->next_in;
    z.avail_in = s->avail_in;
    z.next_out = s->next_out;
    z.avail_out = s->avail_out;
    const int ret = inflate(&z, Z_NO_FLUSH);
    s->next_in = z.next_in;
    s->avail_in = z.avail_in;
    s->next_out = z.next_out;
    s->avail_out = z.avail_out;
    switch (ret) {
    case Z_STREAM_END:
        return step::member_end;
    case Z_OK:
    case Z_BUF_ERROR: // no progress possible; the caller tells a cut-off member
        return step::more;
    case Z_MEM_ERROR:
        fail(s, gzip_failure::memory, "out of memory");
        return step::failed;
    default:
        fail(s, gzip_failure::damaged, z.msg ? z.msg : "compressed data error");
        return step::failed;
    }
}

// ---- ISA-L

#if VELLIX_HAVE_ISAL
void isal_start(gzip_stream *s)
{
    if (s->inflate_ready)
        isal_inflate_reset(&s->isal);
    else
        isal_inflate_init(&s->isal);
    // Parses the header, checks the trailer's CRC-32 and length.
    s->isal.crc_flag = ISAL_GZIP;
}

// ISA-L has no texts of its own; these follow zlib's.
const char *isal_error_text(int ret)
{
    switch (ret) {
    case ISAL_INVALID_BLOCK:
        return "invalid block";
    case ISAL_INVALID_SYMBOL:
        return "invalid code";
    case ISAL_INVALID_LOOKBACK:
        return "invalid distance too far back";
    case ISAL_INVALID_WRAPPER:
        return "incorrect header check";
    case ISAL_UNSUPPORTED_METHOD:
        return "unknown compression method";
    case ISAL_INCORRECT_CHECKSUM:
        return "incorrect data or length check";
    default:
        return "compressed data error";
    }
}

step isal_step(gzip_stream *s)
{
    inflate_state &z = s->isal;
    z.next_in = s->next_in;
    z.avail_in = s->avail_in;
    z.next_out = s->next_out;
    z.avail_out = s->avail_out;
    const int ret = isal_inflate(&z);
    s->next_in = z.next_in;
    s->avail_in = z.avail_in;
    s->next_out = z.next_out;
    s->avail_out = z.avail_out;
    if (ret < 0) {
        fail(s, gzip_failure::damaged, isal_error_text(ret));
        return step::failed;
    }
    // At the end the bytes it read ahead are back in the input window.
    return z.block_state == ISAL_BLOCK_FINISH ? step::member_end : step::more;
}
#endif

// Starts inflating a member at the input. -1 with the error set.
int start_member(gzip_stream *s)
{
#if VELLIX_HAVE_ISAL
    if (s->inflater == gzip_inflater::isal) {
        isal_start(s);
        return 0;
    }
#endif
    return zlib_start(s);
}

step inflate_step(gzip_stream *s)
{
    unsigned char *const in = s->next_in, *const out = s->next_out;
    const unsigned avail_in = s->avail_in, avail_out = s->avail_out;
#if VELLIX_HAVE_ISAL
    const step r = s->inflater == gzip_inflater::isal ? isal_step(s) : zlib_step(s);
#else
    const step r = zlib_step(s);
#endif
    // An inflater's windows after an error count nothing (ISA-L leaves
    // avail_in at -1): the stream keeps what it had before the call, so
    // that its offset stays within what was read.
    if (r == step::failed) {
        s->next_in = in;
        s->avail_in = avail_in;
        s->next_out = out;
        s->avail_out = avail_out;
    }
    return r;
}

// ---- the framing of members, shared by both

// One read of the file, again after a signal; what arrives is counted, and
// nothing more marks the end. The byte count, or -1 with the error set.
ssize_t read_file(gzip_stream *s, unsigned char *dst, unsigned len)
{
    ssize_t n;
    do {
        n = read(s->fd, dst, len);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        fail(s, gzip_failure::read, strerror(errno));
        return -1;
    }
    if (n == 0)
        s->input_ended = true;
    s->read_total += n;
    return n;
}

// Reads more input after what is left unconsumed, which moves to the start
// of the buffer. -1 for a failed read.
int load_input(gzip_stream *s)
{
    if (s->input_ended)
        return 0;
    if (s->avail_in > 0 && s->next_in != s->in)
        memmove(s->in, s->next_in, s->avail_in);
    s->next_in = s->in;
    const ssize_t n = read_file(s, s->in + s->avail_in, INPUT_LEN - s->avail_in);
    if (n < 0)
        return -1;
    s->avail_in += static_cast<unsigned>(n);
    return 0;
}

// The flag byte of a member header (its fourth byte): bits 5 to 7 are
// reserved. zlib refuses a member that sets one; ISA-L would inflate it.
constexpr unsigned HEADER_FLAGS_AT = 3;
constexpr unsigned char RESERVED_FLAGS = 0xE0;

// At the start and after each member: another member, the pass-through of
// a file that is no gzip data, or the end.
int look(gzip_stream *s)
{
    while (s->avail_in <= HEADER_FLAGS_AT && !s->input_ended) {
        if (load_input(s) < 0)
            return -1;
    }
    if (s->avail_in >= 2 && s->next_in[0] == 0x1f && s->next_in[1] == 0x8b) {
        // A header cut before its flags is left to the inflater, which
        // finds the file cut short.
        if (s->avail_in > HEADER_FLAGS_AT && (s->next_in[HEADER_FLAGS_AT] & RESERVED_FLAGS) != 0) {
            fail(s, gzip_failure::damaged, "unknown header flags set");
            return -1;
        }
        if (start_member(s) < 0)
            return -1;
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
    while (s->avail_out > 0) {
        if (s->avail_in == 0 && load_input(s) < 0)
            return -1;
        const unsigned in_before = s->avail_in, out_before = s->avail_out;
        const step r = inflate_step(s);
        if (r == step::failed)
            return -1;
        if (r == step::member_end) {
            s->how = mode::look;
            return 0;
        }
        // An inflater may still hold read-ahead input or output when the
        // file has ended; only a call that does nothing more shows the cut.
        if (s->avail_in == 0 && s->input_ended && in_before == 0 && out_before == s->avail_out) {
            fail(s, gzip_failure::truncated, "unexpected end of file");
            return 0;
        }
    }
    return 0;
}

// Passes the input through, first what is buffered, then straight from the
// file into the output.
int copy_through(gzip_stream *s)
{
    if (s->avail_in > 0) {
        const unsigned n = s->avail_in < s->avail_out ? s->avail_in : s->avail_out;
        memcpy(s->next_out, s->next_in, n);
        s->next_in += n;
        s->avail_in -= n;
        s->next_out += n;
        s->avail_out -= n;
        return 0;
    }
    if (s->input_ended) {
        s->how = mode::done;
        return 0;
    }
    const ssize_t n = read_file(s, s->next_out, s->avail_out);
    if (n < 0)
        return -1;
    s->next_out += n;
    s->avail_out -= static_cast<unsigned>(n);
    return 0;
}
} // namespace

gzip_inflater gzip_default_inflater()
{
    return gzip_inflater_available(gzip_inflater::isal) ? gzip_inflater::isal : gzip_inflater::zlib;
}

bool gzip_inflater_available(gzip_inflater which)
{
    return which == gzip_inflater::zlib || VELLIX_HAVE_ISAL;
}

const char *gzip_inflater_name(gzip_inflater which)
{
    return which == gzip_inflater::isal ? "ISA-L" : "zlib";
}

gzip_stream *gzip_stream_open(int fd, gzip_inflater which)
{
    gzip_stream *s =
        gzip_inflater_available(which) ? static_cast<gzip_stream *>(calloc(1, sizeof(gzip_stream))) : nullptr;
    if (!s) {
        close(fd);
        return nullptr;
    }
    s->fd = fd;
    s->inflater = which;
    s->how = mode::look;
    s->next_in = s->in;
    return s;
}

int gzip_stream_read(gzip_stream *s, void *buf, unsigned len)
{
    s->next_out = static_cast<unsigned char *>(buf);
    s->avail_out = len;
    while (s->avail_out > 0 && s->how != mode::done) {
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
    return static_cast<int>(len - s->avail_out);
}

const char *gzip_stream_error(const gzip_stream *s)
{
    return s->error[0] ? s->error : nullptr;
}

gzip_failure gzip_stream_failure(const gzip_stream *s)
{
    return s->error[0] ? s->failure : gzip_failure::none;
}

int64_t gzip_stream_offset(const gzip_stream *s)
{
    return s->read_total - s->avail_in;
}

void gzip_stream_close(gzip_stream *s)
{
    if (!s)
        return;
    if (s->inflate_ready && s->inflater == gzip_inflater::zlib)
        inflateEnd(&s->zlib);
    close(s->fd);
    free(s);
}
