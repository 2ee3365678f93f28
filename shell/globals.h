// Process-wide values that the start-up of the program sets once and the
// lower layers read. No GUI code lives here, so board, catalogue and engine
// link and run without the main window.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

// Debug output: on when the start-up code found "debug_vellix" or
// "vellix_debug" holding 1 or more; 2 or more also turns on USB LCD output.
bool debugMode();
int debugLevel();
void setDebugLevel(int level);
// Reads the two environment variables into the debug level.
void initDebugLevelFromEnvironment();

// Image file names (bare names) that the command line excludes from every set.
QStringList getExcledeFilesList();
void setExcludeFilesList(const QStringList &names);

// Mount points of the USB drive's first partition and of the installer card.
// Fixed at start; tests may point them elsewhere.
extern QString gUDiskPath;
extern QString gSDCardPath;

// The main window: target of every event the workers post. Set by the main
// window's constructor; tests set a receiver of their own.
extern QObject *gMainWidget;

// The configuration file in use (default: "vellix.conf" on the installer card).
QString configFilePath();
void setConfigFilePath(const QString &path);

// The configured automatic-install path resolved to something that exists,
// or an empty text; reads the configuration file anew at each call.
QString readAutoFlashingImagePathOrRawFile();

// The onboard flash as start-up found it: its size in KiB, and per partition
// node its label and file-system type, with the OS they make up ("android",
// "linux" or "unknow"). The partition maps and the OS are read again after
// each installation and backup.
extern qint64 gOnboardFlashSize;
extern QMap<QString, QString> gOnboardFlashLabels;
extern QMap<QString, QString> gOnboardFlashFSTypes;
extern QString gCurrentOSInOnboardFlash;
