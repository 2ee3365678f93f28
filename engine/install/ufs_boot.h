// Rockchip boards that start from their UFS device: the boot case, the
// idbloader for the UFS device's first boot unit, provisioning of the
// device when that unit is missing, and the write of the idbloader there.
#pragma once

#include "board/boardtype.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"

#include <QString>
#include <cstdint>
#include <cstdio>

enum ufs_boot_case {
    UFS_BOOT_NONE,         // not a Rockchip board with UFS flash
    UFS_BOOT_OTHER_DEVICE, // such a board, installing onto another boot device
    UFS_BOOT_APPLIES,      // booting from the onboard UFS, or from nothing
};
ufs_boot_case rockchip_ufs_boot_case(const BoardHardwareInfo &board, const TargetDevice &boot);

// The node ("/dev/sdc") of the UFS device's first boot unit: the disk at
// SCSI address H:0:0:1 below the UFS host in sysfs (below the system root),
// the logical unit that provisioning makes boot unit A. Its name depends on
// the disks found before it (a USB drive may be sda), so it is never
// assumed. "" when there is no such disk, or its node is not there yet.
QString ufs_find_boot_unit();

// The idbloader for the boot unit: the set's own, or the board's built-in
// one written into a new directory below the scratch base. 0 with *path set
// (and *tmpDir, which the caller removes after use, when a directory was
// made); -1 with the message in *error (no directory is left then).
int choose_ufs_idbloader(const OSConfig &set, QString *path, QString *tmpDir, QString *error);

// Provisions the UFS device when its boot unit is missing and waits up to
// two seconds for the unit to appear; then the idbloader must exist. 0 with
// *node set to the boot unit's node, or -1 with *error.
int provision_ufs_boot_unit(const QString &idbloader, QString *node, QString *error);

// Writes the idbloader (both copies), open and checked as file (size bytes,
// named idbloader in messages; it stays open), onto the boot unit from
// sector 64, releasing any open device first; node must still be the boot
// unit. 0; -ECANCELED when a cancel stopped the writer; -1 with *error.
int write_ufs_boot_idbloader(const QString &node, const QString &idbloader, FILE *file, int64_t size, QString *error);
