// The wrapper that runs the scripts of a backup's companion directory
// against the restored system: it mounts the restored partitions, sources
// each script with BOOTDIR and ROOTDIR set, and unmounts them again.
#pragma once

#include <QMap>
#include <QString>
#include <QStringList>
#include <string>

class RestoreScript
{
public:
    RestoreScript() = delete;

    // Writes the wrapper to scriptFile, created new (never through a link).
    // bootPartition and userdataPartition may be empty; a userdata partition
    // means the root is an overlay of rootfs (lower) and userdata (upper).
    // fsTypes gives the file-system type of a partition node for plain
    // mounts ("" mounts without -t). False when the file cannot be written.
    // Partitions already mounted now are unmounted first, so the wrapper can
    // mount them where the scripts expect them. The wrapper ends with a
    // failure when a partition does not mount or a script fails; the
    // scripts after a failed one still run.
    static bool makeOnboardFlashCustomeScript(const QString &scriptFile, const QString &bootPartition,
                                              const QString &rootfsPartition, const QString &userdataPartition,
                                              const QString &scriptDir, const QStringList &scripts,
                                              const QMap<QString, QString> &fsTypes);

    // Where the wrapper of scriptFile mounts the restored system, in the
    // wrapper's own folder: "emmc-boot" and "emmc-rootfs" ("ufs" on a board
    // with UFS), and the two layers of an overlay root below "mnt". The
    // wrapper makes each new, so nothing found there is ever taken for the
    // flash's file system.
    static QString bootDir(const QString &scriptFile);
    static QString rootDir(const QString &scriptFile);
    static QString lowerDir(const QString &scriptFile);
    static QString dataDir(const QString &scriptFile);
    // The cleanup script that Linux backups carry, as compiled in.
    static QString cleanupScriptResource();
};

// The wrapper's file for one run: "vellix-restore-custome-script.sh" in a
// folder made new under the scratch directory and open to root alone, so
// that no name another user could make first is ever used; the wrapper's
// mount points are made in it too. The folder goes, with the wrapper and
// the mount points, when the object does: a mount a stopped wrapper left
// there is undone first, and nothing below a mount is ever removed.
class RestoreScriptFile
{
public:
    RestoreScriptFile();
    ~RestoreScriptFile();
    RestoreScriptFile(const RestoreScriptFile &) = delete;
    RestoreScriptFile &operator=(const RestoreScriptFile &) = delete;

    // Empty when the folder could not be made: nothing can be written then.
    QString path() const;

private:
    std::string folder;
};
