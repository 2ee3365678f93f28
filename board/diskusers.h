// What else uses a disk: a file system mounted from it or from one of its
// partitions, a swap area on it, a device stacked on it (device mapper,
// md), a loop device whose backing file is it or one of its partitions (a
// loop's open shows in no holders/). A job that writes a disk must find
// none of these, since each keeps writing behind its back; a job that
// only reads it whole must find no file system mounted read-write, which
// would change under the copy. Read
// from /proc/self/mountinfo, /proc/swaps, the holders/ folders of sysfs and
// the loop/backing_file of every block device in /sys/dev/block, all below
// the system root.
#pragma once

#include <climits>
#include <string>
#include <sys/types.h>
#include <vector>

enum disk_use_kind {
    DISK_USE_MOUNT,  // where: the mount point
    DISK_USE_SWAP,   // where: the swap area as /proc/swaps names it
    DISK_USE_HOLDER, // where: the kernel name of the device stacked on it ("dm-0")
    DISK_USE_LOOP,   // where: the kernel name of the loop device that reads it ("loop3")
};

struct disk_use {
    disk_use_kind kind;
    // The kernel name of the disk or partition in use ("mmcblk2p1").
    std::string part;
    std::string where;
    // A mount whose file system is read-only (its super options say "ro").
    bool read_only;
};

// The kernel name of the disk or partition of a device number ("sda2"),
// by its sysfs folder; "" when sysfs does not know it.
std::string block_kernel_name(dev_t dev);

// The partitions that sysfs lists in a disk's folder (below the system
// root), by device number; none when sysfs does not know the disk.
std::vector<dev_t> disk_partitions(dev_t disk);

// Every use of disk and its partitions, at most max stored in uses (the
// disk's own first, then mounts, swaps, holders, loops). The number found,
// or a negative errno when sysfs does not know the disk (-ENOENT).
int disk_find_uses(dev_t disk, disk_use *uses, int max);
