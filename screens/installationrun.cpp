#include "screens/installationrun.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/util.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/installclaim.h"
#include "screens/onboardflash.h"
#include "shell/mainwidget.h"
#include "shell/systemcommand.h"

#include <QDebug>
#include <QFileInfo>
#include <QTimer>

#include <chrono>
#include <utility>

namespace
{
using S = InstallationRun::State;
using E = InstallationRun::Event;

// The moves, each from a state by an event to the state that follows; an
// event not listed for a state is refused there.
struct Move {
    S from;
    E event;
    S to;
};
constexpr Move kMoves[] = {
    {S::Ready, E::Start, S::Writing},
    {S::Ready, E::ClaimRefused, S::Failed},
    {S::Ready, E::Leave, S::Ready},

    {S::Writing, E::Progress, S::Writing},
    {S::Writing, E::Speed, S::Writing},
    {S::Writing, E::LowFormat, S::Writing},
    {S::Writing, E::Error, S::Failing},
    {S::Writing, E::Finish, S::Finishing},
    {S::Writing, E::ThreadEnd, S::Failed},
    {S::Writing, E::CancelYes, S::Cancelling},
    {S::Writing, E::CancelNo, S::Writing},

    {S::Cancelling, E::ThreadEnd, S::Cancelled},

    {S::Failing, E::ThreadEnd, S::Failed},

    {S::Finishing, E::ThreadEnd, S::Finishing},
    {S::Finishing, E::CancelYes, S::Stopping},
    {S::Finishing, E::CancelNo, S::Finishing},
    {S::Finishing, E::StepEnd, S::Finishing},
    {S::Finishing, E::StepFailure, S::Finishing},
    {S::Finishing, E::Completion, S::Done},
    {S::Finishing, E::CompletionAfterFailure, S::Incomplete},

    {S::Stopping, E::ThreadEnd, S::Stopping},
    {S::Stopping, E::StepEnd, S::Stopping},
    {S::Stopping, E::StepFailure, S::Stopping},
    {S::Stopping, E::Completion, S::Done},
    {S::Stopping, E::CompletionAfterFailure, S::Incomplete},

    {S::Done, E::ThreadEnd, S::Done},
    {S::Done, E::AutoExit, S::Done},
    {S::Done, E::Leave, S::Done},

    {S::Incomplete, E::ThreadEnd, S::Incomplete},
    {S::Incomplete, E::AutoExit, S::Incomplete},
    {S::Incomplete, E::Leave, S::Incomplete},

    {S::Failed, E::AutoExit, S::Failed},
    {S::Failed, E::Leave, S::Failed},

    {S::Cancelled, E::AutoExit, S::Cancelled},
    {S::Cancelled, E::Leave, S::Cancelled},
};

// A Rockchip board with several network ports: its network LEDs are off
// while an installation writes.
bool rockchipWithSeveralPorts()
{
    return isRockchipBoard() && gCurrentBoardInfo && gCurrentBoardInfo->EthernetCount > 1;
}
} // namespace

std::function<qint64()> InstallationRun::clock = &InstallationRun::monotonicMs;

qint64 InstallationRun::monotonicMs()
{
    using namespace std::chrono;
    return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool InstallationRun::move(State from, Event event, State *to)
{
    for (const Move &m : kMoves) {
        if (m.from == from && m.event == event) {
            *to = m.to;
            return true;
        }
    }
    return false;
}

const char *InstallationRun::stateName(State state)
{
    static const char *const names[kStates] = {"Ready",    "Writing", "Cancelling", "Failing", "Finishing",
                                               "Stopping", "Done",    "Incomplete", "Failed",  "Cancelled"};
    return names[int(state)];
}

const char *InstallationRun::eventName(Event event)
{
    static const char *const names[kEvents] = {
        "Start",     "ClaimRefused", "Progress", "Speed",   "LowFormat",   "Error",      "Finish",
        "ThreadEnd", "CancelYes",    "CancelNo", "StepEnd", "StepFailure", "Completion", "CompletionAfterFailure",
        "AutoExit",  "Leave"};
    return names[int(event)];
}

InstallationRun::InstallationRun(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system,
                                 QObject *parent)
    : QObject(parent), osConfig(config)
{
    sdUpdateThread = new SDUpdateThread(config, boot, system, this);
    connect(sdUpdateThread, &SDUpdateThread::finished, this, &InstallationRun::sdUpdateThreadFinishedSlot);
    connect(&steps, &InstallSteps::stepStarted, this, &InstallationRun::stepStarting);
    // Cancel on the step's own screen (the restore scripts' dialog).
    connect(&steps, &InstallSteps::cancelAsked, this, [this] { moveBy(Event::CancelYes); });
    connect(&steps, &InstallSteps::stepEnded, this, &InstallationRun::takeStepEnd);
    connect(&steps, &InstallSteps::allEnded, this, &InstallationRun::takeStepsEnded);
    figures.reset(config.imageFiles, config.imageSizes);
    startedMs = clock();
}

InstallationRun::~InstallationRun()
{
    // The thread is a child: it must have ended before the object goes, and
    // it is only ever stopped by its own cancel request.
    if (sdUpdateThread && sdUpdateThread->isRunning()) {
        sdUpdateThread->requestCancel();
        sdUpdateThread->wait();
    }
}

void InstallationRun::setTitles(const QString &lcdTitle, const QString &consoleTitle)
{
    presenter.lcdTitle = lcdTitle;
    presenter.consoleTitle = consoleTitle;
}

int InstallationRun::exitStatus() const
{
    switch (current) {
    case State::Done:
        return 0;
    case State::Incomplete:
        return kIncompleteExitStatus;
    default:
        return 1;
    }
}

bool InstallationRun::isWorking() const
{
    return current == State::Writing || current == State::Cancelling || current == State::Failing ||
           current == State::Finishing || current == State::Stopping;
}

bool InstallationRun::isShowingError() const
{
    return current == State::Failed && !touch.error.isEmpty();
}

bool InstallationRun::mayCancel() const
{
    return current == State::Writing || (current == State::Finishing && steps.canStop());
}

bool InstallationRun::mayLeave() const
{
    State to;
    return move(current, Event::Leave, &to);
}

bool InstallationRun::hasEnded() const
{
    return current == State::Done || current == State::Incomplete || current == State::Failed ||
           current == State::Cancelled;
}

QString InstallationRun::getFWSetenvCmd() const
{
    return InstallSteps::fwSetenvCommand(osConfig);
}

bool InstallationRun::moveBy(Event event)
{
    State to;
    if (!move(current, event, &to)) {
        if (debugMode())
            qDebug() << "installation run:" << eventName(event) << "refused in" << stateName(current);
        return false;
    }
    const State from = current;
    current = to;
    if (to != from) {
        enter(to, from);
        emit stateChanged();
    }
    return true;
}

void InstallationRun::show(const InstallationTexts &texts)
{
    emit viewChanged();
    if (!texts.panel && !texts.console)
        return;
    shownTexts = texts;
    // The question stays on the panel and the console while it can still
    // be answered; what came meanwhile follows the answer.
    if (askingCancel && mayCancel())
        return;
    askingCancel = false;
    texts.post();
}

// What every state does on arrival, whichever move brought the run there.
void InstallationRun::enter(State state, State from)
{
    switch (state) {
    case State::Ready:
        break;
    case State::Writing:
        startThread();
        break;
    case State::Cancelling:
        cancelledAfterWriting = writingBegun;
        show(presenter.cancelling(touch));
        emit detailBackButton(false);
        // The thread stops at its writer's next chunk, releases the device and
        // removes its temporary files; the page leads back once it has ended.
        // Killing it could leave the device open or a write half done.
        if (sdUpdateThread)
            sdUpdateThread->requestCancel();
        break;
    case State::Failing:
        Util::setStatusLEDAlwaysOn();
        show(presenter.error(touch, errorMessage, true));
        break;
    case State::Finishing:
        touch.bar = 100;
        touch.cancelEnabled = false;
        touch.speed.clear();
        touch.info.clear();
        touch.time.clear();
        emit viewChanged();
        stepNotes.clear();
        stepFailed = false;
        noteLostHolds();
        // The claim and the exclusive hold stay until the steps have ended;
        // the hold gives way only to the steps that open the partitions.
        steps.run(InstallSteps::plan(osConfig, bootDevice, systemDevice, overlayfsDisabled));
        break;
    case State::Stopping:
        // The images are written: what the steps still had to do is left
        // undone, and named. A command that never ends (a pulled target)
        // would otherwise hold the run for ever.
        show(presenter.cancelling(touch));
        steps.stop();
        break;
    case State::Done:
    case State::Incomplete:
        // A failed step keeps the error pattern on the LED.
        if (state == State::Done)
            Util::setStatusLEDSlowFlash();
        else
            Util::setStatusLEDAlwaysOn();
        if (rockchipWithSeveralPorts())
            Util::setNetworkLEDAlwayOn();
        setIncompleteFlashMark(false);
        // The set's working folder (the split road's parameter copies, the
        // environment's copy) goes with every end.
        osConfig.cleanTmpImagePath();
        show(presenter.completion(touch, bootDevice, figures, stepNotes, state == State::Incomplete));
        emit detailBackButton(true);
        emit done();
        // The detail screen titles itself on done(); the run's title stands.
        emit viewChanged();
        ended();
        break;
    case State::Failed:
        Util::setStatusLEDAlwaysOn();
        if (from == State::Writing)
            qWarning() << "the installation thread ended without a result";
        osConfig.cleanTmpImagePath();
        show(presenter.error(touch, errorMessage, false));
        ended();
        break;
    case State::Cancelled:
        osConfig.cleanTmpImagePath();
        if (cancelledAfterWriting)
            setIncompleteFlashMark(true);
        Util::setStatusLEDHeartbeat();
        if (rockchipWithSeveralPorts())
            Util::setNetworkLEDAlwayOff();
        ended();
        emit leaving();
        break;
    }
}

void InstallationRun::startThread()
{
    runBootDevice = sdUpdateThread->bootDevice;
    runSystemDevice = sdUpdateThread->systemDevice;
    sdUpdateThread->lowFormat = lowFormat;
    sdUpdateThread->overlayfsDisabled = overlayfsDisabled;
    sdUpdateThread->excludedFiles = excludedFiles;
    sdUpdateThread->targetClaim = &targetClaim;
    sdUpdateThread->start(QThread::InheritPriority);
    startedMs = clock();
    Util::setStatusLEDQuickFlash();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOff();
}

void InstallationRun::updateDevices(const TargetDevice &boot, const TargetDevice &system)
{
    if (current == State::Ready && sdUpdateThread && !sdUpdateThread->isRunning())
        sdUpdateThread->updateDeviceChanged(boot, system);
}

bool InstallationRun::start(bool lowFormat, bool overlayfsDisabled, const QStringList &excludedFiles)
{
    // A page shown again after its thread ended (or was refused) starts
    // nothing: one thread per run, started once.
    if (current != State::Ready || !sdUpdateThread || sdUpdateThread->isRunning() || sdUpdateThread->isFinished())
        return false;
    QString refusal;
    if (!claimTargets(&refusal)) {
        // Shown as the run's error; the thread never starts.
        sdUpdateThread->deleteLater();
        sdUpdateThread = nullptr;
        errorMessage = refusal;
        moveBy(Event::ClaimRefused);
        return false;
    }
    this->lowFormat = lowFormat;
    this->overlayfsDisabled = overlayfsDisabled;
    this->excludedFiles = excludedFiles;
    return moveBy(Event::Start);
}

bool InstallationRun::claimTargets(QString *refusal)
{
    const QStringList nodes = installationClaimNodes(sdUpdateThread->bootDevice, sdUpdateThread->systemDevice);
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    const int rc = targetClaim.take(nodes, TargetClaim::Installation, &busy, &holder);
    if (rc != 0) {
        *refusal = TargetClaim::refusal(busy, rc, holder);
        return false;
    }
    // Nothing may mount, swap on or stack over a disk the thread writes.
    QStringList usbDrives;
    claimedUsbDriveNames.clear();
    for (const TargetDevice *d : {&sdUpdateThread->bootDevice, &sdUpdateThread->systemDevice})
        if (d->type == TargetDevice::USBDrive || d->type == TargetDevice::USBCardReader) {
            usbDrives << d->getFullDevName();
            claimedUsbDriveNames << d->devName;
        }
    claimedUsbDrives = !usbDrives.isEmpty();
    targetClaim.unmountOwnMedia(usbDrives, osConfig.imagePath);
    if (targetClaim.holdExclusive(refusal) != 0) {
        targetClaim.release();
        return false;
    }
    return true;
}

bool InstallationRun::writesOnboardFlash() const
{
    for (const TargetDevice *d : {&runBootDevice, &runSystemDevice})
        if (d->type == TargetDevice::OnboardEMMC || d->type == TargetDevice::OnboardUFS)
            return true;
    return false;
}

void InstallationRun::setIncompleteFlashMark(bool incomplete)
{
    if (!writesOnboardFlash())
        return;
    if (TMainWidget *main = mainWidget())
        main->onboardFlashIncomplete = incomplete;
}

bool InstallationRun::takeProgress(const SDUpdateThreadEvent &event)
{
    if (event.isError) {
        State to;
        if (!move(current, Event::Error, &to))
            return moveBy(Event::Error);
        errorMessage = event.errorMessage;
        return moveBy(Event::Error);
    }
    if (!moveBy(Event::Progress))
        return false;
    // The final report of the last step marks the writing's end for now
    // (another device's steps may follow); the bar is not touched.
    if (event.percent == 100 && event.stepIndex == event.stepCount) {
        figures.markWriteEnd(clock());
        return true;
    }
    writingBegun = true;
    figures.markWriteStart(clock());
    presenter.progress(touch, event.percent, event.stepIndex, event.stepCount, event.imageFile);
    emit viewChanged();
    return true;
}

bool InstallationRun::takeSpeed(const SDUpdateThreadSpeedEvent &event)
{
    if (!moveBy(Event::Speed))
        return false;
    if (!figures.takeSpeed(event.imageFile, event.bytesDone, event.bytesTotal, event.elapsedMs))
        return true;
    if (startedMs < 0 || clock() - startedMs <= 5000)
        return true;
    // Without a measured window there is no speed and no remaining time:
    // none is shown, and what was shown goes.
    const bool known = figures.hasSpeed();
    if (known || figuresShown)
        show(presenter.speed(touch, figures, known));
    figuresShown = known;
    return true;
}

bool InstallationRun::takeLowFormat(bool active, int percent)
{
    if (!moveBy(Event::LowFormat))
        return false;
    // The discard destroys what the flash held, as writing does.
    writingBegun = true;
    show(presenter.lowFormat(touch, active, percent));
    return true;
}

bool InstallationRun::takeFinish(const SDUpdateFinishThreadEvent &event)
{
    State to;
    if (move(current, Event::Finish, &to)) {
        bootDevice = event.bootDevice;
        systemDevice = event.systemDevice;
        // The thread finishes once every device it wrote is flushed: data
        // that went through the page cache is on the device only now.
        if (figures.writeStartTaken())
            figures.markWriteEnd(clock());
    }
    return moveBy(Event::Finish);
}

bool InstallationRun::cancel()
{
    return moveBy(Event::CancelYes);
}

bool InstallationRun::answerCancel(bool yes)
{
    if (!std::exchange(askingCancel, false))
        return moveBy(yes ? Event::CancelYes : Event::CancelNo);
    // A Yes that comes once nothing can be cancelled any more is a No.
    const State before = current;
    const bool moved = moveBy(yes && mayCancel() ? Event::CancelYes : Event::CancelNo);
    if (current == before)
        shownTexts.post();
    return moved;
}

bool InstallationRun::askCancel()
{
    if (!mayCancel())
        return false;
    askingCancel = true;
    presenter.cancelQuestion().post();
    return true;
}

bool InstallationRun::takePanelKey(int key)
{
    if (askingCancel)
        return answerCancel(key == 2);
    return isWorking() && askCancel();
}

bool InstallationRun::leave()
{
    if (!moveBy(Event::Leave))
        return false;
    emit leaving();
    return true;
}

bool InstallationRun::cancelOrLeave()
{
    return mayCancel() ? cancel() : leave();
}

bool InstallationRun::powerOff()
{
    if (!hasEnded())
        return false;
    runSystemCommand("poweroff");
    return true;
}

void InstallationRun::sdUpdateThreadFinishedSlot()
{
    auto *ended = qobject_cast<SDUpdateThread *>(sender());
    if (ended) {
        // finished() comes just before the thread's very end.
        ended->wait();
        ended->deleteLater();
        if (ended != sdUpdateThread)
            return;
    }
    State to;
    if (!move(current, Event::ThreadEnd, &to))
        return;
    targetsWritten = sdUpdateThread->writingStarted;
    sdUpdateThread = nullptr;
    if (current == State::Writing)
        errorMessage = QStringLiteral("the installation stopped without a result.");
    moveBy(Event::ThreadEnd);
    releaseClaimWhenIdle();
}

bool InstallationRun::stepEnded(int exitStatus)
{
    return (current == State::Finishing || current == State::Stopping) && steps.endRunning(exitStatus);
}

void InstallationRun::stepStarting(const InstallStep &step)
{
    if (!step.partitionsOpened.isEmpty())
        targetClaim.giveWay(step.partitionsOpened);
    if (current == State::Finishing)
        show(presenter.step(touch, step));
}

void InstallationRun::retakeExclusive()
{
    if (targetClaim.held())
        targetClaim.retakeExclusive();
    noteLostHolds();
}

void InstallationRun::noteLostHolds()
{
    // Something took a written disk while a step (or the thread's own last
    // step) gave way: the run cannot say what the disk now holds. Each such
    // disk is named once; the others stay held.
    for (const QString &refusal : targetClaim.takeLostHolds())
        noteStepFailure({QStringLiteral("Error: ") + refusal, QStringLiteral("Disk in use")});
}

void InstallationRun::noteStepFailure(const StepFailure &failure)
{
    Util::setStatusLEDAlwaysOn();
    stepNotes.append(failure);
    stepFailed = true;
    QStringList messages;
    for (const StepFailure &f : std::as_const(stepNotes))
        messages << f.message;
    touch.error = messages.join(QLatin1Char('\n'));
    emit viewChanged();
}

bool InstallationRun::takeStepEnd(InstallStep::Outcome outcome, const StepFailure &failure)
{
    // Nothing is left to cancel until the next step's command runs.
    if (touch.cancelEnabled && !steps.canStop()) {
        State to;
        if (move(current, Event::StepEnd, &to)) {
            touch.cancelEnabled = false;
            emit viewChanged();
        }
    }
    const bool didItsWork = outcome == InstallStep::Outcome::Ended;
    if (!moveBy(didItsWork ? Event::StepEnd : Event::StepFailure))
        return false;
    if (!didItsWork)
        noteStepFailure(failure);
    retakeExclusive();
    return true;
}

bool InstallationRun::takeStepsEnded()
{
    return moveBy(stepFailed ? Event::CompletionAfterFailure : Event::Completion);
}

void InstallationRun::ended()
{
    releaseClaimWhenIdle();
    // Unattended runs end the program with the final state's status.
    if (autoExitConfigured()) {
        if (debugMode()) {
            qDebug() << "Found autoExit in " << getVellixConfFileName();
            qDebug() << "Quit vellix now.";
        }
        QTimer::singleShot(1000, this, &InstallationRun::autoExitTimeout);
    }
}

void InstallationRun::releaseClaimWhenIdle()
{
    // Held until nothing of the run can write any more: the thread has
    // ended and no step runs.
    if (!hasEnded() || sdUpdateThread)
        return;
    targetClaim.release();
    if (claimedUsbDrives) {
        claimedUsbDrives = false;
        // A run that began to write a drive, to its end or not, left its
        // system there (or a part of it): no medium to mount any more.
        emit usbDrivesReleased(targetsWritten ? claimedUsbDriveNames : QStringList());
    }
}

void InstallationRun::autoExitTimeout()
{
    if (!moveBy(Event::AutoExit))
        return;
    emit exitRequested(exitStatus());
}
