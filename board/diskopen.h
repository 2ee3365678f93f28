// Opening a disk, a partition or the regular file that stands in for one
// (a test's, an image written as a disk). What lies at a target's path may
// be anything by the time it is opened: a FIFO would hold the open (and the
// thread, and every stop of it) until someone writes to it; a character
// device may act on the open itself (a watchdog starts). Every open of a
// target or a source device goes through here.
#pragma once

#include <sys/stat.h>

// Whether what was opened may be used as a disk: a block device, a regular
// file standing in for one, or the null device, the node of the "none"
// target, which takes and keeps nothing.
bool disk_kind_usable(const struct stat &st);

// Opens path (read-only, write-only or read-write, with O_DIRECT or the
// like as flags say) without ever blocking and without following a link
// that replaced it after its links were resolved, and checks on the
// descriptor what was opened. The descriptor (close-on-exec, blocking I/O
// unless flags ask for O_NONBLOCK); else -errno, errno set too: -ENOTBLK
// for a kind of file that is no disk, -EISDIR for a folder.
int disk_open(const char *path, int flags);
