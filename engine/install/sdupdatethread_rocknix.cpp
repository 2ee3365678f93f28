// ROCKNIX finishing step: the board's u-boot and device tree.
#include "engine/install/sdupdatethread.h"

#include "engine/tables/partition_node.h"
#include "engine/rockchip/rocknix_finish.h"

#include <QFile>

#include <cerrno>

int SDUpdateThread::rocknixStep(install_run &r)
{
    if (!osConfig.isRocknix || bootDevice.type == TargetDevice::NullDevice)
        return 0;
    const install_device &boot = r.devices[0];
    // The paths as the set-up checked them.
    const QString dir = osConfig.imagePath + QLatin1Char('/');
    QString error;
    const int rc = rocknix_write_uboot(boot, dir + osConfig.os_rocknix_uboot_bin, &error);
    if (rc == -ECANCELED)
        return rc;
    if (rc != 0)
        return fail(r, error);
    if (int c = cancelCheck())
        return c;

    // The kernel's own name of the first partition ("/dev/sda1" on the UFS
    // main unit, "/dev/mmcblk2p1" on eMMC), reached below the system root.
    const QString partition = partition_node(QFile::decodeName(boot.dev_name), 1);
    if (rocknix_switch_dtb(deviceAccessPath(partition), dir + osConfig.os_rocknix_dtb, &error) != 0)
        return fail(r, error);
    return 0;
}
