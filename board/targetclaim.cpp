#include "board/targetclaim.h"

#include "board/blockdisk.h"
#include "board/log2file.h"
#include "board/seams.h"

#include <QFile>

#include <cerrno>
#include <climits>
#include <cstdlib>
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

int TargetClaim::diskNodeOfFolder(const QString &folder, QString *node)
{
    node->clear();
    dev_t disk = 0;
    const int rc = block_disk_of_file(QFile::encodeName(folder).constData(), &disk);
    if (rc != BLOCK_DISK_FOUND)
        return rc;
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
    if (name.isEmpty()) {
        char real[PATH_MAX];
        if (realpath(sysDir.c_str(), real)) {
            const char *slash = strrchr(real, '/');
            name = QByteArray(slash ? slash + 1 : real);
        }
    }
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
