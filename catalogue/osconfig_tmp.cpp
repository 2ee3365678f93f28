// The set's boot-loader environment script and its private temporary
// directory, in which the installation keeps the files it derives.
#include "catalogue/osconfig.h"

#include "board/seams.h"
#include "board/util.h"
#include "board/globals.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

namespace
{
// The directories this process made, by the name the set asked for. Only
// these are handed out again and removed: a path that someone else put
// under the scratch base (a link, or a stale directory) is never used.
struct MadeDir {
    QString path;
    dev_t dev;
    ino_t ino;
};
QMutex madeDirsMutex;
QHash<QString, MadeDir> madeDirs;

bool stillOurs(const MadeDir &d)
{
    struct stat st;
    return lstat(d.path.toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == d.dev &&
           st.st_ino == d.ino;
}

bool remember(const QString &key, const QByteArray &path)
{
    struct stat st;
    if (lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    madeDirs.insert(key, {QString::fromLocal8Bit(path), st.st_dev, st.st_ino});
    return true;
}

// imagePath without ASCII punctuation (the separator included) and the
// six characters that mis-decoded quotes and dashes leave behind.
QString withoutPunctuation(const QString &path)
{
    QString out;
    for (const QChar c : path) {
        const char16_t u = c.unicode();
        const bool asciiPunct =
            u >= 0x21 && u <= 0x7e && !(u >= '0' && u <= '9') && !(u >= 'a' && u <= 'z') && !(u >= 'A' && u <= 'Z');
        const bool stray = u == 0x00e2 || u == 0x20ac || u == 0x201d || u == 0x00c2 || u == 0x00ab || u == 0x00bb;
        if (!asciiPunct && !stray)
            out.append(c);
    }
    return out;
}

QString tmpDirKey(const QString &imagePath)
{
    const QString name = withoutPunctuation(imagePath);
    if (name.isEmpty())
        return QString(); // would name the scratch base itself
    return QString::fromStdString(seam_scratch_dir()) + QLatin1Char('/') + name;
}
} // namespace

QString getNexellNewCmdLineRemovedUserData(const QString &cmdline)
{
    // Split at white space of every kind, as the boot and system split
    // does: at blanks alone, a word after a tab, a no-break space or a NEL
    // would stay joined to its neighbour and keep its data= argument.
    QStringList kept;
    for (const QString &word : Util::splitWords(cmdline))
        if (!word.startsWith(QLatin1String("data=")))
            kept.append(word);
    return kept.join(QLatin1Char(' '));
}

QString OSConfig::getTmpImagePath(bool create) const
{
    const QString key = tmpDirKey(imagePath);
    if (key.isEmpty())
        return QString();

    QMutexLocker lock(&madeDirsMutex);
    const auto it = madeDirs.constFind(key);
    if (it != madeDirs.constEnd()) {
        if (stillOurs(*it))
            return it->path;
        madeDirs.remove(key);
    }
    if (!create)
        return QString();

    const QByteArray path = key.toLocal8Bit();
    if (path.size() > MaxStoragePathBytes)
        return QString();
    if (mkdir(path.constData(), 0700) == 0)
        return remember(key, path) ? madeDirs.value(key).path : QString();
    if (errno != EEXIST)
        return QString();
    // The name is taken by something this process did not make: make a
    // fresh one beside it instead of entering it.
    QByteArray fresh = path + ".XXXXXX";
    if (fresh.size() > MaxStoragePathBytes || !mkdtemp(fresh.data()))
        return QString();
    return remember(key, fresh) ? madeDirs.value(key).path : QString();
}

void OSConfig::cleanTmpImagePath() const
{
    const QString key = tmpDirKey(imagePath);
    if (key.isEmpty())
        return;
    QMutexLocker lock(&madeDirsMutex);
    const auto it = madeDirs.constFind(key);
    if (it == madeDirs.constEnd())
        return;
    if (!stillOurs(*it) || Util::removeDir(it->path))
        madeDirs.remove(key);
}

QString OSConfig::getEnvConf(bool overlayOff) const
{
    if (os_env_conf.isEmpty())
        return QString();
    const QString own = imagePath + QLatin1Char('/') + os_env_conf;
    if (!overlayOff || osType == Android || osType == OpenHarmony || osType == SingleImage)
        return own;

    const QString tmp = getTmpImagePath(true);
    if (tmp.isEmpty()) {
        if (debugMode())
            qDebug() << "Fail to create tmpImgPath: imagePath=" << imagePath;
        return own;
    }
    const QString copy = tmp + QLatin1Char('/') + os_env_conf;
    if (copy.toLocal8Bit().size() > MaxStoragePathBytes) {
        if (debugMode())
            qDebug() << "Fail to create and open " << copy;
        return own;
    }
    if (QFileInfo(copy).isFile())
        QFile::remove(copy);

    QFile in(own);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (debugMode())
            qDebug() << "Fail to open " << own;
        return own;
    }
    QFile out(copy);
    // NewOnly: whatever still stands at that path is never written through.
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::NewOnly)) {
        if (debugMode())
            qDebug() << "Fail to create and open " << copy;
        return own;
    }
    while (!in.atEnd()) {
        const QByteArray raw = in.readLine().simplified();
        const QString line = QString::fromLatin1(raw.constData()); // up to the first NUL
        QString written = line;
        if (line.startsWith(QLatin1String("bootargs"))) {
            written = getNexellNewCmdLineRemovedUserData(line);
            if (debugMode()) {
                qDebug() << " old bootargs: " << line;
                qDebug() << "   --->";
                qDebug() << " new bootargs: " << written;
            }
        }
        out.write(written.toLatin1() + '\n');
    }
    in.close();
    // A copy cut short by a full disk would lose environment values.
    if (!out.flush() || out.error() != QFileDevice::NoError) {
        out.close();
        QFile::remove(copy);
        if (debugMode())
            qDebug() << "Fail to create and open " << copy;
        return own;
    }
    out.close();
    if (debugMode())
        qDebug() << "Using new env conf: " << copy;
    return copy;
}
