// The per-set settings file, the board restriction, the automatic-start
// test and the kernel generation of S5P4418 and S5P6818 sets.
#include "catalogue/osconfig.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "board/globals.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <cstdio>

namespace
{
// Joined again, "RK3588, RK3568" and a title with a comma keep their
// meaning.
QString settingText(const QSettings &settings, const char *key, const char *joiner = ", ")
{
    return Util::settingText(settings, QLatin1String(key), QString(), QLatin1String(joiner));
}

// White space is collapsed before the quotes come off. The callers below take an empty result as
// "not set" and keep the value they have.
QString cleaned(const QSettings &settings, const char *key, const char *joiner = ", ")
{
    return removeQuotes(settingText(settings, key, joiner).simplified());
}

// The extra kernel arguments end up inside a quoted string of a device-tree
// source, where these characters would end or escape it.
bool isSafeBootArgs(const QString &args)
{
    // Tabs and line breaks have already become blanks in cleaned(), so the control characters
    // still caught here are the rarer ones, such as an escape.
    for (const QChar c : args)
        if (c == QLatin1Char('"') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control)
            return false;
    return true;
}

// Makes spelling variants compare equal: "Board-X 2" and "boardx2" both give "boardx2".
QString lettersAndDigitsLower(const QString &text)
{
    QString out;
    for (const QChar c : text)
        if (c.isLetterOrNumber())
            out.append(c.toLower());
    return out;
}
} // namespace

// Lays the settings file over the fields already set. Without the file nothing changes; with it,
// an empty or missing value leaves its field alone, except for requireBoards, which is rebuilt
// each time.
void OSConfig::reSetTitleFromConfFile(const QString &name)
{
    const QString path = imagePath + QLatin1Char('/') + name;
    if (!QFileInfo(path).isFile())
        return;
    const QSettings settings(path, QSettings::IniFormat);

    const QString newTitle = cleaned(settings, "title");
    if (!newTitle.isEmpty())
        title = newTitle;

    const QString newIcon = cleaned(settings, "icon");
    if (!newIcon.isEmpty()) {
        // Resource paths and absolute paths stay as written; any other value is taken relative to
        // the set's directory, so "logo.png" becomes imagePath/logo.png.
        if (newIcon.startsWith(QLatin1String(":/")) || newIcon.startsWith(QLatin1Char('/')))
            icon = newIcon;
        else
            icon = imagePath + QLatin1Char('/') + newIcon;
    }

    const QString newVersion = cleaned(settings, "version");
    if (!newVersion.isEmpty())
        version = newVersion;

    // Cleared even if the key is missing, which lifts the restriction: isMatchBoard() accepts
    // every board when the list is empty.
    requireBoards.clear();
    const QString boards = settingText(settings, "require-board").simplified();
    if (!boards.isEmpty()) {
        const QStringList parts = boards.split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &part : parts) {
            const QString entry = removeQuotes(part.trimmed());
            if (entry.isEmpty())
                continue;
            requireBoards.append(entry);
            if (debugMode())
                qDebug() << "requireBoards.append(" << entry << ")";
        }
    }

    // Any other word, or no value, leaves the flag as it was.
    const QString disable = cleaned(settings, "disable-auto-idbloader").toLower();
    if (disable == QLatin1String("yes") || disable == QLatin1String("1") || disable == QLatin1String("true"))
        disableAutoIdbloader = true;
    else if (disable == QLatin1String("no") || disable == QLatin1String("0") || disable == QLatin1String("false"))
        disableAutoIdbloader = false;

    // Kernel arguments are separated by blanks, so a comma inside one
    // (console=ttyS2,1500000n8) must come back without a blank after it.
    const QString args = cleaned(settings, "bootargs-ext", ",");
    if (!args.isEmpty()) {
        // Arguments are taken whole or not at all; a refused value leaves the earlier bootArgsExt
        // in place.
        if (isSafeBootArgs(args))
            bootArgsExt = args;
        else if (debugMode())
            qDebug() << "ignore bootargs-ext of" << path << ": a double quote, backslash or control character";
    }
}

// One matching entry is enough. An entry may give the board's name, compared by letters and digits
// only, or its SoC, exactly or as an RK family.
bool OSConfig::isMatchBoard()
{
    if (requireBoards.isEmpty())
        return true;
    const BoardHardwareInfo &board = runningBoard();
    const QString boardName = lettersAndDigitsLower(board.BoardName);
    const QString cpu = board.CPUName.toUpper();
    for (const QString &entry : std::as_const(requireBoards)) {
        if (lettersAndDigitsLower(entry) == boardName)
            return true;
        // Compared while the X's are still in place, so they count as one character each: "RK35XX"
        // fits "RK3588" but not the longer "RK3588S".
        if (entry.size() != board.CPUName.size())
            continue;
        QString soc = entry.toUpper();
        if (soc.startsWith(QLatin1String("RK"))) {
            // RK35XX names a family: every X goes, the rest must begin the SoC name.
            soc.remove(QLatin1Char('X'));
            // "RK35XX" is now "RK35", which begins "RK3588". X's work only at the end: "RK3XX8"
            // would shrink to "RK38" and miss it.
            if (cpu == soc || cpu.startsWith(soc))
                return true;
        } else if (cpu == soc) {
            return true;
        }
    }
    return false;
}

bool OSConfig::isAutoStart() const
{
    const QString configured = Util::removeDirRightSeparator(readAutoFlashingImagePathOrRawFile());
    if (configured.isEmpty())
        return false;
    QString own = imagePath;
    // A single-image set is identified by its image file, other sets by their directory.
    if (osType == SingleImage)
        own += QLatin1Char('/') + rawImageFile;
    return configured == own.simplified();
}

// The first require-board entry decides, and the running board's CPU only when there is none, so
// requireBoards must be filled before this call. For other SoCs the stored version stays
// untouched.
void OSConfig::reSetS5Pxx18KernelVersion()
{
    QString target = requireBoards.value(0);
    if (target.isEmpty())
        target = runningBoard().CPUName;
    target = target.toUpper();
    if (target != QLatin1String("S5P4418") && target != QLatin1String("S5P6818"))
        return;
    s5pxx18KernelVersion = QFileInfo(imagePath + QStringLiteral("/2ndboot.bin")).isFile() ? 3 : 4;
}

void OSConfig::dumpBootArgsExt() const
{
    printf("## OSConfig::dumpBootArgsExt()\n");
    for (const QString &word : bootArgsExt.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        // Only the first '=' separates name and value: "root=UUID=12" prints as "root = UUID=12".
        // A word without one, or starting with one, is printed whole.
        const qsizetype eq = word.indexOf(QLatin1Char('='));
        if (eq > 0)
            printf("\t%s = %s\n", word.left(eq).toLocal8Bit().constData(), word.mid(eq + 1).toLocal8Bit().constData());
        else
            printf("\t%s\n", word.toLocal8Bit().constData());
    }
    fflush(stdout);
}
