// The rewrite of a Rockchip parameter file for an installation that puts
// boot loader and kernel on the boot device and the root file system (with
// user data and opt) on a separate system device, or none, or that drops the
// user-data partition because the overlay file system is off.
#pragma once

#include <QString>

// The CMDLINE line for the boot device of a split installation: the kernel
// arguments without data= ones, and the partition list without the rootfs,
// userdata and opt partitions (matched by exact name). Reports the size
// texts of rootfs and userdata (left as passed when there is none) and
// whether an opt partition was listed. Empty when the list cannot be read.
QString getRKNewCmdLineResetTargetDevice(const QString &cmdline, QString &rootfsSize, QString &userdataSize,
                                         bool &hasOpt);

// The two rewritten copies of a parameter file, each line simplified and
// ending with a line feed.
struct RockchipSplit {
    QString bootCopy;
    QString systemCopy;
    // The root file system fills the system device: there is no user-data
    // partition, as with the overlay switch off.
    bool overlayTurnedOff = false;
};

// Rewrites the parameter text for a boot device and a system device (none
// when hasSystemDevice is false: then only the user-data partition goes and
// the root file system takes its room). Returns the message of the failure,
// or an empty text when out holds both copies.
QString splitRockchipParameter(const QString &source, bool hasSystemDevice, bool overlayfsDisabled, RockchipSplit &out);
