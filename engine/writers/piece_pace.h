// The length of the pieces of a transfer that must answer a cancel soon
// however slow its device is: each piece's time decides the next one's
// length, so that a piece takes between a few tenths of a second and half
// a second. On a fast device the pieces grow to whole chunks within a few
// of them; on a slow one (a card taking 5 s per MiB) even the first takes
// well under a second. Powers of two from 64 KiB keep them aligned for
// uncached writes.
#pragma once

#include <cstdint>

constexpr int64_t PIECE_MIN = 64 * 1024;
constexpr int64_t PIECE_MAX = 64 * 1024 * 1024;

struct piece_pace {
    int64_t len = PIECE_MIN;
};

// Takes the time of a piece of asked bytes. Only a fast piece of the full
// length that moved data says that a longer one would be too: many small
// pieces (the chunks of a sparse image) are fast on any device, and a
// zeroing that the device makes itself moves no data. Any slow piece says
// the full length is too long.
void piece_pace_adapt(piece_pace *pace, int64_t asked, bool moved_data, int64_t took_ns);
