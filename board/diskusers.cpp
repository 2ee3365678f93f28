#include "board/diskusers.h"

#include "board/blockdisk.h"
#include "board/mountfield.h"
#include "board/seams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

namespace
{
struct member {
    dev_t dev;
    std::string name;
    std::string sysDir;
};

std::string realPathOf(const std::string &path)
{
    char real[PATH_MAX];
    return realpath(path.c_str(), real) ? std::string(real) : std::string();
}

std::string sysDirOf(dev_t dev)
{
    char link[64];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(dev), minor(dev));
    return realPathOf(seam_path(std::string(link)));
}

std::string baseName(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A decimal number in a sysfs file.
bool readNumber(const std::string &file, unsigned long long *out)
{
    FILE *f = fopen(file.c_str(), "re");
    if (!f)
        return false;
    const bool ok = fscanf(f, "%llu", out) == 1;
    fclose(f);
    return ok;
}

// The disk and every partition that sysfs lists inside its folder.
int membersOf(dev_t disk, std::vector<member> *out)
{
    const std::string dir = sysDirOf(disk);
    if (dir.empty())
        return -ENOENT;
    out->push_back({disk, baseName(dir), dir});
    DIR *d = opendir(dir.c_str());
    if (!d)
        return 0;
    while (const dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string sub = dir + "/" + e->d_name;
        dev_t dev = 0;
        struct stat st;
        if (stat((sub + "/partition").c_str(), &st) != 0 || block_read_devnum((sub + "/dev").c_str(), &dev) != 0)
            continue;
        out->push_back({dev, e->d_name, sub});
    }
    closedir(d);
    return 0;
}

const member *memberByDev(const std::vector<member> &members, dev_t dev)
{
    for (const member &m : members)
        if (m.dev == dev)
            return &m;
    return nullptr;
}

// The member a "/dev/..." path names: by the device number of its node
// (below the system root), else by its last name, as /proc/swaps keeps the
// name the area was switched on under, which a private /dev may lack.
const member *memberByNode(const std::vector<member> &members, const std::string &node)
{
    struct stat st;
    if (stat(seam_path(node).c_str(), &st) == 0)
        return S_ISBLK(st.st_mode) ? memberByDev(members, st.st_rdev) : nullptr;
    const std::string name = baseName(node);
    for (const member &m : members)
        if (m.name == name)
            return &m;
    return nullptr;
}

// A loop over the whole disk from an offset reads what lies there: the one
// partition its range meets, where it meets just one; else the disk.
const member *partitionOfRange(const std::vector<member> &members, unsigned long long offset, unsigned long long limit,
                               const member *whole)
{
    const member *met = nullptr;
    for (const member &m : members) {
        unsigned long long start = 0, size = 0;
        if (&m == whole || !readNumber(m.sysDir + "/start", &start) || !readNumber(m.sysDir + "/size", &size))
            continue;
        const unsigned long long from = start * 512, to = (start + size) * 512;
        if (to <= offset || (limit && from >= offset + limit))
            continue;
        if (met)
            return whole;
        met = &m;
    }
    return met ? met : whole;
}

std::vector<std::string> words(const char *line)
{
    std::vector<std::string> out;
    const char *p = line;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            ++p;
        const char *start = p;
        while (*p && *p != ' ' && *p != '\t' && *p != '\n')
            ++p;
        if (p > start)
            out.emplace_back(start, p);
    }
    return out;
}

// Reads a whole file of short lines, line by line.
template <typename Fn> void eachLine(const char *path, Fn fn)
{
    FILE *f = fopen(seam_path(std::string(path)).c_str(), "re");
    if (!f)
        return;
    char *line = nullptr;
    size_t size = 0;
    while (getline(&line, &size, f) > 0)
        fn(words(line));
    free(line);
    fclose(f);
}

void addUse(disk_use *uses, int max, int *n, disk_use use)
{
    if (*n < max)
        uses[*n] = std::move(use);
    ++*n;
}
} // namespace

std::string block_kernel_name(dev_t dev)
{
    const std::string dir = sysDirOf(dev);
    return dir.empty() ? std::string() : baseName(dir);
}

std::vector<dev_t> disk_partitions(dev_t disk)
{
    std::vector<member> members;
    std::vector<dev_t> parts;
    if (membersOf(disk, &members) != 0)
        return parts;
    // The disk's own entry comes first.
    for (size_t i = 1; i < members.size(); ++i)
        parts.push_back(members[i].dev);
    return parts;
}

int disk_find_uses(dev_t disk, disk_use *uses, int max)
{
    std::vector<member> members;
    if (int rc = membersOf(disk, &members))
        return rc;
    int n = 0;

    // mountinfo: id parent maj:min root mount-point options [tags] - type source super-options
    eachLine("/proc/self/mountinfo", [&](const std::vector<std::string> &f) {
        size_t sep = 6;
        while (sep < f.size() && f[sep] != "-")
            ++sep;
        if (f.size() < 5)
            return;
        unsigned maj = 0, min = 0;
        if (sscanf(f[2].c_str(), "%u:%u", &maj, &min) != 2)
            return;
        const member *m = memberByDev(members, makedev(maj, min));
        // btrfs and the like give their mounts numbers of their own; their
        // source names the device.
        const std::string source = sep + 2 < f.size() ? mount_field_unescape(f[sep + 2]) : std::string();
        if (!m && source.rfind("/dev/", 0) == 0)
            m = memberByNode(members, source);
        if (!m)
            return;
        const std::string super = sep + 3 < f.size() ? f[sep + 3] : std::string();
        const bool readOnly = super == "ro" || super.rfind("ro,", 0) == 0;
        addUse(uses, max, &n, {DISK_USE_MOUNT, m->name, mount_field_unescape(f[4]), readOnly});
    });

    // swaps: Filename Type Size Used Priority; a swap file lies on a file
    // system that is mounted, and found there.
    eachLine("/proc/swaps", [&](const std::vector<std::string> &f) {
        if (f.size() < 2 || f[1] != "partition")
            return;
        const std::string name = mount_field_unescape(f[0]);
        if (const member *m = memberByNode(members, name))
            addUse(uses, max, &n, {DISK_USE_SWAP, m->name, name, false});
    });

    for (const member &m : members) {
        DIR *d = opendir((m.sysDir + "/holders").c_str());
        if (!d)
            continue;
        while (const dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                addUse(uses, max, &n, {DISK_USE_HOLDER, m.name, e->d_name, false});
        closedir(d);
    }

    // A loop device opens what it reads without a claim and shows in no
    // holders/; the loop device itself tells what it reads, by device
    // number, however it was made: its node may be gone or hidden, its path
    // lead elsewhere. One over the disk or a partition reads it, and so does
    // one over a file of a file system right on it (which keeps writing
    // there after that file system's mount is gone).
    const std::string index = seam_path(std::string("/sys/dev/block"));
    std::vector<disk_use> loops;
    if (DIR *d = opendir(index.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string loop = realPathOf(index + "/" + e->d_name);
            dev_t loopDev = 0;
            block_loop_backing backing;
            if (e->d_name[0] == '.' || loop.empty() || block_read_devnum((loop + "/dev").c_str(), &loopDev) != 0 ||
                block_loop_backing_of(loopDev, loop.c_str(), &backing) != 1)
                continue;
            const member *m = memberByDev(members, backing.device ? backing.device : backing.file_device);
            if (m && backing.device && m->dev == disk)
                m = partitionOfRange(members, backing.offset, backing.size_limit, m);
            if (m)
                loops.push_back({DISK_USE_LOOP, m->name, baseName(loop), false});
        }
        closedir(d);
    }
    // In the order of their names, not of the folder's listing.
    std::sort(loops.begin(), loops.end(), [](const disk_use &a, const disk_use &b) { return a.where < b.where; });
    for (disk_use &use : loops)
        addUse(uses, max, &n, std::move(use));
    return n;
}
