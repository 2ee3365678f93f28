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

// The disk that holds a file or folder (by the device of its file system).
// -ENOENT when that device is no block device sysfs knows (tmpfs, overlay).
int block_disk_of_path(const char *path, dev_t *disk);
