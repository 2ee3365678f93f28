// Mounting of the installer card and the USB drive, the kernel's hot-plug
// messages, and the collection of MAC addresses that a USB drive asks for.
#include "screens/tosselectwidget.h"

#include "backup/backupfile.h"
#include "board/boardtype.h"
#include "board/runcmdthread.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "board/globals.h"
#include "shell/mainwidget.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

void TOSSelectWidget::startMountJob(const QStringList &args)
{
    // Node names and mount points go to mount and umount as arguments; no
    // shell ever reads them.
    // A child of the screen, so that the screen's end waits for it and takes it.
    auto *job = new RunCmdThread(args.first(), args.mid(1), false, QEvent::None, nullptr, this);
    connect(job, &QThread::finished, this, &TOSSelectWidget::mountMediaFinishAtStartup);
    job->start(QThread::InheritPriority);
    ++pendingMounts;
}

void TOSSelectWidget::openHotplugSocket()
{
    hotplugSocket = -1;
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
    hotplugSocket = fd;
    hotplugNotifier = new QSocketNotifier(fd, QSocketNotifier::Read, parentWidget() ? parentWidget() : this);
    connect(hotplugNotifier, &QSocketNotifier::activated, this, &TOSSelectWidget::dataReceivedFromHotPlug);
}

void TOSSelectWidget::dataReceivedFromHotPlug()
{
    char buf[255];
    memset(buf, 0, sizeof buf);
    sockaddr_nl from{};
    socklen_t fromLen = sizeof from;
    const ssize_t n =
        recvfrom(hotplugSocket, buf, sizeof buf - 1, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &fromLen);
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

void TOSSelectWidget::timerToCheckUSBDeviceTimeout()
{
    usbDevicesStateChanged();
}

void TOSSelectWidget::usbDevicesStateChanged()
{
    const QString dev = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
    const bool present = UDiskStatus::checkUDiskStatus(dev) > 0;
    if (debugMode())
        qDebug() << "udiskStateChanged "
                 << ", newHasPluged " << (present ? "true" : "false");
    if (present != gUdiskStatus.exists) {
        gUdiskStatus.reCalcUdiskStatus();
        update();
        udiskMountAndUnmound();
    }
    emit usbDevicesStateChangedSignal();
}

void TOSSelectWidget::udiskMountAndUnmound()
{
    if (!gUdiskStatus.exists && gUdiskStatus.mounted) {
        if (debugMode())
            qDebug() << QString("umount %1").arg(gUDiskPath);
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

void TOSSelectWidget::mountMediaFinishAtStartup()
{
    if (QObject *job = sender())
        job->deleteLater();
    if (TMainWidget *mw = mainWidget())
        mw->reCalcTFCardSize();
    gUdiskStatus.reCalcUdiskStatus();
    gUdiskStatus.reCalcAvailableSize();
    if (pendingMounts > 0) {
        --pendingMounts;
        if (pendingMounts == 0) {
            reinitUIByVellixConfig();
            reloadImageFiles();
        }
    }
    emit usbMediaMountStatusChangedSignal();
    saveMacAddressIfAsked();
}

void TOSSelectWidget::mountSDCardFinish()
{
    if (QObject *job = sender())
        job->deleteLater();
    reloadImageFiles();
}

void TOSSelectWidget::formatDone(int target)
{
    if (target == BackupUSBDisk) {
        gUdiskStatus.reCalcUdiskStatus();
        update();
        udiskMountAndUnmound();
        emit usbDevicesStateChangedSignal();
    } else if (target == BackupTFCard) {
        reloadImageFiles();
        if (TMainWidget *mw = mainWidget())
            mw->reCalcTFCardSize();
    }
}

void TOSSelectWidget::saveMacAddressIfAsked()
{
    if (!gUdiskStatus.exists || !gUdiskStatus.mounted || !gCurrentBoardInfo)
        return;
    bool asked = false;
    for (const char *name : {"SAVE_MAC_ADDRESS", "SAVE_MAC_ADDRESS.txt", "save_mac_address", "save_mac_address.txt"})
        asked = asked || QFileInfo::exists(gUDiskPath + "/" + name);
    if (!asked)
        return;
    if (gUdiskStatus.readOnly) {
        QMessageBox::information(this, "Mac address", "Failed to save, usb drive is read-only.");
        return;
    }
    const QString path = gUDiskPath + "/" + gCurrentBoardInfo->BoardName.toLower() + "_mac_addresses.txt";
    const QString cpuId = gCurrentBoardInfo->getCPUID().simplified();
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            while (!existing.atEnd()) {
                const QStringList fields = QString::fromLatin1(existing.readLine()).simplified().split(",");
                if (fields.first().simplified() == cpuId) {
                    QMessageBox::information(this, "Mac address", "Already added.");
                    return;
                }
            }
        }
    }
    // Anyone can prepare the drive: never follow a link, and append only to
    // a regular file.
    const QByteArray native = QFile::encodeName(path);
    const int fd =
        ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        QMessageBox::information(this, "Mac address", "Failed to save, unknow reason.");
        return;
    }
    QString line = cpuId;
    for (int i = 0; i < gCurrentBoardInfo->EthernetCount; ++i) {
        const QByteArray ifname = QString("%1%2").arg(gCurrentBoardInfo->EthernetPrefix).arg(i).toLatin1();
        char mac[32];
        memset(mac, 0, sizeof mac);
        QString text = QStringLiteral("00:00:00:00:00:00");
        if (Util::getMacAddress(ifname.constData(), mac, sizeof mac) >= 0 && strlen(mac) >= 17)
            text = QString::fromLatin1(mac, 17);
        line += "," + text;
    }
    line += "\r\n";
    const QByteArray bytes = line.toLatin1();
    const bool written = ::write(fd, bytes.constData(), bytes.size()) == bytes.size() && fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    QMessageBox::information(this, "Mac address",
                             written && closed ? "Saving complete." : "Failed to save, unknow reason.");
}
