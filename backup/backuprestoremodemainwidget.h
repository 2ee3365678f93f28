// The backup-and-restore screen: choose the medium that receives a backup
// of the onboard flash, name the file, follow the copy, cancel it, and
// format either medium. Restoring is the installation of the raw file.
#pragma once

#include "backup/formatscripts.h"
#include "screens/tdetailwidgetbase.h"

#include <QPixmap>
#include <QPointer>
#include <QString>

class QEvent;
class BRProgressWidget;
class BRSelectorWidget;
class MyInputDialog;
class TMessageBox;
class OnboardFlashBackupAndRestoreThread;
class OnboardFlashBackupAndRestoreThreadEvent;
class OnboardFlashBackupAndRestoreSpeedEvent;
class OnboardFlashBackupAndRestoreFinishThreadEvent;

class BackupRestoreModeMainWidget : public TDetailWidgetBase
{
    Q_OBJECT
public:
    explicit BackupRestoreModeMainWidget(QWidget *parent = nullptr);
    ~BackupRestoreModeMainWidget() override;

    void resetView();
    void switchTargetDevice(int target);
    void cancel(bool ask);
    QString genBackupFileName(int target);
    // overwrite: the user confirmed that an existing file is replaced;
    // oldGoesFirst: and that it is deleted before the copy, for want of room
    // for both.
    void startBackupToFile(const QString &file, bool overwrite = false, bool oldGoesFirst = false);
    // Both give the script's exit status (RunCmdThread::kNoExitCode: it gave
    // none); kFormatNotRun when no script ran (no drive, the disk held by
    // another job, or the script could not be written). byTouch: asked on
    // the touch screen, where the user reads a failure in the script's
    // dialog and closes it; asked anywhere else (the console, the one-key
    // backup), nobody may be there to close it, and it closes by itself.
    int formatUSBDrive(bool byTouch = false);
    int formatTFCard(bool byTouch = false);

    void handleProgressEvent(OnboardFlashBackupAndRestoreThreadEvent *event);
    void handleSpeedEvent(OnboardFlashBackupAndRestoreSpeedEvent *event);
    void handleFinishEvent(OnboardFlashBackupAndRestoreFinishThreadEvent *event);
    // The main window hands every backup event (1200 to 1202) here.
    void handleBackupEvent(QEvent *event);
    void setUSBLCDTitle(const QString &title);
    void setConsoldIrozovoTitle(const QString &title);

    // The selector's target, a BackupTarget.
    int getTargetDevice() const;
    // Backups finished in this run.
    int getBackupAndRestoreTimes() const;
    // A backup runs: from the thread's start until its end has been handled
    // (its finish event, with the steps that follow the copy, comes first).
    bool isBackupRunning() const;

    // The script dialog runs the format scripts; tests run them directly.
    FormatScriptRunner formatRunner;
    // The format under way was asked for on the touch screen.
    bool formatByTouch = false;

    OnboardFlashBackupAndRestoreThread *backupThread;
    BRSelectorWidget *selectorWidget;
    BRProgressWidget *progressWidget;
    QString consoleTitle;
    QString lcdTitle;
    QPixmap udiskPixmap;
    QPixmap udiskNoPartitionPixmap;
    int backupAndRestoreTimes = 0;

signals:
    void usbDevicesStateChangedSignal();
    void usbMediaMountStatusChangedSignal();
    void formatDone(int target);

public slots:
    void backupButtonClicked();
    void formatUDiskButtonClicked();
    void formatTFCardButtonClicked();

private slots:
    void usbDevicesStateChanged();
    void inputBackupFileNameReadly();
    void rejectDialog();
    void cancelButtonClickedSlot();
    void finishButtonClickedSlot();
    void backupAndRestoreDone();
    void backupThreadEnded();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // The "Cancel?" question; true for Yes. Closed with No when the backup
    // ends while it is open.
    bool askCancel();
    void closeCancelQuestion();

    QPointer<MyInputDialog> nameDialog;
    QPointer<TMessageBox> cancelBox;
    bool backupUnderWay = false;
    // Cancel was answered and the thread asked to stop; the page is left
    // once it has ended.
    bool cancelling = false;
};
