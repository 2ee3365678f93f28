/*
 * Computes CRC-32 with a 256-entry table built at compile time. Both functions advance the
 * register with the same table; crc32_le inverts it on entry and exit and takes aligned data four
 * bytes at a time, while crc32_le_generic goes byte by byte.
 */
#include "engine/tables/crc32.h"

#include <array>

namespace
{

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc32table_le = make_table();

// The low byte of the register, mixed with the data byte, selects the entry; the other three bytes
// move down by one.
inline uint32_t step(uint32_t crc, uint8_t byte)
{
    return crc32table_le[(crc ^ byte) & 0xFF] ^ (crc >> 8);
}

} // namespace

uint32_t crc32_le(uint32_t crc, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    while (length > 0 && (reinterpret_cast<uintptr_t>(p) & 3) != 0) {
        crc = step(crc, *p++);
        length--;
    }
    // Four bytes per word once aligned: the word, taken little-endian, is
    // folded into the register and shifted out in four table steps.
    while (length >= 4) {
        // Putting the word together by shifts gives the same result on hosts of either byte order.
        crc ^= static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
        for (int i = 0; i < 4; i++)
            crc = crc32table_le[crc & 0xFF] ^ (crc >> 8);
        p += 4;
        length -= 4;
    }
    while (length-- > 0)
        crc = step(crc, *p++);
    return ~crc;
}

uint32_t crc32_le_generic(uint32_t crc, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- > 0)
        crc = step(crc, *p++);
    return crc;
}
