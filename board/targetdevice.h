// One installation target: the boot device or the system device.
#pragma once

#include <QMetaType>
#include <QString>

// A plain value, copied into signals, screens and the installation thread.
struct TargetDevice {
    // The codes of `type`, as they are stored and compared.
    enum Type : qint32 {
        OnboardEMMC = 1,
        OnboardUFS = 2,
        USBCardReader = 3, // an SD card in a USB card reader
        USBDrive = 4,
        SATADrive = 5,
        NVMeDrive = 6,
        NullDevice = 7, // none: that stage is skipped
    };

    qint32 type = 0;
    QString devName; // "mmcblk2", "sda", "nvme0n1"; "null" for NullDevice
    QString model;   // product or model text of the drive; empty for the onboard flash and NullDevice

    QString getFullDevName() const { return QStringLiteral("/dev/%1").arg(devName); }
    // No device at all: NullDevice, or a record that names none.
    bool isNone() const { return type == NullDevice || devName.isEmpty() || devName == QLatin1String("null"); }
};

Q_DECLARE_METATYPE(TargetDevice)
