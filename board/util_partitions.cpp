#include "board/util.h"

#include "board/seams.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <blkid.h>
#include <vector>

namespace
{
// Lines of the kernel's partition list, split into fields; false when unreadable.
bool readPartitionLines(QList<QStringList> &lines)
{
    QFile file(QString::fromStdString(seam_path("/proc/partitions")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // procfs files report no size, so read until a read returns nothing.
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine())
        lines << QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
    return true;
}

bool isNumber(const QString &field)
{
    return !field.isEmpty() && Util::isdigitstr(field.toLatin1().constData());
}

// Whether the kernel's name is a partition of the disk: the disk's name, a
// "p" where that ends in a digit, and a number. A mere prefix is not enough:
// loop1 is not a disk of loop18, nor mmcblk0 of mmcblk0boot0.
bool isPartitionOf(const QString &name, const QString &disk)
{
    if (disk.isEmpty() || !name.startsWith(disk))
        return false;
    QStringView rest = QStringView(name).mid(disk.size());
    if (disk.back().isDigit()) {
        if (!rest.startsWith(QLatin1Char('p')))
            return false;
        rest = rest.mid(1);
    }
    return !rest.isEmpty() && std::all_of(rest.begin(), rest.end(), [](QChar c) { return c.isDigit(); });
}

void probeNode(const QByteArray &node, QMap<QString, QString> &labels, QMap<QString, QString> &types)
{
    blkid_probe probe = blkid_new_probe_from_filename(node.constData());
    if (!probe)
        return;
    blkid_do_probe(probe);
    const char *label = nullptr, *type = nullptr;
    if (blkid_probe_lookup_value(probe, "LABEL", &label, nullptr) != 0)
        label = nullptr;
    if (blkid_probe_lookup_value(probe, "TYPE", &type, nullptr) != 0)
        type = nullptr;
    const QString key = QString::fromLatin1(node);
    labels[key] = label ? QString::fromLatin1(label) : QString(QLatin1String(""));
    types[key] = type ? QString::fromLatin1(type) : QString(QLatin1String(""));
    blkid_free_probe(probe);
}
} // namespace

int Util::getPartitionInfo(const char *disk, QMap<QString, QString> &labels, QMap<QString, QString> &types)
{
    labels.clear();
    types.clear();
    if (!disk)
        return -1;
    blkid_probe probe = blkid_new_probe_from_filename(disk);
    if (!probe)
        return -1;
    blkid_partlist list = blkid_probe_get_partitions(probe);
    if (!list) {
        blkid_free_probe(probe);
        return -1;
    }
    // The real numbers: logical partitions start at 5 and tables may have gaps.
    std::vector<int> numbers;
    const int count = blkid_partlist_numof_partitions(list);
    for (int i = 0; i < count; ++i)
        if (blkid_partition part = blkid_partlist_get_partition(list, i))
            numbers.push_back(blkid_partition_get_partno(part));
    blkid_free_probe(probe);

    const QByteArray diskPath(disk);
    const QByteArray base = diskPath.startsWith("/dev/") ? diskPath.mid(5) : diskPath;
    if (count > 0) {
        const QByteArray separator = base.startsWith("sd") ? "" : "p";
        for (int number : numbers)
            probeNode(diskPath + separator + QByteArray::number(number), labels, types);
        return 0;
    }

    // A table without entries: take what the kernel lists under this disk's name.
    QList<QStringList> lines;
    if (!readPartitionLines(lines))
        return 0;
    for (const QStringList &fields : std::as_const(lines))
        if (fields.size() == 4 && isNumber(fields[0]) &&
            (fields[3] == QLatin1String(base) || isPartitionOf(fields[3], QString::fromLatin1(base))))
            probeNode("/dev/" + fields[3].toLatin1(), labels, types);
    return 0;
}

QString Util::getCurrntOSInOnboardFlash(const QMap<QString, QString> &labels, const QMap<QString, QString> &types)
{
    if (labels.isEmpty())
        return QStringLiteral("unknow");
    for (const QString &label : labels)
        if (label.simplified().toLower() == QLatin1String("system"))
            return QStringLiteral("android");
    for (auto it = labels.cbegin(); it != labels.cend(); ++it)
        if (it.value().simplified().toLower() == QLatin1String("rootfs") &&
            types.value(it.key()).simplified().toLower() == QLatin1String("ext4"))
            return QStringLiteral("linux");
    return QStringLiteral("unknow");
}

QString Util::getLastPartitionName(const QString &disk)
{
    QList<QStringList> lines;
    if (!readPartitionLines(lines))
        return QString();
    QString last;
    for (const QStringList &fields : std::as_const(lines)) {
        if (fields.size() != 4 || !isNumber(fields[0]) || !isNumber(fields[1]))
            continue;
        const QString &name = fields[3];
        if (isPartitionOf(name, disk))
            last = name;
    }
    return last;
}

int Util::getDiskLastPartitionNumber(const QString &disk)
{
    // The kernel puts a "p" between a disk name ending in a digit and the
    // partition number (mmcblk2p3), as it does for nvme0n1p1.
    const QString base =
        QStringLiteral("/dev/") + disk + (!disk.isEmpty() && disk.back().isDigit() ? QStringLiteral("p") : QString());
    int n = 2;
    while (QFileInfo::exists(QString::fromStdString(seam_path((base + QString::number(n)).toStdString()))))
        ++n;
    return n - 1;
}
