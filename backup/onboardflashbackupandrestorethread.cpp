#include "backup/onboardflashbackupandrestorethread.h"

#include "backup/backupfile.h"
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
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

OnboardFlashBackupAndRestoreThreadEvent::~OnboardFlashBackupAndRestoreThreadEvent() = default;
OnboardFlashBackupAndRestoreSpeedEvent::~OnboardFlashBackupAndRestoreSpeedEvent() = default;
OnboardFlashBackupAndRestoreFinishThreadEvent::~OnboardFlashBackupAndRestoreFinishThreadEvent() = default;

int OnboardFlashBackupAndRestoreThread::currentAction = -1;

namespace
{
// Free space for the file in KiB, as df counts it; -1 when it cannot be
// measured (the creation of the file then reports why).
qint64 freeKiB(const QString &dir)
{
    struct statvfs st;
    if (statvfs(QFile::encodeName(dir).constData(), &st) != 0)
        return -1;
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    return static_cast<qint64>(bytes / 1024);
}

// The backup file, opened in the folder that the checks approved: the
// folder is held open and must still be on the medium, the last part is
// never followed as a link, a new file must not appear meanwhile, and a
// replaced file must still be a regular file.
class BackupFile
{
public:
    ~BackupFile()
    {
        if (file)
            fclose(file);
        if (dirFd >= 0)
            close(dirFd);
    }

    // 0 or the error number.
    int open(const BackupFileCheck &check, dev_t mediumDev)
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
        const int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (check.exists ? 0 : O_CREAT | O_EXCL);
        int fd = openat(dirFd, name.constData(), flags, 0644);
        if (fd < 0)
            return errno;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ftruncate(fd, 0) != 0) {
            const int err = S_ISREG(st.st_mode) ? errno : EINVAL;
            close(fd);
            return err;
        }
        written = st;
        file = fdopen(fd, "wb");
        if (!file) {
            const int err = errno;
            close(fd);
            return err;
        }
        return 0;
    }

    FILE *stream() const { return file; }

    // Makes the data durable; 0 or the negative error number.
    int commit()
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

    // Removes what was written, if the name still leads to that file.
    void discard()
    {
        if (file) {
            fclose(file);
            file = nullptr;
        }
        struct stat st;
        if (dirFd >= 0 && fstatat(dirFd, name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            st.st_dev == written.st_dev && st.st_ino == written.st_ino)
            unlinkat(dirFd, name.constData(), 0);
    }

private:
    int dirFd = -1;
    FILE *file = nullptr;
    QByteArray name;
    struct stat written = {};
};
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
    // one for that file system whatever is mounted where.
    const qint64 flashKiB = gOnboardFlashSize;
    qint64 available = freeKiB(check.directory);
    if (available >= 0 && check.exists) {
        QFileInfo old(check.path);
        available += old.size() / 1024;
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
        postOnboardFlashBRErrorMessage(QStringLiteral("Invalid disk size (%1) %2").arg(sectors).arg(node));
        return;
    }
    if (cancelRequested)
        return;
    // An installation writing the flash now would make the copy a mix of
    // old and new; and none may start writing it while the copy runs.
    TargetClaim claim;
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    if (const int rc = claim.take({node}, TargetClaim::Backup, &busy, &holder)) {
        postOnboardFlashBRErrorMessage(TargetClaim::refusal(busy, rc, holder));
        return;
    }
    if (mmc_open(nodeBytes.constData()) < 0) {
        postOnboardFlashBRErrorMessage(QStringLiteral("Fail to call mmc_open on %1.").arg(node));
        return;
    }
    postOnboardFlashBRProgressMessage(1, 0);

    BackupFile file;
    if (const int err = file.open(check, mediumStat.st_dev)) {
        postOnboardFlashBRErrorMessage(
            QStringLiteral("Failed to create file: %1, errno: %2.").arg(check.path).arg(err));
        mmc_release();
        return;
    }
    const QByteArray pathBytes = QFile::encodeName(check.path);
    const int64_t bytes = sectors * 512;
    int ret = read_raw(nodeBytes.constData(), 0, bytes, file.stream(), bytes, pathBytes.constData(), "root", 1, 1);
    if (ret == 0)
        ret = file.commit();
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
            QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(check.path).arg(ret));
        mmc_release();
        return;
    }
    postOnboardFlashBRProgressMessage(currentAction, 100);
    log2file(" : done.\n");
    mmc_release();
    postOnboardFlashBRFinishMessage(autoExit);
}
