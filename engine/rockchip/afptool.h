// Rockchip update images (RKAF): a 2048-byte header that lists up to 17
// entries, the entries' files, and the Rockchip CRC of everything before
// it. Unpacking extracts the files below an output directory.
//
// An update image is outside input: every entry is checked (its place
// inside the image, a name that stays below the output directory) before
// anything is written, and an entry that cannot be extracted fails the
// unpack. Messages go to the log file, to standard error (a bad image) and
// to standard output (a directory that cannot be made).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int RKAF_HEADER_LEN = 2048;
constexpr int RKAF_LENGTH_OFFSET = 4;
constexpr int RKAF_COUNT_OFFSET = 136;
constexpr int RKAF_PARTS_OFFSET = 140;
constexpr int RKAF_PART_LEN = 112;
constexpr int RKAF_PARTS_MAX = (RKAF_HEADER_LEN - RKAF_PARTS_OFFSET) / RKAF_PART_LEN; // 17
// Fields of an entry.
constexpr int RKAF_PART_NAME_LEN = 32;
constexpr int RKAF_PART_FILE_OFFSET = 32;
constexpr int RKAF_PART_FILE_LEN = 60;
constexpr int RKAF_PART_POS_OFFSET = 96;
constexpr int RKAF_PART_SIZE_OFFSET = 108;
// A parameter entry holds a PARM block: "PARM", length, text, CRC.
constexpr int RKAF_PARM_HEAD_LEN = 8;
constexpr int RKAF_PARM_EXTRA_LEN = 12;

// Checks the header and the CRC of the update image and extracts every
// entry's file (the bare text of a parameter entry; never the "SELF" entry)
// to output_dir/<file name>, making the directories on the way. 0 when
// all were extracted; -1 for an image that cannot be read, a bad header or
// CRC, an invalid entry (then nothing is written), or an entry that cannot
// be extracted.
int unpack_update(const char *image_path, const char *output_dir);

// Copies length bytes from offset of the open file into a new file at
// output_path, in pieces of at most 1 KiB. 0 or -1.
int extract_file(FILE *file, int64_t offset, int64_t length, const char *output_path);
// The Rockchip CRC (initial value 0) of the next n bytes of the open file,
// read in pieces of at most 1 KiB; it stops where the file ends.
uint32_t filestream_crc(FILE *file, int64_t n);
// Creates each parent directory of path, mode 0755; existing ones are fine.
// 0 or -1.
int create_dir(const char *path);

// The copy behind extract_file: length bytes from offset of in into a new
// file at path, created without following a link and never over an existing
// file. 0; -2 when the file cannot be created (errno tells why); -1 when
// the copy fails, and the partial file is removed.
int copy_to_new_file(FILE *in, int64_t offset, int64_t length, const char *path);

// ---- the packer (afptool_pack.cpp)

// Builds an update image at image_path from source_dir: the key lines of
// source_dir/parameter (FIRMWARE_VER, MACHINE_MODEL, MACHINE_ID,
// MANUFACTURER and the mtdparts list of CMDLINE) and the packages listed
// in source_dir/package-file ("name file" per line, '#' starts a comment).
// Every file but "SELF" is appended in zero-padded 2048-byte blocks, the
// parameter file as one PARM block. 0, or -1 (then no image is left).
int pack_update(const char *source_dir, const char *image_path);

// One package of the image being packed, as its header entry will hold it.
struct rkaf_package {
    char name[RKAF_PART_NAME_LEN];
    char file[RKAF_PART_FILE_LEN];
    uint32_t image_offset; // bytes
    uint32_t image_size;
    uint32_t flash_offset; // sectors; 0xFFFFFFFF for a name the list lacks
    uint32_t flash_size;
    uint32_t padded_size;
};
// The package of that name in the last image packed, or nullptr.
const rkaf_package *find_package_byname(const char *name);
// Logs how the packer and the unpacker are called.
void usage();

constexpr int RKAF_MODEL_OFFSET = 8;
constexpr int RKAF_MODEL_LEN = 34;
constexpr int RKAF_ID_OFFSET = 42;
constexpr int RKAF_ID_LEN = 30;
constexpr int RKAF_MANUFACTURER_OFFSET = 72;
constexpr int RKAF_MANUFACTURER_LEN = 56;
constexpr int RKAF_VERSION_OFFSET = 132;
constexpr int RKAF_PART_FLASH_SIZE_OFFSET = 92;
constexpr int RKAF_PART_FLASH_OFFSET_OFFSET = 100;
constexpr int RKAF_PART_PADDED_OFFSET = 104;
constexpr int RKAF_PARM_TEXT_MAX = 2036; // one 2048-byte block with "PARM", length and CRC
