#include "board/targetclaim.h"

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
const char kInstallation[] = "installation\n";
const char kBackup[] = "backup\n";

// The lock file of what path names: a disk by its device number, anything
// else (a file standing in for a disk) by its inode. "" when the path does
// not exist.
std::string lockName(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return std::string();
    char name[96];
    if (S_ISBLK(st.st_mode))
        snprintf(name, sizeof name, "vellix-target-%u-%u.lock", major(st.st_rdev), minor(st.st_rdev));
    else
        snprintf(name, sizeof name, "vellix-target-f%llx-%llu.lock", static_cast<unsigned long long>(st.st_dev),
                 static_cast<unsigned long long>(st.st_ino));
    return name;
}

std::string lockDir()
{
    // Made (for root alone) on a system that has none.
    mkdir(seam_path(std::string("/run")).c_str(), 0755);
    const std::string dir = seam_path(std::string("/run/lock"));
    mkdir(dir.c_str(), 0755);
    return dir;
}

TargetClaim::Purpose readHolder(int fd)
{
    char text[32] = "";
    const ssize_t n = pread(fd, text, sizeof text - 1, 0);
    return n > 0 && strncmp(text, kBackup, strlen(kBackup)) == 0 ? TargetClaim::Backup : TargetClaim::Installation;
}

// Opens (or makes) a lock file. The folder may be writable by anyone: a
// link planted under the name is not followed, and only a plain file of
// this user is taken, since the claim writes its purpose into it.
int openLock(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return -EPERM;
    }
    return fd;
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
    const std::string dir = lockDir();
    QStringList taken;
    for (const QString &node : nodes) {
        const std::string name = lockName(seam_path(QFile::encodeName(node).toStdString()));
        // Two names of one disk (boot and system device alike) are one claim.
        if (name.empty() || taken.contains(QString::fromStdString(name)))
            continue;
        const int fd = openLock(dir + "/" + name);
        if (fd < 0) {
            log2file("cannot claim %s: %s\n", QFile::encodeName(node).constData(), strerror(-fd));
            release();
            if (busyNode)
                *busyNode = node;
            return fd;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno == EWOULDBLOCK ? EBUSY : errno;
            if (holder)
                *holder = readHolder(fd);
            close(fd);
            log2file("%s is claimed by another job\n", QFile::encodeName(node).constData());
            release();
            if (busyNode)
                *busyNode = node;
            return -err;
        }
        const char *text = purpose == Backup ? kBackup : kInstallation;
        if (ftruncate(fd, 0) != 0 || pwrite(fd, text, strlen(text), 0) < 0) {
            // The purpose only words a refusal; the lock itself holds.
        }
        fds.append(fd);
        taken.append(QString::fromStdString(name));
    }
    return 0;
}

QString TargetClaim::refusal(const QString &node, int error, Purpose holder)
{
    if (error == -EBUSY)
        return holder == Backup ? QStringLiteral("%1 is in use by a backup.").arg(node)
                                : QStringLiteral("%1 is in use by another installation.").arg(node);
    return QStringLiteral("Fail to claim device: %1 (%2)").arg(node, QString::fromLocal8Bit(strerror(-error)));
}
