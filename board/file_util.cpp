/*
 * Wraps POSIX file calls for measuring free space, clearing folders, writing whole buffers and
 * opening regular files. The clearing code works on entries relative to an open directory
 * descriptor and looks at links themselves, not their targets. Error styles differ: some functions
 * return -1, one a negative errno and one a positive errno.
 */
#include "board/file_util.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

uint64_t get_available_disksize_mb(const char *dir)
{
    struct statvfs st;
    if (!dir || statvfs(dir, &st) != 0)
        return 0;
    // Widened before multiplying so a 32-bit block count cannot overflow; the shift rounds down,
    // so 1000 blocks of 4096 bytes give 3.
    return (static_cast<uint64_t>(st.f_bavail) * st.f_frsize) >> 20;
}

namespace
{
// Empties the directory open at dirfd; links are unlinked, never entered.
int remove_entries(int dirfd)
{
    // Takes over dirfd: closedir closes it at the end, and the failure branch closes it here, so
    // callers must not close it again.
    DIR *dir = fdopendir(dirfd);
    if (!dir) {
        close(dirfd);
        return -1;
    }
    int result = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        struct stat st;
        if (fstatat(dirfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            // O_NOFOLLOW makes the open fail if a link has replaced the folder since the check
            // above.
            int child = openat(dirfd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The child must be emptied first, as AT_REMOVEDIR takes only an empty folder.
            if (child < 0 || remove_entries(child) != 0 || unlinkat(dirfd, entry->d_name, AT_REMOVEDIR) != 0) {
                result = -1;
                break;
            }
        } else if (unlinkat(dirfd, entry->d_name, 0) != 0) {
            result = -1;
            break;
        }
    }
    closedir(dir);
    return result;
}
} // namespace

int remove_directory(const char *path)
{
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (remove_entries(fd) != 0)
        return -1;
    return rmdir(path) == 0 ? 0 : -1;
}

int empty_folder_of_files(int fd)
{
    // closedir closes the descriptor it was given, so the listing runs on a duplicate and the
    // caller's fd stays open.
    const int list_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (list_fd < 0)
        return -errno;
    DIR *dir = fdopendir(list_fd);
    if (!dir) {
        const int err = errno;
        close(list_fd);
        return -err;
    }
    // Decided on the whole listing before the first entry goes.
    std::vector<std::string> names;
    int result = 0;
    // readdir returns null both at the end and on error; only errno tells them apart, so it starts
    // at zero.
    errno = 0;
    while (const struct dirent *entry = readdir(dir)) {
        if (!strcmp(entry->d_name, ".") || !strcmp(entry->d_name, ".."))
            continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st;
            // An entry that cannot be examined counts as a folder, so nothing is deleted on doubt.
            folder = fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode);
        }
        if (folder) {
            result = -ENOTEMPTY;
            break;
        }
        names.emplace_back(entry->d_name);
    }
    if (result == 0 && errno != 0)
        result = -errno;
    closedir(dir);
    if (result != 0)
        return result;
    // A failure does not stop the loop; the first error is kept, and a name already gone counts as
    // removed.
    for (const std::string &name : names)
        if (unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && result == 0)
            result = -errno;
    return result;
}

int write_all(int fd, const void *buf, size_t len)
{
    const char *p = static_cast<const char *>(buf);
    while (len > 0) {
        const ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes written counts as failure, since retrying might never end.
        if (n <= 0)
            return -1;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int open_regular_file(const char *path, FILE **file, int64_t *size)
{
    *file = nullptr;
    *size = 0;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return errno;
    struct stat st = {};
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    if (!err) {
        *file = fdopen(fd, "rb");
        if (!*file)
            err = errno;
    }
    // fd is still owned here, even after a failed fdopen; on success, fclose on the stream closes
    // it.
    if (err) {
        close(fd);
        return err;
    }
    *size = st.st_size;
    return 0;
}
