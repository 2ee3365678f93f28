// One writer per target disk. An installation, a backup or a format claims
// the whole disks it writes or reads before its first byte and holds the
// claim until its last step has ended; a second one, in this program or in
// another program of any user, is refused.
//
// A claim is an exclusive BSD lock (flock) on the whole disk's device node
// itself (a partition's disk by sysfs), as the system's own tools take it:
// udev leaves a locked disk alone, and the partitioning and file-system
// tools wait for it with their lock option. Every program of every user
// meets it there, and only a user who may write the disk can open its node
// to lock it: a claim is refused to anyone else. Beside it a lock file
// named after the disk's device number, in a folder "vellix" that only
// this program's user can write (/run for root; seam_lock_parent), tells
// this user's other programs what holds the disk, and makes every name of
// one disk one claim; it is removed when the claim is released. The kernel
// drops both locks with the last descriptor of their holder: a killed
// program leaves nothing that blocks the next one. The descriptors are
// closed on exec, so no command the holder starts keeps the claim alive.
//
// A job that writes its disks also holds them open exclusively (O_EXCL),
// which the kernel refuses while anything mounts, swaps on or stacks a
// device over the disk or a partition of it, and which keeps all of that
// from starting while the job writes. A loop device over the disk or a
// partition takes no such claim: it is looked for in sysfs instead.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

class TargetClaim
{
public:
    // What holds a claim; a refusal names it. Other: a program that left
    // no lock file of this user (another user's, or a system tool).
    enum Purpose { Installation, Backup, Format, Other };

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
    bool held() const { return !disks.isEmpty(); }
    // Makes the disks that other holds part of this claim, held as other
    // held them, with the refusals other has still to tell; other then
    // holds nothing. A job hands over so a disk it took after this claim
    // was taken (a unit that a rescan made anew under a node of this
    // claim), so that one claim holds every disk of the job to its end.
    // What this claim held under a node that other now holds goes: that
    // node no longer leads to it, and it is not the disk being written.
    void adopt(TargetClaim &other);

    // For a job that writes the disks it holds: refuses a disk that is
    // mounted, used as swap, held by a device stacked on it or read by a
    // loop device (it or one of its partitions), or that another program
    // has open exclusively, and
    // holds every other one open exclusively until yieldExclusive or
    // release. 0; or a negative errno (-EBUSY when in use) with the
    // refusal's text, and no disk held exclusively. A claim of files holds
    // nothing exclusively.
    int holdExclusive(QString *refusal);
    // The program's own mount of the USB drive, where it looks for image
    // sets, is its own to give up before that drive is written: left
    // mounted, its file system would write back over the new images.
    // Unmounts it where a partition of a held disk among usbNodes (the USB
    // drives the job writes) is mounted there, unless readFrom (what the
    // job reads) lies below it; what stays mounted is refused by
    // holdExclusive.
    void unmountOwnMedia(const QStringList &usbNodes, const QString &readFrom);
    // Gives the exclusive opens up, the claim stays.
    void yieldExclusive();
    // Gives way to a step whose own tools open or mount these partitions
    // ("/dev/mmcblk2p1", any name of them): the kernel refuses a
    // partition's exclusive open and its mount while its disk is held so.
    // The hold of each disk that has one of them is traded for exclusive
    // opens of every other partition of that disk, which the kernel lets
    // stand beside the step's own, and with which it still refuses every
    // other exclusive open of the whole disk and every mount of those
    // partitions. A disk that has none of them stays held whole.
    void giveWay(const QStringList &partitions);
    // After a give-way: takes back the whole of every disk that gave way,
    // each on its own. A disk that something took meanwhile stays without
    // the hold (the claim and what can be held of its partitions still
    // stand) while the others are held again;
    // its refusal is kept for takeLostHolds, once however often it is
    // tried again. 0 when every disk is held; -EBUSY when one is not.
    int retakeExclusive();
    // The refusals of the disks that a retake lost since the last call.
    QStringList takeLostHolds();
    bool holdsExclusive() const;

    // What forbids a job to write node (reading false), or to copy it whole
    // (reading true: only a file system mounted read-write from it does):
    // the refusal's text naming the partition and its use; "" when nothing
    // does, or node is no block device that sysfs knows.
    static QString useRefusal(const QString &node, bool reading, bool ownMediaCount = true);
    // "" when an installation could hold node exclusively now, else why not
    // (for the choice of a device: what would be refused is not offered).
    // The program's own mount of the USB drive does not count: the
    // installation gives it up first.
    static QString writeRefusal(const QString &node);
    // The same for a job whose own mount of the disk is the one at ownMount
    // (a format gives up its medium's mount itself). With onlyPartition
    // (a node), only uses of the whole disk and of that partition count:
    // the installer card's other partitions carry the running system,
    // which the card's format leaves where it is.
    static QString writeRefusal(const QString &node, const QString &ownMount, const QString &onlyPartition = QString());

    // The message that refuses a job because node is claimed by holder, or
    // cannot be claimed (error: the negative errno of take).
    static QString refusal(const QString &node, int error, Purpose holder);

    // What a failed open of an installation's target (errno err) tells the
    // user: where its path leads to something that is no disk (a FIFO, a
    // character device, put there or swapped in since the claim), the
    // claim's own refusal; else otherwise.
    static QString openFailure(const QString &node, int err, const QString &otherwise);

    // The node ("/dev/sda") of the whole disk that holds a folder, on any
    // file system (block_disk_of_file), for a claim of the disk a file is
    // written to: 0 with *node; BLOCK_DISK_NONE when the folder is on no
    // disk (tmpfs); a negative errno when its disk cannot be named
    // (-ENODEV) or the folder cannot be reached.
    static int diskNodeOfFolder(const QString &folder, QString *node);

private:
    struct Held {
        int lockFd = -1;      // the lock file in this user's folder
        int nodeFd = -1;      // the whole disk's node: the lock of every user
        int exclusiveFd = -1; // the exclusive open of a written disk
        // During a give-way, and of a disk a retake lost: exclusive opens
        // of the partitions no step opens, by device number.
        std::vector<std::pair<dev_t, int>> partitionFds;
        bool lost = false;  // a retake found the disk taken (told once)
        bool block = false; // the node is a block device
        dev_t disk = 0;
        std::string lockPath;
        std::string nodePath; // as this process opens it
        QString node;         // as given
    };

    // Closes what held the partitions, then opens the whole disk
    // exclusively: 0, or a negative errno with the refusal's text.
    static int holdWhole(Held &h, QString *refusal);
    static void closePartitionHolds(Held &h);
    // Lets go of everything of one disk.
    static void releaseHeld(Held &h);
    // Holds every partition of the disk but those opened, where it can.
    static void holdPartitions(Held &h, const std::vector<dev_t> &opened);

    QList<Held> disks;
    QStringList lostNotes;
};

// Asks the kernel to re-read the partition table of the disk that fd (a
// descriptor of a whole disk) names, through the exclusive open of the
// claim of this process that holds it: the kernel refuses a re-read on any
// other descriptor while it is held so. The request's result (0 or -1
// with errno); -1 with ENOENT when no claim holds the disk exclusively.
int target_claim_reread_partitions(int fd);
