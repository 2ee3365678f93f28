// Where a backup may be written: the default file name on a medium, and the
// checks that keep a typed name from reaching anything but a regular file on
// the chosen medium. The backup runs as root, so a name such as "/dev/sda"
// or a link planted on the medium would otherwise destroy what it names.
#pragma once

#include <QByteArray>
#include <QString>

// The medium a backup goes to and a format acts on; the codes are stored,
// passed and compared as they are.
enum BackupTarget : int {
    BackupTFCard = 1,  // the installer card
    BackupUSBDisk = 2, // the USB drive
};

// Mount point of a target medium: gSDCardPath for BackupTFCard, gUDiskPath
// for BackupUSBDisk, "" for anything else.
QString backupMediumMountPoint(int target);
// "TF card", "USB disk" or "Unknow".
QString backupMediumName(int target);

// A FAT file system (a type starting "vfat", in any case) cannot hold the
// one large file of a backup.
bool isFatFileSystem(const QString &fsType);

// "<medium>/<board>-<emmc|ufs>.raw", or with "-2", "-3", ... before ".raw"
// while a regular file of that name exists.
QString defaultBackupFileName(int target);

// The outcome of checking a typed name against the medium it must lie on.
struct BackupFileCheck {
    QString error;       // the refusal for the user; empty when the name may be used
    QString path;        // the canonical path (folder resolved, last part kept)
    QString directory;   // the canonical folder that will hold the file
    QString fileName;    // the last part of the path
    bool exists = false; // a regular file of that name is there and would be replaced
};

// Resolves the folder of name through its links and requires it to lie on
// the file system mounted at mountPoint; the last part must be a new name
// or a regular file, never a link; a name with a control character (C0,
// DEL, C1) is refused. Nothing is created or changed.
BackupFileCheck checkBackupFile(const QString &name, int target);

// A backup is written under a hidden name of this form (".vellix-backup-"
// and six letters or digits, ".partial") in the folder of its file, which
// the image scan never lists, and renamed only once it is whole.
QByteArray newUnfinishedBackupName();
bool isUnfinishedBackupName(const QByteArray &name);
// The companion folder of an unfinished backup is made under the hidden
// name with ".d" appended, and takes "<file>.d" just before the file takes
// its name.
bool isUnfinishedCompanionName(const QByteArray &name);
// Removes from dir the unfinished backups that no backup is writing (a
// running one holds a lock on its file), and the companion folders made for
// them: what a killed backup left. The number of entries removed.
int removeUnfinishedBackups(const QString &dir);

// Free space in KiB of the file system that holds dir, as df counts it; -1
// when it cannot be measured.
qint64 backupFreeKiB(const QString &dir);
// A new backup fits beside the file it replaces: the old one can stay until
// the new one is whole. Also true when the space cannot be measured (the
// copy then fails on its own, the old file still there).
bool backupFitsBesideOld(const QString &dir);
// A backup ("*.raw", a regular file) lies in the folder of the target
// medium whose place, with freeKiB, would hold a new one.
bool backupFitsInPlaceOfOld(int target, qint64 freeKiB);
