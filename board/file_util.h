// Byte-string file services for the storage layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Free space in MiB, for unprivileged users, of the file system that holds dir; 0 on failure.
uint64_t get_available_disksize_mb(const char *dir);

// Removes the tree at path without following any symbolic link; 0 or -1.
int remove_directory(const char *path);

// Empties the folder open at fd when it holds no folder: its files, links
// (never followed) and other entries are removed. A folder inside may be a
// mount point or hold what is not ours: then nothing is removed, so that the
// folder, which must stay, stays whole. fd stays open. 0 when emptied,
// -ENOTEMPTY when kept as it was, or another negative errno.
int empty_folder_of_files(int fd);

// Writes all len bytes to fd, retrying short writes and EINTR; 0 or -1.
int write_all(int fd, const void *buf, size_t len);

// Opens an image or loader file for reading: only a regular file is
// accepted, and the open does not block, so that a FIFO on the media cannot
// stall the run. 0 with *file open and *size set; otherwise the errno
// (EISDIR for a directory, EINVAL for any other kind of file) and nothing is
// open.
int open_regular_file(const char *path, FILE **file, int64_t *size);
