// The whole disk behind a block device, a partition or a file, by device
// number through /sys/dev/block (below the system root). Every name of a
// disk ("/dev/loop0", "/dev/loop0p1", a folder on one of its partitions)
// leads to the same answer, which is what one-writer-per-disk rules and
// "is this the disk the set comes from" questions compare.
#pragma once

#include <sys/types.h>

// The disk of device number dev: dev itself when it is a whole disk, its
// parent when sysfs calls it a partition. 0, or a negative errno
// (-ENOENT: sysfs knows no such block device).
int block_disk_of_devnum(dev_t dev, dev_t *disk);

// The disk of a block device node ("/dev/mmcblk2p3", looked up below the
// system root). -ENOTBLK when the
// node is not a block device.
int block_disk_of_node(const char *node, dev_t *disk);

// Answers of the lookups below besides a negative errno.
enum {
    BLOCK_DISK_FOUND = 0, // *disk holds the disk
    BLOCK_DISK_NONE = 1,  // the file system has no block device behind it (tmpfs, ramfs): on no disk
};

// The disk that holds a file or folder, as opening path reaches it
// (through every link), on any file system: by the device number of its
// file system where that names a block device; otherwise (btrfs, overlay,
// FUSE give numbers of their own) by the source of its mount in
// /proc/self/mountinfo (below the system root): a block device, or a file
// or folder whose disk is then looked up in turn. -ENODEV when the file
// lies on a block device, or may, whose disk cannot be known (a mount
// that mountinfo does not show, an overlay over two disks, a source that
// names nothing); another negative errno when the path cannot be reached.
int block_disk_of_file(const char *path, dev_t *disk);
// The same for a file already open (what is read is what was opened).
int block_disk_of_fd(int fd, dev_t *disk);

// The old name of block_disk_of_file, kept for its callers: 0 only for a
// file on a disk, -ENOENT for one on no disk or on one that cannot be known.
int block_disk_of_path(const char *path, dev_t *disk);
