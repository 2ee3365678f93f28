/*
 * Decides what the image scan takes from a medium and words the reason when a raw image would not
 * be listed. rawImageScanRefusal tests the file name first, then the folders, then the medium, and
 * finally builds the scan's own record and puts it to imageScanOffers. The first obstacle found is
 * the one reported.
 */
#include "catalogue/imagescanrule.h"

#include "catalogue/osconfig.h"

#include <QDir>
#include <QFile>
#include <QStringList>

bool imageScanSkipsMedium(const QString &dir)
{
    const QDir top(dir);
    // One missing folder is enough for the medium to be scanned.
    for (const char *d : {"bin", "dev", "usr", "root", "home"})
        if (!top.exists(QLatin1String(d)))
            return false;
    return true;
}

bool isHiddenScanName(const QByteArray &name)
{
    return name.startsWith('.');
}

bool isUndecodableScanName(const QByteArray &name)
{
    // Bytes that the encoding cannot represent change on the way to QString and back, so the
    // comparison fails.
    return QFile::encodeName(QFile::decodeName(name)) != name;
}

bool isSingleImageName(const QString &name, bool hasLayout)
{
    if (name.endsWith(QLatin1String(".raw")) || name.endsWith(QLatin1String(".gz")))
        return true;
    // The endings are compared with case, so "a.IMG" is not taken.
    return name.endsWith(QLatin1String(".img")) && name != QLatin1String("idbloader.img") && !hasLayout;
}

QString rawImageScanRefusal(const QString &mediumDir, const QString &dir, const QString &fileName)
{
    if (!fileName.endsWith(QLatin1String(".raw")))
        return QStringLiteral("A backup file name must end with .raw.");
    const QByteArray name = QFile::encodeName(fileName);
    if (isHiddenScanName(name))
        return QStringLiteral("A backup file name may not begin with a dot.");
    if (isUndecodableScanName(name))
        return QStringLiteral("%1 is not a valid file name.").arg(fileName);
    // Relies on dir starting with mediumDir: "/media/usb/a/b" below "/media/usb" leaves "/a/b",
    // which is two folders and still within reach; a third is refused.
    const QString below = dir.mid(mediumDir.size());
    const QStringList folders = below.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &folder : folders)
        if (isHiddenScanName(QFile::encodeName(folder)))
            return QStringLiteral("%1 is a hidden folder, where backups are not listed.").arg(folder);
    if (folders.size() >= kImageScanLevels)
        return QStringLiteral("%1 lies more than %2 folders below %3, too deep to be listed.")
            .arg(dir, QString::number(kImageScanLevels - 1), mediumDir);
    if (imageScanSkipsMedium(mediumDir))
        return QStringLiteral("%1 holds a system's root folders and is not searched for backups.").arg(mediumDir);
    OSConfig found(mediumDir + below, fileName);
    if (imageScanOffers(found))
        return QString();
    if (!found.tooLongPath.isEmpty())
        return QStringLiteral("The path %1 is longer than %2 bytes.")
            .arg(found.tooLongPath, QString::number(OSConfig::MaxStoragePathBytes));
    // A valid record that was not offered can only have failed isMatchBoard.
    if (found.valid)
        return QStringLiteral("The settings in %1 are for another board (%2), so a backup there is not listed.")
            .arg(mediumDir + below, found.requireBoards.join(QStringLiteral(", ")));
    return QStringLiteral("%1 would not be listed as an image.").arg(mediumDir + below + QLatin1Char('/') + fileName);
}

bool imageScanOffers(OSConfig &found)
{
    // The board is asked only about a valid record.
    return found.valid && found.isMatchBoard();
}
