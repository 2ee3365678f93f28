#include "board/targetclaim.h"

#include "board/blockdisk.h"
#include "board/log2file.h"
#include "board/seams.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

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

// The folder of the lock files: /run/lock is open to every local user,
// who could otherwise hold a claim or plant a file under its name. Ours is
// made for this user alone; one that is not a folder of ours that only we
// can write is not used (-EPERM). The folder's descriptor, or -errno.
int openLockDir(std::string *dir)
{
    // Made (for root alone) on a system that has none.
    mkdir(seam_path(std::string("/run")).c_str(), 0755);
    mkdir(seam_path(std::string("/run/lock")).c_str(), 0755);
    *dir = seam_path(std::string("/run/lock/vellix"));
    if (mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
        return -errno;
    const int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ELOOP || errno == ENOTDIR ? -EPERM : -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        log2file("lock folder %s is not this user's own\n", dir->c_str());
        close(fd);
        return -EPERM;
    }
    return fd;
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
} // namespace

TargetClaim::~TargetClaim()
{
    release();
}

void TargetClaim::release()
{
    for (int fd : std::as_const(fds))
        close(fd); // the lock goes with its last descriptor
    fds.clear();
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
        const std::string name = lockName(seam_path(QFile::encodeName(node).toStdString()));
        // Two names of one disk (boot and system device alike) are one claim.
        if (name.empty() || taken.contains(QString::fromStdString(name)))
            continue;
        if (dirFd < 0 && (dirFd = openLockDir(&dir)) < 0) {
            const int rc = dirFd;
            dirFd = -1;
            log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-rc));
            return fail(node, rc);
        }
        const int fd = openLock(dirFd, name);
        if (fd < 0) {
            log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-fd));
            return fail(node, fd);
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno == EWOULDBLOCK ? EBUSY : errno;
            if (holder)
                *holder = readHolder(fd);
            close(fd);
            log2file("%s is claimed by another job\n", QFile::encodeName(node).constData());
            return fail(node, -err);
        }
        const char *text = kPurposeTexts[purpose];
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, strlen(text), 0) < 0) {
            // The purpose only words a refusal; the lock itself holds.
        }
        fds.append(fd);
        taken.append(QString::fromStdString(name));
    }
    if (dirFd >= 0)
        close(dirFd);
    return 0;
}

QString TargetClaim::diskNodeOfFolder(const QString &folder)
{
    dev_t disk = 0;
    if (block_disk_of_path(QFile::encodeName(folder).constData(), &disk) != 0)
        return QString();
    char uevent[96];
    snprintf(uevent, sizeof uevent, "/sys/dev/block/%u:%u/uevent", major(disk), minor(disk));
    QFile file(QString::fromStdString(seam_path(std::string(uevent))));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QByteArray name = line.startsWith("DEVNAME=") ? line.mid(8).trimmed() : QByteArray();
        if (!name.isEmpty() && !name.contains("..") && !name.startsWith('/'))
            return QStringLiteral("/dev/") + QFile::decodeName(name);
    }
    return QString();
}

QString TargetClaim::refusal(const QString &node, int error, Purpose holder)
{
    if (error == -EBUSY) {
        switch (holder) {
        case Backup:
            return QStringLiteral("%1 is in use by a backup.").arg(node);
        case Format:
            return QStringLiteral("%1 is in use by a format.").arg(node);
        case Installation:
            break;
        }
        return QStringLiteral("%1 is in use by another installation.").arg(node);
    }
    return QStringLiteral("Fail to claim device: %1 (%2)").arg(node, QString::fromLocal8Bit(strerror(-error)));
}
