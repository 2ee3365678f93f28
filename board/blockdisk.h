// The whole disk behind a block device, a partition or a file, by device
// number through /sys/dev/block (below the system root). Every name of a
// disk ("/dev/loop0", "/dev/loop0p1", a folder on one of its partitions)
// leads to the same answer, which is what one-writer-per-disk rules and
// "is this the disk the set comes from" questions compare.
#pragma once

#include <string>
#include <sys/types.h>

// The disk of device number dev: dev itself when it is a whole disk, its
// parent when sysfs calls it a partition. 0, or a negative errno
// (-ENOENT: sysfs knows no such block device).
int block_disk_of_devnum(dev_t dev, dev_t *disk);

// The disk of a block device node ("/dev/mmcblk2p3", looked up below the
// system root). -ENOTBLK when the
// node is not a block device.
int block_disk_of_node(const char *node, dev_t *disk);

// The disk a write to a block device node reaches: as block_disk_of_node,
// or the node's own number where sysfs does not know it (a namespace with
// a sysfs of its own). 0, or a negative errno (-ENOTBLK, ...).
int block_disk_of_target(const char *node, dev_t *disk);

// Answers of the lookups below besides a negative errno.
enum {
    BLOCK_DISK_FOUND = 0, // *disk holds the disk
    BLOCK_DISK_NONE = 1,  // the file system has no block device behind it (tmpfs, ramfs): on no disk
};

// Every disk a file's bytes may lie on. A file system may sit on a loop
// device over a file of another disk, on device mapper or md over several
// disks, or (btrfs) on several devices at once: writing any of them would
// change the file. The disk the file system sits on directly comes first.
enum { BLOCK_DISK_SET_MAX = 16 };
struct block_disk_set {
    int count;
    dev_t disks[BLOCK_DISK_SET_MAX];
};
bool block_disk_set_has(const block_disk_set *set, dev_t disk);

// What a loop device reads, by its sysfs folder (a path below the system
// root as the caller built it): 1 with *path, its backing file as the
// kernel names it; 0 when it is no loop device or has nothing attached;
// -ENODEV when the file cannot be found by that name (removed since).
int block_loop_backing_file(const char *sys_dir, std::string *path);

// What a loop device reads, as the kernel itself keeps it: asked on the
// loop device's own node (/dev/<its name>, on the machine itself), it tells
// the device or file it stands on whatever became of the path it was
// attached by (removed, hidden under another mount, replaced). Where the
// node cannot be asked (below a test's system root, no such node, no right
// to open it), the backing file that sysfs names, looked up by its path,
// stands in.
struct block_loop_backing {
    dev_t device;                  // over a block device (a disk, a partition): its number; else 0
    dev_t file_device;             // over a regular file: the device number of the file system that holds it; else 0
    unsigned long long file_inode; // that file's inode
    unsigned long long offset;     // bytes of the backing before the loop's first byte
    unsigned long long size_limit; // bytes the loop reads from there; 0: to the end
    bool asked;                    // told by the kernel, not by a path
    std::string path;              // the backing file as sysfs names it ("" when the kernel alone told)
};
// For the loop device of number loop whose sysfs folder is sys_dir (below
// the system root, as the caller built it): 1 with *out; 0 when it is no
// loop device or has nothing attached; -ENODEV when what it reads cannot be
// told (its node cannot be asked, and its backing file cannot be found by
// its path).
int block_loop_backing_of(dev_t loop, const char *sys_dir, block_loop_backing *out);

// The disks beneath device number dev: its own disk (as block_disk_of_devnum),
// then for a loop device every disk of its backing file
// (loop/backing_file, followed again where that lies on a loop device;
// a backing block device node by the device it is),
// for device mapper and md every disk of its slaves/. 0; -ENOENT when
// sysfs knows no such device; -ENODEV when a disk beneath it cannot be
// known (a backing file that is gone, a slave without a number).
int block_disks_of_devnum(dev_t dev, block_disk_set *set);

// The disks that hold a file or folder, as opening path reaches it
// (through every link), on any file system: by the device number of its
// file system where that names a block device; otherwise (btrfs, overlay,
// FUSE give numbers of their own) by the source of its mount in
// /proc/self/mountinfo (below the system root): a block device (every
// device of a btrfs, by /sys/fs/btrfs/<fsid>/devices), or a file or folder
// whose disks are then looked up in turn, or the layers of an overlay.
// BLOCK_DISK_FOUND (count >= 1), BLOCK_DISK_NONE (count 0); -ENODEV when
// the file lies on a block device, or may, one of whose disks cannot be
// known (a mount that mountinfo does not show, a source that names
// nothing); another negative errno when the path cannot be reached.
int block_disks_of_file(const char *path, block_disk_set *set);
// The same for a file already open (what is read is what was opened).
int block_disks_of_fd(int fd, block_disk_set *set);

// The disk the file system of a file sits on directly, the first of
// block_disks_of_file (the one that takes what is written to the file):
// the same answers, with *disk for BLOCK_DISK_FOUND.
int block_disk_of_file(const char *path, dev_t *disk);
int block_disk_of_fd(int fd, dev_t *disk);

// The old name of block_disk_of_file, kept for its callers: 0 only for a
// file on a disk, -ENOENT for one on no disk or on one that cannot be known.
int block_disk_of_path(const char *path, dev_t *disk);

// Reads "MAJ:MIN" from a sysfs dev file, a path under the system root as
// the caller built it. 0, or a negative errno (-EINVAL: not that form).
int block_read_devnum(const char *file, dev_t *out);
