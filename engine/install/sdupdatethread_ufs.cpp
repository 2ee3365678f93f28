// Rockchip boards booting from UFS: decision, provisioning and the idbloader on the boot unit.
#include "engine/install/sdupdatethread.h"

#include "board/boardtype.h"
#include "board/file_util.h"
#include "board/log2file.h"
#include "engine/install/ufs_boot.h"
#include "engine/ufs/ufs-rockchip.h"
#include "engine/writers/mmc.h"

#include <QFile>
#include <sys/stat.h>

#include <cerrno>

int SDUpdateThread::decideRockchipUfs(install_run &r)
{
    r.ufsMainRecord = -1;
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
    // The UFS device is provisioned only for a run that writes its system
    // unit, as the boot device: with no boot device nothing of the run is
    // the device's, and reshaping its units would lose what they hold.
    if (bootDevice.type == TargetDevice::OnboardUFS)
        r.ufsMainRecord = 0;
    return 0;
}

int SDUpdateThread::predictUfsMainUnit(install_run &r, install_device &d)
{
    // Provisioning runs only when the boot unit is missing, and reshapes the
    // system unit then: every check before the first byte must see the unit
    // as it will be written, not as the factory left it.
    if (!ufs_find_boot_unit().isEmpty())
        return 0;
    ufs_main_unit unit{};
    const int rc = ufs_predict_main_unit(&unit);
    if (rc < 0)
        return fail(r, QStringLiteral("Fail to init UFS drive."));
    if (rc == 1)
        return 0; // provisioned already: the unit stays as it is
    if (unit.bytes <= 0)
        return fail(r, QStringLiteral("Invalid disk size (%1) %2")
                           .arg(QString::number(unit.bytes / PART_SECTOR_SIZE), QFile::decodeName(d.dev_name)));
    log2file("[%s] now %lld bytes, sector size %dB; as provisioning will make it:\n", d.dev_name,
             static_cast<long long>(d.capacity) * PART_SECTOR_SIZE, d.sector_size);
    d.capacity = unit.bytes / PART_SECTOR_SIZE;
    d.sector_size = unit.block_size;
    return 1;
}

int SDUpdateThread::provisionUfs(install_run &r)
{
    // Provisioning rewrites the UFS device's units: never for an
    // installation that leaves the UFS device alone.
    if (!r.isRockchipUfs || r.ufsMainRecord < 0)
        return 0;
    QString node, error;
    if (provision_ufs_boot_unit(QString::fromLocal8Bit(r.idbloaderPath), &node, &error) != 0)
        return fail(r, error);
    if (!putField(r.ufsBootNode, sizeof r.ufsBootNode, node.toLocal8Bit()))
        return fail(r, QStringLiteral("Path too long: %1").arg(node));
    if (int rc = claimBootUnit(r))
        return rc;
    return checkProvisionedMainUnit(r);
}

int SDUpdateThread::checkProvisionedMainUnit(install_run &r)
{
    install_device &d = r.devices[r.ufsMainRecord];
    int is_blkdev = 0;
    int sector_size = PART_SECTOR_SIZE;
    const int64_t capacity = get_disk_capacity(d.dev_path, &is_blkdev, &sector_size);
    if (sector_size < PART_SECTOR_SIZE || (sector_size & (sector_size - 1)) != 0)
        sector_size = PART_SECTOR_SIZE;
    if (capacity != d.capacity || sector_size != d.sector_size) {
        const long long has = capacity > 0 ? capacity * PART_SECTOR_SIZE / sector_size : 0;
        const long long expected = static_cast<long long>(d.capacity) * PART_SECTOR_SIZE / d.sector_size;
        log2file("[%s] after provisioning: %lld bytes, sector size %dB\n", d.dev_name,
                 static_cast<long long>(capacity) * PART_SECTOR_SIZE, sector_size);
        return fail(r, QStringLiteral("the system unit has %1 sectors of %2 bytes after provisioning, %3 were expected")
                           .arg(has)
                           .arg(sector_size)
                           .arg(expected));
    }
    // A unit that the rescan made anew is not the disk claimed before the
    // run: it is claimed here, before its first byte, as that one was, and
    // becomes part of the caller's claim, which holds it (no longer the
    // disk it replaced) through every later give-way to the run's end.
    struct stat st;
    if (stat(d.dev_path, &st) != 0 || st.st_rdev == r.mainUnitDevice)
        return 0;
    if (const int rc = claimAndHold(r, mainUnitClaim, QFile::decodeName(d.dev_name)))
        return rc;
    if (targetClaim)
        targetClaim->adopt(mainUnitClaim);
    return 0;
}

int SDUpdateThread::claimAndHold(install_run &r, TargetClaim &claim, const QString &node)
{
    QString busy, refusal;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    if (const int rc = claim.take({node}, TargetClaim::Installation, &busy, &holder))
        return fail(r, TargetClaim::refusal(busy, rc, holder));
    if (claim.holdExclusive(&refusal) != 0) {
        claim.release();
        return fail(r, refusal);
    }
    return 0;
}

int SDUpdateThread::claimBootUnit(install_run &r)
{
    // The unit may not have existed when the targets were claimed: it is
    // claimed here, before its first byte, as they were.
    if (const int rc = claimAndHold(r, bootUnitClaim, QString::fromLocal8Bit(r.ufsBootNode)))
        return rc;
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
