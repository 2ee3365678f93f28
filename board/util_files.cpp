/*
 * Wraps Qt's file classes into one-call helpers for reading, writing, searching, listing and
 * deleting, plus a PATH lookup and a text reader for settings. The helpers share no state and
 * report trouble through an empty result, false or a debug message. writeFile reports nothing at
 * all, so a caller that must know the outcome has to read the file back.
 */
#include "board/util.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTextStream>

QString Util::readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qDebug() << "open file error: " << path;
        return QString();
    }
    QTextStream stream(&file);
    return stream.readAll();
}

void Util::writeFile(const QString &path, const QString &text)
{
    // Never creates the file: LED attributes that a board lacks stay absent.
    if (!QFileInfo::exists(path))
        return;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << text;
    stream.flush();
}

void Util::removeFile(const QString &path)
{
    // exists() follows links and is false for a dangling one, so isSymLink() is asked too. The
    // link goes, its target stays.
    if (QFileInfo::exists(path) || QFileInfo(path).isSymLink())
        QFile::remove(path);
}

bool Util::searchStringInFile(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        qCritical() << "Failed to open file" << path;
        return false;
    }
    QTextStream stream(&file);
    QString line;
    // Matching is line by line, so a text that spans a line break is not found.
    while (stream.readLineInto(&line))
        if (line.contains(text, Qt::CaseSensitive))
            return true;
    return false;
}

QStringList Util::getAllFileInPath(const QString &dir, const QString &ext)
{
    QDir directory(dir);
    if (!directory.exists())
        return QStringList();
    // ext comes without its dot. QDir matches name filters regardless of case by default, so "img"
    // also lists A.IMG; the result holds bare names without the directory.
    directory.setNameFilters(QStringList() << QStringLiteral("*.%1").arg(ext));
    directory.setFilter(QDir::Files | QDir::NoDotAndDotDot);
    directory.setSorting(QDir::Name);
    return directory.entryList();
}

QString Util::removeDirRightSeparator(const QString &path)
{
    QString result = path;
    // The size test keeps a lone "/" intact: "/a//" becomes "/a", "/" stays "/".
    while (result.size() > 1 && (result.endsWith(QLatin1Char('/')) || result.endsWith(QLatin1Char('\\'))))
        result.chop(1);
    return result;
}

bool Util::removeDir(const QString &path)
{
    QFileInfo top(path);
    if (top.isSymLink())
        return QFile::remove(path); // a link is removed as a link, never followed
    QDir dir(path);
    if (!dir.exists())
        return true;
    // Hidden and System bring in dot files, dangling links, sockets and the like; one entry left
    // out here would make the final rmdir fail on a directory that is not empty.
    const QFileInfoList entries = dir.entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::DirsFirst | QDir::Name);
    for (const QFileInfo &entry : entries) {
        // isDir() is also true for a link to a directory, so links are sorted out first and the
        // recursion stays inside the tree. The first failure stops the work, with earlier entries
        // already gone.
        bool removed = (entry.isDir() && !entry.isSymLink()) ? removeDir(entry.absoluteFilePath())
                                                             : QFile::remove(entry.absoluteFilePath());
        if (!removed)
            return false;
    }
    return QDir().rmdir(path);
}

bool Util::writeResourceToFile(const QString &resource, const QString &path)
{
    // The source is opened before the target, so a missing resource does not truncate an existing
    // file.
    QFile in(resource);
    if (!in.open(QIODevice::ReadOnly)) {
        qWarning() << "Cannot open resource file:" << resource;
        return false;
    }
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        qWarning() << "Cannot open disk file:" << path;
        return false;
    }
    out.write(in.readAll());
    out.flush();
    return true;
}

bool Util::hasCommandFound(const QString &cmd)
{
    const QStringList dirs = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::KeepEmptyParts);
    for (const QString &dir : dirs) {
        qDebug() << "PATH: " << dir;
        QFileInfo candidate(dir + QLatin1Char('/') + cmd);
        if (candidate.exists() && candidate.isFile())
            return true;
    }
    return false;
}

QString Util::readFileAsHex(const QString &path, int max)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qDebug() << "open file error: " << path;
        return QString();
    }
    // Two digits per byte: max 4 on the bytes 7f 45 4c 46 gives "7f454c46". A negative max reads
    // nothing.
    return QString::fromLatin1(file.read(qMax(0, max)).toHex());
}

QString Util::settingText(const QSettings &settings, const QString &key, const QString &fallback, const QString &joiner)
{
    const QVariant value = settings.value(key, fallback);
    // toString() on a list of several items would give an empty text. With the default joiner
    // "a,b" comes back as "a, b"; pass "," where no blank may appear.
    if (value.metaType().id() == QMetaType::QStringList)
        return value.toStringList().join(joiner);
    return value.toString();
}
