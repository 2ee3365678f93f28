#include "board/blockdisk.h"

#include "board/seams.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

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

namespace
{
// A file named by a mount's source is looked up in turn (a FUSE file
// system over an image file, a folder bound elsewhere); a chain longer
// than this is taken for a loop.
constexpr int kMaxDepth = 8;

// File systems that keep their files in memory or elsewhere than on a
// local block device: their files are on no disk.
bool holdsNoDisk(const std::string &fstype)
{
    static const char *const kinds[] = {"tmpfs",  "ramfs",     "devtmpfs", "proc",     "sysfs",     "devpts",
                                        "mqueue", "hugetlbfs", "cgroup",   "cgroup2",  "nfs",       "nfs4",
                                        "cifs",   "smb3",      "9p",       "virtiofs", "fuse.sshfs"};
    for (const char *kind : kinds)
        if (fstype == kind)
            return true;
    return false;
}

// A field of mountinfo with its octal escapes (\040 for a blank, \134
// for a backslash) undone.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

struct mount_entry {
    std::string fstype, source, options;
};

std::vector<std::string> splitWords(const std::string &line)
{
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        const size_t end = line.find(' ', pos);
        const size_t stop = end == std::string::npos ? line.size() : end;
        if (stop > pos)
            words.push_back(line.substr(pos, stop - pos));
        pos = stop + 1;
    }
    return words;
}

// The mount of a file: by its mount id where the kernel tells it (btrfs
// gives each subvolume, even the top one, a device number that mountinfo
// does not show), else by the device number. False when none matches.
bool findMount(unsigned long long mnt_id, bool have_id, dev_t dev, mount_entry *out)
{
    FILE *f = fopen(seam_path(std::string("/proc/self/mountinfo")).c_str(), "re");
    if (!f)
        return false;
    char devText[32];
    snprintf(devText, sizeof devText, "%u:%u", major(dev), minor(dev));
    char *line = nullptr;
    size_t cap = 0;
    bool found = false;
    while (!found && getline(&line, &cap, f) > 0) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        const std::vector<std::string> w = splitWords(text);
        // id parent maj:min root mount-point options [optional...] - fstype source super-options
        size_t dash = 6;
        while (dash < w.size() && w[dash] != "-")
            ++dash;
        if (w.size() < 7 || dash + 2 >= w.size())
            continue;
        const bool match = have_id ? strtoull(w[0].c_str(), nullptr, 10) == mnt_id : w[2] == devText;
        if (!match)
            continue;
        out->fstype = unescape(w[dash + 1]);
        out->source = unescape(w[dash + 2]);
        out->options = dash + 3 < w.size() ? unescape(w[dash + 3]) : std::string();
        found = true;
    }
    free(line);
    fclose(f);
    return found;
}

int diskOfStat(int dirfd, const char *path, int flags, dev_t *disk, int depth);

int diskOfPath(const std::string &path, dev_t *disk, int depth)
{
    return diskOfStat(AT_FDCWD, path.c_str(), 0, disk, depth);
}

// An overlay's files come from any of its layers: one disk behind all of
// them (or none) is the answer; layers on two disks cannot be told apart.
int diskOfOverlay(const std::string &options, dev_t *disk, int depth)
{
    std::vector<std::string> layers;
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string::npos)
            end = options.size();
        const std::string opt = options.substr(pos, end - pos);
        const size_t eq = opt.find('=');
        const std::string key = eq == std::string::npos ? opt : opt.substr(0, eq);
        if (eq != std::string::npos &&
            (key.rfind("lowerdir", 0) == 0 || key == "upperdir" || key.rfind("datadir", 0) == 0)) {
            const std::string value = opt.substr(eq + 1);
            size_t p = 0;
            while (p <= value.size()) {
                size_t e = value.find(':', p);
                if (e == std::string::npos)
                    e = value.size();
                if (e > p)
                    layers.push_back(value.substr(p, e - p));
                p = e + 1;
            }
        }
        pos = end + 1;
    }
    if (layers.empty())
        return -ENODEV;
    bool any = false;
    dev_t found = 0;
    for (const std::string &layer : layers) {
        dev_t d = 0;
        const int rc = diskOfPath(layer, &d, depth + 1);
        if (rc == BLOCK_DISK_NONE)
            continue;
        if (rc < 0)
            return -ENODEV;
        if (any && d != found)
            return -ENODEV;
        any = true;
        found = d;
    }
    if (!any)
        return BLOCK_DISK_NONE;
    *disk = found;
    return BLOCK_DISK_FOUND;
}

// The disk behind a mount's source: a block device node (below the system
// root), or a file or folder on a disk of its own.
int diskOfMount(const mount_entry &m, dev_t *disk, int depth)
{
    if (m.fstype == "overlay")
        return diskOfOverlay(m.options, disk, depth);
    if (!m.source.empty() && m.source[0] == '/') {
        struct stat st;
        if (stat(seam_path(m.source).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (block_disk_of_devnum(st.st_rdev, disk) == 0)
                return BLOCK_DISK_FOUND;
            return -ENODEV;
        }
        if (stat(m.source.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            const int rc = diskOfPath(m.source, disk, depth + 1);
            return rc < 0 ? -ENODEV : rc;
        }
    }
    return holdsNoDisk(m.fstype) ? BLOCK_DISK_NONE : -ENODEV;
}

int diskOfStat(int dirfd, const char *path, int flags, dev_t *disk, int depth)
{
    if (depth > kMaxDepth)
        return -ENODEV;
    struct statx stx;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
        return -errno;
    const dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    if (block_disk_of_devnum(dev, disk) == 0)
        return BLOCK_DISK_FOUND;
    // A number of a real block device (major other than 0) that sysfs does
    // not show, as in a namespace with a sysfs of its own: all there is to
    // go by is the number itself, as for a claim.
    if (stx.stx_dev_major != 0) {
        *disk = dev;
        return BLOCK_DISK_FOUND;
    }
    // An anonymous number: btrfs, overlay, FUSE and the memory file
    // systems give their own. What is behind it is in the mount's source.
    mount_entry m;
    if (!findMount(stx.stx_mnt_id, (stx.stx_mask & STATX_MNT_ID) != 0, dev, &m))
        return -ENODEV;
    return diskOfMount(m, disk, depth);
}
} // namespace

int block_disk_of_file(const char *path, dev_t *disk)
{
    if (!path || !*path)
        return -EINVAL;
    return diskOfStat(AT_FDCWD, path, 0, disk, 0);
}

int block_disk_of_fd(int fd, dev_t *disk)
{
    if (fd < 0)
        return -EBADF;
    return diskOfStat(fd, "", AT_EMPTY_PATH, disk, 0);
}

int block_disk_of_path(const char *path, dev_t *disk)
{
    const int rc = block_disk_of_file(path, disk);
    return rc == BLOCK_DISK_FOUND ? 0 : (rc < 0 && rc != -ENODEV ? rc : -ENOENT);
}
