#include "screens/mediawatcher.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/runcmdthread.h"
#include "board/udiskstatus.h"
#include "board/util.h"

#include <QDebug>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

MediaWatcher::MediaWatcher(QObject *parent) : QObject(parent)
{
    // Without a parent, as the screen's other timers; this watcher ends it.
    usbCheckTimer = new QTimer();
    usbCheckTimer->setSingleShot(true);
    connect(usbCheckTimer, &QTimer::timeout, this, &MediaWatcher::usbCheckDue);
}

MediaWatcher::~MediaWatcher()
{
    delete usbCheckTimer;
    // The notifier goes before its socket.
    delete hotplugNotifier;
    if (socketFd >= 0)
        ::close(socketFd);
    // A running thread must not be deleted with its parent; mount and
    // umount end by themselves, so the watcher waits for them.
    for (RunCmdThread *job : findChildren<RunCmdThread *>(Qt::FindDirectChildrenOnly))
        job->wait();
}

void MediaWatcher::mountAtStartup()
{
    pending = 0;
    gUdiskStatus.reCalcUdiskStatus();
    gUdiskStatus.reCalcAvailableSize();
    if (gUdiskStatus.exists && !gUdiskStatus.mounted && gCurrentBoardInfo) {
        const QString node = gCurrentBoardInfo->getUdiskPartitionName();
        if (debugMode())
            qDebug() << QString(">> mount %1 to %2").arg(node, gUDiskPath);
        startMountJob({"mount", node, gUDiskPath});
    }
    openHotplugSocket();
    if (Util::isMountPoint(gSDCardPath.toLocal8Bit().constData()) != 1 && gCurrentBoardInfo) {
        const QString node = gCurrentBoardInfo->getSDCardFatPartitionFullName();
        if (debugMode())
            qDebug() << QString(">> mount %1 to %2").arg(node, gSDCardPath);
        startMountJob({"mount", node, gSDCardPath});
    }
}

void MediaWatcher::startMountJob(const QStringList &args)
{
    // Node names and mount points go to mount and umount as arguments; no
    // shell ever reads them.
    // A child of the watcher, so that the watcher's end waits for it and takes it.
    auto *job = new RunCmdThread(args.first(), args.mid(1), false, QEvent::None, nullptr, this);
    connect(job, &QThread::finished, this, &MediaWatcher::jobFinished);
    job->start(QThread::InheritPriority);
    ++pending;
}

void MediaWatcher::jobFinished()
{
    if (QObject *job = sender())
        job->deleteLater();
    emit mountJobFinished();
}

bool MediaWatcher::mountFinished()
{
    if (pending > 0) {
        --pending;
        return pending == 0;
    }
    return false;
}

void MediaWatcher::openHotplugSocket()
{
    socketFd = -1;
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    if (fd < 0) {
        printf("error getting socket: %s", strerror(errno));
        fflush(stdout);
        if (debugMode())
            qDebug() << "init_hotplug_sock failed.";
        return;
    }
    const int size = 16 * 1024 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    // Port id 0 lets the kernel choose one, so two programs never collide.
    addr.nl_pid = 0;
    addr.nl_groups = 1;
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        printf("bind failed: %s", strerror(errno));
        fflush(stdout);
        ::close(fd);
        if (debugMode())
            qDebug() << "init_hotplug_sock failed.";
        return;
    }
    socketFd = fd;
    // Owned by the watcher that closes the socket, so it never outlives it.
    hotplugNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(hotplugNotifier, &QSocketNotifier::activated, this, &MediaWatcher::hotplugReadable);
}

void MediaWatcher::readHotplugMessage()
{
    char buf[255];
    memset(buf, 0, sizeof buf);
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(socketFd, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
    if (n <= 0)
        return;
    // Only the kernel speaks on port 0; a message from a program is not a
    // device event, whatever it says.
    if (fromLen != sizeof from || from.nl_family != AF_NETLINK || from.nl_pid != 0)
        return;
    const QString header = QString::fromLatin1(buf).simplified().toLower();
    const bool addOrRemove = header.startsWith("add@/") || header.startsWith("remove@/");
    const bool usb = header.contains("usb") || header.contains("ehci") || header.contains("ohci");
    if (addOrRemove && usb) {
        if (usbCheckTimer->isActive())
            usbCheckTimer->stop();
        usbCheckTimer->start(500);
    }
}

bool MediaWatcher::refreshUDiskPresence()
{
    const QString dev = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
    // A drive that holds a system installed here is no medium until it is
    // pulled out and plugged in again.
    const bool present = gUdiskStatus.mediumListed(dev);
    if (debugMode())
        qDebug() << "udiskStateChanged "
                 << ", newHasPluged " << (present ? "true" : "false");
    if (present == gUdiskStatus.exists)
        return false;
    gUdiskStatus.reCalcUdiskStatus();
    // Whatever is still mounted now was the pulled drive's: a drive that
    // comes back, even under the same name, is another insertion.
    if (!gUdiskStatus.exists && gUdiskStatus.mounted)
        staleUdiskMount = true;
    return true;
}

void MediaWatcher::udiskMountAndUnmound()
{
    if (gUdiskStatus.mounted && (!gUdiskStatus.exists || staleUdiskMount)) {
        if (debugMode())
            qDebug() << QString("umount %1").arg(gUDiskPath);
        // The old mount would answer for the new drive: its sets, its
        // sizes. Off with it, then the drive is mounted as if newly come.
        remountAfterUnmount = gUdiskStatus.exists;
        startMountJob({"umount", gUDiskPath});
    } else if (gUdiskStatus.exists && !gUdiskStatus.mounted) {
        const QString name = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
        if (name.isEmpty())
            return; // without a drive name the node would be "/dev/1"
        const QString node = QString("/dev/%1%2").arg(name).arg(1);
        if (debugMode())
            qDebug() << QString("mount %1 to %2").arg(name, gUDiskPath);
        startMountJob({"mount", node, gUDiskPath});
    }
}

void MediaWatcher::retryUnmountOfRemovedDrive()
{
    if (!staleUdiskMount)
        return;
    gUdiskStatus.reCalcUdiskStatus();
    gUdiskStatus.reCalcAvailableSize();
    if (!gUdiskStatus.mounted)
        staleUdiskMount = false;
    // Also a drive plugged in meanwhile: the status now knows it, so the
    // coming USB check would see no change and mount nothing.
    udiskMountAndUnmound();
}

bool MediaWatcher::mountAfterStaleUnmount()
{
    if (!gUdiskStatus.mounted)
        staleUdiskMount = false;
    if (!remountAfterUnmount || staleUdiskMount)
        return false;
    remountAfterUnmount = false;
    if (!gUdiskStatus.exists)
        return false;
    udiskMountAndUnmound();
    return true;
}
