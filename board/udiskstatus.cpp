#include "board/udiskstatus.h"

#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "board/globals.h"

#include <QFile>
#include <QStringList>
#include <cstring>
#include <sys/stat.h>
#include <sys/statvfs.h>

UDiskStatus gUdiskStatus;

namespace
{
// The mount table lists the directory, and the directory holds another file
// system than its parent: both, so that neither a stale table nor an empty
// directory below a table entry is measured.
bool stillMounted(const QByteArray &dir)
{
    if (Util::isMountPoint(dir.constData()) != 1)
        return false;
    struct stat self, parent;
    if (stat(dir.constData(), &self) != 0 || stat((dir + "/..").constData(), &parent) != 0)
        return false;
    return self.st_dev != parent.st_dev;
}

// The answers about the USB drive come from the running board's record.
const BoardHardwareInfo &board()
{
    static BoardHardwareInfo unidentified;
    return gCurrentBoardInfo ? *gCurrentBoardInfo : unidentified;
}
} // namespace

UDiskStatus::UDiskStatus()
{
    memset(fsType, 0, sizeof fsType);
    memset(mountOptions, 0, sizeof mountOptions);
}

UDiskStatus::~UDiskStatus() = default;

int UDiskStatus::checkUDiskStatus(const QString &dev)
{
    if (dev.isEmpty())
        return 0;
    QFile file(QString::fromStdString(seam_path("/proc/partitions")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return -1;
    // The whole list, and the name column compared exactly: sda must not be
    // found through sdaa or a partition of another disk.
    const QString firstPartition = QStringLiteral("%1%2").arg(dev).arg(1);
    bool readSomething = false, disk = false;
    // procfs files report no size, so read until a read returns nothing.
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
        readSomething = true;
        const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
        if (fields.size() != 4)
            continue;
        if (fields[3] == firstPartition)
            return 2;
        if (fields[3] == dev)
            disk = true;
    }
    if (!readSomething)
        return -1;
    return disk ? 1 : 0;
}

void UDiskStatus::setAsideInstalledSystems(const QStringList &names)
{
    for (const QString &name : names)
        if (!name.isEmpty() && !setAside.contains(name))
            setAside << name;
}

void UDiskStatus::forgetPulledDrives()
{
    // A list that cannot be read tells nothing of a removal.
    setAside.removeIf([](const QString &name) { return checkUDiskStatus(name) == 0; });
}

bool UDiskStatus::isSetAside(const QString &dev)
{
    forgetPulledDrives();
    return !dev.isEmpty() && setAside.contains(dev);
}

bool UDiskStatus::mediumListed(const QString &dev)
{
    return !isSetAside(dev) && checkUDiskStatus(dev) > 0;
}

void UDiskStatus::reCalcUdiskStatus()
{
    const QString dev = board().getUdiskDevName();
    // A drive that holds an installed system is no medium: mounted, its
    // file system would change under that system.
    const bool aside = isSetAside(dev);
    const int r = aside ? 0 : checkUDiskStatus(dev);
    exists = r > 0;
    hasPartition1 = r > 1;
    const QByteArray mountPoint = gUDiskPath.toLatin1();
    mounted = Util::isMountPoint(mountPoint.constData()) == 1;
    memset(fsType, 0, sizeof fsType);
    memset(mountOptions, 0, sizeof mountOptions);
    readOnly = false;
    if (mounted) {
        Util::getMountPointStatus(mountPoint.constData(), fsType, sizeof fsType - 1, mountOptions,
                                  sizeof mountOptions - 1);
        const QStringList options = QString::fromLatin1(mountOptions).split(QLatin1Char(','));
        for (const QString &option : options) {
            const QString o = option.toLower();
            if (o == QLatin1String("ro") || o == QLatin1String("rw")) {
                readOnly = o == QLatin1String("ro");
                break;
            }
        }
    }
    diskSize = aside ? 0 : BoardHardwareInfo::getDiskSize(dev);
    availableKB = 0;
}

void UDiskStatus::reCalcAvailableSize()
{
    if (!exists || !mounted || !hasPartition1)
        return;
    // The file system mounted at the USB mount point, in 1 KiB blocks
    // rounded up, as df prints its "Available" column.
    struct statvfs st;
    const QByteArray mountPoint = gUDiskPath.toLocal8Bit();
    // The mounted flag may be older than an unmount: measured then, the
    // directory would report the free space of the file system below it.
    if (!stillMounted(mountPoint) || statvfs(mountPoint.constData(), &st) != 0) {
        availableKB = 0;
        return;
    }
    const unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    availableKB = static_cast<qint64>((bytes + 1023) / 1024);
}
