// The partition list of a Rockchip parameter file's CMDLINE line,
// "mtdparts=<device>:<size>@<offset>(<name>[:flag]),...", read one way for
// every user: the layout reader that turns it into records and the boot and
// system split that rewrites it.
#pragma once

#include "engine/tables/part.h"

#include <cstddef>
#include <cstdint>

// Sector values of the list are bounded so that a writer's 64-bit byte
// offset of any start or end can never overflow.
constexpr uint64_t MTDPARTS_SECTORS_MAX = static_cast<uint64_t>(INT64_MAX) >> PART_SECTOR_SHIFT;

struct mtdparts_item {
    uint64_t size;   // 512-byte sectors; 0 (written "-" or as a number) runs to the end of the device
    uint64_t offset; // 512-byte sectors
    bool bootable;   // ":bootable" ended the name
    bool size_ok;    // false: the size is no number (only with keep_bad_sizes; size is then 0)
    // Positions in the text: the item's first character, its '@', one past
    // its ')'; the name without its flag.
    size_t begin, at, end;
    size_t name_begin, name_len;
};

struct mtdparts_list {
    size_t mtdparts;   // position of "mtdparts"; 0 with list_begin when there is no list
    size_t list_begin; // one past the ':' that opens the list
    size_t list_end;   // one past the last item read
    size_t line_end;   // the first line end after "CMDLINE:", or the text's end
    int count;
    mtdparts_item items[MAP_PARTS_MAX];
};

// Reads the list from the first "CMDLINE:" of text[0, len) up to the first
// line end after it. An item without ')' ends the list silently; after a
// ')' there must be a ',' (another item), a blank or the end.
// Result: the number of items (0 when the line names no list: no
// "mtdparts" or no ':' after it; out->count is then 0 too); -22 (EINVAL)
// without "CMDLINE:", for a NUL byte, junk in an item, a name with '/' or
// "..", or a partition whose end lies beyond MTDPARTS_SECTORS_MAX; -7
// (E2BIG) for more than MAP_PARTS_MAX items. Messages go to standard output.
// On a failure out->count holds the items read before it. keep_bad_sizes
// takes an item whose size is no number (but which has its '@') with
// size_ok false, for a caller that reports such a size in its own words.
int mtdparts_read(const char *text, size_t len, mtdparts_list *out, bool keep_bad_sizes = false);
