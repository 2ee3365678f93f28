// Boot-loader writers: loaders that the boards' boot ROMs expect in
// particular places and wrappings, written onto the open device (mmc_open
// first) through the transfer stream, and the Rockchip idbloader images
// that come with the build.
//
// The three writers take the writer arguments of fs_write.h (device path
// for messages, byte offset, bytes available there, the open file, its size,
// image and partition name for the reports, step count and 1-based step
// index). They return 0 or a negative code; every limit is checked before
// the first byte is written, and a short device write is a failure (-1).
// -ECANCELED means a cancel was requested (devio_util.h): the device has
// been released.
#pragma once

#include <cstdint>
#include <cstdio>

// Boot header of the second-stage loaders of the S5P4418 and S5P6818.
constexpr int NSIH_LEN = 512;
constexpr int NSIH_LOAD_SIZE_OFFSET = 0x44;
constexpr int NSIH_LOAD_ADDR_OFFSET = 0x48;
constexpr int NSIH_LAUNCH_ADDR_OFFSET = 0x4C;
constexpr int NSIH_BOOT_PORT_OFFSET = 0x50;
constexpr int NSIH_SIGNATURE_OFFSET = 0x1FC;
constexpr uint32_t NSIH_LOAD_ADDR = 0x42C00000;
constexpr uint8_t NSIH_BOOT_PORT = 2;

// Rockchip idbloader area: two copies of one 512 KiB block.
constexpr int64_t RK_IDB_BLOCK_LEN = 512 * 1024;
constexpr int64_t RK_IDB_AREA_MIN = 2621440;
// Rockchip PARM area: eight copies of one 512 KiB block.
constexpr int64_t RK_PARM_BLOCK_LEN = 512 * 1024;
constexpr int RK_PARM_COPIES = 8;
constexpr int64_t RK_PARM_TEXT_MAX = RK_PARM_BLOCK_LEN - 12;

// Writes a second-stage loader. A file that does not carry the "NSIH" boot
// header at 0x1FC of its first 512 bytes gets a generated one in front of
// it, which needs 512 bytes more of the partition. -1 for a file shorter
// than 512 bytes, one that (with the header) does not fit the partition, or
// a failed read or write.
int write_2nd_boot(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                   const char *image_name, const char *part_name, int step_count, int step_index);
// Writes an idbloader image, zero-padded to 512 KiB, at the offset and
// again 512 KiB after it. -1 for a partition below 2.5 MiB, a file above
// 512 KiB, or a failed read or write.
int write_rk_idb(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                 const char *image_name, const char *part_name, int step_count, int step_index);
// Wraps a parameter text into a 512 KiB PARM block and writes it eight
// times, one every 512 KiB from the offset. -1 for a partition below 4 MiB,
// a text above 512 KiB - 12 bytes, or a failed read or write.
int write_rk_parm(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                  const char *image_name, const char *part_name, int step_count, int step_index);

// The limits of the three writers alone, for checking a whole layout before
// anything is written: 0 when the file fits, -EFBIG when it is too big for
// its place (or the place too small for the writer), -EINVAL for a file the
// writer refuses otherwise. The second-stage check reads the file's first
// 512 bytes with pread, leaving the stream where it was.
int write_2nd_boot_check(int64_t part_size, FILE *file, int64_t file_size);
int write_rk_idb_check(int64_t part_size, int64_t file_size);
int write_rk_parm_check(int64_t part_size, int64_t file_size);

// The Rockchip idbloader images compiled in from resources/idbloader/<soc>.img.
// They are vendor data that this source tree does not carry: an image whose
// file was absent at build time is null with length 0.
extern const unsigned char *const rk3328_idbloader_img;
extern const uint32_t rk3328_idbloader_img_len;
extern const unsigned char *const rk3399_idbloader_img;
extern const uint32_t rk3399_idbloader_img_len;
extern const unsigned char *const rk3528_idbloader_img;
extern const uint32_t rk3528_idbloader_img_len;
extern const unsigned char *const rk3568_idbloader_img;
extern const uint32_t rk3568_idbloader_img_len;
extern const unsigned char *const rk3576_idbloader_img;
extern const uint32_t rk3576_idbloader_img_len;
extern const unsigned char *const rk3588_idbloader_img;
extern const uint32_t rk3588_idbloader_img_len;

// Writes the built-in idbloader of the SoC (name compared ignoring case)
// into a new file at path. A file or a link already there is replaced (a
// link is not followed); anything else there makes it fail. 0; -1 when the
// SoC has no built-in image (also when its image was not built in, which is
// logged); -2 when the file cannot be created; -3 when it cannot be written
// whole (it is removed).
int gen_idbloader_img(const char *soc, const char *path);

// For tests: the image gen_idbloader_img uses for the SoC instead of the
// built-in one while set (not copied: it must outlive its use); null data
// restores the built-in image. Unknown SoC names are ignored.
void idbloader_set_image(const char *soc, const unsigned char *data, uint32_t len);
