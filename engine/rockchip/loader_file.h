// Opening of a boot-loader file that a finishing step writes onto a device.
#pragma once

#include <cstdint>
#include <cstdio>

// Opens path for reading: only a regular file is accepted, and the open does
// not block, so that a FIFO on the media cannot stall the run. 0 with *file
// open and *size set; otherwise the errno (EISDIR for a directory, EINVAL
// for any other kind of file) and nothing is open.
int open_loader_file(const char *path, FILE **file, int64_t *size);
