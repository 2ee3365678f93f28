// The installer's one top-level window: it stacks the three screens on one
// centred rectangle, switches between them, owns the USB panel's state and
// key thread, and routes every event that workers, screens and the console
// bridge post to gMainWidget.
#pragma once

#include "catalogue/osconfig.h"
#include "shell/runscriptdialog.h"

#include <QMap>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QWidget>

class BackupRestoreModeMainWidget;
class TDownloadDetailWidget;
class TOSSelectWidget;
class USBLCDKeyThread;

class TMainWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TMainWidget(QWidget *parent = nullptr);
    ~TMainWidget() override;

    int getOSDownloadedTimes();
    int getBackupAndRestoreTimes();
    // Backup target of the backup screen's selector: 1 installer card, 2 USB drive.
    int getTargetDevice();
    void resizeMainWidget();
    static bool isBoardUnableToReadPartition();
    // Re-reads the onboard flash's partitions and the OS it holds.
    void reNewCurrentOSInfo();
    void messageBoxThenReboot();

    // Configuration readers.
    static bool isHDMILinked();
    void readScreenSizePercent();
    static QString readAutoFlashingImagePathOrRawFile();

    // Writes up to four rows on the USB panel, when one is present.
    void sendTextToUSBLCD(const QStringList &lines);

    // The busy rule, asked by every front-end: an installation runs (up to
    // its last end-of-install action) or a backup runs.
    bool isInstalling() const;
    bool isBackingUp() const;
    bool isBusy() const { return isInstalling() || isBackingUp(); }
    // The OS-selection screen is the one shown (neither the detail nor the
    // backup screen stands over it).
    bool isOSSelectionShown() const;
    // After a rescan that happened under the install detail screen: the
    // summary follows its set in the new list, or leaves when the set is gone.
    void osListRenewedUnderDetail();
    bool isUSBLCDFound() const { return usbLCDFound; }

    // Console status texts, card sizes and the one-key backup.
    QString getUSBStatusConsoleDisplayText();
    QString getTFStatusConsoleDisplayText();
    void reCalcTFCardSize();
    void reCalcTFCardAvailableSize();
    void start1KeyBackup(bool fromMenuItem);
    // The installation's "Cancel?", asked on the panel and the console:
    // the console's yes or no, a panel key. False when no question (or, for
    // a key, no installation) takes it.
    bool takeCancelAnswer(bool yes);
    bool askCancelFromConsole();
    bool takeCancelKey(int key);

    // Board fix-ups after writing.
    // With stoppable, the scripts can be stopped while they run.
    int doScriptsInPath(const QString &scriptDir, const QString &scriptFile,
                        const RunScriptDialog::Stoppable *stoppable = nullptr);
    void resetRK3399MacAddress();
    void resetRockchipUbootMacAddress();
    static void dumpRockchipVendorStorage();
    bool dhcp(bool showErrorBox);

    TOSSelectWidget *osSelectWidget = nullptr;
    TDownloadDetailWidget *downloadDetailWidget = nullptr;
    BackupRestoreModeMainWidget *backupRestoreWidget = nullptr;
    bool usbLCDFound = false;
    USBLCDKeyThread *usbLCDKeyThread = nullptr;
    qint64 tfCardSize = 0;          // KiB
    qint64 tfCardAvailableSize = 0; // KiB
    // An installation onto the onboard flash was cancelled after its first
    // write: the flash holds an incomplete system until one completes.
    bool onboardFlashIncomplete = false;
    int screenPercent = 100;
    int formatDriveTarget = -1; // -1 none, 1 installer card, 2 USB drive
    QMap<QString, QString> autoInstallOSIds;
    QStringList consoldIrozovoAnswers;

signals:
    void usblcdKeyPressed(int key);
    void consoldIrozovoMessageReceived(QString text);

protected:
    void customEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private slots:
    void osSelected(OSConfig os);
    void osSelectedFromUSBLCD(OSConfig os);
    void osSelectedFromConsole(OSConfig os);
    void userSayYesFromConsole(OSConfig os);
    void userSayCancelFromConsole();
    void userSayFormatDriveFromConsole(int targetDevice);
    void userConfirmFormatDriveFromConsole();
    void downloadDetailWidgetBackButtonPressed();
    void usbDevicesStateChanged();
    void user1KeyBackupMenuItem();
    void userClickSwitchEth0ToDHCPMenuItem();
    void userClickBackupRestoreButton();
    void backupRestoreMainWidgetBackButtonPressed();
    void userSelectBackupFromConsole();
    void userOffAutoTaskFromConsole(QString task);
    void userSwitchBackupTargetFromConsole(int targetDevice);
    void userSetAutoInstallOSFromConsole(QString pathOrFile);
    void userNeedShowAutoInstallOSMenuFromConsole();

private:
    // The three choice slots share one rule; autoFlag starts the
    // installation without a further confirmation.
    void chooseOS(const OSConfig &os, bool autoFlag);
    // The backup screen opens only while nothing runs and the install detail
    // screen is not shown; true (with a debug line) when it may not.
    bool isBackupScreenBarred() const;
    void showBackupScreen();
    // After an installation's or a backup's end: what the media did while
    // the job held them is caught up with, once the job's thread is gone.
    void applyMediaChangesAfterJob();
    // Opens the panel under its lock; true when one is open.
    bool openUSBLCD();
    void closeUSBLCD();
};

// The installer card's file system as mounted at gSDCardPath.
struct TFCardMount {
    bool mounted = false;
    QString fsType;
    // The first "ro" or "rw" of the mount options decides; neither means writable.
    bool readOnly = false;
};
TFCardMount tfCardMount();

// gMainWidget as the main window; null when it is none (tests may post to
// another receiver).
TMainWidget *mainWidget();

// The rectangle the screens get in a window of the given size.
QRect mainWidgetScreenRect(int windowWidth, int windowHeight, int screenPercent);
