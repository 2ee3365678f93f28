// Rockchip firmware files (RKFW): a 102-byte header, an embedded update
// image (afptool.h) and, right behind it, the MD5 of all bytes before in 32
// hexadecimal characters. Messages go to the log file.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int RKFW_HEADER_LEN = 102;
constexpr int RKFW_VERSION_OFFSET = 6;
constexpr int RKFW_BUILD_TIME_OFFSET = 14;
constexpr int RKFW_CHIP_OFFSET = 21;
constexpr int RKFW_IMAGE_OFFSET_OFFSET = 33;
constexpr int RKFW_IMAGE_LENGTH_OFFSET = 37;
constexpr int RKFW_MD5_LEN = 32;

// Checks the firmware file's MD5 and copies the embedded update image into
// a new file at output_path. 0, or -1 (then no output file is left).
int unpack_rom(const char *firmware_path, const char *output_path);
// The same from the firmware file open as f (read from its start, left
// open), firmware_path naming it in the log.
int unpack_rom_file(FILE *f, const char *firmware_path, const char *output_path);
// 0 when the MD5 of the first n bytes of the file equals the 32 hexadecimal
// characters (either case) behind them; -1 otherwise, also when the file
// ends sooner.
int check_md5sum(FILE *file, int64_t n);
// Copies length bytes from offset of the open file into a new file at
// output_path. 0 or -1.
int export_data(const char *output_path, uint32_t offset, uint32_t length, FILE *file);
