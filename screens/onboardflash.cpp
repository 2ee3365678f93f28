/*
 * Derives the flash target and its screen texts from the global board record, read afresh at each
 * call. Where that record is used, a null one leads to an empty name, the null device, a default
 * text or false.
 */
#include "screens/onboardflash.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "catalogue/osconfig.h"

QString onboardFlashDiskName()
{
    if (!gCurrentBoardInfo)
        return QString();
    QString node = gCurrentBoardInfo->getOnboardFlashDevFullName();
    // "/dev/mmcblk2" becomes "mmcblk2"; a name without the prefix stays as it is.
    if (node.startsWith(QLatin1String("/dev/")))
        node = node.mid(5);
    return node;
}

TargetDevice nullTargetDevice()
{
    return TargetDevice{TargetDevice::NullDevice, QStringLiteral("null"), QString()};
}

TargetDevice onboardFlashTarget()
{
    const QString name = onboardFlashDiskName();
    // boardHasOnboardFlash() is false without a board record, so the record can be dereferenced
    // below this check.
    if (!boardHasOnboardFlash() || name.isEmpty() || !Util::isDeviceInPartitions(name))
        return nullTargetDevice();
    // UFS is asked first and so wins if both kinds are reported.
    if (gCurrentBoardInfo->isOnboardFlashUFS())
        return TargetDevice{TargetDevice::OnboardUFS, name, QString()};
    if (gCurrentBoardInfo->hasOnboardEMMC())
        return TargetDevice{TargetDevice::OnboardEMMC, name, QString()};
    return nullTargetDevice();
}

QString onboardFlashKindText()
{
    return gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashType() : QStringLiteral("eMMC Flash");
}

QString incompleteFlashText()
{
    return QStringLiteral("Warning: %1 holds an incomplete system").arg(onboardFlashKindText());
}

bool isRockchipBoard()
{
    return OSConfig::getCPUNameUpper().startsWith(QLatin1String("RK"));
}

bool boardHasOnboardFlash()
{
    return gCurrentBoardInfo && (gCurrentBoardInfo->isExistEMMC() || gCurrentBoardInfo->isExistUFS());
}
