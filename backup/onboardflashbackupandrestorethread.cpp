#include "backup/onboardflashbackupandrestorethread.h"

#include "backup/backupfile.h"
#include "backup/restorescript.h"
#include "board/blockdisk.h"
#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/targetclaim.h"
#include "board/util.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"
#include "board/globals.h"

#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <cerrno>
#include <utility>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

OnboardFlashBackupAndRestoreThreadEvent::~OnboardFlashBackupAndRestoreThreadEvent() = default;
OnboardFlashBackupAndRestoreSpeedEvent::~OnboardFlashBackupAndRestoreSpeedEvent() = default;
OnboardFlashBackupAndRestoreFinishThreadEvent::~OnboardFlashBackupAndRestoreFinishThreadEvent() = default;

int OnboardFlashBackupAndRestoreThread::currentAction = -1;

namespace
{
// The backup file, opened in the folder that the checks approved: the
// folder is held open and must still be on the medium, and the last part is
// never followed as a link. The data goes into a hidden file of that folder
// (a name the image scan never lists) and takes the file's own name only
// once it, its companion folder and the folder are on the medium; until
// then a lock on it tells a scan of another program that it is being
// written. A file being replaced keeps its name, and its companion folder,
// until the new one takes them; it goes first only where the medium cannot
// hold both and the user was told so.
class BackupFile
{
public:
    ~BackupFile()
    {
        discard();
        if (dirFd >= 0)
            close(dirFd);
    }

    // 0 or the error number. removeOld: the file being replaced goes now.
    int open(const BackupFileCheck &check, dev_t mediumDev, bool removeOld)
    {
        dirFd = ::open(QFile::encodeName(check.directory).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0)
            return errno;
        struct stat st;
        if (fstat(dirFd, &st) != 0)
            return errno;
        if (st.st_dev != mediumDev)
            return EXDEV;
        name = QFile::encodeName(check.fileName);
        if (removeOld && fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode))
                return ELOOP;
            if (!S_ISREG(st.st_mode))
                return EINVAL;
            if (unlinkat(dirFd, name.constData(), 0) != 0 && errno != ENOENT)
                return errno;
        }
        int fd = -1;
        for (int attempt = 0; fd < 0 && attempt < 16; ++attempt) {
            partName = newUnfinishedBackupName();
            // The companion folder's name must be free as well.
            struct stat taken;
            if (fstatat(dirFd, (partName + ".d").constData(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
                continue;
            fd = openat(dirFd, partName.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
            if (fd < 0 && errno != EEXIST)
                return errno;
            if (fd < 0)
                continue;
            // A scan of another program may have taken it for a leftover
            // before the lock: then it is made again.
            struct stat now;
            if (fstat(fd, &written) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 ||
                fstatat(dirFd, partName.constData(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_ino != written.st_ino ||
                now.st_dev != written.st_dev) {
                close(fd);
                fd = -1;
            }
        }
        if (fd < 0)
            return EEXIST;
        created = true;
        // The lock lives on this descriptor, past the stream's close.
        lockFd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        file = lockFd >= 0 ? fdopen(fd, "wb") : nullptr;
        if (!file) {
            const int err = errno;
            close(fd);
            discard();
            return err;
        }
        return 0;
    }

    FILE *stream() const { return file; }

    // Makes the data durable; 0 or the negative error number.
    int finishData()
    {
        int ret = 0;
        if (fflush(file) != 0 || fsync(fileno(file)) != 0)
            ret = -errno;
        FILE *f = file;
        file = nullptr;
        if (fclose(f) != 0 && ret == 0)
            ret = -errno;
        return ret;
    }

    // The companion folder "<file>.d" with the cleanup script and its
    // README, each checked and flushed, for a backup of a Linux system. It
    // is made under the unfinished file's name, so that a backup killed on
    // the way leaves nothing that a later one would take for its own; one
    // that exists already (the user's scripts, or the folder of the file
    // being replaced) is left as it is. 0, or the error number with *failed
    // set to what could not be written.
    int writeCompanion(const QString &path, QString *failed)
    {
        *failed = path + QStringLiteral(".d");
        struct stat st;
        if (fstatat(dirFd, (name + ".d").constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return 0;
        if (errno != ENOENT)
            return errno;
        const QByteArray dir = partName + ".d";
        if (mkdirat(dirFd, dir.constData(), 0755) != 0)
            return errno;
        companion = dir;
        const int fd = openat(dirFd, dir.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno;
        if (fstat(fd, &companionStat) != 0) {
            const int err = errno;
            close(fd);
            return err;
        }
        QFile resource(RestoreScript::cleanupScriptResource());
        const QByteArray cleanup = resource.open(QIODevice::ReadOnly) ? resource.readAll() : QByteArray();
        const QByteArray readme = QByteArrayLiteral("About this directory\n\n") +
                                  QStringLiteral("(1) When you restore the backup %1, all scripts in this directory "
                                                 "are automatically executed.\n")
                                      .arg(path)
                                      .toUtf8() +
                                  QByteArrayLiteral("(2) Scripts must have a .sh extension.\n");
        int err = 0;
        for (const auto &[fileName, bytes] : {std::pair{"cleanup.sh", &cleanup}, std::pair{"README.txt", &readme}}) {
            err = bytes->isEmpty() ? ENOENT : writeWhole(fd, fileName, *bytes);
            if (err != 0) {
                *failed += QLatin1Char('/') + QLatin1String(fileName);
                break;
            }
        }
        if (err == 0 && fsync(fd) != 0)
            err = errno;
        close(fd);
        return err;
    }

    // Gives the companion folder and then the file their own names: the
    // folder is flushed before (the data's entries) and after (the names).
    // The name leads to a backup only once that last flush has succeeded;
    // where it fails the names go back, so that the name leads where it
    // did. replaceOld: the file of that name, kept until now, swaps names
    // with the new one in one step and is removed only after the flush, so
    // that at no moment, on the medium or in its folder, is the older
    // backup without a name; where the file system cannot swap, it steps
    // aside to a hidden name for the moment between two renames and is
    // still removed only after the flush. 0 or the negative error number.
    int publish(bool replaceOld)
    {
        if (fsync(dirFd) != 0)
            return -errno;
        if (!companion.isEmpty()) {
            const QByteArray companionName = name + ".d";
            const int rc = renameNew(companion, companionName);
            if (rc == -EEXIST) {
                // Made by someone else meanwhile: theirs stays, ours goes.
                removeOwnCompanion(companion);
                companion.clear();
            } else if (rc != 0) {
                return rc;
            } else {
                companion = companionName;
            }
        }
        if (replaceOld)
            return replaceByExchange();
        if (const int rc = renameNew(partName, name))
            return rc;
        if (fsync(dirFd) != 0) {
            const int err = errno;
            // Back under the hidden name, where discard() finds it.
            renameat(dirFd, name.constData(), dirFd, partName.constData());
            return -err;
        }
        published = true;
        return 0;
    }

    // Removes what was written, if the name still leads to that file, and
    // the companion folder made for it.
    void discard()
    {
        if (file) {
            fclose(file);
            file = nullptr;
        }
        // Compared before the lock goes, which no descriptor may outlive
        // on FUSE when the file is removed (see replaceByExchange).
        struct stat st;
        const bool ours = created && !published &&
                          fstatat(dirFd, partName.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                          st.st_dev == written.st_dev && st.st_ino == written.st_ino;
        if (lockFd >= 0) {
            close(lockFd);
            lockFd = -1;
        }
        if (ours)
            unlinkat(dirFd, partName.constData(), 0);
        // Also when it has taken "<file>.d" already: it was made for this
        // backup and belongs to no other file.
        if (!companion.isEmpty() && !published)
            removeOwnCompanion(companion);
        companion.clear();
        created = false;
    }

private:
    // The new file takes the name of the old one, which takes a hidden name
    // meanwhile (held by a lock, so that no scan takes it for a leftover)
    // and goes once the folder is flushed. Every descriptor of the old file
    // is closed before it is removed: FUSE keeps a file removed while open
    // under a hidden name of its own, which outlives the backup on the
    // medium when the last close comes late or never reaches it.
    int replaceByExchange()
    {
        int oldFd = openat(dirFd, name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (oldFd >= 0)
            flock(oldFd, LOCK_EX | LOCK_NB);
        const auto closeOld = [&] {
            if (oldFd >= 0)
                close(oldFd);
            oldFd = -1;
        };
        const auto closeAtEnd = qScopeGuard(closeOld);
        if (renameat2(dirFd, partName.constData(), dirFd, name.constData(), RENAME_EXCHANGE) != 0) {
            // exFAT, FAT and FUSE cannot swap two names.
            if (errno != EINVAL && errno != ENOSYS)
                return -errno;
            return replaceByRenames(closeOld);
        }
        if (fsync(dirFd) != 0) {
            const int err = errno;
            // The older backup takes its name back; what the medium kept
            // of the swap is undone as far as it still takes writes.
            if (renameat2(dirFd, partName.constData(), dirFd, name.constData(), RENAME_EXCHANGE) == 0)
                fsync(dirFd);
            return -err;
        }
        published = true;
        // The older backup's place. A removal the medium never got leaves
        // a hidden file that the next scan removes.
        closeOld();
        unlinkat(dirFd, partName.constData(), 0);
        fsync(dirFd);
        return 0;
    }

    // The same in three renames, for a file system that cannot swap: the
    // older backup steps aside to a hidden name of its own, the new one
    // takes the name, and the older goes only after the folder's flush;
    // where a step fails, each takes back the name it had.
    int replaceByRenames(const std::function<void()> &closeOld)
    {
        QByteArray aside;
        for (int attempt = 0; attempt < 16 && aside.isEmpty(); ++attempt) {
            const QByteArray candidate = newUnfinishedBackupName();
            struct stat taken;
            if (candidate != partName && fstatat(dirFd, candidate.constData(), &taken, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno == ENOENT)
                aside = candidate;
        }
        if (aside.isEmpty())
            return -EEXIST;
        if (const int rc = renameNew(name, aside))
            return rc;
        const auto putOldBack = [&] {
            renameNew(aside, name);
            fsync(dirFd);
        };
        if (const int rc = renameNew(partName, name)) {
            putOldBack();
            return rc;
        }
        if (fsync(dirFd) != 0) {
            const int err = errno;
            // The new one back under its hidden name, where discard()
            // finds it, and the older one under its own.
            if (renameNew(name, partName) == 0)
                putOldBack();
            return -err;
        }
        published = true;
        closeOld();
        unlinkat(dirFd, aside.constData(), 0);
        fsync(dirFd);
        return 0;
    }

    // Renames within the folder without replacing anything; 0 or the
    // negative error number (-EEXIST when the name is taken).
    int renameNew(const QByteArray &from, const QByteArray &to)
    {
        int rc = renameat2(dirFd, from.constData(), dirFd, to.constData(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the flag: the name was free a moment ago.
            struct stat st;
            if (fstatat(dirFd, to.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
                return -EEXIST;
            rc = renameat(dirFd, from.constData(), dirFd, to.constData());
        }
        return rc == 0 ? 0 : -errno;
    }

    // The companion folder this backup made, while the name still leads to it.
    void removeOwnCompanion(const QByteArray &dir)
    {
        struct stat st;
        if (fstatat(dirFd, dir.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != companionStat.st_dev ||
            st.st_ino != companionStat.st_ino)
            return;
        unlinkat(dirFd, (dir + "/cleanup.sh").constData(), 0);
        unlinkat(dirFd, (dir + "/README.txt").constData(), 0);
        unlinkat(dirFd, dir.constData(), AT_REMOVEDIR);
    }

    // A new file in the companion folder: every byte written, flushed and closed.
    int writeWhole(int folder, const char *file, const QByteArray &bytes)
    {
        const int fd = openat(folder, file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0)
            return errno;
        qsizetype done = 0;
        int err = 0;
        while (err == 0 && done < bytes.size()) {
            const ssize_t n = write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EINTR)
                err = errno;
            else if (n == 0)
                err = EIO;
        }
        if (err == 0 && fsync(fd) != 0)
            err = errno;
        if (close(fd) != 0 && err == 0)
            err = errno;
        return err;
    }

    int dirFd = -1;
    int lockFd = -1;
    FILE *file = nullptr;
    QByteArray name;
    QByteArray partName;
    QByteArray companion;
    bool created = false;
    bool published = false;
    struct stat written = {};
    struct stat companionStat = {};
};
// The medium's folder lies on the flash it would copy, through any disk
// beneath the medium (a loop device over a file of the flash, a btrfs
// with a device there): the copy would be written into what it reads.
bool mediumLiesOnFlash(const QString &folder, const QByteArray &flashNode)
{
    dev_t flash = 0;
    block_disk_set disks;
    return block_disk_of_target(flashNode.constData(), &flash) == 0 &&
           block_disks_of_file(QFile::encodeName(folder).constData(), &disks) == BLOCK_DISK_FOUND &&
           block_disk_set_has(&disks, flash);
}
} // namespace

void postOnboardFlashBRProgressMessage(int action, int percent)
{
    auto *e = new OnboardFlashBackupAndRestoreThreadEvent;
    e->action = action;
    e->percent = percent;
    postToMainWidget(e);
}

void postOnboardFlashBRErrorMessage(const QString &message)
{
    auto *e = new OnboardFlashBackupAndRestoreThreadEvent;
    e->isError = true;
    e->message = message;
    postToMainWidget(e);
}

void postOnboardFlashBRFinishMessage(bool autoExit)
{
    auto *e = new OnboardFlashBackupAndRestoreFinishThreadEvent;
    e->autoExit = autoExit;
    postToMainWidget(e);
}

void postProgressMessage2(bool, const QString &, const QString &, int percent, int, int)
{
    postOnboardFlashBRProgressMessage(OnboardFlashBackupAndRestoreThread::currentAction, percent);
}

void postSpeedMessage2(const QString &, const QString &, qint64 bytesDone, qint64 bytesTotal, double elapsedMs)
{
    auto *e = new OnboardFlashBackupAndRestoreSpeedEvent;
    e->totalBytes = bytesTotal;
    e->doneBytes = bytesDone;
    e->elapsedMs = elapsedMs;
    postToMainWidget(e);
}

OnboardFlashBackupAndRestoreThread::OnboardFlashBackupAndRestoreThread(QObject *parent) : QThread(parent) {}

OnboardFlashBackupAndRestoreThread::~OnboardFlashBackupAndRestoreThread()
{
    requestCancel();
    wait();
}

void OnboardFlashBackupAndRestoreThread::requestCancel()
{
    // The flag first: a request that comes before the run clears the
    // stream's own request is still seen by the run.
    cancelRequested = true;
    if (isRunning())
        stream_request_cancel();
}

void OnboardFlashBackupAndRestoreThread::run()
{
    stream_clear_cancel();
    gui_setup_progress_report_function("onboardflash_bg_thread", postProgressMessage2, postSpeedMessage2);
    // Restoring goes through the installation of the raw file; only the
    // backup is done here.
    if (currentAction == 1)
        backup();
}

void OnboardFlashBackupAndRestoreThread::backup()
{
    const BackupFileCheck check = checkBackupFile(imageFile, target);
    if (!check.error.isEmpty()) {
        postOnboardFlashBRErrorMessage(check.error);
        return;
    }
    if (check.exists && !overwriteConfirmed) {
        postOnboardFlashBRErrorMessage(QStringLiteral("%1 already exists.").arg(check.path));
        return;
    }
    struct stat mediumStat;
    if (stat(QFile::encodeName(check.directory).constData(), &mediumStat) != 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("The folder of %1 does not exist.").arg(check.path));
        return;
    }

    // The folder that will hold the file is measured, so the answer is the
    // one for that file system whatever is mounted where. A file being
    // replaced stays until the new one is whole; its space counts as free
    // only where the user agreed that it goes first.
    const qint64 flashKiB = gOnboardFlashSize;
    qint64 available = backupFreeKiB(check.directory);
    bool removeOldFirst = false;
    if (available >= 0 && available < flashKiB && check.exists && oldGoesFirstConfirmed) {
        available += QFileInfo(check.path).size() / 1024;
        removeOldFirst = true;
    }
    if (available >= 0 && available < flashKiB) {
        const QString need = Util::size_human(flashKiB * 1024);
        if (target == BackupUSBDisk)
            postOnboardFlashBRErrorMessage(QStringLiteral("There is not enough free disk space on your removable disk, "
                                                          "it requires at least %1 of free disk space. ")
                                               .arg(need));
        else
            postOnboardFlashBRErrorMessage(QStringLiteral("There is not enough free disk space on your tf card, it "
                                                          "requires at least %1 of free disk space. ")
                                               .arg(need));
        return;
    }

    const QString node = gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashDevFullName() : QString();
    const QByteArray nodeBytes = QFile::encodeName(node);
    if (file_test(nodeBytes.constData()) != 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("Fail to open device: %1").arg(node));
        return;
    }
    const int64_t sectors = get_disk_capacity(nodeBytes.constData(), nullptr, nullptr);
    if (sectors <= 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("Invalid disk size (%1) %2").arg(QString::number(sectors), node));
        return;
    }
    if (cancelRequested)
        return;
    // An installation writing the flash now would make the copy a mix of
    // old and new; and none may start writing it, or the disk that takes
    // the file, while the copy runs.
    TargetClaim claim;
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    QStringList disks{node};
    QString medium;
    const int mediumDisk = TargetClaim::diskNodeOfFolder(check.directory, &medium);
    // A medium on no disk (tmpfs) has nothing to claim; one on a disk that
    // cannot be named could be formatted or installed onto mid-copy.
    if (mediumDisk < 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("Cannot tell the disk of folder: %1").arg(check.directory));
        return;
    }
    if (mediumDisk == 0)
        disks << medium;
    if (mediumLiesOnFlash(check.directory, nodeBytes)) {
        postOnboardFlashBRErrorMessage(
            QStringLiteral("%1 lies on %2: it cannot hold a backup of it.").arg(check.path, node));
        return;
    }
    if (const int rc = claim.take(disks, TargetClaim::Backup, &busy, &holder)) {
        postOnboardFlashBRErrorMessage(TargetClaim::refusal(busy, rc, holder));
        return;
    }
    // A file system mounted read-write from the flash would change under
    // the copy, which would then hold it half old and half new.
    if (const QString inUse = TargetClaim::useRefusal(node, true); !inUse.isEmpty()) {
        postOnboardFlashBRErrorMessage(inUse);
        return;
    }
    if (mmc_open(nodeBytes.constData()) < 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("Fail to call mmc_open on %1.").arg(node));
        return;
    }
    postOnboardFlashBRProgressMessage(1, 0);

    BackupFile file;
    if (const int err = file.open(check, mediumStat.st_dev, removeOldFirst)) {
        postOnboardFlashBRErrorMessage(
            QStringLiteral("Failed to create file: %1, errno: %2.").arg(check.path, QString::number(err)));
        mmc_release();
        return;
    }
    const QByteArray pathBytes = QFile::encodeName(check.path);
    const int64_t bytes = sectors * 512;
    int ret = read_raw(nodeBytes.constData(), 0, bytes, file.stream(), bytes, pathBytes.constData(), "root", 1, 1);
    // The file's error flag tells a failed write from a failed read of the flash.
    const bool readFailed = ret == WRITE_FAILED && !ferror(file.stream());
    if (ret == 0)
        ret = file.finishData();
    if (ret == -ECANCELED || cancelRequested) {
        // Nobody waits for a report: the page has been left.
        file.discard();
        mmc_release();
        return;
    }
    if (ret < 0) {
        // A partial raw file would later install as a broken system.
        file.discard();
        postOnboardFlashBRErrorMessage(
            readFailed
                ? QStringLiteral("Failed to read device: %1, retcode: %2.").arg(node, QString::number(ret))
                : QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(check.path, QString::number(ret)));
        mmc_release();
        return;
    }
    if (withCompanionFolder) {
        QString failed;
        if (const int err = file.writeCompanion(check.path, &failed)) {
            file.discard();
            postOnboardFlashBRErrorMessage(
                QStringLiteral("Failed to write file: %1, errno: %2.").arg(failed, QString::number(err)));
            mmc_release();
            return;
        }
    }
    if (const int rc = file.publish(check.exists && !removeOldFirst)) {
        file.discard();
        postOnboardFlashBRErrorMessage(
            QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(check.path, QString::number(rc)));
        mmc_release();
        return;
    }
    file.discard(); // the lock
    postOnboardFlashBRProgressMessage(currentAction, 100);
    log2file(" : done.\n");
    mmc_release();
    postOnboardFlashBRFinishMessage(autoExit);
}
