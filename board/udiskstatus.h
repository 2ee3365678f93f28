// What the screens know about the USB drive whose first partition is the
// USB medium: presence, mount state, sizes. One instance, gUdiskStatus.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class UDiskStatus : QObject
{
    Q_OBJECT
public:
    UDiskStatus();
    ~UDiskStatus() override;

    // 2 the kernel lists dev's first partition, 1 only dev, 0 neither or an
    // empty dev, -1 the partition list cannot be read.
    static int checkUDiskStatus(const QString &dev);
    // Refreshes every field; availableKB becomes 0.
    void reCalcUdiskStatus();
    // Measures availableKB when the drive exists, is mounted and has a first partition.
    void reCalcAvailableSize();

    // USB drives (names, as sda) that an installation has written hold
    // that system now, not media: the drive among them counts as absent
    // (not mounted, not offered for a backup or a format) until the
    // kernel no longer lists it, pulled out; plugged in again, it is a
    // medium as any other. Adds to those set aside already.
    void setAsideInstalledSystems(const QStringList &names);
    bool isSetAside(const QString &dev);
    // The USB medium dev is there: the kernel lists it, and it holds no
    // system this program installed.
    bool mediumListed(const QString &dev);

    char fsType[255];       // of the mounted partition, zero-terminated; empty when not mounted
    char mountOptions[255]; // comma-separated, zero-terminated; empty when not mounted
    bool exists = false;
    bool mounted = false; // something is mounted at gUDiskPath
    bool readOnly = false;
    qint64 diskSize = 0;    // whole drive, KiB
    qint64 availableKB = 0; // free space of the mounted partition as df shows it, KiB
    bool hasPartition1 = false;

private:
    void forgetPulledDrives();
    QStringList setAside;
};

extern UDiskStatus gUdiskStatus;
