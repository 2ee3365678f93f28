// What an image file holds, told from its first bytes and, for gzip, from
// the first bytes it expands to. The one rule of what may reach a device:
// the install thread refuses with it before anything is written, and the
// writers ask it again of the bytes they read first.
//
// Data that begins with the signature of a compressed format is never an
// image: written as it is, the device would hold the compressed stream, no
// table and no file system. Nor is a tar archive, which holds files, not a
// disk. A file that merely carries a compressed format's name but holds
// anything else is raw data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

enum image_kind {
    IMAGE_KIND_EMPTY,           // not a single byte
    IMAGE_KIND_RAW,             // anything else: written byte for byte
    IMAGE_KIND_SPARSE,          // an Android sparse image, expanded by its writer
    IMAGE_KIND_GZIP,            // gzip of raw data
    IMAGE_KIND_GZIP_EMPTY,      // gzip that expands to nothing
    IMAGE_KIND_GZIP_SPARSE,     // gzip of an Android sparse image
    IMAGE_KIND_GZIP_COMPRESSED, // gzip of another compressed format's data
    IMAGE_KIND_GZIP_ARCHIVE,    // gzip of a tar archive
    IMAGE_KIND_GZIP_DAMAGED,    // gzip whose first member cannot be inflated
    IMAGE_KIND_GZIP_TRUNCATED,  // gzip whose file ends before its first bytes inflate
    IMAGE_KIND_COMPRESSED,      // another compressed format's data
    IMAGE_KIND_ARCHIVE,         // a tar archive
};

struct image_format {
    image_kind kind;
    // The compressed format found ("zlib", "xz", ...) for the two
    // ..._COMPRESSED kinds, "gzip" for the gzip kinds; null otherwise.
    const char *compression;
};

// Bytes of a file (and of a gzip's expansion) that the rule looks at.
constexpr size_t IMAGE_FORMAT_HEAD_LEN = 4096;

// The format of data that begins with these len bytes (the whole file when
// it is shorter than IMAGE_FORMAT_HEAD_LEN). Gzip is told apart from the
// bytes alone, not what it expands to: the kind is then IMAGE_KIND_GZIP.
image_format image_format_of_head(const unsigned char *head, size_t len);

// The format of the open file, read at offset 0 without moving its
// position; a gzip file is inflated as far as its first bytes. 0 with *out
// set, or a negative errno when the file cannot be read.
int image_format_of_file(FILE *file, image_format *out);

// True for the kinds that are no image at all, whichever writer takes them:
// compressed data of any format, gzip included, and archives. A gzip of raw
// data is one for the whole-disk writer that inflates it
// (image_format_gzip_writable).
bool image_format_is_no_image(const image_format &f);
// What the data is, in a few words for the log ("xz", "a tar archive").
const char *image_format_label(const image_format &f);
// True for the gzip kinds that the gzip writer can put on a device as
// what they expand to: gzip of raw data.
bool image_format_gzip_writable(const image_format &f);
