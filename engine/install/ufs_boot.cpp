/*
 * Gets an idbloader onto the logical unit at SCSI address H:0:0:1 of a Rockchip board's UFS
 * device. The steps build on each other: the boot case tells whether the board is concerned, a
 * loader image is picked or generated, the unit is found or provisioned, and then the image is
 * written. No state is kept between calls; the loader path, its temporary directory and the node
 * travel through the caller. The node from the provisioning step is only a claim by the time of
 * the write, which searches again and refuses a different name.
 */
#include "engine/install/ufs_boot.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "engine/install/sdupdatethread.h"
#include "engine/rockchip/idbloader.h"
#include "engine/rockchip/loader_file.h"
#include "engine/ufs/ufs-rockchip.h"
#include "engine/writers/mmc.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace
{
// Counted in 512-byte sectors, so the write starts at byte 64 * 512 = 32768 of the unit.
constexpr int64_t IDB_START_SECTOR = 64;
// The kernel probes the new units after the rescan on its own time, later
// still on a board busy with other work: up to 10 s for the node.
constexpr int NODE_POLLS = 50;
constexpr int NODE_POLL_MS = 200;

// Goes through deviceAccessPath like the write does, so both look at the same path. F_OK tests
// existence only, not whether the node can be opened.
bool present(const QString &node)
{
    return access(deviceAccessPath(node).toLocal8Bit().constData(), F_OK) == 0;
}

QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

QString notFound()
{
    return QStringLiteral("Fail to find the boot unit of the UFS device.");
}
} // namespace

// Board first, boot device second: the boot device matters only on an RK board with UFS flash. The
// CPU name is compared in upper case, so "rk3576" counts too.
ufs_boot_case rockchip_ufs_boot_case(const BoardHardwareInfo &board, const TargetDevice &boot)
{
    if (!board.isOnboardFlashUFS() || !board.CPUName.toUpper().startsWith(QLatin1String("RK")))
        return UFS_BOOT_NONE;
    return boot.type == TargetDevice::OnboardUFS || boot.type == TargetDevice::NullDevice ? UFS_BOOT_APPLIES
                                                                                          : UFS_BOOT_OTHER_DEVICE;
}

// Resolves each block device's class link to its real sysfs path and matches the SCSI address in
// it, so the disk's letter plays no part.
QString ufs_find_boot_unit()
{
    const QString classDir = sysPath(QStringLiteral("/sys/class/block"));
    // Trailing slashes go first: a root of "/" becomes empty and nothing is stripped below, while
    // "/tmp/r/" becomes "/tmp/r".
    QString root = QString::fromStdString(seam_system_root());
    while (root.endsWith(QLatin1Char('/')))
        root.chop(1);
    // .../<controller>.ufs/host<H>/target<H>:0:0/<H>:0:0:1/block/<name>
    static const QRegularExpression address(
        QStringLiteral("^/sys/devices/.*\\.ufs/host(\\d+)/target\\1:0:0/\\1:0:0:1/block/([^/]+)$"));
    const QStringList names =
        QDir(classDir).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString &name : names) {
        // A link that leads nowhere gives an empty path, which fails the tests below.
        QString path = QFileInfo(classDir + QLatin1Char('/') + name).canonicalFilePath();
        if (!root.isEmpty()) {
            // The added slash keeps a root "/tmp/r" from accepting a path below "/tmp/r2".
            if (!path.startsWith(root + QLatin1Char('/')))
                continue;
            path = path.mid(root.size());
        }
        // The back-references demand one host number throughout:
        // host0/target0:0:0/0:0:0:1/block/sdb matches, 0:0:0:0 does not. A partition such as
        // block/sdb/sdb1 fails because nothing may follow the disk's name.
        const QRegularExpressionMatch m = address.match(path);
        // Its node may follow the sysfs entry a little later; until then
        // the unit is not there to be written.
        if (m.hasMatch() && m.captured(2) == name) {
            const QString node = QStringLiteral("/dev/") + name;
            return present(node) ? node : QString();
        }
    }
    return QString();
}

int choose_ufs_idbloader(const OSConfig &set, QString *path, QString *tmpDir, QString *error)
{
    // Cleared before any exit, so a non-empty *tmpDir always means there is a directory to remove.
    path->clear();
    tmpDir->clear();
    const QString dir = set.imagePath + QLatin1Char('/');
    if (!set.os_idbloader_img.isEmpty() && QFileInfo(dir + set.os_idbloader_img).isFile()) {
        *path = dir + set.os_idbloader_img;
        return 0;
    }
    // A ROCKNIX u-boot needs the loader of its own build.
    if (!set.os_rocknix_uboot_bin.isEmpty() && QFileInfo::exists(dir + set.os_rocknix_uboot_bin)) {
        *error = QStringLiteral("File not found: idbloader.img.");
        return -1;
    }

    // mkdtemp replaces the X's inside this buffer, so afterwards it holds the real directory name.
    QByteArray made = QByteArray::fromStdString(seam_scratch_dir()) + "/img.XXXXXX";
    if (!mkdtemp(made.data())) {
        *error = QStringLiteral("Failed to mkdtemp.");
        return -1;
    }
    const QString file = QString::fromLocal8Bit(made) + QLatin1String("/idbloader.img");
    const int ret =
        gen_idbloader_img(OSConfig::getCPUNameUpper().toLatin1().constData(), file.toLocal8Bit().constData());
    if (ret != 0) {
        // *tmpDir is not set yet, so the caller could not remove the directory.
        remove_directory(made.constData());
        if (ret == -1)
            *error = QStringLiteral("Dose not support this model.");
        else if (ret == -2)
            *error = QStringLiteral("Failed to create file %1.").arg(file);
        else
            *error = QStringLiteral("Failed to write file %1.").arg(file);
        return -1;
    }
    *path = file;
    *tmpDir = QString::fromLocal8Bit(made);
    return 0;
}

int provision_ufs_boot_unit(const QString &idbloader, QString *node, QString *error)
{
    *node = ufs_find_boot_unit();
    // A unit that is already there skips ufs_init, so a repeated installation does not provision
    // the device again.
    if (node->isEmpty()) {
        log2file("not found %s, will call ufs_init\n", "the UFS boot unit (LUN 1)");
        if (ufs_init(0) != 0) {
            *error = QStringLiteral("Fail to init UFS drive.");
            return -1;
        }
        log2file("ufs_init return 0\n");
        // The kernel adds the new units after the host rescan, a little later.
        for (int i = 0; i < NODE_POLLS && node->isEmpty(); ++i) {
            QThread::msleep(NODE_POLL_MS);
            *node = ufs_find_boot_unit();
        }
        if (node->isEmpty()) {
            *error = QStringLiteral("Fail to init UFS drive.");
            return -1;
        }
    }
    if (!QFileInfo::exists(idbloader)) {
        *error = QStringLiteral("File not found: %1, this file is required to boot system from UFS.").arg(idbloader);
        return -1;
    }
    return 0;
}

int write_ufs_boot_idbloader(const QString &node, const QString &idbloader, FILE *file, int64_t size, QString *error)
{
    // Whatever was written before must have reached its device.
    if (mmc_release() < 0) {
        *error = QStringLiteral("Failed to write image file: %1.").arg(node);
        return -1;
    }
    // Kept in a local because w below holds only a raw pointer into it until the write is over.
    const QByteArray dev = deviceAccessPath(node).toLocal8Bit();
    // Looked for again right before writing: disks that came or went since
    // the provisioning may have moved the boot unit to another name.
    if (node.isEmpty() || ufs_find_boot_unit() != node) {
        *error = notFound();
        // The empty node needs its own test: a failed search returns "" as well and would compare
        // equal.
        return -1;
    }
    const loader_write w{
        .dev_path = dev.constData(),
        .node = node,
        .name = idbloader,
        .file = file,
        .size = size,
        .offset = IDB_START_SECTOR * 512,
        .writer = write_rk_idb,
        .done_part = QStringLiteral("root"),
        .fit = [&idbloader](int64_t size, int64_t unitBytes, QString *why) -> int64_t {
            if (size <= 0) {
                *why = QStringLiteral("Cannot get file size: %1.").arg(idbloader);
                return -1;
            }
            if (size > unitBytes) {
                *why = QStringLiteral("File too big: %1.").arg(idbloader);
                return -1;
            }
            // The result is the size of the whole unit, not of the loader; a negative value
            // refuses the write with the reason in *why.
            return unitBytes;
        },
    };
    const int ret = write_loader_file(w, error);
    if (ret != 0)
        return ret;
    log2file(" : done.\n");
    log2file("%s", LOG_RULE_77);
    return 0;
}
