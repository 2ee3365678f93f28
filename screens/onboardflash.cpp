#include "screens/onboardflash.h"

#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "catalogue/osconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTextStream>

QString onboardFlashDiskName()
{
    if (!gCurrentBoardInfo)
        return QString();
    QString node = gCurrentBoardInfo->getOnboardFlashDevFullName();
    if (node.startsWith(QLatin1String("/dev/")))
        node = node.mid(5);
    return node;
}

TargetDevice nullTargetDevice()
{
    return TargetDevice{TargetDevice::NullDevice, QStringLiteral("null"), QString()};
}

TargetDevice onboardFlashTarget()
{
    const QString name = onboardFlashDiskName();
    if (!boardHasOnboardFlash() || name.isEmpty() || !Util::isDeviceInPartitions(name))
        return nullTargetDevice();
    if (gCurrentBoardInfo->isOnboardFlashUFS())
        return TargetDevice{TargetDevice::OnboardUFS, name, QString()};
    if (gCurrentBoardInfo->hasOnboardEMMC())
        return TargetDevice{TargetDevice::OnboardEMMC, name, QString()};
    return nullTargetDevice();
}

QString onboardFlashKindText()
{
    return gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashType() : QStringLiteral("eMMC Flash");
}

QString incompleteFlashText()
{
    return QStringLiteral("Warning: %1 holds an incomplete system").arg(onboardFlashKindText());
}

bool isRockchipBoard()
{
    return OSConfig::getCPUNameUpper().startsWith(QLatin1String("RK"));
}

bool boardHasOnboardFlash()
{
    return gCurrentBoardInfo && (gCurrentBoardInfo->isExistEMMC() || gCurrentBoardInfo->isExistUFS());
}

namespace
{
// Mount-table fields write blanks and a few other bytes as \ooo.
QString unescapeMountField(const QString &field)
{
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] == QLatin1Char('\\') && i + 3 < field.size()) {
            bool ok = false;
            const int code = field.mid(i + 1, 3).toInt(&ok, 8);
            if (ok) {
                out += QChar(code);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// "sda1" -> "sda", "mmcblk0p1" -> "mmcblk0", "nvme0n1p2" -> "nvme0n1"; the
// kernel's own parent link is asked first.
QString diskOfPartition(const QString &partition)
{
    const QFileInfo link(QString::fromStdString(seam_path("/sys/class/block/" + partition.toStdString())));
    if (link.exists() && QFileInfo::exists(link.canonicalFilePath() + QLatin1String("/partition")))
        return QFileInfo(QFileInfo(link.canonicalFilePath()).path()).fileName();
    static const QRegularExpression numbered(QStringLiteral("^((?:mmcblk|nvme|loop).*\\d)p\\d+$"));
    const QRegularExpressionMatch m = numbered.match(partition);
    if (m.hasMatch())
        return m.captured(1);
    static const QRegularExpression scsi(QStringLiteral("^((?:sd|hd|vd)[a-z]+)\\d+$"));
    const QRegularExpressionMatch s = scsi.match(partition);
    if (s.hasMatch())
        return s.captured(1);
    return partition;
}
} // namespace

QString diskHoldingPath(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QFile mounts(QString::fromStdString(seam_path(std::string("/proc/mounts"))));
    if (!mounts.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    const QString target = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString bestSource;
    int bestLength = -1;
    QTextStream in(&mounts);
    while (!in.atEnd()) {
        const QStringList fields = in.readLine().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        if (fields.size() < 2 || !fields[0].startsWith(QLatin1String("/dev/")))
            continue;
        const QString dir = QDir::cleanPath(unescapeMountField(fields[1]));
        const bool inside = target == dir || dir == QLatin1String("/") || target.startsWith(dir + QLatin1Char('/'));
        if (inside && dir.size() > bestLength) {
            bestLength = static_cast<int>(dir.size());
            bestSource = unescapeMountField(fields[0]).mid(5);
        }
    }
    return bestSource.isEmpty() ? QString() : diskOfPartition(bestSource);
}
