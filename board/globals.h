// Process-wide values that the start-up of the program sets once and the
// lower layers read. No GUI code lives here, so board, catalogue and engine
// link and run without the main window.
#pragma once

#include <QEvent>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <atomic>

// Debug output: on when the start-up code found "debug_vellix" or
// "vellix_debug" holding 1 or more; 2 or more also turns on USB LCD output.
bool debugMode();
int debugLevel();
void setDebugLevel(int level);
// Reads the two environment variables into the debug level.
void initDebugLevelFromEnvironment();
// Raises the debug level from one environment variable holding a decimal
// 1 or more, and says so on the debug channel; nothing ever lowers it.
void queue_debug_env(const char *name);

// The two installation switches of the command line.
bool globalIsNeedLowFormat();
void setNeedLowFormat(bool on);
bool globalIsOverlayfsDisabled();
void setOverlayfsDisabled(bool on);
// The set that -i names, as typed; empty when the command line named none.
QString commandLineInstallPath();
void setCommandLineInstallPath(const QString &path);

QString getVellixVersion();

// The application font. The installer card's system carries this font file
// (Debian's fonts-droid-fallback); the tests set the same font, so that
// their pictures measure and cut texts as the panel does.
inline constexpr char kProgramFontFamily[] = "Droid Sans Fallback";
inline constexpr int kProgramFontPointSize = 12;

// Image file names (bare names) that the command line excludes from every set.
QStringList getExcledeFilesList();
void setExcludeFilesList(const QStringList &names);

// Mount points of the USB drive's first partition and of the installer card.
// Fixed at start; tests may point them elsewhere.
extern QString gUDiskPath;
extern QString gSDCardPath;

// The main window: target of every event the workers post. Written on the
// GUI thread only (the main window's constructor and destructor; tests set a
// receiver of their own); workers only read it, to post to it.
extern std::atomic<QObject *> gMainWidget;
// Posts the event to gMainWidget, or deletes it when there is none (a run
// without the window, or one that has closed). Any thread; never blocks.
void postToMainWidget(QEvent *event);

// The configuration file in use: the one the command line chose, else
// "vellix.conf" on the installer card. Asked anew at every open, so a switch
// reaches every reader and a card mounted late is found.
QString getVellixConfFileName();
void setVellixConfFileName(const QString &path); // "" restores the default
// The configuration file that may be written now: the one the command line
// chose, else "vellix.conf" on the installer card while the card is
// mounted; "" while it is not, when nothing is to be written.
QString writableVellixConfFileName();
// Older names of the two above.
inline QString configFilePath()
{
    return getVellixConfFileName();
}
inline void setConfigFilePath(const QString &path)
{
    setVellixConfFileName(path);
}

// What start-up found on the onboard flash; the main window refreshes the
// partition maps and the OS kind after writing (GUI thread only).
extern qint64 gOnboardFlashSize;                    // KiB
extern QMap<QString, QString> gOnboardFlashLabels;  // partition node -> label
extern QMap<QString, QString> gOnboardFlashFSTypes; // partition node -> file-system type
extern QString gCurrentOSInOnboardFlash;            // "android", "linux" or "unknow"

// The configured automatic-install path resolved to something that exists,
// or an empty text; reads the configuration file anew at each call. A link
// is followed: its target is the set (or file) it names.
QString readAutoFlashingImagePathOrRawFile();
// The configuration's "autoExit": the program ends by itself after an
// unattended run.
bool autoExitConfigured();
