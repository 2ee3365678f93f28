// The standard CRC-32 (IEEE 802.3, as in zlib and the GPT).
#pragma once

#include <cstddef>
#include <cstdint>

// Reflected polynomial 0xEDB88320 with the running value inverted before
// and after: a first call with crc 0 gives the plain CRC, and a later call
// with the previous result continues it. A length of 0 returns crc.
uint32_t crc32_le(uint32_t crc, const void *data, size_t length);
// The same table steps, byte by byte, without the two inversions: the raw
// register, for callers that invert (or not) themselves.
uint32_t crc32_le_generic(uint32_t crc, const void *data, size_t length);
