/*
 * Runs a real backup against loop devices and records what it posts. SetUp saves the globals that
 * the bench changes; prepare() then builds the flash, the medium, a private mount namespace and a
 * small /dev, and TearDown undoes whatever part of that came about. runBackup() drives the thread
 * to its end and pumps its events into the recorder, whose customEvent() flattens them into plain
 * records for the tests to compare. The globals are shared by the whole process, so the settings
 * of one test would reach the next if TearDown did not put them back.
 */
#include "tests/backup/backup_support.h"

#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "board/globals.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using namespace testsupport;

namespace backuptest
{

std::vector<QString> EventRecorder::errors() const
{
    std::vector<QString> out;
    for (const Recorded &r : events)
        if (r.isError)
            out.push_back(r.message);
    return out;
}

// The type number selects the cast, so fields that an event does not carry keep their defaults. An
// event of some other type is still recorded, with its type alone, so counts of events include it.
void EventRecorder::customEvent(QEvent *event)
{
    Recorded r;
    r.type = event->type();
    if (r.type == OnboardFlashBackupAndRestoreThreadEvent::ONBOARD_FLASH_BR_EVENT_TYPE) {
        auto *e = static_cast<OnboardFlashBackupAndRestoreThreadEvent *>(event);
        r.action = e->action;
        r.percent = e->percent;
        r.isError = e->isError;
        r.message = e->message;
    } else if (r.type == OnboardFlashBackupAndRestoreSpeedEvent::ONBOARD_FLASH_BR_SPEED_EVENT_TYPE) {
        auto *e = static_cast<OnboardFlashBackupAndRestoreSpeedEvent *>(event);
        r.total = e->totalBytes;
        r.done = e->doneBytes;
        r.ms = e->elapsedMs;
    } else if (r.type == OnboardFlashBackupAndRestoreFinishThreadEvent::ONBOARD_FLASH_BR_FINISH_EVENT_TYPE) {
        r.autoExit = static_cast<OnboardFlashBackupAndRestoreFinishThreadEvent *>(event)->autoExit;
    }
    events.push_back(r);
}

BoxAnswerer::BoxAnswerer(QString label, std::function<bool()> ready)
    : label(std::move(label)), ready(std::move(ready)), timer(startTimer(20))
{
}

BoxAnswerer::~BoxAnswerer()
{
    killTimer(timer);
}

// Runs on every 20 ms tick, so it needs an event loop in this thread; the one a modal box runs
// while it is open will do.
void BoxAnswerer::timerEvent(QTimerEvent *)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (!box || !box->isVisible())
            continue;
        // A box that stays open over several ticks is noted once. Two boxes in a row with the same
        // text also leave a single entry.
        if (texts.isEmpty() || texts.back() != box->text())
            texts << box->text();
        // The box stays open and the next tick asks again; its text has been noted by now.
        if (ready && !ready())
            return;
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == label) {
                b->click();
                // The click can close the box, so the lists of widgets and buttons are not walked
                // any further.
                return;
            }
        }
    }
}

void setTestBoard(BoardHardwareInfo &board, const QString &name, bool ufs)
{
    board.CPUName = QStringLiteral("H5");
    board.BoardName = name;
    board.HasEMMC = !ufs;
    board.HasUFS = ufs;
}

void BackupBench::SetUp()
{
    savedUDisk = gUDiskPath;
    savedSDCard = gSDCardPath;
    savedBufferSize = BUFFER_SIZE;
    savedFlashSize = gOnboardFlashSize;
    setTestBoard(board, QStringLiteral("Kelvra-T1"));
    // Small chunks: a few dozen progress steps for a small flash.
    BUFFER_SIZE = 1024 * 1024;
}

// Also runs after a prepare() that stopped halfway, hence the flags and optionals. The medium is
// unmounted before its loop device is let go, because a mounted file system keeps the device busy.
void BackupBench::TearDown()
{
    mmc_release();
    stream_clear_cancel();
    // A FUSE medium's driver ends with the unmount; lazily only if busy.
    if (mediumMounted && umount2(mountDir.c_str(), 0) != 0)
        umount2(mountDir.c_str(), MNT_DETACH);
    flash.reset();
    medium.reset();
    if (devOverlay)
        umount2("/dev", MNT_DETACH);
    gUDiskPath = savedUDisk;
    gSDCardPath = savedSDCard;
    BUFFER_SIZE = savedBufferSize;
    gOnboardFlashSize = savedFlashSize;
}

namespace
{
bool makeNode(const std::string &path, mode_t kind, dev_t dev, std::string *why)
{
    if (mknod(path.c_str(), kind | 0660, dev) == 0)
        return true;
    *why = "mknod " + path + ": " + strerror(errno);
    return false;
}
} // namespace

// The order matters: the loop devices are attached, filled, formatted and looked up while the
// host's /dev is still visible, and the mounts come only after the private namespace. On failure,
// what was already set up stays in the members for TearDown.
bool BackupBench::prepare(long long flashBytes, long long mediumBytes, bool randomFlash, std::string *why)
{
    if (geteuid() != 0) {
        *why = "needs root (loop devices, mounts, device nodes)";
        return false;
    }
    auto flashLoop = LoopDevice::attach(dir / "flash.img", flashBytes, 512, why);
    if (!flashLoop)
        return false;
    flash.emplace(std::move(*flashLoop));
    // The count is in whole MiB: 20 MiB is 20971520 bytes, and shifted by 20 bits gives 20. A
    // remainder below 1 MiB would stay unfilled.
    if (randomFlash && sh("dd if=/dev/urandom of=" + shq(flash->node()) +
                          " bs=1M count=" + std::to_string(flashBytes >> 20) + " conv=fsync status=none") != 0) {
        *why = "cannot fill the flash";
        return false;
    }
    auto mediumLoop =
        LoopDevice::attach(mediumBacking.empty() ? dir / "medium.img" : mediumBacking, mediumBytes, 512, why);
    if (!mediumLoop)
        return false;
    medium.emplace(std::move(*mediumLoop));
    // The extra options go in unquoted so that they can be several words; they are used for ext4
    // only.
    const std::string mkfs = mediumFsType == "exfat" ? tool("mkfs.exfat") + " -L UDISK " + shq(medium->node())
                                                     : tool("mkfs.ext4") + " -q -F -L UDISK " + mediumMkfsOptions +
                                                           " " + shq(medium->node());
    if (sh(mkfs + " >/dev/null 2>&1") != 0) {
        *why = "mkfs." + mediumFsType + " failed";
        return false;
    }
    // The device numbers are taken now, since the tmpfs mounted over /dev hides these nodes and
    // makeNode() needs the numbers to create them again.
    struct stat flashSt, mediumSt;
    if (stat(flash->node().c_str(), &flashSt) != 0 || stat(medium->node().c_str(), &mediumSt) != 0) {
        *why = "cannot stat the loop nodes";
        return false;
    }
    if (!enter_private_mount_namespace(why))
        return false;
    mountDir = dir / "udisk";
    sh("mkdir -p " + shq(mountDir));
    if (!mountMedium(why))
        return false;
    gUDiskPath = QString::fromStdString(mountDir);
    // The flash must be reachable under the name the board gives it; the
    // host's own /dev stays untouched outside this namespace.
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=755") != 0) {
        *why = std::string("cannot mount a private /dev: ") + strerror(errno);
        return false;
    }
    // Set before the nodes are made, so that a failing makeNode() still gets the overlay
    // unmounted.
    devOverlay = true;
    // The fresh tmpfs is empty, so the shell commands and the mount tools need these nodes. The
    // flash gets two names with one device number: what is written through its loop node is read
    // through /dev/mmcblk1.
    if (!makeNode("/dev/null", S_IFCHR, makedev(1, 3), why) || !makeNode("/dev/zero", S_IFCHR, makedev(1, 5), why) ||
        !makeNode("/dev/urandom", S_IFCHR, makedev(1, 9), why) ||
        !makeNode("/dev/loop-control", S_IFCHR, makedev(10, 237), why) ||
        !makeNode("/dev/fuse", S_IFCHR, makedev(10, 229), why) ||
        !makeNode(flash->node(), S_IFBLK, flashSt.st_rdev, why) ||
        !makeNode(medium->node(), S_IFBLK, mediumSt.st_rdev, why) ||
        !makeNode("/dev/mmcblk1", S_IFBLK, flashSt.st_rdev, why))
        return false;
    // sysfs counts sectors of 512 bytes: a flash of 8 MiB gives 16384.
    sysroot.write("/sys/block/mmcblk1/size", std::to_string(flashBytes / 512) + "\n");
    // The disk of the medium as the board's sysfs names it, for its claim.
    struct stat onMedium;
    // This asks for the device number that files on the medium report, which under a FUSE driver
    // can differ from that of the loop node.
    if (stat(mountDir.c_str(), &onMedium) != 0) {
        *why = "cannot stat the medium's folder";
        return false;
    }
    const std::string number = std::to_string(major(onMedium.st_dev)) + ":" + std::to_string(minor(onMedium.st_dev));
    const std::string name = medium->name();
    sysroot.write("/sys/dev/block/" + number + "/dev", number + "\n");
    sysroot.write("/sys/dev/block/" + number + "/uevent", "DEVNAME=" + name + "\nDEVTYPE=disk\n");
    sysroot.write("/dev/" + name, "");
    // Kept in KiB: 8 MiB gives 8192.
    gOnboardFlashSize = flashBytes / 1024;
    return true;
}

bool BackupBench::mountMedium(std::string *why)
{
    if (mount(medium->node().c_str(), mountDir.c_str(), mediumFsType.c_str(), 0, nullptr) == 0) {
        mediumMounted = true;
        return true;
    }
    // Saved at once, as later calls may overwrite errno before the message is built.
    const int err = errno;
    // A kernel without the exFAT driver: its FUSE driver, which forks
    // into the background once the medium is mounted.
    if (mediumFsType == "exfat" && err == ENODEV) {
        if (find_tool("mount.exfat-fuse").empty()) {
            *why = "no exFAT driver here (neither the kernel's nor exfat-fuse)";
            return false;
        }
        if (sh(tool("mount.exfat-fuse") + " " + shq(medium->node()) + " " + shq(mountDir) + " >/dev/null 2>&1") == 0) {
            mediumMounted = true;
            return true;
        }
        *why = "mount.exfat-fuse cannot mount the medium";
        return false;
    }
    *why = std::string("cannot mount the medium: ") + strerror(err);
    return false;
}

bool BackupBench::remountMedium(std::string *why)
{
    // Not lazy on purpose: a file still open on the medium makes this fail, whereas a detached
    // mount would live on behind the new one.
    if (umount2(mountDir.c_str(), 0) != 0) {
        *why = std::string("cannot unmount the medium: ") + strerror(errno);
        return false;
    }
    // Cleared first, so that TearDown does not unmount a medium whose new mount failed.
    mediumMounted = false;
    return mountMedium(why);
}

std::vector<Recorded> BackupBench::runBackup(const QString &file, int target, bool overwrite, bool companion,
                                             bool oldGoesFirst)
{
    recorder.events.clear();
    OnboardFlashBackupAndRestoreThread thread;
    OnboardFlashBackupAndRestoreThread::currentAction = 1;
    thread.imageFile = file;
    thread.target = target;
    thread.overwriteConfirmed = overwrite;
    thread.oldGoesFirstConfirmed = oldGoesFirst;
    thread.withCompanionFolder = companion;
    thread.clearCancel();
    thread.start();
    thread.wait();
    // wait() runs no event loop, so the posted events are still queued; this delivers them in
    // order.
    QCoreApplication::sendPostedEvents(&recorder);
    return recorder.events;
}

std::string BackupBench::mediumListing() const
{
    std::string out;
    // Hidden names are listed too, so a leftover partial file shows up. Each name ends with a
    // newline, and an empty medium gives an empty string.
    sh("cd " + shq(mountDir) + " && ls -A | grep -vx lost+found | sort", &out);
    return out;
}

} // namespace backuptest
