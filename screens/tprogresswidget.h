// The progress page of the install detail screen: runs one installation
// thread, follows its events on the touch screen, the USB panel and the
// console, lets the user cancel, and carries out the steps that follow a
// successful installation (tprogresswidget_finish.cpp).
#pragma once

#include "board/targetclaim.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "screens/fittedlabel.h"
#include "screens/transferfigures.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class RunCmdThread;
class SDUpdateFinishThreadEvent;
class SDUpdateThread;
class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;

class TProgressWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TProgressWidget(QWidget *parent = nullptr);
    ~TProgressWidget() override;

    void loadUIForOS(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system);
    void handleProgressEvent(SDUpdateThreadEvent *event);
    void handleSpeedEvent(SDUpdateThreadSpeedEvent *event);
    void handleLowFormating(bool active, int percent);
    void handleFinishEvent(SDUpdateFinishThreadEvent *event);
    void cancelFlashing();
    // The page shows an error and no installation runs.
    bool isShowingError() const;
    // An installation of this page is under way: from the start of its
    // thread until the thread's end has been handled and the last
    // end-of-install action has ended.
    bool isWorking() const;

    // The fw_setenv program to run for the set (a board-specific one in
    // /opt when there is one).
    QString getFWSetenvCmd() const;

    QProgressBar *progressBar;
    QPushButton *cancelButton;
    QPushButton *finishButton;
    QPushButton *shutdownButton;
    QLabel *timeLabel;
    QLabel *speedLabel;
    QLabel *infoLabel;
    QLabel *iconLabel;
    QLabel *statusLabel;
    FittedLabel *errorLabel;
    SDUpdateThread *sdUpdateThread = nullptr;
    bool cancelled = false;
    // Milliseconds of a monotonic clock, shared by every page; tests set their own.
    static std::function<qint64()> clock;
    static qint64 monotonicMs();
    qint64 startedMs = -1; // when the page started its transfer; -1 before
    // Bytes per image, speed, remaining time and the writing's own span.
    TransferFigures figures;
    QString lcdTitle;
    QString consoleTitle;
    OSConfig osConfig;
    bool finished = false;
    bool lowFormat = false;
    bool overlayfsDisabled = false;
    TargetDevice bootDevice;
    TargetDevice systemDevice;

signals:
    void cancelButtonClicked();
    void done();

public slots:
    void targetDeviceChanged(const TargetDevice &boot, const TargetDevice &system);

private slots:
    void sdUpdateThreadFinishedSlot();
    void cancelButtonClickedSlot();
    void finishButtonClickedSlot();
    void resizeFileSystemThreadFinish();
    void setEnvThreadFinish();
    void shutdownButtonClickedSlot();
    void autoExitApp();
    void callCardwatchThreadDone();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // A Rockchip board with several network ports: its network LEDs are off
    // while an installation writes.
    static bool rockchipWithSeveralPorts();
    void setDetailBackButtonVisible(bool visible);
    // ---- end-of-install steps (tprogresswidget_finish.cpp)
    // The disk whose last partition is grown: the system device when there
    // is one, else the boot device; "" when neither was written.
    QString writtenRootDisk() const;
    void startResizeStep(const QString &partition);
    void startEnvStep(const QString &envFile, bool afterResize);
    void runRawImageSteps();
    // A step begins: the transfer figures go and Cancel is off.
    void holdForStep();
    // The step's status on the page, lcdText on the panel, and the status on
    // the console, after a blank line when asked.
    void announceStep(const QString &status, const QString &lcdText, bool blankLineFirst = false);
    // The completion, one step after the other: LEDs, status texts and
    // buttons, transfer figures, USB panel, console, automatic exit, card
    // watcher; then the chain's end when no command of it runs.
    void uiToAllDone();
    void showDoneLEDs(bool stepFailed);
    void showDoneStatus(bool stepFailed);
    // Average speed and total time on the page; gives the panel's speed line.
    QString showDoneFigures();
    void postDoneToLCD(bool stepFailed, const QString &lcdSpeedText);
    void postDoneToConsole(bool stepFailed);
    // Quits a second later when the configuration says autoExit.
    void armAutoExit(const QString &conf, bool confExists);
    // On a Rockchip board, starts cardwatch unless the configuration turns
    // it off; its end goes to callCardwatchThreadDone.
    void startCardwatch(const QString &conf, bool confExists);
    // Notes a failed end-of-install command; the chain goes on and the
    // completion screens name every step that failed.
    void noteStepFailure(const QString &message, const QString &lcdText);
    // The end-of-install chain is over (no command of it runs any more).
    void endOfInstallDone();
    // Starts program with args on a command thread whose end goes to slot.
    void startCommand(const QString &program, const QStringList &args, void (TProgressWidget::*slot)());
    // The exit status of the command thread that sent the finished signal
    // (deleted later); -1 when it cannot be told.
    int finishedCommandStatus();
    // Partition and device the running step acts on, for its messages.
    QString resizedPartition;
    QString environmentDisk;
    // From the finish event to the end of the last end-of-install action.
    bool endOfInstallRunning = false;
    // The disks of this page's installation, claimed from just before its
    // thread starts until the thread has ended without success, or until
    // the last end-of-install action has ended.
    TargetClaim targetClaim;
    // Claims the thread's devices; false after the refusal is shown (and,
    // in an unattended run, the program is made to end with a failure).
    bool claimTargets();
    // A running thread whose finish has not come and that was not cancelled.
    bool mayCancel() const;
    // The open "Cancel?" question, if any, is answered No: the run ended.
    void closeCancelQuestion();
    // The thread started writes to the onboard flash.
    bool writesOnboardFlash() const;
    QPointer<QMessageBox> cancelBox;
    // Devices of the started thread.
    TargetDevice runBootDevice;
    TargetDevice runSystemDevice;
    // A write or discard was reported, and whether the cancel came after one.
    bool writingBegun = false;
    bool cancelledAfterWriting = false;
    // The last speed event showed a speed and a remaining time.
    bool figuresShown = false;
    // The end-of-install command now running; the page waits for it when
    // it goes first.
    QPointer<RunCmdThread> commandThread;
    struct StepFailure {
        QString message; // touch screen and console
        QString lcdText; // one panel row
    };
    QList<StepFailure> stepFailures;
};
