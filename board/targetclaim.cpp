#include "board/targetclaim.h"

#include "board/blockdisk.h"
#include "board/diskopen.h"
#include "board/diskusers.h"
#include "board/globals.h"
#include "board/log2file.h"
#include "board/seams.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <fcntl.h>
#include <linux/fs.h>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
// The purpose as the lock file holds it, by Purpose.
const char *const kPurposeTexts[] = {"installation\n", "backup\n", "format\n"};

// The lock file of what path names: a disk by its device number (a
// partition by its disk's, so every name of a disk is one claim), anything
// else (a file standing in for a disk) by its inode. "" when the path does
// not exist.
std::string lockName(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    char name[96];
    if (S_ISBLK(st.st_mode)) {
        dev_t disk = st.st_rdev;
        if (block_disk_of_devnum(st.st_rdev, &disk) != 0) {
            // Without sysfs the node's own number is all there is to go by.
            disk = st.st_rdev;
        }
        snprintf(name, sizeof name, "vellix-target-%u-%u.lock", major(disk), minor(disk));
    } else {
        snprintf(name, sizeof name, "vellix-target-f%llx-%llu.lock", static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino));
    }
    return name;
}

// The folder of the lock files. It lies in a folder that only root (or,
// for a program of a user, only that user) may write, so that nobody else
// can make it first: /run/lock is open to every local user, who could
// otherwise make every claim fail or hold one. What is found under its
// name and is not a folder of ours that only we can write (a link, a
// file, a folder of someone else) is set aside and never used or
// followed. The folder's descriptor, or -errno.
int openLockDir(std::string *dir)
{
    const std::string parent = seam_lock_parent();
    *dir = parent + "/vellix";
    const int parentFd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0)
        return -errno;
    struct stat pst;
    if (fstat(parentFd, &pst) != 0 || (pst.st_uid != 0 && pst.st_uid != geteuid()) ||
        (pst.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log2file("lock folder parent %s can be written by others\n", parent.c_str());
        close(parentFd);
        return -EPERM;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        if (mkdirat(parentFd, "vellix", 0700) != 0 && errno != EEXIST) {
            const int err = errno;
            close(parentFd);
            return -err;
        }
        const int fd = openat(parentFd, "vellix", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
            close(parentFd);
            return fd;
        }
        if (fd >= 0)
            close(fd);
        // Only root can have put it here (or an older program left it):
        // a folder is moved aside whole, anything else removed.
        if (fstatat(parentFd, "vellix", &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        log2file("lock folder %s is not this user's own; made anew\n", dir->c_str());
        if (S_ISDIR(st.st_mode)) {
            char aside[64];
            snprintf(aside, sizeof aside, "vellix.foreign-%llu", static_cast<unsigned long long>(st.st_ino));
            renameat(parentFd, "vellix", parentFd, aside);
        } else {
            unlinkat(parentFd, "vellix", 0);
        }
    }
    close(parentFd);
    return -EPERM;
}

TargetClaim::Purpose readHolder(int fd)
{
    char text[32] = "";
    if (pread(fd, text, sizeof text - 1, 0) > 0) {
        for (const TargetClaim::Purpose p : {TargetClaim::Backup, TargetClaim::Format})
            if (strcmp(text, kPurposeTexts[p]) == 0)
                return p;
    }
    // An older program wrote nothing but "installation"; a file not yet
    // written belongs to a job that has just begun, most likely one.
    return TargetClaim::Installation;
}

// Opens (or makes) a lock file of this user. A file of another user under
// the name (the folder is ours, so only a leftover or something planted)
// neither blocks a claim nor is used for one: it is removed, under the
// folder's own lock so that two programs replacing it at once cannot take
// away each other's new file, and a new one is made. A link is never
// followed. The descriptor, or -errno.
int openLock(int dirFd, const std::string &name)
{
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        if (fd < 0)
            return -errno;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            return -EPERM;
        }
        if (st.st_uid == geteuid())
            return fd;
        close(fd);
        log2file("lock file %s is not this user's own; made anew\n", name.c_str());
        if (flock(dirFd, LOCK_EX) != 0)
            return -errno;
        struct stat now;
        if (fstatat(dirFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_uid != geteuid() &&
            unlinkat(dirFd, name.c_str(), 0) != 0 && errno != ENOENT) {
            const int err = errno;
            flock(dirFd, LOCK_UN);
            return -err;
        }
        flock(dirFd, LOCK_UN);
    }
    return -EPERM;
}
// The exclusive opens of this process's claims, by disk, for the re-read
// of a partition table that only they may ask for.
std::mutex exclusiveLock;
std::vector<std::pair<dev_t, int>> exclusiveOpens;

void registerExclusive(dev_t disk, int fd)
{
    std::lock_guard<std::mutex> guard(exclusiveLock);
    exclusiveOpens.emplace_back(disk, fd);
}

void unregisterExclusive(int fd)
{
    std::lock_guard<std::mutex> guard(exclusiveLock);
    for (auto it = exclusiveOpens.begin(); it != exclusiveOpens.end(); ++it)
        if (it->second == fd) {
            exclusiveOpens.erase(it);
            return;
        }
}

// The node of a whole disk by its device number: its kernel name under
// /dev (below the system root), when that node is this disk's.
int nodeOfDisk(dev_t disk, QString *node)
{
    char dir[64];
    snprintf(dir, sizeof dir, "/sys/dev/block/%u:%u", major(disk), minor(disk));
    const std::string sysDir = seam_path(std::string(dir));
    QByteArray name;
    QFile uevent(QString::fromStdString(sysDir + "/uevent"));
    if (uevent.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : uevent.readAll().split('\n'))
            if (line.startsWith("DEVNAME="))
                name = line.mid(8).trimmed();
    }
    // Without a uevent file the kernel's name of the disk is its folder's.
    if (name.isEmpty())
        name = QByteArray::fromStdString(block_kernel_name(disk));
    if (name.isEmpty() || name.contains("..") || name.startsWith('/'))
        return -ENODEV;
    // A node that is gone would be skipped by the claim, and one of another
    // device would claim that one instead.
    const QString candidate = QStringLiteral("/dev/") + QFile::decodeName(name);
    struct stat st;
    if (stat(seam_path(QFile::encodeName(candidate).toStdString()).c_str(), &st) != 0 ||
        (S_ISBLK(st.st_mode) && st.st_rdev != disk))
        return -ENODEV;
    *node = candidate;
    return 0;
}

// The whole disk of a node as this process opens it: its device number
// (a partition's disk by sysfs) and the node of that disk; the node itself
// where sysfs does not know it or names no node of the disk.
void wholeDiskOf(const std::string &path, const struct stat &st, dev_t *disk, std::string *diskPath)
{
    *diskPath = path;
    *disk = st.st_rdev;
    if (block_disk_of_devnum(st.st_rdev, disk) != 0) {
        *disk = st.st_rdev;
        return;
    }
    QString node;
    if (*disk != st.st_rdev && nodeOfDisk(*disk, &node) == 0)
        *diskPath = seam_path(QFile::encodeName(node).toStdString());
}

// An exclusive open of a partition through its node (its kernel name under
// /dev, as nodeOfDisk finds a disk's), one that cannot block and is checked
// on its descriptor to be that partition; -errno when it cannot be had.
int openPartitionExclusive(dev_t part, std::string *path)
{
    QString node;
    if (nodeOfDisk(part, &node) != 0)
        return -ENODEV;
    *path = seam_path(QFile::encodeName(node).toStdString());
    const int fd = disk_open(path->c_str(), O_RDONLY | O_EXCL);
    if (fd < 0)
        return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != part) {
        close(fd);
        return -ENODEV;
    }
    return fd;
}

// Whether a node is a disk's, or a file standing in for one: what holds
// the lock of every user. Any other kind is never opened: a FIFO put at a
// target's path would block the open, a character device may act on it.
bool takesNodeLock(const struct stat &st)
{
    return S_ISBLK(st.st_mode) || S_ISREG(st.st_mode);
}

// Takes the lock of every user on the whole disk's node: only someone who
// may write the disk may hold it. 0 with *fd (-1 when there is no device
// behind the node, or the node is no disk's: the lock file alone claims
// it); -EBUSY when another program holds it; another negative errno
// (-ENOTBLK when the node changed its kind while it was opened).
int lockNode(const std::string &path, int *fd)
{
    *fd = -1;
    // A disk may be named through links (a board's own names, a test's
    // root): what is looked at and opened is the node they lead to.
    char real[PATH_MAX];
    struct stat seen;
    if (!realpath(path.c_str(), real) || lstat(real, &seen) != 0)
        return -errno;
    if (!takesNodeLock(seen))
        return 0;
    // Neither blocking nor following a link, and the kind checked on what
    // was opened: the node may have been replaced since it was looked at.
    *fd = open(real, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (*fd < 0)
        return errno == ENXIO || errno == ENODEV || errno == ENOMEDIUM ? 0 : -errno;
    struct stat st;
    if (fstat(*fd, &st) != 0 || (st.st_mode & S_IFMT) != (seen.st_mode & S_IFMT)) {
        close(*fd);
        *fd = -1;
        return -ENOTBLK;
    }
    if (faccessat(AT_FDCWD, real, W_OK, AT_EACCESS) != 0) {
        const int err = errno;
        close(*fd);
        *fd = -1;
        return -err;
    }
    if (flock(*fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno == EWOULDBLOCK ? EBUSY : errno;
        close(*fd);
        *fd = -1;
        return -err;
    }
    return 0;
}

bool isMountAt(const disk_use &use, const QString &point)
{
    return use.kind == DISK_USE_MOUNT && !point.isEmpty() && QFile::decodeName(use.where.c_str()) == point;
}

// The program's own mount of the USB drive, made when the drive came.
bool isOwnMediaMount(const disk_use &use)
{
    return isMountAt(use, gUDiskPath);
}

// The text of a use that forbids the job, or "".
QString useText(const QString &node, const disk_use &use)
{
    const QString part = QStringLiteral("/dev/") + QString::fromStdString(use.part);
    const QString where = QString::fromStdString(use.where);
    switch (use.kind) {
    case DISK_USE_MOUNT:
        return QStringLiteral("%1 is in use: %2 is mounted at %3.").arg(node, part, where);
    case DISK_USE_SWAP:
        return QStringLiteral("%1 is in use: %2 is used as swap.").arg(node, part);
    case DISK_USE_HOLDER:
        return QStringLiteral("%1 is in use: %2 is held by /dev/%3.").arg(node, part, where);
    case DISK_USE_LOOP:
        return QStringLiteral("%1 is in use: %2 is the backing file of /dev/%3.").arg(node, part, where);
    }
    return QString();
}

QString otherProgram(const QString &node)
{
    return QStringLiteral("%1 is in use by another program.").arg(node);
}
} // namespace

TargetClaim::~TargetClaim()
{
    release();
}

void TargetClaim::release()
{
    for (Held &h : disks)
        releaseHeld(h);
    disks.clear();
    lostNotes.clear();
}

void TargetClaim::releaseHeld(Held &h)
{
    closePartitionHolds(h);
    if (h.exclusiveFd >= 0) {
        unregisterExclusive(h.exclusiveFd);
        close(h.exclusiveFd);
        h.exclusiveFd = -1;
    }
    // Removed while still locked, so that a program that finds the name
    // finds it held or not at all, and nothing piles up.
    if (h.lockFd >= 0) {
        unlink(h.lockPath.c_str());
        close(h.lockFd);
        h.lockFd = -1;
    }
    if (h.nodeFd >= 0) {
        close(h.nodeFd); // the lock goes with its last descriptor
        h.nodeFd = -1;
    }
}

void TargetClaim::adopt(TargetClaim &other)
{
    if (&other == this)
        return;
    for (const Held &taken : std::as_const(other.disks)) {
        for (auto it = disks.begin(); it != disks.end();) {
            if (it->node == taken.node) {
                releaseHeld(*it);
                it = disks.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The descriptors move with their records: nothing is let go between.
    disks.append(std::exchange(other.disks, {}));
    lostNotes.append(std::exchange(other.lostNotes, {}));
}

int TargetClaim::take(const QStringList &nodes, Purpose purpose, QString *busyNode, Purpose *holder)
{
    release();
    QStringList taken;
    std::string dir;
    int dirFd = -1;
    const auto fail = [&](const QString &node, int rc) {
        release();
        if (busyNode)
            *busyNode = node;
        if (dirFd >= 0)
            close(dirFd);
        return rc;
    };
    for (const QString &node : nodes) {
        const std::string path = seam_path(QFile::encodeName(node).toStdString());
        // Only a node that is not there is skipped: one this user may not
        // even look at is no disk this user may write.
        struct stat seen;
        if (stat(path.c_str(), &seen) != 0 && errno != ENOENT && errno != ENOTDIR) {
            const int rc = -errno;
            if (holder)
                *holder = Other;
            return fail(node, rc);
        }
        const std::string name = lockName(path);
        // Two names of one disk (boot and system device alike) are one claim.
        if (name.empty() || taken.contains(QString::fromStdString(name)))
            continue;
        if (dirFd < 0 && (dirFd = openLockDir(&dir)) < 0) {
            const int rc = dirFd;
            dirFd = -1;
            log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-rc));
            return fail(node, rc);
        }
        Held h;
        h.node = node;
        h.lockPath = dir + "/" + name;
        // A holder removes its file as it lets go: a file locked after that
        // is no longer the one of the name, and the name is tried again.
        for (int attempt = 0; attempt < 8 && h.lockFd < 0; ++attempt) {
            h.lockFd = openLock(dirFd, name);
            if (h.lockFd < 0) {
                log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-h.lockFd));
                return fail(node, h.lockFd);
            }
            if (flock(h.lockFd, LOCK_EX | LOCK_NB) != 0) {
                const int err = errno == EWOULDBLOCK ? EBUSY : errno;
                if (holder)
                    *holder = readHolder(h.lockFd);
                close(h.lockFd);
                log2file("%s is claimed by another job\n", QFile::encodeName(node).constData());
                return fail(node, -err);
            }
            struct stat mine, named;
            if (fstat(h.lockFd, &mine) != 0 || fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
                mine.st_ino != named.st_ino || mine.st_dev != named.st_dev) {
                close(h.lockFd);
                h.lockFd = -1;
            }
        }
        if (h.lockFd < 0)
            return fail(node, -EAGAIN);
        // Keep it before anything can fail, so that the release removes it.
        disks.append(h);
        Held &held = disks.last();
        const char *text = kPurposeTexts[purpose];
        if (ftruncate(held.lockFd, 0) != 0 || pwrite(held.lockFd, text, strlen(text), 0) < 0) {
            // The purpose only words a refusal; the lock itself holds.
        }
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            continue;
        held.block = S_ISBLK(st.st_mode);
        held.disk = st.st_rdev;
        held.nodePath = path;
        if (held.block)
            wholeDiskOf(path, st, &held.disk, &held.nodePath);
        if (const int rc = lockNode(held.nodePath, &held.nodeFd)) {
            if (holder)
                *holder = Other;
            log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-rc));
            return fail(node, rc);
        }
        taken.append(QString::fromStdString(name));
    }
    if (dirFd >= 0)
        close(dirFd);
    return 0;
}

int TargetClaim::holdExclusive(QString *refusalText)
{
    for (Held &h : disks) {
        if (!h.block || h.nodeFd < 0 || h.exclusiveFd >= 0)
            continue;
        QString why;
        const int rc = holdWhole(h, &why);
        if (rc == 0)
            continue;
        log2file("%s\n", QFile::encodeName(why).constData());
        yieldExclusive();
        *refusalText = why;
        return rc;
    }
    return 0;
}

int TargetClaim::holdWhole(Held &h, QString *refusalText)
{
    // The kernel takes no exclusive open of a disk while one of its
    // partitions is held so, by anyone: what held them during a give-way
    // goes first.
    closePartitionHolds(h);
    QString why = useRefusal(h.node, false);
    int rc = -EBUSY;
    if (why.isEmpty()) {
        // Never waiting on what may have been put at the path since.
        const int fd = disk_open(h.nodePath.c_str(), O_RDONLY | O_EXCL);
        h.exclusiveFd = fd >= 0 ? fd : -1;
        if (h.exclusiveFd >= 0) {
            registerExclusive(h.disk, h.exclusiveFd);
            return 0;
        }
        rc = -errno;
        // Mounted or held just now, or opened exclusively by a program
        // that sysfs does not show.
        if (rc == -EBUSY) {
            why = useRefusal(h.node, false);
            if (why.isEmpty())
                why = otherProgram(h.node);
        } else {
            why = refusal(h.node, rc, Installation);
        }
    }
    *refusalText = why;
    return rc;
}

void TargetClaim::closePartitionHolds(Held &h)
{
    for (const auto &[part, fd] : h.partitionFds)
        close(fd);
    h.partitionFds.clear();
}

void TargetClaim::holdPartitions(Held &h, const std::vector<dev_t> &opened)
{
    for (const dev_t part : disk_partitions(h.disk)) {
        const bool held = std::any_of(h.partitionFds.begin(), h.partitionFds.end(),
                                      [part](const std::pair<dev_t, int> &p) { return p.first == part; });
        if (held || std::find(opened.begin(), opened.end(), part) != opened.end())
            continue;
        std::string path;
        const int fd = openPartitionExclusive(part, &path);
        if (fd >= 0)
            h.partitionFds.emplace_back(part, fd);
        else
            log2file("cannot hold %s of %s: %s\n", path.c_str(), QFile::encodeName(h.node).constData(), strerror(-fd));
    }
}

void TargetClaim::yieldExclusive()
{
    for (Held &h : disks) {
        closePartitionHolds(h);
        if (h.exclusiveFd < 0)
            continue;
        unregisterExclusive(h.exclusiveFd);
        close(h.exclusiveFd);
        h.exclusiveFd = -1;
    }
}

void TargetClaim::giveWay(const QStringList &partitions)
{
    std::vector<dev_t> opened;
    for (const QString &p : partitions) {
        struct stat st;
        if (stat(seam_path(QFile::encodeName(p).toStdString()).c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            opened.push_back(st.st_rdev);
    }
    const auto opens = [&opened](dev_t part) { return std::find(opened.begin(), opened.end(), part) != opened.end(); };
    for (Held &h : disks) {
        const std::vector<dev_t> parts = disk_partitions(h.disk);
        if (std::none_of(parts.begin(), parts.end(), opens))
            continue; // the step opens nothing of this disk: held as it is
        if (h.exclusiveFd >= 0) {
            unregisterExclusive(h.exclusiveFd);
            close(h.exclusiveFd);
            h.exclusiveFd = -1;
        }
        // A disk a retake lost may still hold the step's partitions.
        for (auto it = h.partitionFds.begin(); it != h.partitionFds.end();) {
            if (opens(it->first)) {
                close(it->second);
                it = h.partitionFds.erase(it);
            } else {
                ++it;
            }
        }
        // The kernel lets these stand beside the step's own opens and
        // then refuses every other exclusive open of the whole disk and
        // every mount of them.
        holdPartitions(h, opened);
    }
}

int TargetClaim::retakeExclusive()
{
    int rc = 0;
    for (Held &h : disks) {
        if (!h.block || h.nodeFd < 0 || h.exclusiveFd >= 0)
            continue;
        QString why;
        if (holdWhole(h, &why) == 0)
            continue;
        rc = -EBUSY;
        // What can still be held of it is.
        holdPartitions(h, {});
        if (h.lost)
            continue; // told already
        h.lost = true;
        log2file("%s\n", QFile::encodeName(why).constData());
        lostNotes.append(why);
    }
    return rc;
}

QStringList TargetClaim::takeLostHolds()
{
    return std::exchange(lostNotes, {});
}

bool TargetClaim::holdsExclusive() const
{
    for (const Held &h : disks)
        if (h.exclusiveFd >= 0)
            return true;
    return false;
}

QString TargetClaim::useRefusal(const QString &node, bool reading, bool ownMediaCount)
{
    dev_t disk = 0;
    if (block_disk_of_node(QFile::encodeName(node).constData(), &disk) != 0)
        return QString();
    disk_use uses[32];
    const int n = std::min(disk_find_uses(disk, uses, 32), 32);
    for (int i = 0; i < n; i++) {
        // A copy only fears what may change under it.
        if (reading && (uses[i].kind != DISK_USE_MOUNT || uses[i].read_only))
            continue;
        if (!ownMediaCount && isOwnMediaMount(uses[i]))
            continue;
        return useText(node, uses[i]);
    }
    return QString();
}

void TargetClaim::unmountOwnMedia(const QStringList &usbNodes, const QString &readFrom)
{
    const QString own = gUDiskPath + QLatin1Char('/');
    if (readFrom == gUDiskPath || readFrom.startsWith(own))
        return;
    for (const Held &h : disks) {
        if (!h.block || !usbNodes.contains(h.node))
            continue;
        disk_use uses[32];
        const int n = std::min(disk_find_uses(h.disk, uses, 32), 32);
        for (int i = 0; i < n; i++) {
            if (!isOwnMediaMount(uses[i]))
                continue;
            const QByteArray where = QFile::encodeName(gUDiskPath);
            const int rc = umount2(where.constData(), 0) == 0 ? 0 : errno;
            log2file("unmount %s of %s before it is written: %s\n", where.constData(), uses[i].part.c_str(),
                     rc ? strerror(rc) : "done");
        }
    }
}

QString TargetClaim::writeRefusal(const QString &node)
{
    return writeRefusal(node, gUDiskPath);
}

QString TargetClaim::writeRefusal(const QString &node, const QString &ownMount, const QString &onlyPartition)
{
    dev_t disk = 0;
    if (block_disk_of_node(QFile::encodeName(node).constData(), &disk) != 0)
        return QString();
    const std::string diskName = block_kernel_name(disk);
    std::string partName;
    std::string probePath = seam_path(QFile::encodeName(node).toStdString());
    if (!onlyPartition.isEmpty()) {
        probePath = seam_path(QFile::encodeName(onlyPartition).toStdString());
        struct stat st;
        if (stat(probePath.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            partName = block_kernel_name(st.st_rdev);
    }
    disk_use uses[32];
    const int n = std::min(disk_find_uses(disk, uses, 32), 32);
    bool ownMounted = false;
    for (int i = 0; i < n; i++) {
        if (isMountAt(uses[i], ownMount)) {
            ownMounted = true;
            continue;
        }
        if (!onlyPartition.isEmpty() && uses[i].part != diskName && uses[i].part != partName)
            continue;
        return useText(node, uses[i]);
    }
    // The own mount keeps the disk busy until the job gives it up.
    if (ownMounted)
        return QString();
    struct stat st;
    if (stat(probePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return QString();
    if (onlyPartition.isEmpty()) {
        dev_t whole = 0;
        std::string diskPath;
        wholeDiskOf(probePath, st, &whole, &diskPath);
        probePath = diskPath;
    }
    // Another program's exclusive open shows nowhere but here.
    const int fd = disk_open(probePath.c_str(), O_RDONLY | O_EXCL);
    if (fd >= 0) {
        close(fd);
        return QString();
    }
    return errno == EBUSY ? otherProgram(node) : QString();
}

int target_claim_reread_partitions(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    std::lock_guard<std::mutex> guard(exclusiveLock);
    for (const auto &[disk, exclusive] : exclusiveOpens)
        if (S_ISBLK(st.st_mode) && disk == st.st_rdev)
            return ioctl(exclusive, BLKRRPART, 0);
    errno = ENOENT;
    return -1;
}

int TargetClaim::diskNodeOfFolder(const QString &folder, QString *node)
{
    node->clear();
    dev_t disk = 0;
    const int rc = block_disk_of_file(QFile::encodeName(folder).constData(), &disk);
    if (rc != BLOCK_DISK_FOUND)
        return rc;
    return nodeOfDisk(disk, node);
}

QString TargetClaim::openFailure(const QString &node, int err, const QString &otherwise)
{
    return err == ENOTBLK ? refusal(node, -err, Installation) : otherwise;
}

QString TargetClaim::refusal(const QString &node, int error, Purpose holder)
{
    if (error == -EBUSY) {
        switch (holder) {
        case Backup:
            return QStringLiteral("%1 is in use by a backup.").arg(node);
        case Format:
            return QStringLiteral("%1 is in use by a format.").arg(node);
        case Other:
            return otherProgram(node);
        case Installation:
            break;
        }
        return QStringLiteral("%1 is in use by another installation.").arg(node);
    }
    return QStringLiteral("Fail to claim device: %1 (%2)").arg(node, QString::fromLocal8Bit(strerror(-error)));
}
