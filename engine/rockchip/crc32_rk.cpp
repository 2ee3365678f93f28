/*
 * Computes a 32-bit CRC, high bit first, with one lookup per byte in a table built at compile
 * time. The caller passes in the running value, so data can be fed in pieces; no final inversion
 * is applied.
 */
#include "engine/rockchip/crc32_rk.h"

#include <array>

namespace
{

constexpr uint32_t RK_POLY = 0x04C10DB7u;

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int bit = 0; bit < 8; bit++)
            c = (c & 0x80000000u) ? (c << 1) ^ RK_POLY : c << 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

} // namespace

uint32_t crc32_rk(uint32_t crc, const void *data, size_t length)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    while (length-- > 0)
        crc = crc_table[((crc >> 24) ^ *p++) & 0xFF] ^ (crc << 8);
    return crc;
}
