// Rockchip boards booting from UFS: decision, provisioning and the idbloader on the boot unit.
#include "engine/install/sdupdatethread.h"

#include "board/boardtype.h"
#include "board/file_util.h"
#include "board/log2file.h"
#include "engine/install/ufs_boot.h"

#include <cerrno>

int SDUpdateThread::decideRockchipUfs(install_run &r)
{
    if (!gCurrentBoardInfo)
        return 0;
    switch (rockchip_ufs_boot_case(*gCurrentBoardInfo, bootDevice)) {
    case UFS_BOOT_NONE:
        return 0;
    case UFS_BOOT_OTHER_DEVICE:
        log2file("not boot from ufs, set is_rockchip_ufs to false.\n");
        return 0;
    case UFS_BOOT_APPLIES:
        break;
    }

    QString path, tmpDir, error;
    const int rc = choose_ufs_idbloader(osConfig, &path, &tmpDir, &error);
    // Kept first, so that the clean-up removes the directory on every way out.
    if (!tmpDir.isEmpty() && !putField(r.idbloaderTmpDir, sizeof r.idbloaderTmpDir, tmpDir.toLocal8Bit()))
        remove_directory(tmpDir.toLocal8Bit().constData());
    if (rc != 0)
        return fail(r, error);
    if (!putField(r.idbloaderPath, sizeof r.idbloaderPath, path.toLocal8Bit()))
        return fail(r, QStringLiteral("Path too long: %1").arg(path));
    r.isRockchipUfs = true;
    return 0;
}

int SDUpdateThread::provisionUfs(install_run &r)
{
    // Provisioning rewrites the UFS device's units: never for an
    // installation that leaves the boot device alone.
    if (!r.isRockchipUfs || bootDevice.isNone())
        return 0;
    QString node, error;
    if (provision_ufs_boot_unit(QString::fromLocal8Bit(r.idbloaderPath), &node, &error) != 0)
        return fail(r, error);
    if (!putField(r.ufsBootNode, sizeof r.ufsBootNode, node.toLocal8Bit()))
        return fail(r, QStringLiteral("Path too long: %1").arg(node));
    return claimBootUnit(r);
}

int SDUpdateThread::claimBootUnit(install_run &r)
{
    // The unit may not have existed when the targets were claimed: it is
    // claimed here, before its first byte, as they were.
    const QString node = QString::fromLocal8Bit(r.ufsBootNode);
    QString busy, refusal;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    if (const int rc = bootUnitClaim.take({node}, TargetClaim::Installation, &busy, &holder))
        return fail(r, TargetClaim::refusal(busy, rc, holder));
    if (bootUnitClaim.holdExclusive(&refusal) != 0) {
        bootUnitClaim.release();
        return fail(r, refusal);
    }
    // What was read so far was proved against the other targets only: the
    // set, its layout and loaders, and every image kept open for the writing,
    // each on its descriptor.
    if (int rc = checkReadFrom(r, r.imagePath))
        return rc;
    if (int rc = checkSource(r))
        return rc;
    for (install_device &d : r.devices) {
        for (int k = 0; k < MAP_PARTS_MAX; k++) {
            if (!d.images[k].file)
                continue;
            if (int rc = checkReadFrom(r, d.map_parts[k].image, fileno(d.images[k].file)))
                return rc;
        }
    }
    return r.wholeDiskFile ? checkReadFrom(r, r.rawImageFile, fileno(r.wholeDiskFile)) : 0;
}

int SDUpdateThread::writeUfsIdbloader(install_run &r)
{
    if (!r.isRockchipUfs || bootDevice.type == TargetDevice::NullDevice)
        return 0;
    // The idbloader as checked before the first byte, proved once more on
    // its descriptor: by now its path may lead to another file.
    if (int rc = openChecked(r, r.idbloaderPath, &r.idbloaderFile, &r.idbloaderSize, !r.idbloaderTmpDir[0])) {
        bootUnitClaim.release();
        return rc;
    }
    QString error;
    const int rc =
        write_ufs_boot_idbloader(QString::fromLocal8Bit(r.ufsBootNode), QString::fromLocal8Bit(r.idbloaderPath),
                                 r.idbloaderFile, r.idbloaderSize, &error);
    fclose(r.idbloaderFile);
    r.idbloaderFile = nullptr;
    // Its last byte is written (or will never be).
    bootUnitClaim.release();
    if (rc == -ECANCELED)
        return rc;
    if (rc != 0)
        return fail(r, error);
    return 0;
}
