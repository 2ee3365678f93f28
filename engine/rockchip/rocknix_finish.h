// The finishing step of ROCKNIX image sets: the board's u-boot goes into the
// idbloader area of the boot device, and a generated bash script points the
// boot menu of the device's first partition at the board's device tree and
// copies that file there.
#pragma once

#include "engine/install/sdupdatethread.h"

#include <QByteArray>
#include <QString>
#include <cstdint>

// Byte offset of the u-boot on the boot device: sector 64, the start of the
// Rockchip idbloader area, which is 2.5 MiB long.
constexpr int64_t ROCKNIX_UBOOT_OFFSET = 64 * 512;
constexpr int64_t ROCKNIX_UBOOT_AREA = 5120 * 512;

// Where the boot partition is mounted while the script edits it,
// "/mnt/boot". Tests may choose another directory (nullptr restores it).
void rocknix_set_mount_point(const char *dir);
QString rocknix_mount_point();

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

// What the script works on. Every value enters the script as one
// shell-quoted word, so no character of a name can run a command.
struct rocknix_script_values {
    QString workDir;       // holds the script's log and its two flag files
    QString mountPoint;    // rocknix_mount_point()
    QString bootPartition; // node of the boot device's first partition
    QString dtbPath;       // the board's device tree in the set directory
};
QByteArray rocknix_script_text(const rocknix_script_values &values);

// Writes the u-boot file from ROCKNIX_UBOOT_OFFSET of the boot device
// (boot.dev_path, named boot.dev_name in messages). 0; -ECANCELED when a
// cancel stopped the writer; -1 with the message for the user in *error.
int rocknix_write_uboot(const install_device &boot, const QString &uboot, QString *error);

// Runs the device-tree switch with bash from a new private directory below
// the scratch base, which is removed afterwards unless debug mode is on
// (then it stays for inspection). 0 only when the script exited with 0 and
// left its OK flag and no error flag; -1 with *error otherwise.
int rocknix_switch_dtb(const QString &bootPartition, const QString &dtbPath, QString *error);
