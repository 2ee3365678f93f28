#include "board/blockdisk.h"

#include "board/diskopen.h"
#include "board/mountfield.h"
#include "board/seams.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/btrfs.h>
#include <linux/loop.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace
{
// The disk of device number dev (dev itself, or a partition's parent) and
// that disk's folder in sysfs. 0, or a negative errno (-ENOENT: sysfs
// knows no such block device).
int diskFolder(dev_t dev, dev_t *disk, std::string *folder)
{
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    const std::string dir = seam_path(std::string(link));
    if (dir.empty())
        return -ENAMETOOLONG;
    char real[PATH_MAX];
    if (!realpath(dir.c_str(), real))
        return errno == ENOENT ? -ENOENT : -errno;
    *folder = real;
    if (access((*folder + "/partition").c_str(), F_OK) != 0) {
        *disk = dev;
        return 0;
    }
    // A partition's folder sits inside its disk's folder.
    const size_t slash = folder->rfind('/');
    if (slash == std::string::npos || slash == 0)
        return -ENOENT;
    folder->resize(slash);
    return block_read_devnum((*folder + "/dev").c_str(), disk);
}
} // namespace

int block_disk_of_devnum(dev_t dev, dev_t *disk)
{
    std::string folder;
    return diskFolder(dev, disk, &folder);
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

int block_disk_of_target(const char *node, dev_t *disk)
{
    const int rc = block_disk_of_node(node, disk);
    if (rc != -ENOENT)
        return rc;
    struct stat st;
    if (stat(seam_path(std::string(node)).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return rc;
    *disk = st.st_rdev;
    return 0;
}

bool block_disk_set_has(const block_disk_set *set, dev_t disk)
{
    for (int i = 0; i < set->count; ++i)
        if (set->disks[i] == disk)
            return true;
    return false;
}

namespace
{
// A file named by a mount's source or a loop device's backing file is
// looked up in turn (a FUSE file system over an image file, a loop of a
// loop); a chain longer than this is taken for a loop.
constexpr int kMaxDepth = 8;

// Adds a disk once; -E2BIG when the set is full (more disks than any
// stack this program meets: taken as unknown).
int addDisk(block_disk_set *set, dev_t disk)
{
    if (block_disk_set_has(set, disk))
        return 0;
    if (set->count >= BLOCK_DISK_SET_MAX)
        return -E2BIG;
    set->disks[set->count++] = disk;
    return 0;
}

// The first line of a sysfs file, without its line end; false when it
// cannot be read.
bool readLine(const std::string &file, std::string *out)
{
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return false;
    char *line = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&line, &cap, f);
    fclose(f);
    if (n < 0) {
        free(line);
        return false;
    }
    std::string text(line, static_cast<size_t>(n));
    free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    *out = text;
    return true;
}

// A number of a sysfs file (a loop's offset); *out stays as it is when the
// file cannot be read.
void readULongLong(const std::string &file, unsigned long long *out)
{
    std::string text;
    char *end = nullptr;
    if (!readLine(file, &text) || text.empty())
        return;
    const unsigned long long value = strtoull(text.c_str(), &end, 10);
    if (end && *end == '\0')
        *out = value;
}

// A device number as the kernel hands it to user space in a loop's status
// (its 32-bit encoding, in a 64-bit field).
dev_t kernelDevnum(unsigned long long value)
{
    return makedev(static_cast<unsigned>((value >> 8) & 0xfff),
                   static_cast<unsigned>((value & 0xff) | ((value >> 12) & 0xfff00)));
}

// The names in a sysfs folder; empty when it is missing.
std::vector<std::string> listDir(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    while (const dirent *entry = readdir(d))
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    closedir(d);
    return names;
}

int diskSetOfStat(int dirfd, const char *path, int flags, block_disk_set *set, int depth);
int diskSetOfDevnum(dev_t dev, block_disk_set *set, int depth);

// The disks under the block devices a sysfs folder links to (slaves/,
// a btrfs's devices/), each by the dev file of the folder it leads to.
int diskSetOfLinks(const std::string &dir, block_disk_set *set, int depth)
{
    for (const std::string &name : listDir(dir)) {
        dev_t lower = 0;
        if (block_read_devnum((dir + "/" + name + "/dev").c_str(), &lower) != 0)
            return -ENODEV;
        if (diskSetOfDevnum(lower, set, depth + 1) < 0)
            return -ENODEV;
    }
    return 0;
}

int diskSetOfDevnum(dev_t dev, block_disk_set *set, int depth)
{
    if (depth > kMaxDepth)
        return -ENODEV;
    std::string here;
    dev_t disk = 0;
    int rc = diskFolder(dev, &disk, &here);
    if (rc != 0)
        return rc;
    if ((rc = addDisk(set, disk)) != 0)
        return rc;
    // A loop device's bytes are those of its backing file, wherever that lies.
    block_loop_backing loop;
    if ((rc = block_loop_backing_of(disk, here.c_str(), &loop)) != 0) {
        if (rc < 0)
            return -ENODEV;
        // A loop over a disk or a partition (losetup /dev/mmcblk2p4) reads
        // the device the node is, not the file system that holds /dev;
        // where sysfs does not know it, its number is all there is to go by.
        if (loop.device) {
            rc = diskSetOfDevnum(loop.device, set, depth + 1);
            if (rc == -ENOENT)
                rc = addDisk(set, loop.device);
            return rc < 0 ? -ENODEV : 0;
        }
        // A file by its path, where that still leads to it: every disk of
        // its file system (btrfs, a stack of loops). A file that cannot be
        // found so any more lies on the file system of its device number,
        // where that is a disk's.
        struct stat st;
        if (!loop.path.empty() && stat(loop.path.c_str(), &st) == 0 && st.st_dev == loop.file_device &&
            st.st_ino == loop.file_inode) {
            rc = diskSetOfStat(AT_FDCWD, loop.path.c_str(), 0, set, depth + 1);
            return rc < 0 ? -ENODEV : 0;
        }
        rc = diskSetOfDevnum(loop.file_device, set, depth + 1);
        return rc < 0 ? -ENODEV : 0;
    }
    // Device mapper and md: the devices they are made of.
    return diskSetOfLinks(here + "/slaves", set, depth);
}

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

struct mount_entry {
    std::string mountPoint, fstype, source, options; // options as mountinfo shows them, escapes kept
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
        out->mountPoint = mount_field_unescape(w[4]);
        out->fstype = mount_field_unescape(w[dash + 1]);
        out->source = mount_field_unescape(w[dash + 2]);
        // Unescaped only value by value: an escaped comma (\054) belongs to
        // the value it is in, not a boundary between two options.
        out->options = dash + 3 < w.size() ? w[dash + 3] : std::string();
        found = true;
    }
    free(line);
    fclose(f);
    return found;
}

int diskSetOfPath(const std::string &path, block_disk_set *set, int depth)
{
    return diskSetOfStat(AT_FDCWD, path.c_str(), 0, set, depth);
}

// The layer folders an overlay's options name, from the options as
// mountinfo shows them: split at the commas first, each value's octal
// escapes undone, then split at the colons that no backslash protects.
std::vector<std::string> overlayLayers(const std::string &options)
{
    std::vector<std::string> layers;
    size_t pos = 0;
    while (pos <= options.size()) {
        size_t end = options.find(',', pos);
        if (end == std::string::npos)
            end = options.size();
        const std::string opt = options.substr(pos, end - pos);
        pos = end + 1;
        const size_t eq = opt.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = opt.substr(0, eq);
        if (key.rfind("lowerdir", 0) != 0 && key != "upperdir" && key.rfind("datadir", 0) != 0)
            continue;
        // The layers are separated by colons; a backslash protects the
        // character after it (a colon, comma or backslash of a path).
        const std::string value = mount_field_unescape(opt.substr(eq + 1));
        std::string layer;
        for (size_t i = 0; i <= value.size(); ++i) {
            if (i == value.size() || value[i] == ':') {
                if (!layer.empty())
                    layers.push_back(layer);
                layer.clear();
            } else if (value[i] == '\\' && i + 1 < value.size()) {
                layer += value[++i];
            } else {
                layer += value[i];
            }
        }
    }
    return layers;
}

// Every layer of an overlay may hold the files it shows.
int diskSetOfOverlay(const std::string &options, block_disk_set *set, int depth)
{
    const std::vector<std::string> layers = overlayLayers(options);
    if (layers.empty())
        return -ENODEV;
    for (const std::string &layer : layers) {
        const int rc = diskSetOfPath(layer, set, depth + 1);
        if (rc < 0)
            return -ENODEV;
    }
    return set->count > 0 ? BLOCK_DISK_FOUND : BLOCK_DISK_NONE;
}

// The devices of the btrfs that has device source among its own, by its
// folder in /sys/fs/btrfs; false when sysfs shows no such file system.
bool btrfsDevicesBySysfs(dev_t source, block_disk_set *set, int depth, int *rc)
{
    const std::string top = seam_path(std::string("/sys/fs/btrfs"));
    for (const std::string &fsid : listDir(top)) {
        const std::string devices = top + "/" + fsid + "/devices";
        bool mine = false;
        for (const std::string &name : listDir(devices)) {
            dev_t d = 0;
            mine = mine || (block_read_devnum((devices + "/" + name + "/dev").c_str(), &d) == 0 && d == source);
        }
        if (!mine)
            continue;
        *rc = diskSetOfLinks(devices, set, depth);
        return true;
    }
    return false;
}

// The devices of a btrfs as it tells them itself, for a sysfs that does
// not show it (a namespace with one of its own): the number of devices,
// and each by the path it was added by. 1 when the file system cannot be
// asked (it has one device as far as can be told), 0 with the set, or
// -ENODEV when one of its devices cannot be found.
int btrfsDevicesByIoctl(const std::string &mountPoint, block_disk_set *set, int depth)
{
    const int fd = open(mountPoint.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 1;
    btrfs_ioctl_fs_info_args info;
    memset(&info, 0, sizeof info);
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
        close(fd);
        return 1;
    }
    int rc = 0;
    unsigned long long found = 0;
    for (unsigned long long id = 0; id <= info.max_id && rc == 0; ++id) {
        btrfs_ioctl_dev_info_args dev;
        memset(&dev, 0, sizeof dev);
        dev.devid = id;
        if (ioctl(fd, BTRFS_IOC_DEV_INFO, &dev) != 0)
            continue; // no device of that id
        ++found;
        const std::string node(reinterpret_cast<const char *>(dev.path),
                               strnlen(reinterpret_cast<const char *>(dev.path), sizeof dev.path));
        struct stat st;
        if (node.empty() || stat(seam_path(node).c_str(), &st) != 0 || !S_ISBLK(st.st_mode) ||
            diskSetOfDevnum(st.st_rdev, set, depth + 1) < 0)
            rc = -ENODEV;
    }
    close(fd);
    if (rc == 0 && found != info.num_devices)
        rc = -ENODEV;
    return rc;
}

// The disk behind a mount's source: a block device node (below the system
// root), or a file or folder on a disk of its own.
int diskSetOfMount(const mount_entry &m, block_disk_set *set, int depth)
{
    if (m.fstype == "overlay")
        return diskSetOfOverlay(m.options, set, depth);
    if (!m.source.empty() && m.source[0] == '/') {
        struct stat st;
        if (stat(seam_path(m.source).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            if (diskSetOfDevnum(st.st_rdev, set, depth) != 0)
                return -ENODEV;
            // mountinfo names one device of a btrfs; its data lies on all.
            if (m.fstype == "btrfs") {
                int rc = 0;
                if (!btrfsDevicesBySysfs(st.st_rdev, set, depth, &rc))
                    rc = btrfsDevicesByIoctl(m.mountPoint, set, depth);
                if (rc < 0)
                    return -ENODEV;
            }
            return BLOCK_DISK_FOUND;
        }
        if (stat(m.source.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
            const int rc = diskSetOfPath(m.source, set, depth + 1);
            return rc < 0 ? -ENODEV : rc;
        }
    }
    return holdsNoDisk(m.fstype) ? BLOCK_DISK_NONE : -ENODEV;
}

int diskSetOfStat(int dirfd, const char *path, int flags, block_disk_set *set, int depth)
{
    if (depth > kMaxDepth)
        return -ENODEV;
    struct statx stx;
    if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_MNT_ID, &stx) != 0)
        return -errno;
    const dev_t dev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    const int rc = diskSetOfDevnum(dev, set, depth);
    if (rc == 0)
        return BLOCK_DISK_FOUND;
    if (rc != -ENOENT)
        return -ENODEV;
    // A number of a real block device (major other than 0) that sysfs does
    // not show, as in a namespace with a sysfs of its own: all there is to
    // go by is the number itself, as for a claim.
    if (stx.stx_dev_major != 0)
        return addDisk(set, dev) == 0 ? BLOCK_DISK_FOUND : -ENODEV;
    // An anonymous number: btrfs, overlay, FUSE and the memory file
    // systems give their own. What is behind it is in the mount's source.
    mount_entry m;
    if (!findMount(stx.stx_mnt_id, (stx.stx_mask & STATX_MNT_ID) != 0, dev, &m))
        return -ENODEV;
    return diskSetOfMount(m, set, depth);
}

// The first disk of a set, for the answers of one disk.
int firstDisk(int rc, const block_disk_set &set, dev_t *disk)
{
    if (rc == BLOCK_DISK_FOUND)
        *disk = set.disks[0];
    return rc;
}
} // namespace

int block_loop_backing_file(const char *sys_dir, std::string *path)
{
    std::string backing;
    if (!readLine(std::string(sys_dir) + "/loop/backing_file", &backing))
        return 0;
    if (backing.empty() || backing[0] != '/')
        return -ENODEV;
    // The kernel marks a backing file that has been removed; what is still
    // read through it cannot be found by its path.
    static const char kDeleted[] = " (deleted)";
    if (backing.size() > sizeof kDeleted - 1 &&
        backing.compare(backing.size() - (sizeof kDeleted - 1), sizeof kDeleted - 1, kDeleted) == 0)
        return -ENODEV;
    *path = backing;
    return 1;
}

int block_loop_backing_of(dev_t loop, const char *sys_dir, block_loop_backing *out)
{
    *out = block_loop_backing{};
    const std::string dir(sys_dir);
    // Only a loop device with something attached has this folder: no other
    // disk's node is opened (a board's disks may be loop devices too, whose
    // own backing is no concern of the board).
    struct stat folder;
    if (stat((dir + "/loop").c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
        return 0;
    const std::string name = dir.substr(dir.rfind('/') + 1);
    std::string path;
    const int named = block_loop_backing_file(sys_dir, &path);
    // The kernel's answer first: a path may lead elsewhere by now, or
    // nowhere. Only the machine's own /dev holds the kernel's loop devices:
    // below a test's root a node of the same number is another device. And
    // the node must be the very loop device, not another under its name.
    if (seam_system_root() == "/" && !name.empty() && name.find("..") == std::string::npos) {
        const int fd = disk_open(("/dev/" + name).c_str(), O_RDONLY);
        struct stat st;
        loop_info64 info;
        if (fd >= 0 && fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == loop) {
            memset(&info, 0, sizeof info);
            const int rc = ioctl(fd, LOOP_GET_STATUS64, &info);
            const int err = errno;
            close(fd);
            if (rc != 0 && err == ENXIO)
                return 0; // nothing attached
            if (rc == 0) {
                // lo_rdevice is the device number of the backing file: a
                // node's device, 0 for a regular file.
                out->asked = true;
                out->device = kernelDevnum(info.lo_rdevice);
                if (!out->device) {
                    out->file_device = kernelDevnum(info.lo_device);
                    out->file_inode = info.lo_inode;
                }
                out->offset = info.lo_offset;
                out->size_limit = info.lo_sizelimit;
                if (named == 1)
                    out->path = path;
                return 1;
            }
        } else if (fd >= 0) {
            close(fd);
        }
    }
    if (named <= 0)
        return named;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -ENODEV;
    if (S_ISBLK(st.st_mode)) {
        out->device = st.st_rdev;
    } else {
        out->file_device = st.st_dev;
        out->file_inode = st.st_ino;
    }
    readULongLong(dir + "/loop/offset", &out->offset);
    readULongLong(dir + "/loop/sizelimit", &out->size_limit);
    out->path = path;
    return 1;
}

int block_disks_of_devnum(dev_t dev, block_disk_set *set)
{
    set->count = 0;
    return diskSetOfDevnum(dev, set, 0);
}

int block_disks_of_file(const char *path, block_disk_set *set)
{
    set->count = 0;
    if (!path || !*path)
        return -EINVAL;
    return diskSetOfStat(AT_FDCWD, path, 0, set, 0);
}

int block_disks_of_fd(int fd, block_disk_set *set)
{
    set->count = 0;
    if (fd < 0)
        return -EBADF;
    return diskSetOfStat(fd, "", AT_EMPTY_PATH, set, 0);
}

int block_disk_of_file(const char *path, dev_t *disk)
{
    block_disk_set set;
    return firstDisk(block_disks_of_file(path, &set), set, disk);
}

int block_disk_of_fd(int fd, dev_t *disk)
{
    block_disk_set set;
    return firstDisk(block_disks_of_fd(fd, &set), set, disk);
}

int block_disk_of_path(const char *path, dev_t *disk)
{
    const int rc = block_disk_of_file(path, disk);
    return rc == BLOCK_DISK_FOUND ? 0 : (rc < 0 && rc != -ENODEV ? rc : -ENOENT);
}

int block_read_devnum(const char *file, dev_t *out)
{
    FILE *f = fopen(file, "re");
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
