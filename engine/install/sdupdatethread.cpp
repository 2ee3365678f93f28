// The installation thread's object, the order of its phases, its set-up and
// its clean-up.
#include "engine/install/sdupdatethread.h"

#include "board/boardtype.h"
#include "board/file_util.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "board/stoprule.h"
#include "board/targetclaim.h"
#include "board/util.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/image_format.h"
#include "engine/writers/mmc.h"
#include "engine/install/sdupdatethreadevent.h"
#include "engine/install/splitrule.h"
#include "board/globals.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <unistd.h>

namespace
{
bool readableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.isFile() && info.isReadable();
}

void removeTree(char *dir)
{
    if (!dir[0])
        return;
    if (access(dir, F_OK) == 0) {
        if (remove_directory(dir) == 0)
            log2file("cleanup tmpdir: %s\n", dir);
        else
            log2file("failed to remove tmpdir: %s\n", dir);
    }
    dir[0] = '\0';
}
} // namespace

QString deviceAccessPath(const QString &node)
{
    return QString::fromStdString(seam_path(node.toStdString()));
}

bool putField(char *field, size_t size, const QByteArray &text)
{
    if (static_cast<size_t>(text.size()) >= size || text.contains('\0')) {
        field[0] = '\0';
        return false;
    }
    memcpy(field, text.constData(), static_cast<size_t>(text.size()) + 1);
    return true;
}

QString imageFormatRefusal(const QString &path, const image_format &format, bool gzipWritable)
{
    if (!image_format_is_no_image(format))
        return QString();
    if (format.kind == IMAGE_KIND_ARCHIVE)
        return QStringLiteral("Image file %1 is a tar archive: extract the image from it first.").arg(path);
    const QString compressed = QStringLiteral("Image file %1 is compressed with %2: decompress it first.");
    if (!gzipWritable)
        return compressed.arg(path, QLatin1String(format.kind == IMAGE_KIND_COMPRESSED ? format.compression : "gzip"));
    switch (format.kind) {
    case IMAGE_KIND_GZIP:
        return QString();
    case IMAGE_KIND_GZIP_EMPTY:
        return QStringLiteral("Image file %1 holds no data once decompressed.").arg(path);
    case IMAGE_KIND_GZIP_SPARSE:
        return QStringLiteral("Image file %1 is an Android sparse image compressed with gzip: decompress it first.")
            .arg(path);
    case IMAGE_KIND_GZIP_ARCHIVE:
        return QStringLiteral("Image file %1 is a tar archive compressed with gzip: extract the image from it first.")
            .arg(path);
    case IMAGE_KIND_GZIP_COMPRESSED:
        return QStringLiteral("Image file %1 is compressed with %2 inside gzip: decompress it first.")
            .arg(path, QLatin1String(format.compression));
    case IMAGE_KIND_GZIP_DAMAGED:
        return QStringLiteral("Failed to decompress file, ret = %1.").arg(QString::fromLocal8Bit(strerror(EBADMSG)));
    case IMAGE_KIND_GZIP_TRUNCATED:
        return wholeDiskWriteFailure(path, WRITE_TRUNCATED);
    default:
        return compressed.arg(path, QLatin1String(format.compression));
    }
}

QString wholeDiskWriteFailure(const QString &path, int rc)
{
    QString message = QStringLiteral("Failed to write image file: %1, retcode: %2.");
    if (rc == WRITE_DAMAGED)
        message = QStringLiteral("Failed to write image file, the compressed data is damaged: %1, retcode: %2.");
    else if (rc == WRITE_TRUNCATED)
        message = QStringLiteral("Failed to write image file, the file ends too early: %1, retcode: %2.");
    else if (rc == WRITE_TOO_BIG)
        message = QStringLiteral("Failed to write image file, the image is larger than the device: %1, retcode: %2.");
    return message.arg(path, QString::number(rc));
}

bool isNullRecord(const install_device &d)
{
    return strcasecmp(d.dev_name, "/dev/null") == 0;
}

bool recordUsed(const install_device &d)
{
    return d.dev_name[0] && !isNullRecord(d);
}

SDUpdateThread::SDUpdateThread(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system,
                               QObject *parent)
    : QThread(parent), osConfig(config), bootDevice(boot), systemDevice(system)
{
}

SDUpdateThread::~SDUpdateThread() = default;

void SDUpdateThread::updateDeviceChanged(const TargetDevice &boot, const TargetDevice &system)
{
    if (isRunning())
        return;
    bootDevice = boot;
    systemDevice = system;
}

void SDUpdateThread::requestCancel()
{
    QMutexLocker lock(&mutex);
    cancelled = true;
    stream_request_cancel();
    // The programs the run starts (the ROCKNIX script, the overlay
    // rebuild) are stopped too.
    stop_request_job();
}

bool SDUpdateThread::isCancelled() const
{
    QMutexLocker lock(&mutex);
    return cancelled;
}

int SDUpdateThread::cancelCheck() const
{
    return isCancelled() ? -ECANCELED : 0;
}

int SDUpdateThread::fail(install_run &r, const QString &message)
{
    // One error event per run: the progress screen shows the first cause.
    if (!r.failed) {
        r.failed = true;
        postErrorMessage(message);
    }
    return -1;
}

bool SDUpdateThread::setCanBeSplit() const
{
    return install_set_can_be_split(osConfig);
}

void SDUpdateThread::run()
{
    install_run r;
    memset(&r, 0, sizeof r);
    {
        // A cancel that came before run() started must survive the reset of
        // the stream's request that every job does when it begins.
        QMutexLocker lock(&mutex);
        stream_clear_cancel();
        stop_clear_job();
        if (cancelled) {
            stream_request_cancel();
            stop_request_job();
        }
    }

    int rc = setUp(r);
    const auto next = [&](int (SDUpdateThread::*phase)(install_run &)) {
        if (rc == 0)
            rc = cancelCheck();
        if (rc == 0)
            rc = (this->*phase)(r);
    };
    next(&SDUpdateThread::rebuildOverlay);
    next(&SDUpdateThread::decideRockchipUfs);
    next(&SDUpdateThread::checkSource);
    next(&SDUpdateThread::prepareDevices);
    if (rc == 0)
        rc = cancelCheck();
    bool wholeDisk = false;
    if (rc == 0) {
        rc = examineSingleImage(r);
        if (rc == 1) {
            wholeDisk = true;
            rc = 0;
        }
    }
    if (!wholeDisk) {
        next(&SDUpdateThread::splitRockchip);
        next(&SDUpdateThread::checkDevices);
    }
    // Nothing was written so far, not even a UFS descriptor: a refusal up
    // to here leaves every target as it was.
    next(&SDUpdateThread::startWriting);
    next(wholeDisk ? &SDUpdateThread::writeWholeDisk : &SDUpdateThread::writeDevices);
    next(&SDUpdateThread::writeUfsIdbloader);
    next(&SDUpdateThread::rocknixStep);
    if (rc == 0)
        rc = cancelCheck();

    // Every phase releases what it wrote; a device still open here is
    // flushed now, and a run whose data did not reach it is no success.
    if (cleanUp(r) < 0 && rc == 0)
        rc = fail(r, QStringLiteral("Failed to write image file: %1.").arg(bootDevice.getFullDevName()));
    {
        // The request was for this job; the next one must not inherit it.
        QMutexLocker lock(&mutex);
        stream_clear_cancel();
        stop_clear_job();
    }
    if (rc == 0 && !r.failed) {
        postFinishMessage(bootDevice, systemDevice);
        log2file("all done.\n");
    } else if (rc != -ECANCELED && !r.failed) {
        // A phase ended the run without saying why; never report it as a success.
        fail(r, QStringLiteral("An unknown error occurred (%1).").arg(rc));
    }
}

int SDUpdateThread::setUp(install_run &r)
{
    // Nothing would be written, and the run would still end as a success.
    if (bootDevice.isNone() && systemDevice.isNone())
        return fail(r, QStringLiteral("No device to install to: the boot and the system device are both none."));
    for (install_device &d : r.devices) {
        d.table_type = PART_TABLE_TYPE_MBR;
        d.sector_size = PART_SECTOR_SIZE;
    }

    const QString dir = osConfig.imagePath + QLatin1Char('/');
    const QString uboot = dir + osConfig.os_rocknix_uboot_bin;
    const QString dtb = dir + osConfig.os_rocknix_dtb;
    putField(r.rocknixUboot, sizeof r.rocknixUboot, QFile::encodeName(uboot));
    putField(r.rocknixDtb, sizeof r.rocknixDtb, QFile::encodeName(dtb));
    if (osConfig.isRocknix) {
        if (!readableFile(uboot))
            return fail(r, QStringLiteral("File not found: %1.").arg(uboot));
        if (!readableFile(dtb))
            return fail(r, QStringLiteral("File not found: %1.").arg(dtb));
    }

    install_device &boot = r.devices[0];
    const QString partmap = dir + osConfig.os_partmap_txt;
    if (!putField(boot.partmap_file, sizeof boot.partmap_file, QFile::encodeName(partmap)))
        return fail(r, QStringLiteral("Path too long: %1").arg(partmap));
    if (!putField(r.imagePath, sizeof r.imagePath, QFile::encodeName(osConfig.imagePath)))
        return fail(r, QStringLiteral("Path too long: %1").arg(osConfig.imagePath));

    gui_setup_progress_report_function("sdupdate_thread", postProgressMessage, postSpeedMessage);

    const QString bootNode = bootDevice.getFullDevName();
    if (!putField(boot.dev_name, sizeof boot.dev_name, QFile::encodeName(bootNode)) ||
        !putField(boot.dev_path, sizeof boot.dev_path, QFile::encodeName(deviceAccessPath(bootNode))))
        return fail(r, QStringLiteral("Path too long: %1").arg(bootNode));

    // The system device is taken here, before anything is written, so that
    // a choice this set cannot honour is refused rather than ignored.
    const QString systemNode = systemDevice.getFullDevName();
    if (systemNode != bootNode) {
        const bool none = systemDevice.isNone();
        if (setCanBeSplit()) {
            const QString node = none ? QStringLiteral("/dev/null") : systemNode;
            install_device &sys = r.devices[1];
            if (!putField(sys.dev_name, sizeof sys.dev_name, QFile::encodeName(node)) ||
                !putField(sys.dev_path, sizeof sys.dev_path, QFile::encodeName(deviceAccessPath(node))))
                return fail(r, QStringLiteral("Path too long: %1").arg(node));
        } else if (!none) {
            return fail(r, QStringLiteral("This image set cannot be split: install it without a separate system "
                                          "device (%1).")
                               .arg(systemNode));
        }
    }

    // The drive the set is read from is never a target, on every road that
    // leads here: it would be overwritten while it is read. Its files are
    // checked one by one as they are reached (a link leads anywhere).
    return checkReadFrom(r, r.imagePath);
}

int SDUpdateThread::checkSource(install_run &r)
{
    if (osConfig.osType == OSConfig::SingleImage) {
        const QString path = osConfig.imagePath + QLatin1Char('/') + osConfig.rawImageFile;
        if (!QFileInfo::exists(path))
            return fail(r, QStringLiteral("File not found: %1").arg(path));
        if (!putField(r.rawImageFile, sizeof r.rawImageFile, QFile::encodeName(path)))
            return fail(r, QStringLiteral("Path too long: %1").arg(path));
    } else if (access(r.devices[0].partmap_file, F_OK) != 0) {
        return fail(r, QStringLiteral("File not found: %1").arg(QFile::decodeName(r.devices[0].partmap_file)));
    }
    // What is read before the layout is known; the images of the layout
    // follow as they are opened, before the first byte is written.
    if (int rc =
            checkReadFrom(r, osConfig.osType == OSConfig::SingleImage ? r.rawImageFile : r.devices[0].partmap_file))
        return rc;
    // What is written besides the layout is opened here, on every road, and
    // written from these descriptors at the end: by then their paths may
    // lead to other files. An idbloader that this run made itself lies in
    // its scratch folder.
    if (osConfig.isRocknix) {
        int64_t dtbSize = 0;
        if (int rc = openChecked(r, r.rocknixUboot, &r.rocknixUbootFile, &r.rocknixUbootSize))
            return rc;
        if (int rc = openChecked(r, r.rocknixDtb, &r.rocknixDtbFile, &dtbSize))
            return rc;
    }
    if (r.idbloaderPath[0])
        return openChecked(r, r.idbloaderPath, &r.idbloaderFile, &r.idbloaderSize, !r.idbloaderTmpDir[0]);
    return 0;
}

int SDUpdateThread::startWriting(install_run &r)
{
    writingStarted = true;
    // Provisioning rewrites the UFS device's logical units: the road's first
    // write, made only once every input has passed its checks.
    if (int rc = provisionUfs(r))
        return rc;
    if (int rc = cancelCheck())
        return rc;
    return lowFormatDevices(r);
}

int SDUpdateThread::lowFormatDevices(install_run &r)
{
    if (!lowFormat)
        return 0;
    for (install_device &d : r.devices) {
        if (!recordUsed(d) || d.low_formatted)
            continue;
        if (int rc = cancelCheck())
            return rc;
        log2file("%s", LOG_RULE_64);
        log2file("Low formating %-20s  ", d.dev_name);
        if (mmc_open(d.dev_path) < 0) {
            const int err = errno; // before the text is built
            const QString node = QFile::decodeName(d.dev_name);
            return fail(r, TargetClaim::openFailure(node, err, QStringLiteral("Fail to low format %1.").arg(node)));
        }
        const int rc = mmc_discard(d.dev_path, 0, d.capacity * PART_SECTOR_SIZE, "", 1, 1, lowformat_callback);
        const int err = rc < 0 ? errno : 0;
        if (mmc_release() < 0)
            return fail(r, QStringLiteral("Fail to low format %1.").arg(QFile::decodeName(d.dev_name)));
        // USB sticks, card readers and many disks have no discard at all:
        // their old content is overwritten by the new tables and images as
        // on any install. A device that has discard but failed it kept its
        // old content, which is not what the user asked for.
        const bool unsupported = rc < 0 && (err == EOPNOTSUPP || err == ENOTSUP);
        if (rc < 0 && !unsupported)
            return fail(r, QStringLiteral("Fail to low format %1.").arg(QFile::decodeName(d.dev_name)));
        d.low_formatted = true;
        log2file(unsupported ? " : no discard support on this device, skipped.\n" : " : done.\n");
        postLowFormatMessage(false, 0);
    }
    return 0;
}

int SDUpdateThread::cleanUp(install_run &r)
{
    for (install_device &d : r.devices) {
        if (d.layout_file)
            fclose(d.layout_file);
        d.layout_file = nullptr;
        for (checked_image &image : d.images) {
            if (image.file)
                fclose(image.file);
            image.file = nullptr;
        }
    }
    for (FILE **file : {&r.wholeDiskFile, &r.idbloaderFile, &r.rocknixUbootFile, &r.rocknixDtbFile}) {
        if (*file)
            fclose(*file);
        *file = nullptr;
    }
    removeTree(r.tmpPackageDir);
    removeTree(r.idbloaderTmpDir);
    const int released = mmc_release();
    mainUnitClaim.release();
    return released;
}
