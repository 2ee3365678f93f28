/*
 * Writes the installer's configuration file and reads single settings back from it.
 * genVellixConf() prints the commented INI text line by line; free-text values first pass through
 * iniValueText(), which has QSettings quote those that are not plain, and a failure there is
 * remembered and reported only at the end. The readers open the file named by
 * getVellixConfFileName() afresh on each call, so they keep no state between calls. For the screen
 * size, "auto" or a missing file leads on to the HDMI state, taken from kernel status files.
 */
#include "shell/vellixconf.h"

#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "board/globals.h"

#include <QFile>
#include <QFileInfo>
#include <QStringConverter>
#include <QTemporaryDir>
#include <QTextStream>

#ifndef VELLIX_DOC_URL
#define VELLIX_DOC_URL "https://vellix.example.org/docs/configuration"
#endif

namespace
{
QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

QString boolText(bool on)
{
    return on ? QStringLiteral("true") : QStringLiteral("false");
}

// The text after "key=" that the settings class itself writes for value.
// Letting it write the value to a private scratch file and taking its line
// gives exactly the quoting its reader undoes: line breaks, "=", ";", ",",
// quotes and a leading "@" or "[" can no longer add keys or groups. The
// scratch file goes beside the file that is written (dir), where there must
// be room anyway; *ok goes false when it could not be used.
QString iniValueText(const QString &value, const QString &dir, bool *ok)
{
    // Plain values are returned as they stand, so "auto", an ordinary path and the empty text need
    // no scratch file. A space at either end rules this out, since the INI reader trims unquoted
    // values.
    bool plain = true;
    for (const QChar c : value)
        if (!(c.isLetterOrNumber() || QStringLiteral("/._-+:() ").contains(c)))
            plain = false;
    if (plain && !value.startsWith(QLatin1Char(' ')) && !value.endsWith(QLatin1Char(' ')))
        return value;

    // The empty text returned here is also a good result for an empty value, so only *ok tells the
    // two apart.
    const auto failed = [ok] {
        *ok = false;
        return QString();
    };
    QTemporaryDir scratch(dir + QStringLiteral("/vellix-ini-XXXXXX"));
    if (!scratch.isValid())
        return failed();
    const QString path = scratch.filePath(QStringLiteral("value.ini"));
    {
        // sync() forces the write now, so that status() can report a failure, and the block ends
        // the settings object before the file is read.
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue(QStringLiteral("v"), value);
        settings.sync();
        if (settings.status() != QSettings::NoError)
            return failed();
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failed();
    const QList<QByteArray> lines = file.readAll().split('\n');
    // With no group set, the key lands below a [General] header, hence the search. A line feed
    // inside the value is written as an escape, so one line holds all of it. The value a,b comes
    // back from here with its quotes, as "a,b".
    for (const QByteArray &line : lines)
        if (line.startsWith("v="))
            return QString::fromUtf8(line.mid(2));
    return failed();
}

// A comment is one line whatever the text holds.
QString oneLine(QString text)
{
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text;
}

bool boardWithoutUISection()
{
    // With no board information the [UI] section is written.
    if (!gCurrentBoardInfo)
        return false;
    const QString name = gCurrentBoardInfo->BoardName.toUpper();
    return name == QLatin1String("KELVRA-W4F-PLUS") || name == QLatin1String("KELVRA-W6LU");
}
} // namespace

QString vellixConfText(const QSettings &settings, const QString &key, const QString &fallback)
{
    return Util::settingText(settings, key, fallback, QStringLiteral(", "));
}

bool genVellixConf(const QString &fileName, const QString &availableValues, const QString &autoStart, bool autoExit,
                   const QString &screenSizePercent, const QString &welcomeMessage, bool hideMenuButton,
                   bool hideBackupAndRestoreButton, bool hideStatusBar, bool disableLowFormatting, QString *error)
{
    QFile file(fileName);
    // Opening empties the file, so settings that are to be kept must be read before the call.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    const QString dir = QFileInfo(fileName).absolutePath();
    bool valuesOk = true;
    // valuesOk can only turn false, so a later good value does not hide an earlier failure.
    // Writing goes on meanwhile, with an empty text for the value that failed.
    const auto iniValue = [&dir, &valuesOk](const QString &value) { return iniValueText(value, dir, &valuesOk); };
    QTextStream out(&file);
    out.setEncoding(QStringConverter::Utf8);
    const auto line = [&out](const QString &text) { out << text << '\n'; };

    line(QStringLiteral("; This is the vellix configuration file."));
    line(QStringLiteral("; See ") + QStringLiteral(VELLIX_DOC_URL) + QStringLiteral(" for detailed information."));
    line(QString());
    line(QStringLiteral("[General]"));
    line(QStringLiteral("; Automate OS installation at system startup,"));
    line(QStringLiteral("; Use the \"autoStart\" field to specify the image path or RAW image file, "));
    line(QStringLiteral("; The RAW image file can be a gzip compressed file, "));
    line(QStringLiteral("; The RAW image file extension must be \".raw\" or \".gz\", "));
    // Flattening is enough for a comment; text that is read back as a setting goes through
    // iniValue instead.
    line(QStringLiteral("; Available values: ") + oneLine(availableValues));
    line(QStringLiteral("autoStart=") + iniValue(autoStart));
    line(QString());
    line(QStringLiteral(
        "; If the \"autoExit\" field set to true, the vellix-gui will automatically exit after burning or "
        "restoring is completed,"));
    line(QStringLiteral("; You can do something else after burning or restoring by modifying /opt/run-vellix.sh."));
    line(QStringLiteral("autoExit=false"));
    line(QString());
    line(QStringLiteral("; Don't erase the flash before burning, useful if you only want to update part of the system "
                        "files"));
    line(QStringLiteral("disableLowFormatting=") + boolText(disableLowFormatting));
    line(QString());
    if (!boardWithoutUISection()) {
        line(
            QStringLiteral("; If the \"autoExit\" set to true, the vellix-gui will automatically exit after burning or "
                           "restoring is completed,"));
        line(QStringLiteral("; You can do something else after burning or restoring by modifying /opt/run-vellix.sh."));
        line(QStringLiteral("autoExit=") + boolText(autoExit));
        line(QString());
        // Keys after this header are read with the prefix "UI/", so a top-level key has to be
        // written above it.
        line(QStringLiteral("[UI]"));
        line(QStringLiteral("; HDMI overscan option, examples:"));
        line(QStringLiteral(";     screenSizePercent=auto"));
        line(QStringLiteral(";     screenSizePercent=90"));
        line(QStringLiteral("screenSizePercent=") + iniValue(screenSizePercent));
        line(QString());
        line(QStringLiteral("welcomeMessage=") + iniValue(welcomeMessage));
        line(QStringLiteral("hideMenuButton=") + boolText(hideMenuButton));
        line(QStringLiteral("hideBackupAndRestoreButton=") + boolText(hideBackupAndRestoreButton));
        line(QStringLiteral("hideStatusBar=") + boolText(hideStatusBar));
    }
    // Two buffers are emptied in turn: this passes the stream's text to the file object, and
    // file.flush() below passes that on to the system.
    out.flush();
    // A full disk shows only when the buffered text reaches the file.
    const bool written = out.status() == QTextStream::Ok && file.flush() && file.error() == QFileDevice::NoError;
    // Taken before close(), which resets the error string.
    if (error && !written)
        *error = file.errorString();
    file.close();
    // Only when the write itself worked, so that the reason for a write error is not replaced.
    if (!valuesOk && error && written)
        *error = QStringLiteral("no room for a value's scratch file");
    // close() can fail as well, so the error state is checked once more after it.
    return written && valuesOk && file.error() == QFileDevice::NoError;
}

bool globalIsDisabledLowFormatInConf()
{
    const QString conf = getVellixConfFileName();
    if (!QFileInfo(conf).isFile())
        return false;
    QSettings settings(conf, QSettings::IniFormat);
    // A key without a group prefix is looked up in [General]. toBool() takes an empty text, "0"
    // and "false" as false and any other text as true.
    return settings.value(QStringLiteral("disableLowFormatting"), false).toBool();
}

int readScreenSizePercent(int current)
{
    const QString conf = getVellixConfFileName();
    QString value = QStringLiteral("auto");
    if (QFileInfo::exists(conf)) {
        QSettings settings(conf, QSettings::IniFormat);
        value = vellixConfText(settings, QStringLiteral("UI/screenSizePercent"), QStringLiteral("auto"));
    }
    // Any mix of upper and lower case counts as "auto".
    if (value.toLower() == QLatin1String("auto"))
        return isHDMILinked() ? 90 : 100;
    bool ok = false;
    const uint percent = value.toUInt(&ok, 10);
    // "75" gives 75 and "0" is accepted too, while "120", "-5" and "90%" leave the caller's
    // current size in place.
    return ok && percent <= 100 ? static_cast<int>(percent) : current;
}

bool isHDMILinked()
{
    const QString drm = sysPath(QStringLiteral("/sys/class/drm/card0-HDMI-A-1/status"));
    // When the DRM file exists it decides alone, even if it reports no display; the switch file is
    // read only without it. The whole word is compared because "disconnected" contains
    // "connected", and simplified() strips the line feed at the end.
    if (QFileInfo::exists(drm))
        return Util::readFile(drm).simplified().toLower() == QLatin1String("connected");
    const QString sw = sysPath(QStringLiteral("/sys/class/switch/hdmi/state"));
    if (QFileInfo::exists(sw))
        return Util::readFile(sw).simplified() == QLatin1String("1");
    return false;
}
