// The backup-and-restore screen: choose where the onboard flash is backed
// up, follow the copy, format the installer card or the USB drive. This
// stands in for the full screen until it is built; the main window already
// calls and connects everything declared here.
#pragma once

#include <QString>
#include <QWidget>

class QEvent;

class BackupRestoreModeMainWidget : public QWidget
{
    Q_OBJECT
public:
    explicit BackupRestoreModeMainWidget(QWidget *parent = nullptr);
    ~BackupRestoreModeMainWidget() override;

    void resetView();
    void switchTargetDevice(int target);
    void cancel(bool ask);
    QString genBackupFileName(int target);
    void startBackupToFile(const QString &file);
    void formatUSBDrive();
    void formatTFCard();

    // The selector's target: 1 installer card, 2 USB drive.
    int getTargetDevice() const;
    // Backups finished in this run.
    int getBackupAndRestoreTimes() const;
    // The backup thread is running.
    bool isBackupRunning() const;
    // Hands a backup thread event (progress, speed, finish) to the progress panel.
    void handleBackupEvent(QEvent *event);

signals:
    void backButtonPressed();
    void cancelButtonClicked();
    void usbDevicesStateChangedSignal();
    void usbMediaMountStatusChangedSignal();
    void formatDone(int target);

private:
    int target = 1;
    int backupsFinished = 0;
};
