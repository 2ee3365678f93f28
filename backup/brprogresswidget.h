// The panel of the backup page that follows a running backup: progress
// bar, speed, remaining time and the result, mirrored on the console and
// the USB LCD.
#pragma once

#include "screens/fittedlabel.h"

#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QPushButton;
class OnboardFlashBackupAndRestoreThreadEvent;
class OnboardFlashBackupAndRestoreSpeedEvent;
class OnboardFlashBackupAndRestoreFinishThreadEvent;

class BRProgressWidget : public QWidget
{
    Q_OBJECT
public:
    explicit BRProgressWidget(QWidget *parent = nullptr);
    ~BRProgressWidget() override;

    void resetView();
    void prepareUIToTransfer(const QString &text, qint64 totalBytes);
    void handleProgressEvent(OnboardFlashBackupAndRestoreThreadEvent *event);
    void handleSpeedEvent(OnboardFlashBackupAndRestoreSpeedEvent *event);
    // backupFile: the file the backup wrote, for its companion folder.
    void handleFinishEvent(OnboardFlashBackupAndRestoreFinishThreadEvent *event, const QString &backupFile);
    void uiToAllDone();
    // Cancel was answered: the texts of a backup that stops, on every
    // front-end, and a Cancel button that takes no more taps.
    void showCancelling();
    // The text shown while the copy's last data go to the medium.
    static QString flushText(int target);

    QString lcdTitle;
    QString consoleTitle;
    QProgressBar *progressBar;
    QPushButton *actionButton;
    QLabel *speedLabel;
    QLabel *timeLabel;
    FittedLabel *messageLabel;
    bool finished = false;
    // The copy is being cancelled; its last reports change nothing.
    bool cancelling = false;
    // The data have all been copied and are being flushed to the medium.
    bool flushing = false;
    // The medium the backup goes to, a BackupTarget.
    int target = 0;
    qint64 remainingSeconds = 0;
    qint64 totalBytes = 0;
    qint64 doneBytes = 0;
    // Milliseconds of a monotonic clock; tests set their own before a transfer starts.
    std::function<qint64()> clock;
    qint64 startedMs = 0;

signals:
    void userClickCancelButtonSignal();
    void userClickFinishButtonSignal();
    void backupAndRestoreDone();
    // The media were measured again after a backup; the selector redraws.
    void selectorNeedsRefresh();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void showFlushing();
    void setActionButton(const QString &text, const QString &styleSheet, void (BRProgressWidget::*signal)());
};
