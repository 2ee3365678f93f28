#include "screens/installclaim.h"

#include "board/boardtype.h"
#include "engine/install/ufs_boot.h"

QStringList installationClaimNodes(const TargetDevice &boot, const TargetDevice &system)
{
    QStringList nodes;
    for (const TargetDevice *d : {&boot, &system})
        if (!d->isNone())
            nodes << d->getFullDevName();
    // The loader goes onto the boot unit, a disk of its own beside the UFS
    // device's main unit.
    if (gCurrentBoardInfo && !boot.isNone() && rockchip_ufs_boot_case(*gCurrentBoardInfo, boot) == UFS_BOOT_APPLIES) {
        const QString unit = ufs_find_boot_unit();
        if (!unit.isEmpty())
            nodes << unit;
    }
    return nodes;
}
