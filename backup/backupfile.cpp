#include "backup/backupfile.h"

#include "board/boardtype.h"
#include "board/file_util.h"
#include "board/globals.h"
#include "catalogue/imagescanrule.h"

#include <QDir>
#include <QFileInfo>
#include <QList>
#include <QRandomGenerator>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace
{
const char kUnfinishedPrefix[] = ".vellix-backup-";
const char kUnfinishedSuffix[] = ".partial";
const char kCompanionSuffix[] = ".d";
constexpr int kUnfinishedRandom = 6;

QString realPath(const QString &path)
{
    char resolved[PATH_MAX];
    if (!realpath(QFile::encodeName(path).constData(), resolved))
        return QString();
    return QFile::decodeName(resolved);
}

bool statPath(const QString &path, struct stat *st)
{
    return stat(QFile::encodeName(path).constData(), st) == 0;
}

// A folder is a mount point when it and its parent lie on different file
// systems, or it is the root itself. An unmounted medium would send the
// backup into the folder on the system's own file system.
bool isMounted(const QString &canonicalDir, dev_t *dev)
{
    struct stat self, parent;
    if (!statPath(canonicalDir, &self) || !statPath(canonicalDir + QStringLiteral("/.."), &parent))
        return false;
    *dev = self.st_dev;
    return self.st_dev != parent.st_dev || self.st_ino == parent.st_ino;
}
// A name that could not end as a backup: one whose file or companion
// folder the medium cannot hold would fail only after the whole copy, and
// one that the image scan does not list would be a backup never offered.
QString backupNameRefusal(const BackupFileCheck &check, const QString &mountPoint, const QString &canonicalMount,
                          const QString &medium)
{
    struct statvfs fs;
    const qsizetype longest = QFile::encodeName(check.fileName).size() + qsizetype(sizeof kCompanionSuffix - 1);
    if (statvfs(QFile::encodeName(check.directory).constData(), &fs) == 0 && fs.f_namemax > 0 &&
        static_cast<unsigned long>(longest) > fs.f_namemax)
        return QStringLiteral("The name %1 is too long for the %2: with its folder %1%3 it may have at most %4 bytes.")
            .arg(check.fileName, medium, QLatin1String(kCompanionSuffix),
                 QString::number(fs.f_namemax - (sizeof kCompanionSuffix - 1)));
    // The scan starts at the mount point as it is named, and reaches the
    // folder below it by the canonical folder's own names.
    return rawImageScanRefusal(mountPoint, mountPoint + check.directory.mid(canonicalMount.size()), check.fileName);
}
} // namespace

QString backupMediumMountPoint(int target)
{
    if (target == BackupTFCard)
        return gSDCardPath;
    if (target == BackupUSBDisk)
        return gUDiskPath;
    return QString();
}

QString backupMediumName(int target)
{
    if (target == BackupUSBDisk)
        return QStringLiteral("USB disk");
    if (target == BackupTFCard)
        return QStringLiteral("TF card");
    return QStringLiteral("Unknow");
}

bool isFatFileSystem(const QString &fsType)
{
    return fsType.left(4).toLower() == QLatin1String("vfat");
}

QString defaultBackupFileName(int target)
{
    const QString dir = backupMediumMountPoint(target);
    const bool ufs = gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
    const QString board = gCurrentBoardInfo ? gCurrentBoardInfo->BoardName.toLower() : QString();
    const QString flash = ufs ? QStringLiteral("ufs") : QStringLiteral("emmc");
    QString name = QStringLiteral("%1/%2-%3.raw").arg(dir, board, flash);
    // A folder of that name does not take the name; a file of any other kind
    // does not either, and is refused when the backup starts.
    for (qint64 n = 2; QFileInfo(name).isFile(); ++n)
        name = QStringLiteral("%1/%2-%3-%4.raw").arg(dir, board, flash, QString::number(n));
    return name;
}

BackupFileCheck checkBackupFile(const QString &name, int target)
{
    BackupFileCheck check;
    // A NUL would cut the name that reaches the file system short of the
    // one shown, and other control characters hide in what is shown.
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control) {
            check.error = QStringLiteral("A backup file name may not hold control characters.");
            return check;
        }
    }
    const QString medium = backupMediumName(target);
    const QString mountPoint = backupMediumMountPoint(target);
    const QString canonicalMount = mountPoint.isEmpty() ? QString() : realPath(mountPoint);
    dev_t mediumDev = 0;
    if (canonicalMount.isEmpty() || !isMounted(canonicalMount, &mediumDev)) {
        check.error = QStringLiteral("The %1 is not mounted at %2.").arg(medium, mountPoint);
        return check;
    }
    if (!name.startsWith(QLatin1Char('/'))) {
        check.error = QStringLiteral("Please input a full path beginning with %1/.").arg(mountPoint);
        return check;
    }
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    check.fileName = name.mid(slash + 1);
    if (check.fileName.isEmpty() || check.fileName == QLatin1String(".") || check.fileName == QLatin1String("..")) {
        check.error = QStringLiteral("%1 is not a file name.").arg(name);
        return check;
    }
    check.directory = realPath(slash == 0 ? QStringLiteral("/") : name.left(slash));
    if (check.directory.isEmpty()) {
        check.error = QStringLiteral("The folder of %1 does not exist.").arg(name);
        return check;
    }
    check.path =
        (check.directory == QLatin1String("/") ? QString() : check.directory) + QLatin1Char('/') + check.fileName;
    // The folder must be the mount point or below it, on the same file
    // system: a second mount inside the medium is not the medium.
    struct stat dirStat;
    const bool below =
        check.directory == canonicalMount || check.directory.startsWith(canonicalMount + QLatin1Char('/'));
    if (!below || !statPath(check.directory, &dirStat) || dirStat.st_dev != mediumDev) {
        check.error = QStringLiteral("%1 is not on the %2 mounted at %3.").arg(check.path, medium, mountPoint);
        return check;
    }
    check.error = backupNameRefusal(check, mountPoint, canonicalMount, medium);
    if (!check.error.isEmpty())
        return check;
    struct stat st;
    const QByteArray pathBytes = QFile::encodeName(check.path);
    // Taken at once: building the message allocates, which may set errno.
    if (const int err = lstat(pathBytes.constData(), &st) == 0 ? 0 : errno) {
        if (err == ENOENT)
            return check;
        check.error = QStringLiteral("Can't check file: %1, errno: %2.").arg(check.path, QString::number(err));
        return check;
    }
    if (S_ISLNK(st.st_mode))
        check.error = QStringLiteral("%1 is a symbolic link; a backup never follows links.").arg(check.path);
    else if (!S_ISREG(st.st_mode))
        check.error = QStringLiteral("%1 is not a regular file.").arg(check.path);
    else
        check.exists = true;
    return check;
}

QByteArray newUnfinishedBackupName()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QByteArray name(kUnfinishedPrefix);
    for (int i = 0; i < kUnfinishedRandom; ++i)
        name += letters[QRandomGenerator::global()->bounded(static_cast<int>(sizeof letters - 1))];
    return name + kUnfinishedSuffix;
}

bool isUnfinishedBackupName(const QByteArray &name)
{
    const qsizetype prefix = sizeof kUnfinishedPrefix - 1, suffix = sizeof kUnfinishedSuffix - 1;
    if (name.size() != prefix + kUnfinishedRandom + suffix || !name.startsWith(kUnfinishedPrefix) ||
        !name.endsWith(kUnfinishedSuffix))
        return false;
    for (qsizetype i = prefix; i < prefix + kUnfinishedRandom; ++i) {
        const char c = name.at(i);
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool isUnfinishedCompanionName(const QByteArray &name)
{
    return name.endsWith(kCompanionSuffix) && isUnfinishedBackupName(name.chopped(sizeof kCompanionSuffix - 1));
}

namespace
{
// Only what a backup puts in its companion folder is there, all plain
// files; a folder that holds a folder is someone else's and stays whole.
bool removeCompanionFolder(int dirFd, const char *name)
{
    const int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool emptied = empty_folder_of_files(fd) == 0;
    close(fd);
    return emptied && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}
} // namespace

int removeUnfinishedBackups(const QString &dir)
{
    const int dirFd = open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return 0;
    DIR *listing = fdopendir(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    int removed = 0;
    QList<QByteArray> companions;
    while (const dirent *entry = listing ? readdir(listing) : nullptr) {
        const QByteArray name(entry->d_name);
        if (isUnfinishedCompanionName(name)) {
            companions << name;
            continue;
        }
        if (!isUnfinishedBackupName(name))
            continue;
        const int fd = openat(dirFd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st, now;
        // Held: a backup is writing it. Removed only while it is the file
        // whose lock was had.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            fstatat(dirFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_ino == st.st_ino &&
            now.st_dev == st.st_dev && unlinkat(dirFd, entry->d_name, 0) == 0)
            ++removed;
        close(fd);
    }
    if (listing)
        closedir(listing);
    // A backup makes its companion folder only while it holds its file, so
    // a folder whose file is gone belongs to no backup that can still get
    // its name.
    for (const QByteArray &name : std::as_const(companions)) {
        struct stat st;
        const QByteArray file = name.chopped(sizeof kCompanionSuffix - 1);
        if (fstatat(dirFd, file.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            removeCompanionFolder(dirFd, name.constData()))
            ++removed;
    }
    close(dirFd);
    return removed;
}

qint64 backupFreeKiB(const QString &dir)
{
    struct statvfs st;
    if (statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return -1;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return static_cast<qint64>(bytes / 1024);
}

bool backupFitsBesideOld(const QString &dir)
{
    const qint64 available = backupFreeKiB(dir);
    return available < 0 || available >= gOnboardFlashSize;
}

bool backupFitsInPlaceOfOld(int target, qint64 freeKiB)
{
    const QString dir = backupMediumMountPoint(target);
    if (dir.isEmpty())
        return false;
    const QFileInfoList files = QDir(dir).entryInfoList({QStringLiteral("*.raw")}, QDir::Files | QDir::NoSymLinks);
    for (const QFileInfo &file : files)
        if (file.size() / 1024 + freeKiB >= gOnboardFlashSize)
            return true;
    return false;
}
