#include "shell/globals.h"

#include "board/util.h"

#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <atomic>

QString gUDiskPath = QStringLiteral("/mnt/udisk");
QString gSDCardPath = QStringLiteral("/mnt/sdcard");
QObject *gMainWidget = nullptr;
qint64 gOnboardFlashSize = 0;
QMap<QString, QString> gOnboardFlashLabels;
QMap<QString, QString> gOnboardFlashFSTypes;
QString gCurrentOSInOnboardFlash;

namespace
{
std::atomic<int> debug_level{0};
QMutex globals_mutex;
QStringList exclude_files;
QString config_file; // empty: the default on the installer card
} // namespace

bool debugMode()
{
    return debug_level.load() >= 1;
}

int debugLevel()
{
    return debug_level.load();
}

void setDebugLevel(int level)
{
    debug_level.store(level);
}

void initDebugLevelFromEnvironment()
{
    int level = 0;
    for (const char *name : {"debug_vellix", "vellix_debug"}) {
        bool ok = false;
        int value = qEnvironmentVariable(name).trimmed().toInt(&ok);
        if (ok && value > level)
            level = value;
    }
    setDebugLevel(level);
}

QStringList getExcledeFilesList()
{
    QMutexLocker lock(&globals_mutex);
    return exclude_files;
}

void setExcludeFilesList(const QStringList &names)
{
    QStringList bare;
    for (const QString &name : names)
        bare << QFileInfo(name).fileName();
    QMutexLocker lock(&globals_mutex);
    exclude_files = bare;
}

QString configFilePath()
{
    QMutexLocker lock(&globals_mutex);
    return config_file.isEmpty() ? gSDCardPath + QStringLiteral("/vellix.conf") : config_file;
}

void setConfigFilePath(const QString &path)
{
    QMutexLocker lock(&globals_mutex);
    config_file = path;
}

QString readAutoFlashingImagePathOrRawFile()
{
    const QString conf = configFilePath();
    if (!QFileInfo::exists(conf))
        return QString();
    QSettings settings(conf, QSettings::IniFormat);
    QVariant raw = settings.value(QStringLiteral("autoStart"));
    // A value holding a comma comes back as a list.
    QString value =
        raw.metaType().id() == QMetaType::QStringList ? raw.toStringList().join(QStringLiteral(", ")) : raw.toString();
    value = Util::removeDirRightSeparator(value);
    if (value.isEmpty())
        return QString();
    if (value.startsWith(QLatin1Char('/')))
        return QFileInfo::exists(value) ? value : QString();
    for (const QString &media : {gUDiskPath, gSDCardPath}) {
        if (Util::isMountPoint(media.toLocal8Bit().constData()) != 1)
            continue;
        const QString candidate = media + QLatin1Char('/') + value;
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}
