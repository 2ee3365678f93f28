// Reading the decompressed content of a gzip file: one or more gzip members
// one after the other (bytes after the last member that do not begin
// another are ignored), and a file that does not begin with a gzip member
// passes through unchanged. Every member's CRC-32 and length are checked,
// and a member header that sets a reserved flag is refused, as RFC 1952
// asks of a reader, whichever inflater runs.
//
// Members are inflated by ISA-L where the build found it, which inflates
// several times faster than zlib, and by zlib elsewhere (32-bit boards,
// machines without the library).
//
// zlib's own gz* reader was used before; it takes a stream whose trailer is
// missing for complete when its data ends exactly at the end of a read, so
// a cut-off image could pass for whole.
#pragma once

#include <cstdint>

struct gzip_stream;

enum class gzip_inflater { zlib, isal };

// ISA-L when this build has it, else zlib.
gzip_inflater gzip_default_inflater();
bool gzip_inflater_available(gzip_inflater which);
const char *gzip_inflater_name(gzip_inflater which);

// Opens a reader on the descriptor, which it owns from then on (closed by
// gzip_stream_close), from the descriptor's current position. Null when out
// of memory or the inflater is not in this build (the descriptor is then
// closed).
gzip_stream *gzip_stream_open(int fd, gzip_inflater which = gzip_default_inflater());
// Reads up to len decompressed bytes into buf: len unless the data ends
// first (then 0 at the end). -1 for damaged data or a failed read.
// A stream cut short gives what it had and is then at its end with an error
// (gzip_stream_error).
int gzip_stream_read(gzip_stream *s, void *buf, unsigned len);
// The error text once reading failed or the data was cut short, else null.
const char *gzip_stream_error(const gzip_stream *s);

// What went wrong, once gzip_stream_error is set.
enum class gzip_failure {
    none,
    damaged,   // the compressed data breaks the format or fails its checks
    truncated, // the file ends inside a member
    read,      // the file could not be read
    memory,    // the inflater could not be set up
};
gzip_failure gzip_stream_failure(const gzip_stream *s);
// Compressed bytes consumed so far.
int64_t gzip_stream_offset(const gzip_stream *s);
void gzip_stream_close(gzip_stream *s);
