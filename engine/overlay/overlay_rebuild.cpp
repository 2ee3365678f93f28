#include "engine/overlay/overlay_rebuild.h"

#include "board/boardtype.h"
#include "board/file_util.h"
#include "board/log2file.h"
#include "board/util.h"
#include "engine/tables/partition_node.h"
#include "engine/overlay/rebuild_dtbo.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// The name under which the board itself sees its SD card slot.
QString boardSdCardName(const QString &soc)
{
    if (gCurrentBoardInfo)
        return gCurrentBoardInfo->getSDCardDevName();
    BoardHardwareInfo board;
    board.CPUName = soc;
    return board.getSDCardDevName();
}

// Copies every byte of in to out; false on any short read or write.
bool copyAll(int in, int out, off_t expected)
{
    char buf[64 * 1024];
    off_t copied = 0;
    for (;;) {
        const ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (write_all(out, buf, static_cast<size_t>(n)) != 0)
            return false;
        copied += n;
    }
    return copied == expected;
}
} // namespace

overlay_plan plan_overlay_rebuild(const OSConfig &set, const TargetDevice &boot, const TargetDevice &system,
                                  bool overlayfsDisabled)
{
    overlay_plan plan;
    const QString dir = set.imagePath + QLatin1Char('/');
    const QString image = dir + QLatin1String("dtbo.img");
    if (!QFileInfo::exists(image))
        return plan;

    const bool sameDevice = system.getFullDevName() == boot.getFullDevName();
    bool separate = !sameDevice;
    if (system.isNone())
        separate = false;
    else if (QFileInfo::exists(dir + QLatin1String("dtbo.img.bak")))
        separate = true; // an earlier installation rebuilt the set's image
    if (!separate && set.bootArgsExt.isEmpty() && !overlayfsDisabled)
        return plan;

    plan.rebuild = true;
    plan.soc = OSConfig::getCPUNameUpper();
    plan.output = image;
    plan.mainline = (plan.soc == QLatin1String("RK3399") || plan.soc == QLatin1String("RK3328")) &&
                    !Util::searchStringInFile(image, QStringLiteral("console=ttyFIQ0"));

    // The onboard flash and a card in a reader keep the sources' own root
    // and data devices; a USB, SATA or NVMe disk gets its first two
    // partitions.
    const bool ownDefaults = sameDevice || system.type == TargetDevice::OnboardEMMC ||
                             system.type == TargetDevice::OnboardUFS || system.type == TargetDevice::USBCardReader ||
                             system.isNone();
    if (!ownDefaults) {
        plan.rootDev = partition_node(system.getFullDevName(), 1);
        plan.dataDev = partition_node(system.getFullDevName(), 2);
    }

    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    const QStringList pieces = set.bootArgsExt.split(blanks, Qt::SkipEmptyParts);
    for (const QString &piece : pieces) {
        const QStringList parts = piece.split(QLatin1Char('='));
        if (parts.size() > 1)
            plan.userArgsMap.insert(parts.first(), parts.mid(1).join(QLatin1Char('=')));
        else
            plan.userArgsList.append(piece);
    }

    if (!plan.userArgsMap.contains(QStringLiteral("rootfstype"))) {
        bool btrfs = false;
        for (const QString &type : set.rootfsFsTypes)
            btrfs = btrfs || type.toLower() == QLatin1String("btrfs");
        if (btrfs)
            plan.userArgsMap.insert(QStringLiteral("rootfstype"), QStringLiteral("auto"));
    }

    if (!boot.isNone()) {
        const QString name = boot.type == TargetDevice::USBCardReader ? boardSdCardName(plan.soc) : boot.devName;
        plan.userArgsMap.insert(QStringLiteral("bootdev"), QStringLiteral("/dev/") + name);
    }

    plan.noData = QFileInfo::exists(dir + QLatin1String("userdata.img")) ? overlayfsDisabled : true;
    return plan;
}

int backup_overlay_image(const QString &setDir)
{
    const QByteArray image = (setDir + QLatin1String("/dtbo.img")).toLocal8Bit();
    const QByteArray backup = (setDir + QLatin1String("/dtbo.img.bak")).toLocal8Bit();
    struct stat st = {};
    if (lstat(backup.constData(), &st) == 0)
        return S_ISREG(st.st_mode) ? 0 : -1; // kept from an earlier installation, or something else is in the way
    if (errno != ENOENT)
        return -1;

    const int in = open(image.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (in < 0)
        return -1;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(in);
        return -1;
    }
    // The copy gets its name only once it is complete, so that a torn copy
    // is never taken for the original later.
    QByteArray temp = backup + ".XXXXXX";
    const int out = mkostemp(temp.data(), O_CLOEXEC);
    if (out < 0) {
        close(in);
        return -1;
    }
    bool ok = copyAll(in, out, st.st_size) && fsync(out) == 0;
    ok = close(out) == 0 && ok;
    close(in);
    if (ok && renameat2(AT_FDCWD, temp.constData(), AT_FDCWD, backup.constData(), RENAME_NOREPLACE) != 0) {
        // File systems without the no-replace rename: the name was free a
        // moment ago, and nobody else writes this set directory meanwhile.
        ok = errno == EINVAL && access(backup.constData(), F_OK) != 0 &&
             rename(temp.constData(), backup.constData()) == 0;
    }
    if (!ok) {
        unlink(temp.constData());
        return -1;
    }
    return 0;
}

int rebuild_overlay_for_install(const OSConfig &set, const TargetDevice &boot, const TargetDevice &system,
                                bool overlayfsDisabled, QString *error)
{
    const overlay_plan plan = plan_overlay_rebuild(set, boot, system, overlayfsDisabled);
    if (!plan.rebuild)
        return 0;
    if (backup_overlay_image(set.imagePath) != 0) {
        log2file("failed to backup dtbo.img.\n");
        *error = QStringLiteral("Failed to backup dtbo.img.");
        return -1;
    }
    const int32_t ret = build_dtbo_img(plan.soc, plan.output, plan.mainline, plan.rootDev, plan.dataDev,
                                       plan.userArgsMap, plan.userArgsList, plan.noData);
    if (ret != 0) {
        *error = QStringLiteral("Failed to create dtbo.img, ret code: %1.").arg(ret);
        return -1;
    }
    return 0;
}
