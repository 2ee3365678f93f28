/*
 * Maps a device type code to one of a fixed set of texts and icons. The entries are function-local
 * statics, built on the first call and shared by later ones, so the returned reference stays valid
 * after the call and nothing is built again.
 */
#include "screens/devicekinds.h"

#include "board/targetdevice.h"

const DeviceKindTexts &deviceKindTexts(int type)
{
    // These two icons stand before the entries because the entries copy them: onboard serves eMMC,
    // UFS and the unknown kind, ssd serves SATA and NVMe.
    static const QString onboard = QStringLiteral(":/devicon-onboardflash.png");
    static const QString ssd = QStringLiteral(":/devicon-ssd.png");
    static const DeviceKindTexts emmc{QStringLiteral("eMMC"), QStringLiteral("eMMC"), onboard};
    static const DeviceKindTexts ufs{QStringLiteral("UFS"), QStringLiteral("UFS Drive"), onboard};
    static const DeviceKindTexts cardReader{QStringLiteral("SD"), QStringLiteral("SD card (in the USB card reader)"),
                                            QStringLiteral(":/devicon-sd.png")};
    static const DeviceKindTexts usb{QStringLiteral("USB"), QStringLiteral("USB Drive"),
                                     QStringLiteral(":/devicon-usb.png")};
    static const DeviceKindTexts sata{QStringLiteral("SATA"), QStringLiteral("SATA Drive"), ssd};
    static const DeviceKindTexts nvme{QStringLiteral("NVMe"), QStringLiteral("NVMe"), ssd};
    static const DeviceKindTexts none{QStringLiteral("Null"), QStringLiteral("Null device"),
                                      QStringLiteral(":/devicon-null.png")};
    static const DeviceKindTexts unknown{QStringLiteral("UNKNOW"), QStringLiteral("UNKNOW"), onboard};
    switch (type) {
    case TargetDevice::OnboardEMMC:
        return emmc;
    case TargetDevice::OnboardUFS:
        return ufs;
    case TargetDevice::USBCardReader:
        return cardReader;
    case TargetDevice::USBDrive:
        return usb;
    case TargetDevice::SATADrive:
        return sata;
    case TargetDevice::NVMeDrive:
        return nvme;
    case TargetDevice::NullDevice:
        return none;
    // A kind added to TargetDevice without its own case here ends up with the unknown texts.
    default:
        return unknown;
    }
}
