// The ROCKNIX finishing step of the install thread: the board's u-boot,
// sized against the boot device's layout and written into its idbloader
// area. The device-tree switch it runs afterwards is rocknix_finish.h's.
#pragma once

#include "engine/install/sdupdatethread.h"
#include "engine/rockchip/rocknix_finish.h"

#include <QString>
#include <cstdint>
#include <cstdio>

// Bytes the u-boot may take from its offset: up to the first partition of
// the device's layout that it would run into (MBR partitions and the
// partitions of a Rockchip parameter file), or else up to the end of the
// device. Zero or less when there is no room at all.
int64_t rocknix_uboot_room(const install_device &boot, int64_t deviceBytes);

// Whether a u-boot file of size bytes fits the boot device (deviceBytes
// long, laid out as boot's records say): 0, or -1 with the message for the
// user in *error. Checked once before anything is written and again when
// the u-boot is written.
int rocknix_uboot_check(const install_device &boot, int64_t deviceBytes, int64_t size, const QString &uboot,
                        QString *error);

// Writes the u-boot, open and checked as file (size bytes, named uboot in
// messages; it stays open), from ROCKNIX_UBOOT_OFFSET of the boot device
// (boot.dev_path, named boot.dev_name in messages). 0; -ECANCELED when a
// cancel stopped the writer; -1 with the message for the user in *error.
int rocknix_write_uboot(const install_device &boot, const QString &uboot, FILE *file, int64_t size, QString *error);
