/*
 * Lists boot then system by full device name, skipping none devices, duplicates kept.
 */
#include "screens/installclaim.h"

QStringList installationClaimNodes(const TargetDevice &boot, const TargetDevice &system)
{
    QStringList nodes;
    for (const TargetDevice *d : {&boot, &system})
        if (!d->isNone())
            nodes << d->getFullDevName();
    return nodes;
}
