// Entry point of the installer: start-up in its fixed order, the command
// line, the unattended configuration and the first look at the onboard flash.
#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "engine/writers/devio_util.h"
#include "shell/consoldirozovo.h"
#include "board/globals.h"
#include "shell/globals.h"
#include "shell/im.h"
#include "shell/leftovers.h"
#include "shell/mainwidget.h"
#include "shell/startup.h"
#include "shell/stopsignals.h"
#include "shell/usblcd.h"
#include "shell/vellixconf.h"

#include <QApplication>
#include <QDebug>
#include <QFileInfo>
#include <QFont>
#include <QScreen>
#include <QSettings>
#include <QStringList>
#include <QWidget>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
// Exit status of a command line that cannot be carried out; -h, -l and -v
// end with 0, so a launcher can tell a typing error from a request.
constexpr int kUsageError = 2;
// Exit status of an unattended run that cannot be carried out: a path that
// is no set, a configuration that cannot be written (the README's table).
constexpr int kRunFailed = 1;

// One message in the form the launchers of this program have always read:
// every item followed by one blank, run-time values inside double quotes
// and written as they are (no escapes), fixed texts bare.
class Message
{
public:
    Message &text(const QString &fixed)
    {
        line += fixed + QLatin1Char(' ');
        return *this;
    }
    Message &value(const QString &runtime)
    {
        line += QLatin1Char('"') + runtime + QStringLiteral("\" ");
        return *this;
    }
    Message &number(qint64 n)
    {
        line += QString::number(n) + QLatin1Char(' ');
        return *this;
    }
    ~Message() { qDebug().noquote().nospace() << line; }

private:
    QString line;
};

void printUsage()
{
    const QString kind = gCurrentBoardInfo->getOnboardFlashType();
    Message().text(QStringLiteral("-------------------------------------------------------"));
    Message().text(QStringLiteral("USAGE: vellix [-i, --install <arg>]"));
    Message().text(QString());
    Message().text(QStringLiteral("OPTIONAL:"));
    Message().value(QStringLiteral("-i, --install <path>:  Install OS to %1 without UI operation").arg(kind));
    Message().text(QStringLiteral("-e, --exclude <files>: Ignore certain files, multiple files separated by commas"));
    Message().text(QStringLiteral("--low-format:          Low format the flash before burning"));
    Message().text(QStringLiteral("--auto-exit:           Automatically exit velilx after burning or restoring"));
    Message().text(QStringLiteral("--disable-overlayfs:   Disable overlay filesystem"));
    Message().text(QStringLiteral("-c, --conf <arg>:      Set vellix configuration file"));
    Message().text(QStringLiteral("-l, --list-devices:    List the supported board models"));
    Message().text(QStringLiteral("-v, --version:         Output version information"));
    Message().text(QStringLiteral("-h, --help:            Show this usage"));
    Message().text(QStringLiteral("-g, --gui:             Start vellix gui"));
    Message().text(QString());
}

// What the command line asked for beyond the process-wide switches.
struct CommandLine {
    bool autoExit = false;
    bool generateConf = false;
    QString installPath; // as typed
    QStringList excluded;
};

// The excluded image names of one -e argument; false after the message when
// an entry is not a file inside the install path.
bool addExcludedFiles(const QString &list, const QString &installPath, QStringList &names)
{
    const QStringList entries = list.split(QLatin1Char(','));
    for (const QString &raw : entries) {
        const QString entry = raw.simplified();
        if (entry.isEmpty())
            continue;
        QString path;
        if (entry.startsWith(QLatin1Char('/')) || entry.startsWith(QLatin1Char('\\'))) {
            if (!entry.startsWith(installPath)) {
                Message()
                    .text(QStringLiteral("Error: the file to be excluded must be in "))
                    .value(installPath)
                    .text(QStringLiteral("."));
                return false;
            }
            path = entry;
        } else {
            path = installPath + QLatin1Char('/') + entry;
        }
        const QString last = path.section(QLatin1Char('/'), -1);
        if (last == QLatin1String(".") || last == QLatin1String(".."))
            continue;
        const QFileInfo info(path);
        if (info.isDir()) {
            Message()
                .text(QStringLiteral("Error: file only, but it is a directory: "))
                .value(path)
                .text(QStringLiteral("."));
            return false;
        }
        if (!info.exists()) {
            Message().text(QStringLiteral("Error: file not found: ")).value(path).text(QStringLiteral("."));
            return false;
        }
        names << last;
    }
    return true;
}

// The three passes over the arguments. Returns -1 to go on with start-up,
// else the exit status the program ends with.
int parseCommandLine(QStringList args, CommandLine &cl)
{
    // Pass 1, right to left: switches, and the requests that end the program
    // at once (so the rightmost of -h, -l and -v wins).
    for (qsizetype i = args.size() - 1; i >= 1; --i) {
        const QString a = args.at(i);
        if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            args.removeAt(i);
            printUsage();
            return 0;
        }
        if (a == QLatin1String("-g") || a == QLatin1String("--gui")) {
            args.removeAt(i);
            break;
        }
        if (a == QLatin1String("-l") || a == QLatin1String("--list-devices")) {
            args.removeAt(i);
            dumpSupportedBoards();
            return 0;
        }
        if (a == QLatin1String("-v") || a == QLatin1String("--version")) {
            args.removeAt(i);
            Message().value(getVellixVersion());
            return 0;
        }
        if (a == QLatin1String("--low-format")) {
            args.removeAt(i);
            setNeedLowFormat(true);
        } else if (a == QLatin1String("--auto-exit")) {
            args.removeAt(i);
            cl.autoExit = true;
            cl.generateConf = true;
        } else if (a == QLatin1String("--disable-overlayfs")) {
            args.removeAt(i);
            setOverlayfsDisabled(true);
        }
    }

    // Pass 2: the first -i; a second one is left for pass 3 to refuse.
    for (qsizetype i = 1; i < args.size(); ++i) {
        if (args.at(i) != QLatin1String("-i") && args.at(i) != QLatin1String("--install"))
            continue;
        if (i + 1 >= args.size()) {
            Message().text(
                QStringLiteral("Error: missing args, please specify the path where the img files is located."));
            return kUsageError;
        }
        const QString path = args.at(i + 1);
        const QFileInfo info(path);
        if (!info.isDir() && !info.isFile()) {
            Message().text(QStringLiteral("Error: not a directory or file: ")).value(path);
            return kRunFailed;
        }
        cl.installPath = path;
        cl.generateConf = true;
        args.remove(i, 2);
        break;
    }

    // Pass 3: the options with a value; anything else is an error.
    for (qsizetype i = 1; i < args.size();) {
        const QString a = args.at(i);
        if (a == QLatin1String("-c") || a == QLatin1String("--conf")) {
            if (i + 1 >= args.size()) {
                Message().text(QStringLiteral("Error: missing args, please specify config filename."));
                return kUsageError;
            }
            const QString name = args.at(i + 1);
            if (!QFileInfo::exists(name)) {
                Message().text(QStringLiteral("Error: file not found: ")).value(name);
                return kUsageError;
            }
            setVellixConfFileName(name);
            i += 2;
        } else if (a == QLatin1String("-e") || a == QLatin1String("--exclude")) {
            if (i + 1 >= args.size()) {
                Message().text(QStringLiteral("Error: missing args, you need to specify the files to exclude."));
                return kUsageError;
            }
            if (cl.installPath.isEmpty()) {
                Message().text(QStringLiteral("Error: you did not specify the --install parameter."));
                return kUsageError;
            }
            if (!addExcludedFiles(args.at(i + 1), cl.installPath, cl.excluded))
                return kUsageError;
            i += 2;
        } else {
            Message().text(QStringLiteral("Error: unknow args: ")).value(a);
            return kUsageError;
        }
    }
    return -1;
}

// The configuration that makes the rest of the program install cl.installPath
// unattended, keeping the screen settings of the file in use. It is written
// into a directory of its own, made new under the scratch base, so that no
// link or file of someone else's is ever opened for it; the run holds that
// directory in folder until it ends. False after the message when it could
// not be written: the run would then go on without its set and its exit.
bool generateUnattendedConf(const CommandLine &cl, HeldScratchFolder &folder)
{
    QString screenSizePercent, welcomeMessage;
    bool hideMenu = false, hideBackup = false, hideStatus = false, noLowFormat = false;
    const QString current = getVellixConfFileName();
    if (QFileInfo::exists(current)) {
        QSettings conf(current, QSettings::IniFormat);
        screenSizePercent = vellixConfText(conf, QStringLiteral("UI/screenSizePercent"), QStringLiteral("auto"));
        welcomeMessage = vellixConfText(conf, QStringLiteral("UI/welcomeMessage"));
        hideMenu = conf.value(QStringLiteral("UI/hideMenuButton"), false).toBool();
        hideBackup = conf.value(QStringLiteral("UI/hideBackupAndRestoreButton"), false).toBool();
        hideStatus = conf.value(QStringLiteral("UI/hideStatusBar"), false).toBool();
        noLowFormat = conf.value(QStringLiteral("disableLowFormatting"), false).toBool();
    }

    const bool haveDir = folder.make(QString::fromStdString(seam_scratch_dir()), kConfScratchPrefix);
    const QString dirError = haveDir ? QString() : QString::fromLocal8Bit(strerror(errno));
    const QString name =
        (haveDir ? folder.path() : QString::fromStdString(seam_scratch_dir() + "/" + kConfScratchPrefix + "XXXXXX")) +
        QStringLiteral("/vellix.conf");
    QString error = dirError;
    if (!haveDir || !genVellixConf(name, QString(), cl.installPath, cl.autoExit, screenSizePercent, welcomeMessage,
                                   hideMenu, hideBackup, hideStatus, noLowFormat, &error)) {
        Message().text(QStringLiteral("Error: fail to write the configuration file: ")).value(name).value(error);
        folder.remove();
        return false;
    }
    setVellixConfFileName(name);
    return true;
}

// What start-up decided, for whoever runs the program with debug on.
void printStartupState()
{
    const BoardHardwareInfo *board = gCurrentBoardInfo;
    Message().text(QStringLiteral("Running board:")).value(board->BoardName).value(board->CPUName);
    Message().text(QStringLiteral("BUFFER_SIZE:")).number(BUFFER_SIZE);
    Message()
        .text(QStringLiteral("Onboard flash:"))
        .value(board->getOnboardFlashDevFullName())
        .value(board->getOnboardFlashType())
        .number(gOnboardFlashSize)
        .text(QStringLiteral("KiB"));
    for (auto it = gOnboardFlashFSTypes.cbegin(); it != gOnboardFlashFSTypes.cend(); ++it)
        Message()
            .text(QStringLiteral("Onboard partition:"))
            .value(it.key())
            .value(gOnboardFlashLabels.value(it.key()))
            .value(it.value());
    Message().text(QStringLiteral("Current OS in onboard flash:")).value(gCurrentOSInOnboardFlash);
    Message().text(QStringLiteral("Configuration file:")).value(getVellixConfFileName());
    Message()
        .text(QStringLiteral("Low format:"))
        .text(globalIsNeedLowFormat() ? QStringLiteral("true") : QStringLiteral("false"))
        .text(QStringLiteral("Overlayfs disabled:"))
        .text(globalIsOverlayfsDisabled() ? QStringLiteral("true") : QStringLiteral("false"));
    Message msg;
    msg.text(QStringLiteral("Excluded files:"));
    for (const QString &name : getExcledeFilesList())
        msg.value(name);
}
} // namespace

int main(int argc, char *argv[])
{
    useScratchDirFromEnvironment();

    log2file("vellix-gui started (build: %s, %s).\n", __DATE__, __TIME__);
    queue_debug_env("debug_vellix");
    queue_debug_env("vellix_debug");
    if (debugLevel() >= 2)
        gLCD4USBDebug = 1;

    QApplication app(argc, argv);
    // From here on a stop signal ends the run through the normal way out,
    // which removes what the run made.
    TStopSignals stopSignals;

    initBoardType();
    gCurrentBoardInfo = GetBoardType();

    CommandLine cl;
    // Removed when the run ends; one that a killed run left goes at the next start.
    HeldScratchFolder unattendedConfDir;
    const QStringList args = QApplication::arguments();
    if (args.size() >= 2) {
        const int status = parseCommandLine(args, cl);
        if (status >= 0)
            return status;
        setExcludeFilesList(cl.excluded);
        setCommandLineInstallPath(cl.installPath);
    }
    removeUnheldScratchFolders(QString::fromStdString(seam_scratch_dir()), kConfScratchPrefix);
    if (cl.generateConf && !generateUnattendedConf(cl, unattendedConfDir))
        return kRunFailed;

    const QString soc = gCurrentBoardInfo->CPUName.toUpper();
    if (soc == QLatin1String("H3") || soc == QLatin1String("A64") || soc == QLatin1String("H5") ||
        soc == QLatin1String("H6"))
        BUFFER_SIZE = 8 * 1024 * 1024;

    gConsoldIrozovo = new ConsoldIrozovo(nullptr);

    gOnboardFlashSize = gCurrentBoardInfo->getOnboardFlashSize();
    readOnboardFlashPartitions();

    if (debugMode()) {
        printStartupState();
        TMainWidget::dumpRockchipVendorStorage();
    }

    QApplication::setFont(QFont(QString::fromLatin1(kProgramFontFamily), kProgramFontPointSize, QFont::Normal, false));
    app.setQuitOnLastWindowClosed(true);

    auto *window = new TMainWidget(nullptr);
    stopSignals.setMainWidget(window);

    // The on-screen keyboard serves every text field of the run.
    gIM = new IMFrame;

    window->setWindowFlags(window->windowFlags() | Qt::FramelessWindowHint);
    // Where no window manager makes it full screen (a bare X server), the
    // window takes the screen's size itself.
    window->setGeometry(QGuiApplication::primaryScreen()->geometry());
    window->showFullScreen();

    const int result = app.exec();
    stopSignals.setMainWidget(nullptr);
    delete gConsoldIrozovo;
    gConsoldIrozovo = nullptr;
    delete window;
    delete gIM;
    gIM = nullptr;
    return result;
}
