// ROCKNIX finishing step: the board's u-boot and device tree.
#include "engine/install/sdupdatethread_rocknix.h"

#include "board/log2file.h"
#include "engine/install/sdupdatethread.h"
#include "engine/rockchip/loader_file.h"
#include "engine/rockchip/rocknix_finish.h"
#include "engine/tables/part.h"
#include "engine/tables/partition_node.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"

#include <QFile>
#include <algorithm>
#include <cerrno>

int64_t rocknix_uboot_room(const install_device &boot, int64_t deviceBytes)
{
    int64_t limit = deviceBytes;
    const int count = std::min(boot.map_part_count, MAP_PARTS_MAX);
    for (int i = 0; i < count; i++) {
        const partinfo &p = boot.map_parts[i];
        if (!p.is_mbr && !(p.flags & PART_FS_RKPARM))
            continue; // loader and raw areas: the u-boot may replace them
        const int64_t start = p.start * PART_SECTOR_SIZE;
        const int64_t end = p.size == 0 ? deviceBytes : (p.start + p.size) * PART_SECTOR_SIZE;
        if (end <= ROCKNIX_UBOOT_OFFSET)
            continue; // wholly before the u-boot
        limit = std::min(limit, std::max(start, ROCKNIX_UBOOT_OFFSET));
    }
    return limit - ROCKNIX_UBOOT_OFFSET;
}

int rocknix_uboot_check(const install_device &boot, int64_t deviceBytes, int64_t size, const QString &uboot,
                        QString *error)
{
    const QString node = QFile::decodeName(boot.dev_name);
    const int64_t room = rocknix_uboot_room(boot, deviceBytes);
    const bool partitionInTheWay = room < deviceBytes - ROCKNIX_UBOOT_OFFSET;
    if (size <= 0) {
        *error = QStringLiteral("Cannot get file size: %1.").arg(uboot);
        return -1;
    }
    if (size > deviceBytes || (size > room && !partitionInTheWay)) {
        *error = QStringLiteral("File too big: %1 (target: %2).").arg(uboot, node);
        return -1;
    }
    if (size > room) {
        *error = QStringLiteral("File too big: %1 (it would overwrite the first partition of %2).").arg(uboot, node);
        return -1;
    }
    return 0;
}

int rocknix_write_uboot(const install_device &boot, const QString &uboot, FILE *file, int64_t size, QString *error)
{
    if (mmc_release() < 0) {
        *error = QStringLiteral("Failed to write image file: %1.").arg(QFile::decodeName(boot.dev_name));
        return -1;
    }
    const loader_write w{
        .dev_path = boot.dev_path,
        .node = QFile::decodeName(boot.dev_name),
        .name = uboot,
        .file = file,
        .size = size,
        .offset = ROCKNIX_UBOOT_OFFSET,
        .writer = write_image,
        .done_part = QStringLiteral("uboot"),
        .fit = [&boot, &uboot](int64_t size, int64_t deviceBytes, QString *why) -> int64_t {
            if (rocknix_uboot_check(boot, deviceBytes, size, uboot, why) != 0)
                return -1;
            // A sparse u-boot is expanded no further than the room either.
            return std::min(ROCKNIX_UBOOT_AREA, rocknix_uboot_room(boot, deviceBytes));
        },
    };
    return write_loader_file(w, error);
}

int SDUpdateThread::rocknixStep(install_run &r)
{
    if (!osConfig.isRocknix || bootDevice.type == TargetDevice::NullDevice)
        return 0;
    const install_device &boot = r.devices[0];
    // The files as the set-up checked them, proved once more on their
    // descriptors: the boot unit may have been added to the targets since.
    int64_t dtbSize = 0;
    if (int rc = openChecked(r, r.rocknixUboot, &r.rocknixUbootFile, &r.rocknixUbootSize))
        return rc;
    if (int rc = openChecked(r, r.rocknixDtb, &r.rocknixDtbFile, &dtbSize))
        return rc;
    const QString dir = osConfig.imagePath + QLatin1Char('/');
    QString error;
    const int rc =
        rocknix_write_uboot(boot, dir + osConfig.os_rocknix_uboot_bin, r.rocknixUbootFile, r.rocknixUbootSize, &error);
    fclose(r.rocknixUbootFile);
    r.rocknixUbootFile = nullptr;
    if (rc == -ECANCELED)
        return rc;
    if (rc != 0)
        return fail(r, error);
    if (int c = cancelCheck())
        return c;

    // The kernel's own name of the first partition ("/dev/sda1" on the UFS
    // main unit, "/dev/mmcblk2p1" on eMMC), reached below the system root.
    const QString bootNode = QFile::decodeName(boot.dev_name);
    const QString partition = partition_node(bootNode, 1);
    // The kernel refuses to mount a partition of a disk held exclusively:
    // the hold gives way to the script's own mount of that partition alone,
    // while the claim keeps every other job and the system's tools off the
    // disk and the other partitions stay held. The whole disk is taken
    // again before the run goes on; one that something else took meanwhile
    // is the claim's to tell (the images are all written: the run is then
    // incomplete, not failed).
    TargetClaim &claim = targetClaim ? *targetClaim : mainUnitClaim;
    claim.giveWay({partition});
    const int switched =
        rocknix_switch_dtb(deviceAccessPath(partition), dir + osConfig.os_rocknix_dtb, r.rocknixDtbFile, &error);
    fclose(r.rocknixDtbFile);
    r.rocknixDtbFile = nullptr;
    claim.retakeExclusive();
    if (switched == -ECANCELED)
        return switched;
    return switched != 0 ? fail(r, error) : 0;
}
