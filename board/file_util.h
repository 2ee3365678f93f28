// Byte-string file services for the storage layer.
#pragma once

#include <cstdint>

// Free space in MiB, for unprivileged users, of the file system that holds dir; 0 on failure.
uint64_t get_available_disksize_mb(const char *dir);

// Removes the tree at path without following any symbolic link; 0 or -1.
int remove_directory(const char *path);
