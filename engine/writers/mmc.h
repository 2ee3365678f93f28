// Block-device access: one process-wide open device that the writers and
// the partition-table code write through, reads through descriptors of
// their own, discard (low format), flush, close and partition re-read, and
// a second family on a descriptor that the caller keeps.
//
// Results are 0 or a byte count, or a negative value; messages go to the
// log file only.
#pragma once

#include <cstdint>

// Descriptor of the open device, -1 when none is open.
extern int mmc_fd;

// Opens the path read-write as the open device and returns its descriptor.
// A device still open is released first; when that release fails its
// result is returned and nothing is opened. -errno when the path does not
// exist, -1 with errno when the open fails. Every open of this layer is one
// of disk_open: it never blocks, and anything but a block device or a
// regular file (a FIFO, a character device) is refused (ENOTBLK).
int mmc_open(const char *path);
// Flushes the open device to the medium, drops its buffer cache and closes
// it. 0, or -errno of the first failure of the flush and the closes: only
// then is what was written through the page cache known to be on the
// medium. A failed buffer-cache drop is logged and no failure. Does
// nothing and returns 0 when no device is open.
int mmc_release();
// Writes length bytes at offset of the open device; the path only labels
// messages. Returns what the kernel wrote (possibly short) or -1.
int mmc_write(const char *path, int64_t offset, int64_t length, const void *buf);
// The bulk writes of the image writers: like mmc_write but positioned by
// the call (pwrite). A write whose offset, length and buffer suit the
// device's direct-I/O alignment bypasses the page cache through a second,
// uncached descriptor of the same path; any other, or all of them on a
// target that refuses uncached writes, goes through the open device. Called
// from one thread at a time, which may be another than the one that opened
// the device, while nothing else uses the open device.
int mmc_write_direct(const char *path, int64_t offset, int64_t length, const void *buf);
// Makes length bytes at offset of the open device read as zeros, as
// mmc_write_direct of the zeros in the buffer would, but where the device
// or file can zero a range itself (BLKZEROOUT, FALLOC_FL_ZERO_RANGE) without
// moving the bytes: on a loop device or a file nothing is written to the
// disk beneath, and a device without such a command is written zero pages
// by the kernel. Returns the length, or what mmc_write_direct returned.
// Same threading rule as mmc_write_direct.
int mmc_write_zeroes(const char *path, int64_t offset, int64_t length, const void *zeros);
// Starts writing length bytes at offset of the open device from the page
// cache to the medium and returns without waiting for them, so that the
// flush at release finds less to write. Same threading rule as
// mmc_write_direct.
void mmc_start_writeback(int64_t offset, int64_t length);
// True when the open device is a block device.
bool mmc_is_block_device();
// Closes the uncached descriptor (mmc_release does it too); the next bulk
// write opens it again.
void mmc_close_direct();
// Reads length bytes at offset of any path through a descriptor of its own.
// Returns what the kernel read (possibly short), -errno when the path does
// not exist, -1 when it cannot be opened or positioned.
int mmc_read(const char *path, int64_t offset, int64_t length, void *buf);
// The same without the kernel's read-ahead: the read takes the time of its
// own length, not of what read-ahead queued before it (megabytes on some
// devices, seconds on a slow one), so that a reader in short pieces
// answers a cancel within one of them.
int mmc_read_piece(const char *path, int64_t offset, int64_t length, void *buf);

// Progress of a discard: finished is 1 for the closing report.
typedef void (*discard_progress_fn)(const char *name, int step_count, int step_index, int finished, int percent);
// Discards length bytes from start of the open device in steps (128 MiB
// unless changed by mmc_set_discard_step) with percent reports through the
// callback (may be null). Returns the result of the last request issued, 0
// when none was; after a failed one (-1) errno holds its error.
int mmc_discard(const char *path, int64_t start, int64_t length, const char *name, int step_count, int step_index,
                discard_progress_fn progress);
// Step size of mmc_discard; 0 restores 128 MiB. For tests.
void mmc_set_discard_step(int64_t bytes);
// Asks the kernel to re-read the partition table of the open device (through
// the exclusive open of the claim that holds the disk, when one does).
int mmc_rrpart(const char *path);

// Same operations on a descriptor the caller keeps; mmc_fd is untouched.
int global_mmc_open(const char *path);
int global_mmc_write(int fd, const char *path, int64_t offset, int64_t length, const void *buf);
int global_mmc_read(const char *path, int64_t offset, int64_t length, void *buf);
void global_mmc_blkfls_buf(int fd);
// As mmc_release, on the caller's descriptor: 0 or -errno.
int global_mmc_release(int fd);

// Size of a device or file in 512-byte sectors (-1 when it cannot be
// opened, or is no kind of disk: see disk_open). *is_blkdev becomes 1 for a
// block device, which also stores its logical sector size in *sector_size
// (may be null); 0 otherwise, and then a regular file gives its size and
// the null device 0.
int64_t get_disk_capacity(const char *path, int *is_blkdev, int *sector_size);
// The same for a descriptor already open (of disk_open); it stays open.
int64_t disk_capacity_of_fd(int fd, int *is_blkdev, int *sector_size);
// 0 when the path exists, -2 for a null path, else -errno.
int file_test(const char *path);
