// The Rockchip CRC of PARM blocks and update images.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 most significant bit first, polynomial 0x04C10DB7, no reflection,
// no inversion, initial value from the caller. A length of 0 returns crc.
uint32_t crc32_rk(uint32_t crc, const void *data, size_t length);
