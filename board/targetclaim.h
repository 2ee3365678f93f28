// One writer per target disk. An installation, a backup or a format claims
// the whole disks it writes or reads before its first byte and holds the claim until
// its last step has ended; a second one, in this program or in another
// vellix of the board, is refused.
//
// A claim is an exclusive BSD lock (flock) on a lock file named after the
// whole disk's device number (a partition's disk by sysfs), in a folder
// "vellix" that only this program's user can write, in a parent that no
// other user can write either (/run for root; seam_lock_parent). Every
// program takes it the same way whatever name it reaches the disk by, and
// the kernel drops it with the last descriptor of its holder: a killed
// program leaves nothing that blocks the next one. The descriptors are
// closed on exec, so no command the holder starts keeps the claim alive.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

class TargetClaim
{
public:
    // What holds a claim; a refusal names it.
    enum Purpose { Installation, Backup, Format };

    TargetClaim() = default;
    ~TargetClaim();
    TargetClaim(const TargetClaim &) = delete;
    TargetClaim &operator=(const TargetClaim &) = delete;

    // Claims every node ("/dev/mmcblk2"), all of them or none. A node that
    // does not exist is skipped: nothing can be written there. 0 on
    // success; -EBUSY when a node is claimed already, by anyone (also by
    // another claim of this process), with *busyNode and *holder (each may
    // be null) telling which and by what; another negative errno when a
    // lock cannot be made. A claim still held is released first.
    int take(const QStringList &nodes, Purpose purpose, QString *busyNode = nullptr, Purpose *holder = nullptr);
    void release();
    bool held() const { return !fds.isEmpty(); }

    // The message that refuses a job because node is claimed by holder, or
    // cannot be claimed (error: the negative errno of take).
    static QString refusal(const QString &node, int error, Purpose holder);

    // The node ("/dev/sda") of the whole disk that holds a folder, on any
    // file system (block_disk_of_file), for a claim of the disk a file is
    // written to: 0 with *node; BLOCK_DISK_NONE when the folder is on no
    // disk (tmpfs); a negative errno when its disk cannot be named
    // (-ENODEV) or the folder cannot be reached.
    static int diskNodeOfFolder(const QString &folder, QString *node);

private:
    QList<int> fds;
};
