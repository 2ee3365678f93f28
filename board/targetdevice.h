// One installation target: the boot device or the system device.
#pragma once

#include <QMetaType>
#include <QString>

// A plain value, copied into signals, screens and the installation thread.
struct TargetDevice {
    // 1 onboard eMMC, 2 onboard UFS, 3 SD card in a USB card reader, 4 USB
    // drive, 5 SATA drive, 6 NVMe drive, 7 none (that stage is skipped).
    qint32 type = 0;
    QString devName; // "mmcblk2", "sda", "nvme0n1"; "null" for type 7
    QString model;   // product or model text of the drive; empty for the onboard flash and type 7

    QString getFullDevName() const { return QStringLiteral("/dev/%1").arg(devName); }
    // No device at all: type 7, or a record that names none.
    bool isNone() const { return type == 7 || devName.isEmpty() || devName == QLatin1String("null"); }
};

Q_DECLARE_METATYPE(TargetDevice)
