// What the run reads against what it writes: a file of the set that lies
// on a disk the run writes would be overwritten while it is read, and the
// disk would end with neither its old content nor the set.
#include "engine/install/sdupdatethread.h"

#include "board/blockdisk.h"
#include "board/file_util.h"
#include "board/log2file.h"
#include "board/seams.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace
{
struct target_disk {
    dev_t disk;
    const char *node;
};

// The disks the run writes: every used record and the UFS boot unit once
// it is known. A node whose disk sysfs does not know stands for itself; a
// target that is no block device (a file) holds no other file.
int targetDisks(const install_run &r, target_disk out[3])
{
    const char *nodes[3] = {recordUsed(r.devices[0]) ? r.devices[0].dev_name : "",
                            recordUsed(r.devices[1]) ? r.devices[1].dev_name : "", r.ufsBootNode};
    int n = 0;
    for (const char *node : nodes) {
        if (!node[0])
            continue;
        dev_t disk = 0;
        struct stat st;
        if (block_disk_of_node(node, &disk) != 0) {
            if (stat(seam_path(std::string(node)).c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
                continue;
            disk = st.st_rdev;
        }
        out[n++] = {disk, node};
    }
    return n;
}
} // namespace

int SDUpdateThread::checkReadFrom(install_run &r, const char *path, int fd)
{
    if (!path || !path[0])
        return 0;
    // Every disk the file may lie on (a loop device's backing file, the
    // devices of a btrfs or a device mapper): writing any one changes it.
    block_disk_set disks;
    const int rc = fd >= 0 ? block_disks_of_fd(fd, &disks) : block_disks_of_file(path, &disks);
    if (rc == BLOCK_DISK_NONE)
        return 0;
    if (rc == -ENODEV) {
        log2file("no disk can be found for %s\n", path);
        return fail(r, QStringLiteral("Cannot tell the disk of file: %1").arg(QFile::decodeName(path)));
    }
    // Not there, or not readable: the reader that needs it says so.
    if (rc < 0)
        return 0;
    target_disk targets[3];
    const int n = targetDisks(r, targets);
    for (int i = 0; i < n; i++) {
        if (!block_disk_set_has(&disks, targets[i].disk))
            continue;
        const QString node = QFile::decodeName(targets[i].node);
        log2file("%s lies on %s, which is written\n", path, targets[i].node);
        if (strcmp(path, r.imagePath) == 0)
            return fail(r, QStringLiteral("The image set is read from %1: it cannot be installed onto it.").arg(node));
        return fail(r, QStringLiteral("The image file %1 lies on %2: it cannot be installed onto it.")
                           .arg(QFile::decodeName(path), node));
    }
    return 0;
}

int SDUpdateThread::openChecked(install_run &r, const char *path, FILE **file, int64_t *size, bool prove)
{
    // Checked again when open: a target may have been added since.
    if (*file)
        return prove ? checkReadFrom(r, path, fileno(*file)) : 0;
    if (const int err = open_regular_file(path, file, size)) {
        log2file("fail open %s, ret = %s\n", path, strerror(err));
        return fail(
            r, QStringLiteral("Fail to open file: %1, errno: %2.").arg(QFile::decodeName(path), QString::number(err)));
    }
    if (int rc = prove ? checkReadFrom(r, path, fileno(*file)) : 0) {
        fclose(*file);
        *file = nullptr;
        return rc;
    }
    return 0;
}
