#include "board/globals.h"

#include "board/util.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <atomic>

QString gUDiskPath = QStringLiteral("/mnt/udisk");
QString gSDCardPath = QStringLiteral("/mnt/sdcard");
std::atomic<QObject *> gMainWidget{nullptr};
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
std::atomic<bool> need_low_format{false};
std::atomic<bool> overlayfs_disabled{false};
QString command_line_install_path;

// The path with the links at its end followed (a chain, but never round):
// the scan lists sets by their own folders, never by a link to one.
QString followLinks(const QString &path)
{
    QString at = path;
    for (int hop = 0; hop < 40; ++hop) {
        const QFileInfo info(at);
        if (!info.isSymLink())
            return at;
        at = info.symLinkTarget();
    }
    return path;
}
} // namespace

QString commandLineInstallPath()
{
    QMutexLocker lock(&globals_mutex);
    return command_line_install_path;
}

void setCommandLineInstallPath(const QString &path)
{
    QMutexLocker lock(&globals_mutex);
    command_line_install_path = path;
}

void postToMainWidget(QEvent *event)
{
    // One read: the receiver checked is the one posted to.
    QObject *receiver = gMainWidget.load();
    if (!receiver) {
        delete event;
        return;
    }
    QCoreApplication::postEvent(receiver, event);
}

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

void queue_debug_env(const char *name)
{
    bool ok = false;
    const int value = qEnvironmentVariable(name).toInt(&ok, 10);
    if (!ok || value < 1)
        return;
    // Printed as every message of the start-up: the text and one blank.
    qDebug().noquote().nospace() << "# DebugMode(Vellix): On ";
    int level = 1;
    if (value != 1) {
        qDebug().noquote().nospace() << "# DebugMode(LCD4USB): On ";
        level = 2;
    }
    if (level > debug_level.load())
        debug_level.store(level);
}

bool globalIsNeedLowFormat()
{
    return need_low_format.load();
}

void setNeedLowFormat(bool on)
{
    need_low_format.store(on);
}

bool globalIsOverlayfsDisabled()
{
    return overlayfs_disabled.load();
}

void setOverlayfsDisabled(bool on)
{
    overlayfs_disabled.store(on);
}

QString getVellixVersion()
{
    return QStringLiteral("%1").arg(QStringLiteral("v1.5 b260402"));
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

QString getVellixConfFileName()
{
    QMutexLocker lock(&globals_mutex);
    return config_file.isEmpty() ? gSDCardPath + QStringLiteral("/vellix.conf") : config_file;
}

QString writableVellixConfFileName()
{
    QString chosen;
    {
        QMutexLocker lock(&globals_mutex);
        chosen = config_file;
    }
    if (!chosen.isEmpty())
        return chosen;
    // Only onto the card's own file system: a file left in the bare mount
    // point would make every later mount of the card fail (a FUSE mount
    // refuses a folder that is not empty), and it would not be the card's.
    if (Util::isMountPoint(gSDCardPath.toLocal8Bit().constData()) != 1)
        return QString();
    return gSDCardPath + QStringLiteral("/vellix.conf");
}

void setVellixConfFileName(const QString &path)
{
    QMutexLocker lock(&globals_mutex);
    config_file = path;
}

bool autoExitConfigured()
{
    const QString conf = getVellixConfFileName();
    return QFileInfo::exists(conf) &&
           QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoExit"), false).toBool();
}

QString readAutoFlashingImagePathOrRawFile()
{
    const QString conf = getVellixConfFileName();
    if (!QFileInfo::exists(conf))
        return QString();
    QSettings settings(conf, QSettings::IniFormat);
    const QString value = Util::removeDirRightSeparator(Util::settingText(settings, QStringLiteral("autoStart")));
    if (value.isEmpty())
        return QString();
    if (value.startsWith(QLatin1Char('/')))
        return QFileInfo::exists(value) ? followLinks(value) : QString();
    for (const QString &media : {gUDiskPath, gSDCardPath}) {
        if (Util::isMountPoint(media.toLocal8Bit().constData()) != 1)
            continue;
        const QString candidate = media + QLatin1Char('/') + value;
        if (QFileInfo::exists(candidate))
            return followLinks(candidate);
    }
    return QString();
}
