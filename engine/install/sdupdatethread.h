// The installation thread: installs one OS image set onto a boot device and,
// for Rockchip parameter layouts, an optional separate system device. It
// reports only through the events of sdupdatethreadevent.h.
//
// run() goes through its phases in a fixed order; every phase is one member
// function. Each phase returns 0 to go on, or a negative value to end the
// run: it has then either posted exactly one error event (through fail()),
// or returned -ECANCELED without any event because a cancel was requested.
// run() itself runs the clean-up on every way out and posts the finish event
// only when every phase succeeded.
#pragma once

#include "board/targetclaim.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "engine/tables/part.h"

#include <QMutex>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <cstdio>

// Text fields of the storage records: 254 usable characters.
constexpr int INSTALL_PATH_LEN = 255;
// Longer paths that never reach a fixed storage field (temporary trees).
constexpr int INSTALL_LONG_PATH_LEN = 4096;

// An image of a layout as it was checked: opened once, before anything is
// written, and written from this very descriptor, since by then its path
// may lead to another file. state is the layout's own (open, none, excluded,
// missing); file is set only for an open one and closed once written.
struct checked_image {
    int state;
    FILE *file;
    int64_t size;
    // Bytes the image may take from the entry's start: what its table
    // gives the entry.
    int64_t room;
};

// Per-device record of a run: index 0 the boot device, 1 the system device.
struct install_device {
    int table_type; // PART_TABLE_TYPE_MBR (initial), _GPT or _RK
    // The device's current MBR/EBR partitions, read before writing (log only).
    mbr_part_info mbr_parts[MBR_PARTS_MAX];
    // MBR partitions to create, in layout order.
    mbr_part new_mbr_parts[MBR_PARTS_MAX];
    // The entries of the layout file, in file order.
    partinfo map_parts[MAP_PARTS_MAX];
    int mbr_count;
    int map_part_count; // negative when the layout was refused
    int new_mbr_count;
    int64_t capacity; // 512-byte units
    int sector_size;  // logical sector size in bytes; 512 initially
    // Device node as reported ("/dev/mmcblk2", "/dev/null"); empty: unused.
    char dev_name[INSTALL_PATH_LEN];
    // Layout file to parse for this device.
    char partmap_file[INSTALL_PATH_LEN];
    // The layout file as it was opened and checked (null until then; the
    // single-image road opens it, checkDevices otherwise): parsed from this
    // descriptor, and the parameter block of a legacy Rockchip layout is
    // written from it, so that the table and that block hold one text.
    FILE *layout_file;
    int64_t layout_size;
    // The node as this process opens it: dev_name below the system root
    // (the same text on the real machine).
    char dev_path[INSTALL_LONG_PATH_LEN];
    // The device was discarded (low format) in this run.
    bool low_formatted;
    // The images of map_parts, checked and kept open for the writing.
    checked_image images[MAP_PARTS_MAX];
};

// State of one run, local to run() and handed to every phase.
struct install_run {
    install_device devices[2];
    // The set directory in the file system's encoding (QFile::encodeName),
    // like every path of the run.
    char imagePath[INSTALL_PATH_LEN];
    // Directory the Rockchip parameter parser takes the images from; empty
    // means imagePath (an unpacked firmware package sets its own).
    char layoutImageDir[INSTALL_PATH_LEN];
    // OS type 15: the single image file (imagePath/rawImageFile).
    char rawImageFile[INSTALL_PATH_LEN];
    // A whole-disk image chosen by the single-image examination.
    char wholeDiskImage[INSTALL_PATH_LEN];
    // That image once checked against the boot device: written from this
    // very descriptor (null for a Null target, which is not written), by
    // the gzip writer when it is gzip.
    FILE *wholeDiskFile;
    int64_t wholeDiskSize;
    bool wholeDiskGzip;
    // Temporary directory of an unpacked firmware package; removed by the
    // clean-up when set.
    char tmpPackageDir[INSTALL_LONG_PATH_LEN];
    // Rockchip UFS boot: flag, boot-unit node ("/dev/sdb"), the idbloader to
    // write there and the temporary directory a built-in one was written to
    // (removed by the clean-up when set).
    bool isRockchipUfs;
    char ufsBootNode[INSTALL_PATH_LEN];
    char idbloaderPath[INSTALL_PATH_LEN];
    char idbloaderTmpDir[INSTALL_LONG_PATH_LEN];
    // The record (0, the boot device) that is the UFS device's system unit,
    // which provisioning reshapes; -1 when no record writes it. Its capacity and
    // sector size are those provisioning will give it (ufsPredicted) or, on
    // a device that needs none, those it has; mainUnitDevice is the device
    // number its node had when measured.
    int ufsMainRecord;
    bool ufsPredicted;
    uint64_t mainUnitDevice;
    // ROCKNIX: the board's u-boot file and device tree in the set directory.
    char rocknixUboot[INSTALL_LONG_PATH_LEN];
    char rocknixDtb[INSTALL_LONG_PATH_LEN];
    // The boot loaders and the device tree as they were checked (null until
    // then): written from these very descriptors, as the images are.
    FILE *idbloaderFile;
    int64_t idbloaderSize;
    FILE *rocknixUbootFile;
    int64_t rocknixUbootSize;
    FILE *rocknixDtbFile;
    // A phase posted an error.
    bool failed;
};

// A "/dev/..." node as this process opens it, below the system root.
QString deviceAccessPath(const QString &node);

// Copies text into a fixed field of the records; false, with the field
// emptied, when it does not fit or holds a NUL.
bool putField(char *field, size_t size, const QByteArray &text);

struct image_format;
// The refusal of an image by what its bytes hold (image_format.h), naming
// the file; empty when it may be written. The whole-disk road inflates
// gzip of raw data; no writer of a layout inflates anything.
QString imageFormatRefusal(const QString &path, const image_format &format, bool gzipWritable);
// The failed write of a whole-disk image, with the writer's result. The
// faults of a gzip image's own data, most found only as it is read, after
// its first bytes are on the device, are named before the path, so that
// the panel's three lines still show them.
QString wholeDiskWriteFailure(const QString &path, int rc);

// The Null target: its node is "/dev/null" (in any case); it is measured
// but never written.
bool isNullRecord(const install_device &d);
// A record that names a device to write: set, and not the Null target.
bool recordUsed(const install_device &d);

class SDUpdateThread : public QThread
{
    Q_OBJECT

public:
    SDUpdateThread(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system,
                   QObject *parent = nullptr);
    ~SDUpdateThread() override;

    // Replaces both devices while the thread is not running; does nothing
    // while it runs.
    void updateDeviceChanged(const TargetDevice &boot, const TargetDevice &system);

    // Asks a running installation to stop: sets the flag under the mutex and
    // the transfer stream's cancel request, so the writer in progress stops
    // at its next chunk. The thread then releases the device, removes its
    // temporary files and ends without an error or finish event.
    void requestCancel();
    bool isCancelled() const;

    mutable QMutex mutex; // guards cancelled
    OSConfig osConfig;
    TargetDevice bootDevice;
    TargetDevice systemDevice;
    bool lowFormat = false;
    bool overlayfsDisabled = false; // the split may also set it
    bool cancelled = false;
    QStringList excludedFiles;
    // The claim that holds the boot and system device for this run, when
    // the caller holds one (set before start; the caller leaves it alone
    // until the thread has ended or reported its end). The ROCKNIX step
    // gives the exclusive hold of the boot device way to its own mount of
    // the boot partition alone and takes the whole device again; the claim
    // stands throughout, and a hold it cannot take back is the claim's to
    // tell (takeLostHolds). A UFS system unit that provisioning made anew
    // joins it (TargetClaim::adopt) before its first byte.
    TargetClaim *targetClaim = nullptr;
    // Set when every check has passed and the first write to a target may
    // follow: until then a run leaves its targets as they were. Read once
    // the thread has ended.
    std::atomic<bool> writingStarted{false};

private:
    // The UFS boot unit, from its claim to its last byte.
    TargetClaim bootUnitClaim;
    // The UFS system unit, when provisioning made it a device other than
    // the one claimed before the run, until it is handed to targetClaim;
    // held here to the thread's end only where the caller holds no claim.
    TargetClaim mainUnitClaim;

protected:
    void run() override;

private:
    // ---- phases, in the order run() calls them ----

    // Zeroes the records; forms the ROCKNIX paths and, for a ROCKNIX set,
    // checks that both files exist and are readable; sets the boot record's
    // layout file, imagePath, the transfer hooks and the boot node. Takes
    // the system device: a device other than the boot device fills the
    // system record (a Null one as "/dev/null") when the set can be split,
    // and is refused when it cannot (a Null one is then just ignored).
    // (sdupdatethread.cpp)
    int setUp(install_run &r);

    // Rebuilds imagePath/dtbo.img when the set brings one and the targets,
    // the extra kernel arguments or the overlay switch ask for it. Reads
    // osConfig, bootDevice, systemDevice, overlayfsDisabled, the system
    // record's dev_name (already set by setUp). Changes only files in the
    // set directory. (sdupdatethread_overlay.cpp)
    int rebuildOverlay(install_run &r);

    // Decides the Rockchip UFS boot case and picks the idbloader: sets
    // r.isRockchipUfs, r.ufsBootNode, r.idbloaderPath (and
    // r.idbloaderTmpDir when a built-in image was written). Writes nothing
    // to a device. (sdupdatethread_ufs.cpp)
    int decideRockchipUfs(install_run &r);

    // OS type 15: imagePath/rawImageFile must exist (sets r.rawImageFile);
    // any other type: the boot record's layout file must exist. Opens and
    // checks the ROCKNIX u-boot and device tree and the UFS idbloader into
    // r.rocknixUbootFile, r.rocknixDtbFile and r.idbloaderFile (checks the
    // open ones again). (sdupdatethread.cpp)
    int checkSource(install_run &r);

    // Provisions the UFS device when r.isRockchipUfs is set and its boot
    // unit is missing; checks that r.idbloaderPath exists; then claims the
    // unit (claimBootUnit). Called by startWriting alone: the descriptors
    // it writes are the road's first write. (sdupdatethread_ufs.cpp)
    int provisionUfs(install_run &r);
    // Claims r.ufsBootNode for writing as the other targets were claimed
    // before the thread started, and checks again what the run has read so
    // far against every target, the unit now among them: the set, the
    // layout and loaders, and every image kept open, on its descriptor.
    int claimBootUnit(install_run &r);
    // The UFS system unit as provisioning left it: measured again and
    // refused unless it is what the checks used; claimed when its node now
    // leads to another device, and then held by targetClaim in place of the
    // device it replaced. (sdupdatethread_ufs.cpp)
    int checkProvisionedMainUnit(install_run &r);
    // Where the UFS device still needs provisioning, the system unit's
    // record gets the size and sector size its configuration will give it.
    // 1 when it did, 0 when the device is to be measured as it is.
    // (sdupdatethread_ufs.cpp)
    int predictUfsMainUnit(install_run &r, install_device &d);

    // Measures each used record (accessible node, capacity, sector size,
    // current MBR/EBR table into mbr_parts for the log); the UFS system unit
    // of a device still to be provisioned as provisioning will leave it. Writes nothing: the
    // low format runs later, through lowFormatDevices, once the inputs have
    // been checked. (sdupdatethread_prepare.cpp)
    int prepareDevices(install_run &r);

    // OS type 15 only (returns 0 at once otherwise). Tells a parameter file,
    // a firmware package and a whole-disk image apart. A parameter file or
    // an unpacked package becomes the boot record's partmap_file (an
    // unpacked package also sets r.layoutImageDir and r.tmpPackageDir) and
    // the function returns 0: the layout phases follow. A whole-disk image
    // (r.wholeDiskImage) is checked against the boot device and kept open
    // in r.wholeDiskFile; the function returns 1: the split and the layout
    // phases are skipped, writeWholeDisk writes it after startWriting.
    // Writes nothing. (sdupdatethread_single.cpp)
    int examineSingleImage(install_run &r);
    // Writes r.wholeDiskFile over the boot device from byte 0, after the
    // table areas at both ends are cleared; 0 at once without one.
    // (sdupdatethread_single.cpp)
    int writeWholeDisk(install_run &r);

    // Rockchip boot and system split, when it applies: writes the rewritten
    // copies of parameter.txt and points both records' partmap_file at
    // them; may set overlayfsDisabled.
    // (sdupdatethread_rksplit.cpp)
    int splitRockchip(install_run &r);

    // For the boot and then the system record: opens the layout once (unless
    // open already) and parses it from that descriptor, checks every entry
    // and image (what it holds, its size against its partition and the
    // device, the disk it lies on) and keeps the checked images open in the
    // record, the layout itself as the image of a parameter block. Writes
    // nothing. (sdupdatethread_layout.cpp)
    int checkDevices(install_run &r);
    // The one door to the first byte, on both roads: every input has been
    // checked when it is reached. The UFS provisioning goes here
    // (provisionUfs), then the low format (lowFormatDevices).
    // (sdupdatethread.cpp)
    int startWriting(install_run &r);
    // Per checked record: the partition table, the re-read and every image
    // in layout order from its checked descriptor; releases the device after
    // each one. (sdupdatethread_layout.cpp)
    int writeDevices(install_run &r);
    // Checks made before anything is written: the table of a parsed record
    // by the table writer's rules, and a ROCKNIX u-boot against its room on
    // the boot device. (sdupdatethread_layout.cpp)
    int checkTable(install_run &r, const install_device &d);
    int checkRocknixUboot(install_run &r);
    // Table and images of one checked record (0 boot, 1 system).
    int writeDevice(install_run &r, int index);

    // Writes r.idbloaderFile to r.ufsBootNode when r.isRockchipUfs is set
    // and the boot device is not a Null target; returns 0 at once
    // otherwise. (sdupdatethread_ufs.cpp)
    int writeUfsIdbloader(install_run &r);

    // ROCKNIX set with a boot device that is not a Null target: writes
    // r.rocknixUbootFile into the idbloader area of the boot device and runs
    // the device-tree switch script on r.rocknixDtbFile in a private
    // directory, the exclusive hold of the boot device given way to the
    // script's mount and taken again after it; returns 0 at once for any
    // other set. (sdupdatethread_rocknix.cpp)
    int rocknixStep(install_run &r);

    // Runs on every way out of run(): closes the checked images and loaders
    // not yet written, removes r.tmpPackageDir and r.idbloaderTmpDir when set, and
    // releases the open device; returns the release's result.
    // (sdupdatethread.cpp)
    int cleanUp(install_run &r);

    // ---- services for the phases ----

    // Posts the one error event of the run, logs it, sets r.failed and
    // returns -1.
    int fail(install_run &r, const QString &message);
    // Takes node into claim for the installation and holds it exclusively,
    // as the targets claimed before the run are held; a refused hold gives
    // the claim up again, and either refusal fails the run with its words.
    // (sdupdatethread_ufs.cpp)
    int claimAndHold(install_run &r, TargetClaim &claim, const QString &node);
    // -ECANCELED when a cancel was requested, else 0: phases test it between
    // their steps and return it as it stands.
    int cancelCheck() const;
    // Discards every prepared record not yet discarded, when lowFormat is
    // set; called by startWriting alone.
    int lowFormatDevices(install_run &r);
    // True for a set whose parameter layout may be split over two devices.
    bool setCanBeSplit() const;
    // Refuses a file or folder that the run reads (path, or fd when it is
    // open, which is then what counts) when it lies on a disk the run
    // writes, or on a block device whose disk cannot be known; 0 when it
    // may be read, also when it cannot be reached (its reader tells).
    // (sdupdatethread_sources.cpp)
    int checkReadFrom(install_run &r, const char *path, int fd = -1);
    // Opens a file that the run writes out of the layout (a boot loader, the
    // device tree) once, and checks that descriptor as checkReadFrom does
    // unless prove is false (a file this run made itself); a file open
    // already is checked again, on its descriptor. 0, or the failure posted
    // (*file null when it was the open that failed).
    // (sdupdatethread_sources.cpp)
    int openChecked(install_run &r, const char *path, FILE **file, int64_t *size, bool prove = true);
};
