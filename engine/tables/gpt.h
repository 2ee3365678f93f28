// GUID partition tables and the GUIDs they carry.
#pragma once

#include "engine/tables/part.h"

#include <cstdint>

#define UUID_BIN_LEN 16
#define UUID_STR_LEN 36
// Byte order of uuid_str_to_bin: all groups as written, or the GPT's
// mixed-endian order (first three groups little-endian).
#define UUID_STR_FORMAT_STD 0
#define UUID_STR_FORMAT_GUID 1

// 16 bytes from the system's random source, marked as a version-4 GUID in
// GPT byte order. 0, or a negative errno when no random bytes were had.
int gen_rand_uuid(uint8_t *out);

// Converts a 36-character GUID text (either letter case); out receives 16
// bytes only on success. 0, or -22 for a text that is not a GUID.
int uuid_str_to_bin(const char *text, uint8_t *out, int format);

// Writes a protective MBR, the primary header and entry array, and the
// backup array and header at the end of the device, in logical blocks of
// sector_size bytes. Records give start and size in 512-byte sectors; a
// start of 0 follows the previous entry, a size of 0 runs the last entry
// to the end. With count 0 the result is a valid empty table that replaces
// any older one, backup included (records may then be null).
// Result: 0; PART_LAYOUT_INVALID for a layout the device cannot hold (one
// line on standard output, nothing written); -EINVAL for bad arguments;
// -EIO when a write does not take the whole buffer; a negative errno when no random GUID was had.
int gpt_part_table_make(const char *device, int64_t device_sectors, int sector_size, const partinfo *records, int count,
                        disk_write_fn write_fn);

// The checks of gpt_part_table_make alone, with its results and messages;
// writes nothing.
int gpt_part_table_check(int64_t device_sectors, int sector_size, const partinfo *records, int count);

// Where each record's partition ends as gpt_part_table_make lays it out:
// ends[i] is the 512-byte sector after its last block. A partition without
// a size ends where the table's usable blocks do, before the backup entry
// array. The results of gpt_part_table_check, without its messages.
int gpt_part_table_ends(int64_t device_sectors, int sector_size, const partinfo *records, int count, int64_t *ends);
