// The backup of the onboard flash into a raw file on a medium: the copy,
// its events, the refusals of dangerous names and of a too small medium,
// and a cancel in the middle.
#include "backup/backupfile.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/targetclaim.h"
#include "catalogue/imagescanrule.h"
#include "catalogue/osconfig.h"
#include "engine/writers/mmc.h"
#include "board/globals.h"
#include "tests/backup/backup_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScopeGuard>
#include <QThread>
#include <cstring>
#include <dirent.h>
#include <linux/falloc.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <atomic>
#include <cstddef>
#include <vector>
#include <sstream>
#include <functional>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace backuptest;
using namespace testsupport;

namespace
{
const int progressType = 1200, speedType = 1201, finishType = 1202;

// What a backup is asked for beside the copy: to replace the older backup
// of its name, and to take along that backup's folder of restore scripts.
struct BackupAsks {
    bool overwrite = false;
    bool companion = false;
};

// Starts a backup of the onboard flash onto the USB drive, into file.
void startFlashBackup(OnboardFlashBackupAndRestoreThread &thread, const QString &file, BackupAsks asks = {})
{
    OnboardFlashBackupAndRestoreThread::currentAction = 1;
    thread.imageFile = file;
    thread.target = BackupUSBDisk;
    thread.overwriteConfirmed = asks.overwrite;
    thread.withCompanionFolder = asks.companion;
    thread.clearCancel();
    thread.start();
}

// True when this process still holds a descriptor of the device.
bool holdsDevice(const std::string &node)
{
    struct stat want;
    if (stat(node.c_str(), &want) != 0)
        return false;
    DIR *d = opendir("/proc/self/fd");
    bool found = false;
    while (dirent *e = d ? readdir(d) : nullptr) {
        struct stat st;
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        if (stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == want.st_rdev)
            found = true;
    }
    if (d)
        closedir(d);
    return found;
}
} // namespace

TEST_F(BackupBench, CopiesTheWholeFlashAndReportsInOrder)
{
    std::string why;
    if (!prepare(20 * MiB, 64 * MiB, true, &why))
        GTEST_SKIP() << why;
    const QString file = defaultBackupFileName(2);
    EXPECT_EQ(file, onMedium("kelvra-t1-emmc.raw"));

    const std::vector<Recorded> events = runBackup(file);
    ASSERT_TRUE(recorder.errors().empty()) << recorder.errors().front().toStdString();
    EXPECT_EQ(sh("cmp " + shq(file.toStdString()) + " " + shq(flash->node())), 0);
    struct stat st;
    ASSERT_EQ(stat(file.toLocal8Bit().constData(), &st), 0);
    EXPECT_EQ(st.st_size, 20 * MiB);

    // Progress 0 first, rising percents with a speed report after each, a
    // last speed report, progress 100, and the finish event last.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front().type, progressType);
    EXPECT_EQ(events.front().percent, 0);
    EXPECT_EQ(events.front().action, 1);
    int lastPercent = 0;
    qint64 lastDone = 0;
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        const Recorded &e = events[i];
        if (e.type == progressType) {
            EXPECT_GT(e.percent, lastPercent);
            lastPercent = e.percent;
        } else {
            ASSERT_EQ(e.type, speedType);
            EXPECT_EQ(e.total, 20 * MiB);
            EXPECT_GE(e.done, lastDone);
            lastDone = e.done;
        }
    }
    EXPECT_EQ(lastDone, 20 * MiB);
    EXPECT_EQ(events[events.size() - 2].type, progressType);
    EXPECT_EQ(events[events.size() - 2].percent, 100);
    EXPECT_EQ(events.back().type, finishType);
    EXPECT_FALSE(events.back().autoExit);
    EXPECT_FALSE(holdsDevice("/dev/mmcblk1"));

    // The next default name takes a number, and a confirmed overwrite of
    // the existing file replaces it whole.
    EXPECT_EQ(defaultBackupFileName(2), onMedium("kelvra-t1-emmc-2.raw"));
    write_file(file.toStdString(), "old");
    runBackup(file, 2, true);
    EXPECT_TRUE(recorder.errors().empty());
    EXPECT_EQ(sh("cmp " + shq(file.toStdString()) + " " + shq(flash->node())), 0);
}

TEST_F(BackupBench, RefusesNamesThatAreNotANewOrConfirmedFileOnTheMedium)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    const std::string m = mountDir;
    struct stat flashSt;
    ASSERT_EQ(stat("/dev/mmcblk1", &flashSt), 0);
    ASSERT_EQ(mknod((m + "/flash-node.raw").c_str(), S_IFBLK | 0600, flashSt.st_rdev), 0);
    ASSERT_EQ(symlink("/dev/mmcblk1", (m + "/link.raw").c_str()), 0);
    ASSERT_EQ(symlink("/dev", (m + "/devlink").c_str()), 0);
    ASSERT_EQ(mkdir((m + "/folder.raw").c_str(), 0755), 0);
    write_file(m + "/old.raw", "keep me");
    sh("mkdir -p " + shq(dir / "elsewhere"));
    const QString longName = QString(250, QLatin1Char('n')) + ".raw";
    const QString longFolder(130, QLatin1Char('f'));
    sh("mkdir -p " + shq(m + "/.cache") + " " + shq(m + "/a/b/c") + " " + shq(m + "/" + longFolder.toStdString()));
    const std::string listing = mediumListing();
    const QString mq = QString::fromStdString(m);
    gSDCardPath = QString::fromStdString(dir / "elsewhere");

    struct Case {
        QString name;
        int target;
        QString error;
    } cases[] = {
        {QStringLiteral("/dev/mmcblk1"), 2,
         QStringLiteral("/dev/mmcblk1 is not on the USB disk mounted at %1.").arg(mq)},
        {mq + "/flash-node.raw", 2, mq + "/flash-node.raw is not a regular file."},
        {mq + "/link.raw", 2, mq + "/link.raw is a symbolic link; a backup never follows links."},
        {mq + "/devlink/mmcblk1", 2, QStringLiteral("/dev/mmcblk1 is not on the USB disk mounted at %1.").arg(mq)},
        {mq + "/folder.raw", 2, mq + "/folder.raw is not a regular file."},
        {QString::fromStdString(dir / "elsewhere/x.raw"), 2,
         QString::fromStdString(dir / "elsewhere/x.raw") +
             QStringLiteral(" is not on the USB disk mounted at %1.").arg(mq)},
        {mq + "/missing/x.raw", 2, QStringLiteral("The folder of %1/missing/x.raw does not exist.").arg(mq)},
        {mq + "/old.raw", 2, mq + "/old.raw already exists."},
        {mq + "/x.raw", 1, QStringLiteral("The TF card is not mounted at %1.").arg(gSDCardPath)},
        {QStringLiteral("x.raw"), 2, QStringLiteral("Please input a full path beginning with %1/.").arg(mq)},
        {mq + "/cut" + QChar(0) + "here.raw", 2, QStringLiteral("A backup file name may not hold control characters.")},
        // Names that could not end as a backup the installer lists: the
        // file fits the medium but its companion folder does not, or the
        // image scan would never find it.
        {mq + "/" + longName, 2,
         "The name " + longName + " is too long for the USB disk: with its folder " + longName +
             ".d it may have at most 253 bytes."},
        {mq + "/backup.img", 2, QStringLiteral("A backup file name must end with .raw.")},
        {mq + "/BACKUP.RAW", 2, QStringLiteral("A backup file name must end with .raw.")},
        {mq + "/.hidden.raw", 2, QStringLiteral("A backup file name may not begin with a dot.")},
        {mq + "/.cache/x.raw", 2, QStringLiteral(".cache is a hidden folder, where backups are not listed.")},
        {mq + "/a/b/c/x.raw", 2, mq + "/a/b/c lies more than 2 folders below " + mq + ", too deep to be listed."},
        {mq + "/" + longFolder + "/" + longFolder + ".raw", 2,
         "The path " + mq + "/" + longFolder + "/" + longFolder + ".raw is longer than 254 bytes."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        const std::vector<Recorded> events = runBackup(c.name, c.target);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_TRUE(events[0].isError);
        EXPECT_EQ(events[0].message, c.error);
        EXPECT_EQ(mediumListing(), listing);
    }
    EXPECT_EQ(read_file(m + "/old.raw"), "keep me");
    EXPECT_EQ(sh("cmp -s " + shq(flash->node()) + " " + shq(flash->backing())), 0);
    EXPECT_FALSE(holdsDevice("/dev/mmcblk1"));
}

// The name check asks the image scan's own record of the file: a name the
// scan would leave out is refused, whatever the folder holds that makes it
// so; a name it lists passes, and the file written there is listed.
TEST_F(BackupBench, TheNameCheckAndTheScanAnswerAlike)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, false, &why))
        GTEST_SKIP() << why;
    const std::string m = mountDir;
    const QString mq = QString::fromStdString(m);
    sh("mkdir -p " + shq(m + "/other") + " " + shq(m + "/mine"));
    write_file(m + "/other/info.conf", "title=Theirs\nrequire-board=RK3588\n");
    write_file(m + "/mine/info.conf", "require-board=RK3588\n");
    write_file(m + "/mine/own.raw.conf", "require-board=Kelvra-T1\n");
    write_file(m + "/theirs.raw.conf", "require-board=Ravlon-Z3, RK3399\n");
    // On a Rockchip UFS board each image brings the folder's idbloader,
    // whose path may pass the limit where the file's own does not.
    const std::string deep(254 - m.size() - 7, 'd');
    sh("mkdir -p " + shq(m + "/" + deep));
    write_file(m + "/" + deep + "/idbloader.img", "idb");
    const QString deepFile = mq + "/" + QString::fromStdString(deep) + "/x.raw";
    ASSERT_EQ(deepFile.toLocal8Bit().size(), 254);

    const struct Case {
        const char *what;
        QString name;
        bool ufs;
        QString error;
    } cases[] = {
        {"info.conf of another board", mq + "/other/x.raw", false,
         "The settings in " + mq + "/other are for another board (RK3588), so a backup there is not listed."},
        {"its own settings for another board", mq + "/theirs.raw", false,
         "The settings in " + mq + " are for another board (Ravlon-Z3, RK3399), so a backup there is not listed."},
        {"its own settings for this board, over info.conf", mq + "/mine/own.raw", false, QString()},
        {"the folder's idbloader path too long, UFS", deepFile, true,
         "The path " + mq + "/" + QString::fromStdString(deep) + "/idbloader.img is longer than 254 bytes."},
        {"the same folder, eMMC", deepFile, false, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        setTestBoard(board, QStringLiteral("Kelvra-T1"), c.ufs);
        board.CPUName = c.ufs ? QStringLiteral("RK3576") : QStringLiteral("H5");
        EXPECT_EQ(checkBackupFile(c.name, 2).error, c.error);
        // What the scan makes of the file once it is there.
        const QFileInfo file(c.name);
        write_file(c.name.toStdString(), "raw");
        OSConfig scanned(file.path(), file.fileName());
        EXPECT_EQ(imageScanOffers(scanned), c.error.isEmpty());
        unlink(c.name.toLocal8Bit().constData());
    }
}

TEST_F(BackupBench, RefusesAMediumSmallerThanTheFlash)
{
    std::string why;
    if (!prepare(32 * MiB, 16 * MiB, false, &why))
        GTEST_SKIP() << why;
    const std::string listing = mediumListing();
    const std::vector<Recorded> events = runBackup(onMedium("small.raw"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, QStringLiteral("There is not enough free disk space on your removable disk, it "
                                                "requires at least 32 MB of free disk space. "));
    EXPECT_EQ(mediumListing(), listing);
}

TEST_F(BackupBench, MissingFlashIsReportedBeforeAnythingIsCreated)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, false, &why))
        GTEST_SKIP() << why;
    ASSERT_EQ(unlink("/dev/mmcblk1"), 0);
    const std::vector<Recorded> events = runBackup(onMedium("x.raw"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, QStringLiteral("Fail to open device: /dev/mmcblk1"));
    EXPECT_EQ(mediumListing(), "");
}

TEST_F(BackupBench, CancelStopsTheCopyRemovesThePartialFileAndClosesTheDevice)
{
    std::string why;
    // Large and sparse, so the copy is still running when the cancel comes.
    if (!prepare(1024 * MiB, 1200 * MiB, false, &why))
        GTEST_SKIP() << why;
    const QString file = onMedium("cancelled.raw");
    OnboardFlashBackupAndRestoreThread thread;
    startFlashBackup(thread, file);
    // Wait for the first whole percent, then ask the thread to stop.
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    while (!started && thread.isRunning() && clock.elapsed() < 60000) {
        QCoreApplication::sendPostedEvents(&recorder);
        for (const Recorded &e : recorder.events)
            started = started || (e.type == progressType && e.percent >= 1);
        QThread::msleep(1);
    }
    ASSERT_TRUE(started);
    thread.requestCancel();
    ASSERT_TRUE(thread.wait(60000));
    QCoreApplication::sendPostedEvents(&recorder);

    for (const Recorded &e : recorder.events) {
        EXPECT_NE(e.type, finishType);
        EXPECT_FALSE(e.isError) << e.message.toStdString();
    }
    EXPECT_EQ(mediumListing(), "");
    EXPECT_EQ(mmc_fd, -1);
    EXPECT_FALSE(holdsDevice("/dev/mmcblk1"));
}

namespace
{
// Waits until the running thread has posted its first whole percent.
bool waitForFirstPercent(const OnboardFlashBackupAndRestoreThread &thread, EventRecorder &recorder)
{
    QElapsedTimer clock;
    clock.start();
    while (thread.isRunning() && clock.elapsed() < 60000) {
        QCoreApplication::sendPostedEvents(&recorder);
        for (const Recorded &e : recorder.events)
            if (e.type == progressType && e.percent >= 1)
                return true;
        QThread::msleep(1);
    }
    return false;
}
} // namespace

TEST_F(BackupBench, TheFileHasItsNameOnlyOnceWholeAndTheCompanionFolderBeforeThat)
{
    std::string why;
    if (!prepare(256 * MiB, 400 * MiB, false, &why))
        GTEST_SKIP() << why;
    ASSERT_EQ(sh("head -c 1M /dev/urandom | dd of=/dev/mmcblk1 bs=1M seek=100 conv=notrunc,fsync status=none"), 0);
    const QString file = onMedium("whole.raw");
    OnboardFlashBackupAndRestoreThread thread;
    startFlashBackup(thread, file, {.companion = true});
    ASSERT_TRUE(waitForFirstPercent(thread, recorder));
    // Meanwhile only a hidden name that no scan lists, and that a scan
    // leaves alone while the backup writes it.
    const std::string during = mediumListing();
    EXPECT_TRUE(QByteArray::fromStdString(during).trimmed().startsWith(".vellix-backup-")) << during;
    EXPECT_TRUE(isUnfinishedBackupName(QByteArray::fromStdString(during).trimmed())) << during;
    EXPECT_EQ(removeUnfinishedBackups(gUDiskPath), 0);
    ASSERT_TRUE(thread.wait(120000));
    QCoreApplication::sendPostedEvents(&recorder);
    ASSERT_TRUE(recorder.errors().empty()) << recorder.errors().front().toStdString();
    EXPECT_EQ(recorder.events.back().type, finishType);
    EXPECT_EQ(mediumListing(), "whole.raw\nwhole.raw.d\n");
    EXPECT_EQ(sh("cmp " + shq(file.toStdString()) + " /dev/mmcblk1"), 0);
    EXPECT_EQ(sh("cmp " + shq(mountDir + "/whole.raw.d/cleanup.sh") + " " +
                 shq(VELLIX_SOURCE_DIR "/resources/cleanup_rootfs.sh")),
              0);
    EXPECT_EQ(read_file(mountDir + "/whole.raw.d/README.txt"),
              "About this directory\n\n(1) When you restore the backup " + file.toStdString() +
                  ", all scripts in this directory are automatically executed.\n(2) Scripts must have a .sh "
                  "extension.\n");
}

TEST_F(BackupBench, AReplacedBackupKeepsItsNameAndFolderUntilTheNewOneIsWhole)
{
    std::string why;
    // Large and sparse, so the copy is still running when the cancel comes.
    if (!prepare(1024 * MiB, 1200 * MiB, false, &why))
        GTEST_SKIP() << why;
    const std::string old = mountDir + "/old.raw";
    ASSERT_EQ(sh("head -c 1M /dev/urandom > " + shq(old) + " && mkdir " + shq(old + ".d")), 0);
    write_file(old + ".d/fix.sh", "echo mine\n");
    const std::string oldSum = md5_of(old);

    OnboardFlashBackupAndRestoreThread thread;
    startFlashBackup(thread, QString::fromStdString(old), {.overwrite = true, .companion = true});
    ASSERT_TRUE(waitForFirstPercent(thread, recorder));
    EXPECT_EQ(md5_of(old), oldSum);
    thread.requestCancel();
    ASSERT_TRUE(thread.wait(60000));
    QCoreApplication::sendPostedEvents(&recorder);
    EXPECT_TRUE(recorder.errors().empty());
    EXPECT_EQ(mediumListing(), "old.raw\nold.raw.d\n");
    EXPECT_EQ(md5_of(old), oldSum);

    // Run to its end, the new file takes the name in one step; the folder
    // of the user's scripts stays as it was and now goes with the new file.
    runBackup(QString::fromStdString(old), 2, true, true);
    ASSERT_TRUE(recorder.errors().empty()) << recorder.errors().front().toStdString();
    EXPECT_EQ(sh("cmp " + shq(old) + " /dev/mmcblk1"), 0);
    EXPECT_EQ(mediumListing(), "old.raw\nold.raw.d\n");
    std::string folder;
    sh("ls -A " + shq(old + ".d"), &folder);
    EXPECT_EQ(folder, "fix.sh\n");
    EXPECT_EQ(read_file(old + ".d/fix.sh"), "echo mine\n");
}

TEST_F(BackupBench, WhereTheMediumCannotHoldBothTheOldBackupGoesFirstOnlyWhenAgreed)
{
    std::string why;
    if (!prepare(32 * MiB, 64 * MiB, true, &why))
        GTEST_SKIP() << why;
    // Not room for the new file beside the old one, but in its place.
    const std::string old = mountDir + "/old.raw";
    ASSERT_EQ(sh("head -c 40M /dev/urandom > " + shq(old) + " && sync"), 0);
    const std::string oldSum = md5_of(old);
    ASSERT_FALSE(backupFitsBesideOld(gUDiskPath));

    runBackup(QString::fromStdString(old), 2, true);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(recorder.errors().front(), QStringLiteral("There is not enough free disk space on your removable disk, "
                                                        "it requires at least 32 MB of free disk space. "));
    EXPECT_EQ(md5_of(old), oldSum);
    EXPECT_EQ(mediumListing(), "old.raw\n");

    runBackup(QString::fromStdString(old), 2, true, false, true);
    ASSERT_TRUE(recorder.errors().empty()) << recorder.errors().front().toStdString();
    EXPECT_EQ(sh("cmp " + shq(old) + " /dev/mmcblk1"), 0);
    EXPECT_EQ(mediumListing(), "old.raw\n");
}

// A medium whose loop device keeps its data in a sparse file on a tmpfs of
// the test's own: once that tmpfs is full, every block of the medium not
// written before fails (EIO), as a medium over its quota does. What the
// file system wrote at mkfs (its journal and tables among it) still takes
// writes.
class FailingMediumBench : public BackupBench
{
protected:
    bool prepareFailing(std::string *why)
    {
        if (geteuid() != 0 || !enter_private_mount_namespace(why)) {
            *why = "needs root and a private mount namespace";
            return false;
        }
        quota = dir / "quota";
        sh("mkdir -p " + shq(quota));
        if (mount("tmpfs", quota.c_str(), "tmpfs", 0, "size=256m") != 0) {
            *why = "cannot mount a tmpfs";
            return false;
        }
        mediumBacking = quota + "/medium.img";
        mediumMkfsOptions = "-b 4096 -E nodiscard,lazy_itable_init=0,lazy_journal_init=0";
        if (!prepare(16 * MiB, 96 * MiB, true, why))
            return false;
        // The older backup that a new one replaces, on the medium.
        old = mountDir + "/old.raw";
        if (sh("head -c 16M /dev/urandom > " + shq(old) + " && sync") != 0) {
            *why = "cannot write the older backup";
            return false;
        }
        oldSum = md5_of(old);
        return true;
    }
    // The tmpfs holds no more from here on, or has room again.
    void fill() { ASSERT_NE(sh("dd if=/dev/zero of=" + shq(quota + "/fill") + " bs=64k status=none 2>/dev/null"), 0); }
    void unfill() { ASSERT_EQ(unlink((quota + "/fill").c_str()), 0); }
    // What the medium holds once mounted afresh (its journal replayed), as
    // the next scan leaves it.
    std::string listingAfresh()
    {
        EXPECT_EQ(umount2(mountDir.c_str(), 0), 0);
        EXPECT_EQ(mount(medium->node().c_str(), mountDir.c_str(), "ext4", 0, nullptr), 0) << strerror(errno);
        removeUnfinishedBackups(gUDiskPath);
        return mediumListing();
    }
    void TearDown() override
    {
        BackupBench::TearDown();
        umount2(quota.c_str(), MNT_DETACH);
    }
    std::string quota;
    std::string old, oldSum;
};

// The medium over its quota: the copy goes into the page cache, and the
// medium refuses it when it is written back, at the flush or, on a busy
// machine, at the last writes before it.
TEST_F(FailingMediumBench, ABackupOnAMediumOverItsQuotaKeepsTheOlderOne)
{
    std::string why;
    if (!prepareFailing(&why))
        GTEST_SKIP() << why;
    fill();
    runBackup(QString::fromStdString(old), 2, true);
    unfill();
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_TRUE(recorder.errors().front().startsWith(
        QStringLiteral("Failed to write image file: %1, retcode: ").arg(QString::fromStdString(old))))
        << recorder.errors().front().toStdString();
    for (const Recorded &e : recorder.events)
        EXPECT_NE(e.type, finishType);
    EXPECT_EQ(md5_of(old), oldSum);
    EXPECT_EQ(listingAfresh(), "old.raw\n");
    EXPECT_EQ(md5_of(old), oldSum);
}

namespace
{
#ifndef EXT4_IOC_SHUTDOWN
#define EXT4_IOC_SHUTDOWN _IOR('X', 125, __u32)
#endif
constexpr __u32 kShutdownWithoutLogFlush = 0x2; // as a medium that is gone: nothing more reaches it

// The call of the backup's end at which the medium fails.
enum class Step { LastFlush, Rename };

// A backup whose thread stops at each flush and rename it makes (a seccomp
// filter of its own thread hands them to the test first), so that the
// medium can fail exactly there.
class HeldBackupThread : public OnboardFlashBackupAndRestoreThread
{
public:
    std::atomic<int> listener{0}; // 0 until set, then the fd or -errno

protected:
    void run() override
    {
        std::vector<sock_filter> filter{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr))};
        const std::vector<long> held{__NR_fsync, __NR_renameat2,
#ifdef __NR_renameat
                                     __NR_renameat
#endif
        };
        for (size_t i = 0; i < held.size(); ++i)
            filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<__u32>(held[i]),
                                      static_cast<__u8>(held.size() - i), 0));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
        sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
        prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        const long fd = syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
        listener = fd >= 0 ? static_cast<int>(fd) : -errno;
        if (fd >= 0)
            OnboardFlashBackupAndRestoreThread::run();
    }
};

// Lets each held call of the thread go on once onCall has seen it; an
// answer other than 0 fails the call with that error number instead. False
// when the thread's filter never came.
bool answerHeldCalls(HeldBackupThread &thread, const std::function<int(const seccomp_notif &)> &onCall)
{
    QElapsedTimer clock;
    clock.start();
    while (thread.listener == 0 && clock.elapsed() < 60000)
        QThread::msleep(1);
    const int fd = thread.listener;
    if (fd <= 0)
        return false;
    while (!thread.isFinished() && clock.elapsed() < 120000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0 || !(p.revents & POLLIN))
            continue;
        seccomp_notif req = {};
        if (ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0)
            continue;
        seccomp_notif_resp resp = {};
        resp.id = req.id;
        resp.error = -onCall(req);
        resp.flags = resp.error == 0 ? SECCOMP_USER_NOTIF_FLAG_CONTINUE : 0;
        ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &resp);
    }
    close(fd);
    return true;
}

// Lets the thread's held calls go on, failing the medium under mountDir
// just before the one of the step; false when the step never came.
bool failMediumAt(HeldBackupThread &thread, Step step, const std::function<bool()> &failMedium)
{
    bool failed = false;
    answerHeldCalls(thread, [&](const seccomp_notif &req) {
        // The thread shares this process's descriptors: what it flushes is seen here.
        struct stat st = {};
        const bool isFsync = req.data.nr == __NR_fsync;
        if (isFsync)
            fstat(static_cast<int>(req.data.args[0]), &st);
        const bool now = !failed && ((step == Step::LastFlush && isFsync && S_ISREG(st.st_mode)) ||
                                     (step == Step::Rename && !isFsync));
        if (now)
            failed = failMedium();
        return 0;
    });
    return failed;
}
} // namespace

// The medium fails at each step of the backup's end in turn: at the flush
// of the data, at the rename that gives the new file its name, at the
// flush of the folder after it. Each time the older backup is there,
// whole, under its name, and the new one never is.
TEST_F(FailingMediumBench, TheOlderBackupOutlivesAMediumFailingAtEachStepOfTheEnd)
{
    std::string why;
    if (!prepareFailing(&why))
        GTEST_SKIP() << why;
    // Gone for good, as a medium that is pulled or dies.
    const auto shutDown = [&] {
        const int fd = open(mountDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        __u32 flags = kShutdownWithoutLogFlush;
        const bool down = fd >= 0 && ioctl(fd, EXT4_IOC_SHUTDOWN, &flags) == 0;
        if (fd >= 0)
            close(fd);
        return down;
    };
    // The journal loses its room, the rest of the medium goes on: the
    // rename is made in memory, and the folder's sync, the first write of
    // the journal after it, fails, and with it every later one.
    const auto journalFails = [&] {
        std::string blocks;
        if (sh(tool("debugfs") + " -c -R 'blocks <8>' " + shq(medium->node()) + " 2>/dev/null", &blocks) != 0)
            return false;
        // Frozen and thawed, the file system has written what its journal
        // held to its place: nothing there is needed again.
        const int folder = open(mountDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool emptied = folder >= 0 && ioctl(folder, FIFREEZE, 0) == 0 && ioctl(folder, FITHAW, 0) == 0;
        if (folder >= 0)
            close(folder);
        const int backing = open(mediumBacking.c_str(), O_RDWR | O_CLOEXEC);
        std::istringstream list(blocks);
        int punched = 0;
        // The journal's first block, its own description, keeps its room.
        long long block = 0;
        for (list >> block; list >> block; ++punched)
            fallocate(backing, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, block * 4096, 4096);
        close(backing);
        if (!emptied)
            return false;
        fill();
        return punched > 0;
    };
    const struct {
        const char *what;
        Step heldAt;
        std::function<bool()> fail;
    } steps[] = {
        {"the last flush", Step::LastFlush, shutDown},
        {"the rename", Step::Rename, shutDown},
        {"the folder's sync", Step::Rename, journalFails},
    };
    for (const auto &[what, step, failMedium] : steps) {
        SCOPED_TRACE(what);
        recorder.events.clear();
        HeldBackupThread thread;
        startFlashBackup(thread, QString::fromStdString(old), {.overwrite = true});
        const bool failed = failMediumAt(thread, step, failMedium);
        ASSERT_TRUE(thread.wait(60000));
        if (thread.listener < 0)
            GTEST_SKIP() << "no seccomp user notification here: " << strerror(-thread.listener);
        ASSERT_TRUE(failed) << "the step never came";
        QCoreApplication::sendPostedEvents(&recorder);
        ASSERT_EQ(recorder.errors().size(), 1u);
        EXPECT_TRUE(recorder.errors().front().startsWith("Failed to write image file: "))
            << recorder.errors().front().toStdString();
        for (const Recorded &e : recorder.events)
            EXPECT_NE(e.type, finishType);
        if (QFile::exists(QString::fromStdString(quota + "/fill")))
            unfill();
        EXPECT_EQ(listingAfresh(), "old.raw\n");
        EXPECT_EQ(md5_of(old), oldSum);
    }
}

namespace
{
// The new name of a held rename: the thread shares this process's memory.
std::string renamedTo(const seccomp_notif &req)
{
    return req.data.nr == __NR_fsync ? std::string() : std::string(reinterpret_cast<const char *>(req.data.args[3]));
}

bool isFolder(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}
} // namespace

// A backup over an older one, on a medium that cannot swap two names
// (exFAT) and on one that can (ext4). At every rename and flush of the
// backup's end the older backup is whole on the medium, or the new one is
// under its name; a folder sync that fails once leaves the older one under
// its name and nothing else; the next backup takes its place, and the
// medium, mounted afresh, holds it and nothing hidden (no copy that a FUSE
// driver keeps of a file removed while open).
class ReplacedBackupBench : public BackupBench, public testing::WithParamInterface<const char *>
{
};

TEST_P(ReplacedBackupBench, TheOlderBackupIsWholeUntilTheNewOneHasItsNameAndNothingElseStays)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    mediumFsType = GetParam();
    std::string why;
    if (!prepare(8 * MiB, 48 * MiB, true, &why))
        GTEST_SKIP() << why;
    const std::string old = mountDir + "/old.raw";
    ASSERT_EQ(sh("head -c 3M /dev/urandom > " + shq(old) + " && sync"), 0);
    const std::string oldSum = md5_of(old), newSum = md5_of(flash->node());
    std::string checksums;
    const auto oldKept = [&] {
        sh("cd " + shq(mountDir) + " && for f in .[!.]* *; do [ -f \"$f\" ] && md5sum < \"$f\"; done", &checksums);
        return checksums.find(oldSum) != std::string::npos || md5_of(old) == newSum;
    };
    const auto run = [&](bool failSyncOnce) {
        recorder.events.clear();
        HeldBackupThread thread;
        startFlashBackup(thread, QString::fromStdString(old), {.overwrite = true});
        bool named = false, failed = false;
        int held = 0;
        const bool answered = answerHeldCalls(thread, [&](const seccomp_notif &req) {
            ++held;
            EXPECT_TRUE(oldKept()) << "call " << held << ", the medium holds:\n" << checksums;
            named = named || renamedTo(req) == "old.raw";
            if (failSyncOnce && named && !failed && req.data.nr == __NR_fsync &&
                isFolder(static_cast<int>(req.data.args[0]))) {
                failed = true;
                return EIO;
            }
            return 0;
        });
        EXPECT_TRUE(thread.wait(60000));
        QCoreApplication::sendPostedEvents(&recorder);
        if (thread.listener < 0)
            GTEST_SKIP() << "no seccomp user notification here: " << strerror(-thread.listener);
        ASSERT_TRUE(answered);
        ASSERT_TRUE(named) << "the new backup never took the name";
        ASSERT_EQ(failed, failSyncOnce);
    };

    {
        SCOPED_TRACE("the folder's sync fails once");
        ASSERT_NO_FATAL_FAILURE(run(true));
        if (IsSkipped())
            return;
        ASSERT_EQ(recorder.errors().size(), 1u);
        EXPECT_EQ(
            recorder.errors().front(),
            QStringLiteral("Failed to write image file: %1, retcode: -%2.").arg(QString::fromStdString(old)).arg(EIO));
        for (const Recorded &e : recorder.events)
            EXPECT_NE(e.type, finishType);
        EXPECT_EQ(mediumListing(), "old.raw\n");
        EXPECT_EQ(md5_of(old), oldSum);
    }
    {
        SCOPED_TRACE("the next backup");
        ASSERT_NO_FATAL_FAILURE(run(false));
        ASSERT_TRUE(recorder.errors().empty()) << recorder.errors().front().toStdString();
        EXPECT_EQ(recorder.events.back().type, finishType);
        EXPECT_EQ(mediumListing(), "old.raw\n");
        EXPECT_EQ(md5_of(old), newSum);
    }
    ASSERT_TRUE(remountMedium(&why)) << why;
    EXPECT_EQ(mediumListing(), "old.raw\n");
    EXPECT_EQ(md5_of(old), newSum);
}

INSTANTIATE_TEST_SUITE_P(Media, ReplacedBackupBench, testing::Values("exfat", "ext4"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

TEST_F(BackupBench, ACompanionFolderThatCannotBeWrittenFailsTheBackup)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    // The medium's inodes are used up but for two: the file and its folder
    // fit, the cleanup script does not.
    ASSERT_EQ(sh("mkdir " + shq(mountDir + "/fill") + " && cd " + shq(mountDir + "/fill") +
                 " && { seq 1 100000 | xargs touch 2>/dev/null; rm -f 1 2; }"),
              0);
    const std::string listing = mediumListing();
    const QString file = onMedium("full.raw");
    const std::vector<Recorded> events = runBackup(file, 2, false, true);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(recorder.errors().front(),
              QStringLiteral("Failed to write file: %1.d/cleanup.sh, errno: %2.").arg(file).arg(ENOSPC));
    for (const Recorded &e : events)
        EXPECT_NE(e.type, finishType);
    EXPECT_EQ(mediumListing(), listing);
}

TEST_F(BackupBench, AFlashThatCannotBeReadIsAReadError)
{
    std::string why;
    if (!prepare(1024 * MiB, 1200 * MiB, false, &why))
        GTEST_SKIP() << why;
    OnboardFlashBackupAndRestoreThread thread;
    startFlashBackup(thread, onMedium("unread.raw"));
    ASSERT_TRUE(waitForFirstPercent(thread, recorder));
    // Each chunk opens the flash by its name: from here on it is not there.
    ASSERT_EQ(unlink("/dev/mmcblk1"), 0);
    ASSERT_TRUE(thread.wait(60000));
    QCoreApplication::sendPostedEvents(&recorder);
    ASSERT_EQ(recorder.errors().size(), 1u);
    EXPECT_EQ(recorder.errors().front(), QStringLiteral("Failed to read device: /dev/mmcblk1, retcode: -1."));
    EXPECT_EQ(mediumListing(), "");
}

TEST(UnfinishedBackups, OnlyAnUnfinishedBackupThatNobodyWritesIsRemoved)
{
    TempDir dir("unfinished");
    const struct {
        const char *name;
        bool unfinished;
    } names[] = {{".vellix-backup-a1b2c3.partial", true}, {".vellix-backup-held00.partial", true},
                 {".vellix-backup-a1b2.partial", false},  {".vellix-backup-A1B2C3.partial", false},
                 {"vellix-backup-a1b2c3.partial", false}, {".vellix-backup-a1b2c3.partial.d", false},
                 {"kelvra-w8l-emmc.raw", false}};
    for (const auto &n : names) {
        EXPECT_EQ(isUnfinishedBackupName(n.name), n.unfinished) << n.name;
        write_file(dir / n.name, "x");
    }
    EXPECT_EQ(isUnfinishedBackupName(newUnfinishedBackupName()), true);
    ASSERT_EQ(symlink((dir / "kelvra-w8l-emmc.raw").c_str(), (dir / ".vellix-backup-link00.partial").c_str()), 0);
    const int held = open((dir / ".vellix-backup-held00.partial").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(removeUnfinishedBackups(QString::fromStdString(dir.path())), 1);
    for (const char *name :
         {".vellix-backup-held00.partial", ".vellix-backup-a1b2.partial", ".vellix-backup-A1B2C3.partial",
          "vellix-backup-a1b2c3.partial", ".vellix-backup-a1b2c3.partial.d", "kelvra-w8l-emmc.raw",
          ".vellix-backup-link00.partial"}) {
        struct stat st;
        EXPECT_EQ(lstat((dir / name).c_str(), &st), 0) << name;
    }
    EXPECT_NE(access((dir / ".vellix-backup-a1b2c3.partial").c_str(), F_OK), 0);
    close(held);
}

TEST(UnfinishedBackups, TheCompanionFolderOfAKilledBackupGoesWithIt)
{
    TempDir dir("orphans");
    // Killed while writing its folder: the file and a folder with the
    // cleanup script only.
    write_file(dir / ".vellix-backup-kill01.partial", "x");
    sh("mkdir -p " + shq(dir / ".vellix-backup-kill01.partial.d"));
    write_file(dir / ".vellix-backup-kill01.partial.d/cleanup.sh", "#!/bin/bash\n");
    // A folder whose file went already (a scan of another program).
    sh("mkdir -p " + shq(dir / ".vellix-backup-gone02.partial.d"));
    // Kept: the folder of a backup being written, the folders of finished
    // backups and of the user, and a file that only looks like a folder.
    write_file(dir / ".vellix-backup-held03.partial", "x");
    sh("mkdir -p " + shq(dir / ".vellix-backup-held03.partial.d") + " " + shq(dir / "kelvra-w8l-emmc.raw.d") + " " +
       shq(dir / "mine.d"));
    write_file(dir / "kelvra-w8l-emmc.raw.d/cleanup.sh", "#!/bin/bash\n");
    write_file(dir / ".vellix-backup-file04.partial.d", "x");
    // One whose file went, holding a folder besides the script: not what a
    // backup makes, so it stays whole.
    sh("mkdir -p " + shq(dir / ".vellix-backup-mine06.partial.d/scripts"));
    write_file(dir / ".vellix-backup-mine06.partial.d/cleanup.sh", "#!/bin/bash\n");
    // A link by such a name stays, and so does what it leads to.
    ASSERT_EQ(symlink((dir / "mine.d").c_str(), (dir / ".vellix-backup-link05.partial.d").c_str()), 0);
    const int held = open((dir / ".vellix-backup-held03.partial").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);

    EXPECT_EQ(removeUnfinishedBackups(QString::fromStdString(dir.path())), 3);
    std::string listing;
    sh("ls -A " + shq(dir.path()) + " | LC_ALL=C sort", &listing);
    EXPECT_EQ(listing, ".vellix-backup-file04.partial.d\n.vellix-backup-held03.partial\n"
                       ".vellix-backup-held03.partial.d\n.vellix-backup-link05.partial.d\n"
                       ".vellix-backup-mine06.partial.d\nkelvra-w8l-emmc.raw.d\nmine.d\n");
    EXPECT_EQ(read_file(dir / "kelvra-w8l-emmc.raw.d/cleanup.sh"), "#!/bin/bash\n");
    EXPECT_EQ(read_file(dir / ".vellix-backup-mine06.partial.d/cleanup.sh"), "#!/bin/bash\n");
    close(held);
}

TEST_F(BackupBench, TheDiskThatTakesTheFileIsClaimedWithTheFlash)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    // The medium as sysfs names it, and its node below the board's root.
    struct stat st;
    ASSERT_EQ(stat(mountDir.c_str(), &st), 0);
    const std::string name = medium->node().substr(medium->node().rfind('/') + 1);
    const std::string sysDir =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    sysroot.write(sysDir + "/dev", std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + "\n");
    sysroot.write(sysDir + "/uevent", "MAJOR=7\nDEVNAME=" + name + "\nDEVTYPE=disk\n");
    sysroot.write("/dev/" + name, "");
    QString node;
    EXPECT_EQ(TargetClaim::diskNodeOfFolder(gUDiskPath, &node), 0);
    EXPECT_EQ(node, QString::fromStdString("/dev/" + name));

    TargetClaim installation;
    ASSERT_EQ(installation.take({QString::fromStdString("/dev/" + name)}, TargetClaim::Installation), 0);
    const std::vector<Recorded> events = runBackup(onMedium("held.raw"));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, QString::fromStdString("/dev/" + name + " is in use by another installation."));
    EXPECT_EQ(mediumListing(), "");
    installation.release();
    runBackup(onMedium("held.raw"));
    EXPECT_TRUE(recorder.errors().empty());
    EXPECT_EQ(mediumListing(), "held.raw\n");

    // A medium whose disk cannot be named could not be claimed: no backup.
    sh("rm -rf " + shq(sysroot / sysDir));
    const std::vector<Recorded> refused = runBackup(onMedium("unnamed.raw"));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].message, QString::fromStdString("Cannot tell the disk of folder: " + mountDir));
    EXPECT_EQ(mediumListing(), "held.raw\n");
}

// A name holding what looks like a message's own markers is shown as it is:
// none of its "%1", "%2" or "%%" is taken for a place of the message.
TEST_F(BackupBench, MessagesShowNamesHoldingMarkersAsTheyAre)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    const QString marks = QStringLiteral("%1-%2-%%");
    // The medium's inodes are used up but for two.
    ASSERT_EQ(sh("mkdir " + shq(mountDir + "/fill") + " && cd " + shq(mountDir + "/fill") +
                 " && { seq 1 100000 | xargs touch 2>/dev/null; rm -f 1 2; }"),
              0);
    struct Case {
        const char *what;
        QString file;
        std::function<void()> before;
        QString error;
    };
    const QString tooLongName = QString::fromStdString("n" + marks.toStdString() + std::string(260, 'x') + ".raw");
    const QString tooLong = onMedium(tooLongName.toStdString());
    const Case cases[] = {
        {"a name the file system cannot take", tooLong, nullptr,
         QStringLiteral("The name ") + tooLongName + QStringLiteral(" is too long for the USB disk: with its folder ") +
             tooLongName + QStringLiteral(".d it may have at most 253 bytes.")},
        {"room for the file and its folder only", onMedium("w" + marks.toStdString() + ".raw"), nullptr,
         QStringLiteral("Failed to write file: ") + onMedium("w" + marks.toStdString() + ".raw") +
             QStringLiteral(".d/cleanup.sh, errno: 28.")},
        {"no room for the file", onMedium("c" + marks.toStdString() + ".raw"),
         [&] { ASSERT_EQ(sh("cd " + shq(mountDir + "/fill") + " && touch 1 2"), 0); },
         QStringLiteral("Failed to create file: ") + onMedium("c" + marks.toStdString() + ".raw") +
             QStringLiteral(", errno: 28.")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before();
        runBackup(c.file, 2, false, true);
        ASSERT_EQ(recorder.errors().size(), 1u);
        EXPECT_EQ(recorder.errors().front(), c.error);
    }

    // The default name on a medium mounted at such a folder.
    TempDir marked("m%4-%1-%%");
    gUDiskPath = QString::fromStdString(marked.path());
    write_file(marked / "kelvra-t1-emmc.raw", "taken");
    EXPECT_EQ(defaultBackupFileName(2), gUDiskPath + QStringLiteral("/kelvra-t1-emmc-2.raw"));
}

// A medium that is a loop device over a file of the flash itself: the copy
// would be written into what it reads. Refused before anything is made,
// the flash untouched.
TEST_F(BackupBench, AMediumWhoseDiskLiesInAFileOfTheFlashIsRefused)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, false, &why))
        GTEST_SKIP() << why;
    const std::string flashFs = dir / "flash-fs";
    sh("mkdir -p " + shq(flashFs));
    ASSERT_EQ(sh(tool("mkfs.ext4") + " -q -F " + shq(flash->node()) + " >/dev/null 2>&1 && mount " +
                 shq(flash->node()) + " " + shq(flashFs) + " && head -c 1M /dev/zero > " + shq(flashFs + "/udisk.img") +
                 " && mount -o remount,ro " + shq(flashFs)),
              0);
    const auto unmount = qScopeGuard([&] { umount2(flashFs.c_str(), MNT_DETACH); });
    ASSERT_EQ(sh("cp " + shq(flash->node()) + " " + shq(dir / "flash-before.img")), 0);
    // The flash under the board's name, and the kernel's word that the
    // medium's loop device reads that file.
    struct stat st;
    ASSERT_EQ(stat(flash->node().c_str(), &st), 0);
    sysroot.mkdir("/dev");
    ASSERT_EQ(mknod((sysroot / "/dev/mmcblk1").c_str(), S_IFBLK | 0600, st.st_rdev), 0);
    ASSERT_EQ(stat(mountDir.c_str(), &st), 0);
    sysroot.write("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) +
                      "/loop/backing_file",
                  flashFs + "/udisk.img\n");
    const std::string listing = mediumListing();
    const QString file = gUDiskPath + "/x.raw";

    const std::vector<Recorded> events = runBackup(file);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(events[0].isError);
    EXPECT_EQ(events[0].message, file + " lies on /dev/mmcblk1: it cannot hold a backup of it.");
    EXPECT_EQ(mediumListing(), listing);
    EXPECT_EQ(sh("cmp -s " + shq(flash->node()) + " " + shq(dir / "flash-before.img")), 0);
    EXPECT_FALSE(holdsDevice("/dev/mmcblk1"));
}
