// The ROCKNIX formats: where the board's u-boot goes on the boot device,
// and the generated bash script that points the boot menu of the device's
// first partition at the board's device tree and copies that file there.
// The finishing step that uses them is the install thread's
// (sdupdatethread_rocknix.h).
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <cstdio>

// Byte offset of the u-boot on the boot device: sector 64, the start of the
// Rockchip idbloader area, which is 2.5 MiB long.
constexpr int64_t ROCKNIX_UBOOT_OFFSET = 64 * 512;
constexpr int64_t ROCKNIX_UBOOT_AREA = 5120 * 512;

// Where the boot partition is mounted while the script edits it,
// "/mnt/boot". Tests may choose another directory (nullptr restores it).
void rocknix_set_mount_point(const char *dir);
QString rocknix_mount_point();

// What the script works on. Every value enters the script as one
// shell-quoted word, so no character of a name can run a command.
struct rocknix_script_values {
    QString workDir;       // holds the script's log and its two flag files
    QString mountPoint;    // rocknix_mount_point()
    QString bootPartition; // node of the boot device's first partition
    QString dtbPath;       // the board's device tree, named as in the set directory
};
QByteArray rocknix_script_text(const rocknix_script_values &values);

// Runs the device-tree switch with bash from a new private directory below
// the scratch base, which is removed afterwards unless debug mode is on
// (then it stays for inspection). The device tree is dtb, open and checked
// (dtbPath names it; it stays open): the script copies a copy of it made
// there. 0 only when the script exited with 0 and left its OK flag and no
// error flag; -1 with *error otherwise.
int rocknix_switch_dtb(const QString &bootPartition, const QString &dtbPath, FILE *dtb, QString *error);
