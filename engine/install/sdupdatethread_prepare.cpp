// Preparation of the target devices: size, sector size and the current
// partition table (for the log), before anything is written.
#include "engine/install/sdupdatethread.h"

#include "board/diskopen.h"
#include "board/log2file.h"
#include "engine/writers/mmc.h"

#include <QFile>

#include <cstdio>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

int SDUpdateThread::prepareDevices(install_run &r)
{
    for (int i = 0; i < 2; i++) {
        install_device &d = r.devices[i];
        if (!d.dev_name[0])
            continue;
        const QString node = QFile::decodeName(d.dev_name);
        if (file_test(d.dev_path) != 0)
            return fail(r, QStringLiteral("Fail to open device: %1").arg(node));
        if (isNullRecord(d))
            continue;

        // The first open of the target: what its path leads to now must be
        // a disk (or the file that stands in for one), opened without
        // waiting on it.
        const int fd = disk_open(d.dev_path, O_RDONLY);
        if (fd < 0) {
            log2file("Fail, open %s\n", d.dev_path);
            return fail(r, TargetClaim::openFailure(node, -fd, QStringLiteral("Invalid disk size (-1) %1").arg(node)));
        }
        int is_blkdev = 0;
        int sector_size = PART_SECTOR_SIZE;
        d.capacity = disk_capacity_of_fd(fd, &is_blkdev, &sector_size);
        // The device the run measured: a unit the rescan makes anew is told
        // from it after provisioning.
        struct stat st;
        const dev_t measured = fstat(fd, &st) == 0 ? st.st_rdev : 0;
        close(fd);
        if (d.capacity <= 0)
            return fail(r, QStringLiteral("Invalid disk size (%1) %2").arg(QString::number(d.capacity), node));
        // Anything but a power of two of at least 512 is a driver's oddity;
        // the tables are then laid out in 512-byte sectors.
        if (sector_size < PART_SECTOR_SIZE || (sector_size & (sector_size - 1)) != 0)
            sector_size = PART_SECTOR_SIZE;
        d.sector_size = sector_size;
        if (i == r.ufsMainRecord) {
            r.mainUnitDevice = measured;
            const int rc = predictUfsMainUnit(r, d);
            if (rc < 0)
                return rc;
            r.ufsPredicted = rc == 1;
        }

        const long long bytes = static_cast<long long>(d.capacity) * PART_SECTOR_SIZE;
        log2file("%s", LOG_RULE_64);
        log2file(i == 0 ? "Boot device:\n" : "System device:\n");
        log2file("[%s] capacity = %lldMB, %lld bytes\n", d.dev_name, bytes / (1024 * 1024), bytes);
        log2file("Block device sector size: %dB\n", d.sector_size);

        d.mbr_count = 0;
        const int ret =
            disk_part_table_info(d.dev_path, sector_size, d.mbr_parts, MBR_PARTS_MAX, &d.mbr_count, mmc_read);
        // The old table (read in the sectors the device has now) is only read for the log and is about to be
        // replaced: one the reader cannot follow (a link past the device's
        // end, more entries than it keeps) must not stop the install.
        if (ret < 0)
            log2file("invalid partition info, %d\n", ret);
        if (d.mbr_count > 0 && d.mbr_parts[0].type == 0xEE && d.mbr_parts[0].start == 1) {
            printf("Device has a protective MBR\n");
            fflush(stdout);
        } else {
            log2file("current %s partition:\n", d.dev_name);
            for (int k = 0; k < d.mbr_count; k++) {
                const long long start = static_cast<long long>(d.mbr_parts[k].start) * PART_SECTOR_SIZE;
                const long long size = static_cast<long long>(d.mbr_parts[k].size) * PART_SECTOR_SIZE;
                log2file("MBR.%d start : 0x%010llx size 0x%010llx %s kB\n", k, start, size,
                         d.mbr_parts[k].type == 5 ? "Ext" : "");
            }
        }
        if (int rc = cancelCheck())
            return rc;
    }
    return 0;
}
