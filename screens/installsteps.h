// The end-of-install steps of one installation: after the images are
// written, the file system is grown, the boot-loader environment set, the
// restore scripts of a raw image run and the card watcher started, each as
// the board and the set ask. Each step is an object that is started and
// reports its end; the list runs them one after the other from the event
// loop, so that no step ends inside the one before it.
#pragma once

#include "board/targetdevice.h"
#include "catalogue/osconfig.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class RunCmdThread;

// What a failed step tells the screens.
struct StepFailure {
    QString message; // touch screen, console and status line
    QString lcdText; // one panel row
};

class InstallStep : public QObject
{
    Q_OBJECT
public:
    // How a step's end counts for the run.
    enum class Outcome {
        Ended,  // it did its work, or had none to do
        Failed, // it failed, was stopped or never ran: the installation is written but not complete
    };

    explicit InstallStep(QString name) : name(std::move(name)) {}
    const QString name; // for the debug stream
    // What the screens show while it runs; empty for a step that shows nothing.
    QString status;
    QString lcdText;
    bool blankLineFirst = false; // the console's body begins with a blank line
    // The written partitions ("/dev/mmcblk2p2") that the step's own tools
    // open exclusively or mount (resize2fs, the restore scripts): the run's
    // exclusive hold gives way to them while it runs, and only then; the
    // rest of their disk stays held.
    QStringList partitionsOpened;

    // Starts the work; its end comes as ended() from the event loop, never
    // from within start().
    virtual void start() = 0;
    // How an end with this exit status counts, and what a failure says.
    virtual Outcome outcome(int status) const { return status == 0 ? Outcome::Ended : Outcome::Failed; }
    virtual StepFailure failure(int status) const;
    // The work can be ended early now (a command that runs).
    virtual bool canStop() const { return false; }
    // Its screens offer Cancel: it can be ended early once its work runs.
    virtual bool offersCancel() const { return canStop(); }
    // Asks the work to end now; its end still comes as ended(). False when
    // it cannot be ended early and runs to its end.
    virtual bool stop() { return false; }
    // How a step ended early, or one that never began because the steps
    // were stopped, counts, and what the screens say of it.
    virtual Outcome stoppedOutcome() const { return Outcome::Failed; }
    virtual StepFailure stoppedFailure() const;

signals:
    void ended(int status);
    // The user asked from the step's own screen to cancel (answered Yes).
    void cancelAsked();

protected:
    // Ends the step from the event loop with this status.
    void endLater(int status);
};

// One program run on a thread of its own; its exit status is the step's end.
class CommandStep : public InstallStep
{
    Q_OBJECT
public:
    CommandStep(QString name, QString program, QStringList args);
    ~CommandStep() override;
    void start() override;
    StepFailure failure(int status) const override;

    // The failure texts, %1 the status; none: the step cannot fail the chain.
    QString failureText;
    QString failureLcdText;
    // What a failure by a stop says (the step's own words for it).
    QString stoppedText;
    QString stoppedLcdText;
    bool canStop() const override;
    bool stop() override;
    Outcome stoppedOutcome() const override;
    StepFailure stoppedFailure() const override;
    // How long a command asked to end may take before it is killed, in
    // milliseconds; tests set their own.
    static int stopGraceMs;
    // Run after the command has ended, before its end is reported.
    std::function<void()> afterwards;
    Outcome outcome(int status) const override;

private slots:
    void commandEnded();

private:
    QString program;
    QStringList args;
    QPointer<RunCmdThread> thread;
    bool commandOver = false;
};

// The ordered steps of one installation and the one that runs.
class InstallSteps : public QObject
{
    Q_OBJECT
public:
    explicit InstallSteps(QObject *parent = nullptr) : QObject(parent) {}
    ~InstallSteps() override;

    // The steps for the set after the finish event reported these devices
    // (the board's rules).
    static std::vector<std::unique_ptr<InstallStep>> plan(const OSConfig &config, const TargetDevice &boot,
                                                          const TargetDevice &system, bool overlayfsDisabled);
    // The fw_setenv program to run for the set (a board-specific one in
    // /opt when there is one).
    static QString fwSetenvCommand(const OSConfig &config);

    // Starts the first of the steps; allEnded() follows the last.
    void run(std::vector<std::unique_ptr<InstallStep>> list);
    // The running step ends now with this status; its own later end is
    // ignored. False when none runs.
    bool endRunning(int status);
    bool isRunning() const { return running != nullptr; }
    // The running step can be ended early.
    bool canStop() const { return !stopping && running && running->canStop(); }
    // No further step begins; the running one is ended early when it can
    // be, and its end counts as a stop, whatever its status says; every
    // step that did not begin is named as stopped. allEnded() follows.
    // False when nothing is left.
    bool stop();

signals:
    void stepStarted(const InstallStep &step);
    // The running step's screen asked to cancel.
    void cancelAsked();
    // A step ended with this outcome.
    void stepEnded(InstallStep::Outcome outcome, const StepFailure &failure);
    void allEnded();

private:
    void startNext();
    void runningEnded(int status);

    std::vector<std::unique_ptr<InstallStep>> steps;
    std::unique_ptr<InstallStep> running;
    // Steps ended by the run before their command; each goes when its command has.
    std::vector<std::unique_ptr<InstallStep>> retired;
    bool stopping = false;
    // The running step took the stop: its end is a stop's.
    bool runningStopped = false;
    // The steps a stop kept from beginning, named as stopped.
    std::vector<std::unique_ptr<InstallStep>> notBegun;
};
