// One installation, from the thread's creation to its last end-of-install
// step: the claim on its disks, the SDUpdateThread, the transfer figures,
// the end-of-install steps run one after the other, and one state with the
// moves between states written in one table. Every front-end reads this
// run: the progress page draws its touch view, the panel and the console get
// their texts from here (one place per state), the main window asks it
// whether something runs, and the unattended exit status is its final
// state's.
#pragma once

#include "board/targetclaim.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "screens/transferfigures.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

class RunCmdThread;
class SDUpdateFinishThreadEvent;
class SDUpdateThread;
class SDUpdateThreadEvent;
class SDUpdateThreadSpeedEvent;

// What the touch page shows; the page copies it into its widgets.
struct InstallationView {
    int bar = 0;
    QString status;
    QString error;
    QString time;
    QString speed;
    QString info;
    bool cancelEnabled = true;
    bool cancelShown = true;
    bool finishShown = false; // Finish and Shutdown
};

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
        Done,       // the completion is shown
        Failed,     // an error is shown and nothing runs
        Cancelled,  // the cancelled thread has ended; the page leads back
    };
    enum class Event {
        Start,         // the page is shown: claim and start the thread
        ClaimRefused,  // another job holds a disk of the run
        Progress,      // a write progress report (1100)
        Speed,         // a speed report (1101)
        LowFormat,     // a discard report (1110)
        Error,         // the thread's one error (1100 with the error flag)
        Finish,        // the thread's success (1111)
        ThreadEnd,     // the thread's finished() signal
        CancelYes,     // "Cancel?" answered Yes, or a cancel without question
        CancelNo,      // "Cancel?" answered No
        StepEnd,       // an end-of-install command ended well
        StepFailure,   // an end-of-install command failed; the chain goes on
        ScriptFailure, // the restore scripts could not run: the run fails
        Completion,    // no step is left: the completion
        AutoExit,      // the automatic exit's timer
        Leave,         // the user leaves the page (Cancel after the end, Finish, console "c")
    };
    static constexpr int kStates = 8;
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
    // The user may cancel: the thread writes.
    bool mayCancel() const;
    // The page may be left: nothing of the run goes on that a leave could cut.
    bool mayLeave() const;
    // The run has ended one way or the other.
    bool hasEnded() const;
    // Exit status of an unattended run that ends in this state.
    int exitStatus() const { return current == State::Done ? 0 : 1; }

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
    bool answerCancel(bool yes);
    bool leave();
    // The end-of-install step now running has ended with this exit status;
    // a failure is named on the completion screens and the chain goes on.
    bool stepEnded(int exitStatus);
    // The restore scripts of a raw image have run (doScriptsInPath's
    // result): 0 or -2 go on, anything else fails the run.
    bool scriptsEnded(int result);

    // Panel and console titles of the set.
    QString lcdTitle;
    QString consoleTitle;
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

public slots:
    void sdUpdateThreadFinishedSlot();
    void resizeFileSystemThreadFinish();
    void setEnvThreadFinish();
    void callCardwatchThreadDone();
    // The automatic exit's timer.
    void autoExitTimeout();

private:
    struct StepFailure {
        QString message; // touch screen and console
        QString lcdText; // one panel row
    };
    struct Step {
        QString name; // for the debug stream
        std::function<void()> begin;
        // Its failure as the completion names it; none for a step that
        // cannot fail the chain.
        std::function<StepFailure(int exitStatus)> failure;
    };

    // Makes the move or refuses it; the state's own actions follow by the
    // caller. Refused moves are logged in debug mode.
    bool moveBy(Event event);
    // The end of the run for every front-end: the claim goes once nothing
    // of the run can write, the automatic exit is armed by the final state.
    void ended();
    void releaseClaimWhenIdle();

    // ---- the panel and console texts, one place per state
    void showError(const QString &message);
    void showSpeed(bool known);
    void showLowFormat(bool active, int percent);
    void showCancelling();
    void showStep(const QString &status, const QString &lcdText, bool blankLineFirst);
    void showScriptFailure();
    void showCompletion();

    bool claimTargets();
    bool writesOnboardFlash() const;
    void setIncompleteFlashMark(bool incomplete);

    // ---- end-of-install steps
    void planSteps();
    void nextStep();
    void startCommand(const QString &program, const QStringList &args, void (InstallationRun::*slot)());
    int finishedCommandStatus();
    void noteStepFailure(const QString &message, const QString &lcdText);
    QString writtenRootDisk() const;
    void resizeStep(const QString &partition);
    void envStep(const QString &envFile, bool afterResize);
    void rawImageSteps();
    void cardwatchStep();

    State current = State::Ready;
    OSConfig osConfig;
    SDUpdateThread *sdUpdateThread = nullptr;
    TargetClaim targetClaim;
    TransferFigures figures;
    InstallationView touch;
    qint64 startedMs = -1;
    bool figuresShown = false;
    bool writingBegun = false;
    bool cancelledAfterWriting = false;
    TargetDevice runBootDevice;
    TargetDevice runSystemDevice;
    TargetDevice bootDevice;
    TargetDevice systemDevice;
    QList<Step> steps;
    Step runningStep;
    QList<StepFailure> stepFailures;
    QPointer<RunCmdThread> commandThread;
    QString resizedPartition;
    QString environmentDisk;
    bool cardwatchRunning = false;
};
