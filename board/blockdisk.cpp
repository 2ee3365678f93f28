#include "board/blockdisk.h"

#include "board/seams.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
// Reads "MAJ:MIN" from a sysfs dev file.
int read_devnum(const std::string &file, dev_t *out)
{
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return -errno;
    unsigned maj = 0, min = 0;
    const int n = fscanf(f, "%u:%u", &maj, &min);
    fclose(f);
    if (n != 2)
        return -EINVAL;
    *out = makedev(maj, min);
    return 0;
}
} // namespace

int block_disk_of_devnum(dev_t dev, dev_t *disk)
{
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    const std::string dir = seam_path(std::string(link));
    if (dir.empty())
        return -ENAMETOOLONG;
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return errno == ENOENT ? -ENOENT : -errno;
    const std::string here(real);
    if (access((here + "/partition").c_str(), F_OK) != 0) {
        *disk = dev;
        return 0;
    }
    // A partition's folder sits inside its disk's folder.
    const size_t slash = here.rfind('/');
    if (slash == std::string::npos || slash == 0)
        return -ENOENT;
    return read_devnum(here.substr(0, slash) + "/dev", disk);
}

int block_disk_of_node(const char *node, dev_t *disk)
{
    if (!node || !*node)
        return -EINVAL;
    const std::string real = seam_path(std::string(node));
    struct stat st;
    if (real.empty() || stat(real.c_str(), &st) != 0)
        return real.empty() ? -ENAMETOOLONG : -errno;
    if (!S_ISBLK(st.st_mode))
        return -ENOTBLK;
    return block_disk_of_devnum(st.st_rdev, disk);
}

int block_disk_of_path(const char *path, dev_t *disk)
{
    if (!path || !*path)
        return -EINVAL;
    struct stat st;
    if (stat(path, &st) != 0)
        return -errno;
    return block_disk_of_devnum(st.st_dev, disk);
}
