// Rockchip boards that start from their UFS device: the boot case, the
// idbloader for the UFS device's first boot unit, provisioning of the
// device when that unit is missing, and the write of the idbloader there.
#pragma once

#include "board/boardtype.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"

#include <QString>

// The node of the UFS device's first boot unit, "/dev/sdb"; reached, like
// every node, below the system root. Tests may name another node (nullptr
// restores the default).
void ufs_boot_set_unit_node(const char *node);
QString ufs_boot_unit_node();

enum ufs_boot_case {
    UFS_BOOT_NONE,         // not a Rockchip board with UFS flash
    UFS_BOOT_OTHER_DEVICE, // such a board, installing onto another boot device
    UFS_BOOT_APPLIES,      // booting from the onboard UFS, or from nothing
};
ufs_boot_case rockchip_ufs_boot_case(const BoardHardwareInfo &board, const TargetDevice &boot);

// The node's block device lies below the UFS host in sysfs (below the
// system root), so it is a unit of the onboard UFS device and not a USB or
// SATA disk that happens to have the same name.
bool ufs_node_on_ufs_host(const QString &node);

// The idbloader for the boot unit: the set's own, or the board's built-in
// one written into a new directory below the scratch base. 0 with *path set
// (and *tmpDir, which the caller removes after use, when a directory was
// made); -1 with the message in *error (no directory is left then).
int choose_ufs_idbloader(const OSConfig &set, QString *path, QString *tmpDir, QString *error);

// Provisions the UFS device when the boot unit's node is missing and waits
// up to two seconds for it to appear; then the node must belong to the UFS
// host and the idbloader must exist. 0, or -1 with *error.
int provision_ufs_boot_unit(const QString &node, const QString &idbloader, QString *error);

// Writes the idbloader (both copies) onto the boot unit from sector 64,
// releasing any open device first. 0; -ECANCELED when a cancel stopped the
// writer; -1 with *error.
int write_ufs_boot_idbloader(const QString &node, const QString &idbloader, QString *error);
