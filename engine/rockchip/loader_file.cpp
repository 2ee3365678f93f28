#include "engine/rockchip/loader_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_loader_file(const char *path, FILE **file, int64_t *size)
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
    if (err) {
        close(fd);
        return err;
    }
    *size = st.st_size;
    return 0;
}
