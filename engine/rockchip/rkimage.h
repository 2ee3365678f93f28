// Rockchip parameter files ("parameter.txt") and the PARM block that keeps
// the parameter text on the device in legacy layouts.
#pragma once

#include "engine/tables/part.h"

#include <cstdint>

// Legacy layouts count the list's offsets from behind the parameter area.
#define RKPARM_LEGACY_BIAS 8192

// The idbloader area, record 0 of every parsed list, in 512-byte sectors.
constexpr int64_t RKPARM_IDB_START = 64;
constexpr int64_t RKPARM_IDB_SIZE = 5120;

// Turns the mtdparts list of a CMDLINE line into records: record 0 the
// idbloader area, then in legacy mode (table_type other than
// PART_TABLE_TYPE_GPT) the parameter area, then the listed partitions.
// records must hold MAP_PARTS_MAX entries. parameter_image (may be null or
// empty) replaces the parameter area's default image path.
// Result: the number of records filled; -22 without "CMDLINE:" or for a
// malformed list (junk in a number, a name with '/' or ".."); -1 when two
// partitions overlap (the idbloader area included); -7 (E2BIG) for more
// records than MAP_PARTS_MAX; -36 (ENAMETOOLONG) for an image path that
// does not fit its field. Messages go to standard output.
int rkparm_part_parse(const char *text, partinfo *records, const char *image_dir, int table_type,
                      const char *parameter_image);

// Applies "name=GUID" (the text after "uuid:") to the first of count
// records whose name begins with name. 1 when a record took it, else 0.
int rkparm_uuid_parse(const char *text, partinfo *records, int count);

// Fills the idbloader record. 0, or -36 when the image path does not fit.
int rkpart_init_idb(partinfo *record, const char *image_dir);

// Turns the length text bytes at the start of buffer into a PARM block in
// place ("PARM", length, text, CRC); buffer must hold length + 12 bytes.
// Returns length + 8, or -22 for a negative length.
int rkimg_build_parameter(uint8_t *buffer, int length);
