// One installation, from the thread's creation to its last end-of-install
// step: the claim on its disks, the SDUpdateThread, the transfer figures,
// and one state with the moves between states written in one table. Each
// state has one entry action, run by the move that reaches it: its texts on
// every front-end (through installpresenter.h), its LEDs, the claim's
// release, the automatic exit. The end-of-install steps are a list of their
// own (installsteps.h). The progress page draws the run's touch view, the
// main window asks it whether something runs, and the unattended exit
// status is its final state's.
#pragma once

#include "board/targetclaim.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "screens/installpresenter.h"
#include "screens/installsteps.h"
#include "screens/transferfigures.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class SDUpdateFinishThreadEvent;
class SDUpdateThread;
class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;

class InstallationRun : public QObject
{
    Q_OBJECT
public:
    enum class State {
        Ready,      // the thread is made, not started; its devices may change
        Writing,    // the thread runs (from a started thread or its first report)
        Cancelling, // a cancel was asked; the thread is stopping
        Failing,    // the thread reported its error and is ending
        Finishing,  // the thread reported success; the end-of-install steps run
        Stopping,   // Cancel or a stop signal came while the steps ran; the running one is ended
        Done,       // the completion is shown
        Incomplete, // written, but an end-of-install step failed: named on every screen
        Failed,     // an error is shown and nothing runs
        Cancelled,  // the cancelled thread has ended; the page leads back
    };
    enum class Event {
        Start,                  // the page is shown: claim and start the thread
        ClaimRefused,           // another job holds a disk of the run
        Progress,               // a write progress report (1100)
        Speed,                  // a speed report (1101)
        LowFormat,              // a discard report (1110)
        Error,                  // the thread's one error (1100 with the error flag)
        Finish,                 // the thread's success (1111)
        ThreadEnd,              // the thread's finished() signal
        CancelYes,              // "Cancel?" answered Yes, or a cancel without question (a stop signal)
        CancelNo,               // "Cancel?" answered No
        StepEnd,                // an end-of-install step ended (well, or with a failure that changes nothing)
        StepFailure,            // an end-of-install step failed, was stopped or never ran; the chain goes on
        Completion,             // no step is left and none failed
        CompletionAfterFailure, // no step is left, one failed
        AutoExit,               // the automatic exit's timer
        Leave,                  // the user leaves the page (Cancel after the end, Finish, console "c")
    };
    static constexpr int kStates = 10;
    static constexpr int kEvents = 16;

    // The one table of moves: the state that follows event in state from;
    // false when the event is refused there (then nothing changes).
    static bool move(State from, Event event, State *to);
    static const char *stateName(State state);
    static const char *eventName(Event event);

    // Milliseconds of a monotonic clock, shared by every run; tests set their own.
    static std::function<qint64()> clock;
    static qint64 monotonicMs();

    InstallationRun(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system,
                    QObject *parent = nullptr);
    ~InstallationRun() override;

    State state() const { return current; }
    // Every question of the screens, the panel, the console and the main
    // window, from the state alone.
    // Something of the run goes on: the thread or an end-of-install step.
    bool isWorking() const;
    // The run ended on an error, which the page shows.
    bool isShowingError() const;
    // The user may cancel: the thread writes, or an end-of-install command
    // runs that can be ended early.
    bool mayCancel() const;
    // The page may be left: nothing of the run goes on that a leave could cut.
    bool mayLeave() const;
    // The run has ended one way or the other.
    bool hasEnded() const;
    // Exit status of an unattended run that ends in this state: 0 done, 3
    // written with an end-of-install step failed or left undone, 1 failed
    // or cancelled. (A stop signal gives its own, TStopSignals.)
    static constexpr int kIncompleteExitStatus = 3;
    int exitStatus() const;

    const InstallationView &view() const { return touch; }
    const TransferFigures &transferFigures() const { return figures; }
    SDUpdateThread *thread() const { return sdUpdateThread; }
    const OSConfig &config() const { return osConfig; }
    // Devices as the finish event reported them.
    const TargetDevice &writtenBootDevice() const { return bootDevice; }
    const TargetDevice &writtenSystemDevice() const { return systemDevice; }
    // The fw_setenv program to run for the set (a board-specific one in
    // /opt when there is one).
    QString getFWSetenvCmd() const;

    // ---- events; each returns false when refused in the current state.
    // A new device choice, taken while the thread has not started.
    void updateDevices(const TargetDevice &boot, const TargetDevice &system);
    bool start(bool lowFormat, bool overlayfsDisabled, const QStringList &excludedFiles);
    bool takeProgress(const SDUpdateThreadEvent &event);
    bool takeSpeed(const SDUpdateThreadSpeedEvent &event);
    bool takeLowFormat(bool active, int percent);
    bool takeFinish(const SDUpdateFinishThreadEvent &event);
    bool cancel();
    // The touch page's "Cancel?" answered, or the panel's or the console's.
    bool answerCancel(bool yes);
    // The panel and the console ask "Cancel?" as the touch page does, for
    // whatever it would cancel (the writing, an end-of-install command, the
    // restore scripts): the console's "c" or a panel key; false when
    // nothing may be cancelled now. The question stands until it is
    // answered or the run moves on to what cannot be cancelled.
    bool askCancel();
    bool isAskingCancel() const { return askingCancel; }
    // A panel key while the run works: key 2 answers the question Yes, key
    // 1 No; without a question either key asks it. False when taken by nothing.
    bool takePanelKey(int key);
    bool leave();
    // The console's "c": cancels the writing, or leaves once nothing of the
    // run goes on; refused in between.
    bool cancelOrLeave();
    // Shutdown on the completion screen; false when the run has not ended.
    bool powerOff();
    // The running end-of-install step ends now with this exit status (its
    // command's own end is then ignored); false when refused.
    bool stepEnded(int exitStatus);

    // Panel and console titles of the set.
    void setTitles(const QString &lcdTitle, const QString &consoleTitle);
    // The overlay switch the thread was started with; the environment of
    // the set follows it.
    bool overlayfsDisabled = false;

signals:
    // The touch view changed.
    void viewChanged();
    // The parent detail screen's back button is to be shown or hidden.
    void detailBackButton(bool visible);
    // The page is left: back to the main menu.
    void leaving();
    // The completion is reached (once).
    void done();
    // The automatic exit ends the program with this status.
    void exitRequested(int status);
    // The state changed.
    void stateChanged();
    // The run has let go of the USB drives it was to write: each may hold
    // other sets now, or none, and the program's own mount of the USB
    // drive was given up for it. holdingSystem: those of them the run
    // began to write (names, as sda), which hold its system now.
    void usbDrivesReleased(const QStringList &holdingSystem);

public slots:
    void sdUpdateThreadFinishedSlot();
    // The automatic exit's timer.
    void autoExitTimeout();
    // The end-of-install steps report here.
    bool takeStepEnd(InstallStep::Outcome outcome, const StepFailure &failure);
    bool takeStepsEnded();

private:
    // Makes the move or refuses it (logged in debug mode); a move into
    // another state runs that state's entry action.
    bool moveBy(Event event);
    void enter(State state, State from);
    void show(const InstallationTexts &texts);
    // The claim goes once nothing of the run can write, the automatic exit
    // is armed by the final state.
    void ended();
    void releaseClaimWhenIdle();
    bool claimTargets(QString *refusal);
    bool writesOnboardFlash() const;
    void setIncompleteFlashMark(bool incomplete);
    void startThread();

    State current = State::Ready;
    OSConfig osConfig;
    SDUpdateThread *sdUpdateThread = nullptr;
    TargetClaim targetClaim;
    TransferFigures figures;
    InstallationView touch;
    InstallationPresenter presenter;
    InstallSteps steps;
    qint64 startedMs = -1;
    bool figuresShown = false;
    bool writingBegun = false;
    bool cancelledAfterWriting = false;
    bool lowFormat = false;
    bool claimedUsbDrives = false;
    QStringList claimedUsbDriveNames;
    // The thread passed every check and began to write its targets.
    bool targetsWritten = false;
    QStringList excludedFiles;
    // The exclusive hold on the disks gives way to a step whose own tools
    // open the partitions, and comes back after it.
    void stepStarting(const InstallStep &step);
    void retakeExclusive();
    // Names each disk whose hold a retake lost, once.
    void noteLostHolds();
    // The completion names this failure; the installation is incomplete.
    void noteStepFailure(const StepFailure &failure);

    // The panel's and the console's texts last shown; while the question
    // stands, newer ones wait here and are shown once it is answered.
    InstallationTexts shownTexts;
    bool askingCancel = false;

    // What the failed state shows.
    QString errorMessage;
    QList<StepFailure> stepNotes; // the failures the completion names
    bool stepFailed = false;      // one of them leaves the installation incomplete
    TargetDevice runBootDevice;
    TargetDevice runSystemDevice;
    TargetDevice bootDevice;
    TargetDevice systemDevice;
};
