// Image writers: raw, Android sparse and gzip images onto the open device
// (mmc_open first), and the raw copy of a device range into a file. All of
// them move data through the transfer stream and report through its hooks.
//
// Writer arguments, shared by every writer: device path (messages only),
// byte offset on the device, bytes available there, the open image file
// (for read_raw the file written; opened and closed by the caller), its
// size in bytes (for read_raw the bytes to copy), image and partition name
// for the reports (kept until the writer returns), step count and 1-based
// step index of the job.
//
// The device writes of a writer run behind its reading on a thread of their
// own (write_behind.h), in order; a writer returns once they are all done.
// A cancelled one still makes those its last report covered.
//
// Every writer returns 0 or a negative code; a short read or write is a
// failure. -ECANCELED means a cancel was requested (see devio_util.h): the
// device has been released.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>

// Any of the writers below or of idbloader.h.
typedef int (*writer_fn)(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                         const char *image_name, const char *part_name, int step_count, int step_index);

constexpr uint32_t SPARSE_HEADER_MAGIC = 0xED26FF3A;
constexpr uint16_t SPARSE_HEADER_LEN = 28;
constexpr uint16_t SPARSE_CHUNK_HEADER_LEN = 12;
constexpr uint16_t CHUNK_TYPE_RAW = 0xCAC1;
constexpr uint16_t CHUNK_TYPE_FILL = 0xCAC2;
constexpr uint16_t CHUNK_TYPE_DONT_CARE = 0xCAC3;
constexpr uint16_t CHUNK_TYPE_CRC32 = 0xCAC4;

// Header of an Android sparse image, as read from its first 28 bytes.
struct sparse_header {
    uint32_t magic;
    uint16_t major_version;
    uint16_t minor_version;
    uint16_t file_hdr_sz;
    uint16_t chunk_hdr_sz;
    uint32_t blk_sz;
    uint32_t total_blks;
    uint32_t total_chunks;
    uint32_t image_checksum;
};

// Decodes the 28 little-endian header bytes.
sparse_header sparse_header_parse(const unsigned char *bytes);
// True for a header this writer expands: the magic, major version 1 and a
// block size that is a non-zero multiple of 4.
bool sparse_header_is_sparse(const sparse_header &h);

// Results of the writers that the installation shows in its messages and
// callers compare, so they keep their values; a cancel is -ECANCELED.
#define WRITE_FAILED (-1)     // a malformed image, a failed read or write
#define WRITE_SHORT_FILE (-2) // fewer bytes than a sparse header
#define WRITE_TOO_BIG (-12)   // a sparse or gzip image that expands beyond its partition
#define WRITE_NOT_IMAGE (-4)  // compressed data, an archive, or what a gzip expands to is none (image_format.h)
// The faults of a gzip image's own data, which the gzip image writer tells
// apart; no device write gives either.
#define WRITE_DAMAGED (-EBADMSG) // compressed data that breaks its format or fails its checks
#define WRITE_TRUNCATED (-EPIPE) // the file ends inside the compressed data
#define GZ_NO_MEMORY (-2)        // the decompression buffer was not had
#define GZ_WRITE_FAILED (-3)     // the decompressed output could not be written

// Writes an Android sparse image expanded, anything else byte for byte.
// WRITE_SHORT_FILE for a file shorter than 28 bytes, WRITE_TOO_BIG for a
// sparse image larger than the partition, WRITE_NOT_IMAGE for data of a
// compressed format (nothing is written), WRITE_FAILED for a malformed
// sparse image or a failed transfer.
int write_image(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                const char *image_name, const char *part_name, int step_count, int step_index);
// The result write_image will give for the file, known before anything is
// written: WRITE_SHORT_FILE, WRITE_TOO_BIG, WRITE_NOT_IMAGE, WRITE_FAILED for a malformed
// sparse image (its chunks wrong, running past the file's end or not adding
// up to exactly its total blocks), 0 for a sound sparse image and for any
// other file. Classifies the file and walks the chunk headers by the rule
// the writer itself follows; reads at their offsets, the file's position
// stays.
int image_file_check(FILE *file, int64_t file_size, int64_t part_size);
// Writes the first file_size bytes of the file byte for byte. 0 or -1.
int write_raw(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size, const char *image_name,
              const char *part_name, int step_count, int step_index);
// Copies file_size bytes of the device from offset into the file. 0 or -1.
int read_raw(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size, const char *image_name,
             const char *part_name, int step_count, int step_index);

// Chunked copy of count bytes from the stream to the open device, with a
// report after every chunk; the stream must be initialised. 0 or -1.
int ext4_write_raw(const char *dev, int64_t offset, int64_t count);
// Copy of count bytes of the device at offset into the stream, in pieces
// that answer a cancel soon whatever the speed of the device or of the
// file (piece_pace.h).
int ext4_read_raw(const char *dev, int64_t offset, int64_t count);
// Expands the chunks that follow a sparse header already read from the
// stream, to the device from offset, by the walk of image_file_check: no
// chunk may reach past the header's total blocks or the stream's size, and
// together they must cover exactly that total. 0, WRITE_TOO_BIG when the
// total exceeds part_size, or -1.
int ext4_compress_write(const char *dev, int64_t offset, int64_t part_size, const sparse_header &header);

// True when the file begins with the gzip magic bytes 0x1f 0x8b. Reads
// them at offset 0 without moving the file's position. The one test of
// whether an image is compressed: the file name says nothing.
bool is_gzip_file(FILE *file);

// Writes the decompressed content of a gzip file (anything else passes
// through unchanged) from offset; file_size is the compressed size and
// drives the percent. A corrupt stream is WRITE_DAMAGED, one cut short
// WRITE_TRUNCATED, a failed read of the file -1; content that is no raw
// image (nothing at all, a sparse image, an archive, compressed data) is
// WRITE_NOT_IMAGE, found before its first byte is written. Content that
// runs past part_size bytes from the offset is WRITE_TOO_BIG, once what
// fits is written.
int write_raw_gz(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                 const char *image_name, const char *part_name, int step_count, int step_index);
// Fills dst with the first count decompressed bytes; when the data ends
// sooner, the rest of dst is zeroed. 0, or -1 for a reader that cannot be
// opened or a corrupt or truncated stream; after a failed system call errno
// holds its error, and a damaged stream leaves errno as it was.
int gzip_read(FILE *file, void *dst, int64_t count);
// Decompresses the whole input into the output file; in_size (compressed)
// drives the logged percent. 0; WRITE_FAILED for a reader that cannot be
// opened or a corrupt or truncated stream; GZ_NO_MEMORY when out of memory;
// GZ_WRITE_FAILED when the output cannot be written.
int decompress_gz(FILE *out, FILE *in, int64_t in_size);
// The gzip readers work on a duplicate of the file's descriptor from its
// offset 0; they share the file position with the caller's file, which
// stays open but is left at an unspecified position.
