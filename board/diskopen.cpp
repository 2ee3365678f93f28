#include "board/diskopen.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

bool disk_kind_usable(const struct stat &st)
{
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode) || (S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3));
}

int disk_open(const char *path, int flags)
{
    // A disk may be named through links (a board's own names, a test's
    // root): what is opened is the node they lead to now.
    char real[PATH_MAX];
    if (!path) {
        errno = EINVAL;
        return -EINVAL;
    }
    if (!realpath(path, real))
        return -errno;
    const int fd = open(real, flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    // Checked on what was opened: the path may have been replaced since it
    // was resolved.
    struct stat st;
    int rc = fstat(fd, &st) == 0 ? 0 : -errno;
    if (rc == 0 && !disk_kind_usable(st))
        rc = S_ISDIR(st.st_mode) ? -EISDIR : -ENOTBLK;
    if (rc == 0 && !(flags & O_NONBLOCK)) {
        const int fl = fcntl(fd, F_GETFL);
        if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0)
            rc = -errno;
    }
    if (rc < 0) {
        close(fd);
        errno = -rc;
        return rc;
    }
    return fd;
}
