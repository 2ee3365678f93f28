/*
 * Doubles or halves the piece length by the last piece's time; from 125 to 500 ms it stays, so a
 * doubled piece, at about twice the time, isn't halved straight away.
 */
#include "engine/writers/piece_pace.h"

namespace
{
constexpr int64_t GROW_BELOW_NS = 125 * 1000 * 1000;
constexpr int64_t SHRINK_ABOVE_NS = 500 * 1000 * 1000;
} // namespace

void piece_pace_adapt(piece_pace *pace, int64_t asked, bool moved_data, int64_t took_ns)
{
    if (took_ns > SHRINK_ABOVE_NS) {
        if (pace->len > PIECE_MIN)
            pace->len /= 2;
    } else if (took_ns < GROW_BELOW_NS && moved_data && asked >= pace->len && pace->len < PIECE_MAX) {
        pace->len *= 2;
    }
}
