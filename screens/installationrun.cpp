#include "screens/installationrun.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/runcmdthread.h"
#include "board/seams.h"
#include "board/util.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/installclaim.h"
#include "screens/onboardflash.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "shell/mainwidget.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace
{
const char *const kRestoreScriptFile = "/tmp/vellix-restore-custome-script.sh";
const char *const kCardwatch = "/usr/bin/cardwatch";

using S = InstallationRun::State;
using E = InstallationRun::Event;

// The moves: one row per state, one column per event, in the order of the
// enumerations; X refuses the event in that state.
constexpr int X = -1;
constexpr int R = int(S::Ready), W = int(S::Writing), C = int(S::Cancelling), F = int(S::Failing),
              N = int(S::Finishing), D = int(S::Done), L = int(S::Failed), K = int(S::Cancelled);
// clang-format off
constexpr int kMoves[InstallationRun::kStates][InstallationRun::kEvents] = {
    //          Start ClaimRef Progr Speed LowF Error Finish ThrEnd CnlYes CnlNo StepEnd StepFail Script Compl AutoEx Leave
    /* Ready */      {W,  L,       W,    W,    W,   L,    N,     X,     K,     X,    X,      X,       X,     X,    X,     R},
    /* Writing */    {X,  X,       W,    W,    W,   F,    N,     L,     C,     W,    X,      X,       X,     X,    X,     X},
    /* Cancelling */ {X,  X,       X,    X,    X,   X,    X,     K,     X,     X,    X,      X,       X,     X,    X,     X},
    /* Failing */    {X,  X,       X,    X,    X,   X,    X,     L,     X,     X,    X,      X,       X,     X,    X,     F},
    /* Finishing */  {X,  X,       X,    X,    X,   X,    X,     N,     X,     X,    N,      N,       L,     D,    X,     N},
    /* Done */       {X,  X,       X,    X,    X,   X,    X,     D,     X,     X,    X,      X,       X,     X,    D,     D},
    /* Failed */     {X,  X,       X,    X,    X,   X,    X,     L,     X,     X,    X,      X,       X,     X,    L,     L},
    /* Cancelled */  {X,  X,       X,    X,    X,   X,    X,     X,     X,     X,    X,      X,       X,     X,    X,     K},
};
// clang-format on

QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

bool isUFSBoard()
{
    return gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
}

// A Rockchip board with several network ports: its network LEDs are off
// while an installation writes.
bool rockchipWithSeveralPorts()
{
    return isRockchipBoard() && gCurrentBoardInfo && gCurrentBoardInfo->EthernetCount > 1;
}

bool autoExitConfigured()
{
    const QString conf = getVellixConfFileName();
    return QFileInfo::exists(conf) &&
           QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoExit"), false).toBool();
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
    const int next = kMoves[int(from)][int(event)];
    if (next == X)
        return false;
    *to = State(next);
    return true;
}

const char *InstallationRun::stateName(State state)
{
    static const char *const names[kStates] = {"Ready",     "Writing", "Cancelling", "Failing",
                                               "Finishing", "Done",    "Failed",     "Cancelled"};
    return names[int(state)];
}

const char *InstallationRun::eventName(Event event)
{
    static const char *const names[kEvents] = {
        "Start",     "ClaimRefused", "Progress", "Speed",       "LowFormat",     "Error",      "Finish",   "ThreadEnd",
        "CancelYes", "CancelNo",     "StepEnd",  "StepFailure", "ScriptFailure", "Completion", "AutoExit", "Leave"};
    return names[int(event)];
}

InstallationRun::InstallationRun(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system,
                                 QObject *parent)
    : QObject(parent), osConfig(config)
{
    sdUpdateThread = new SDUpdateThread(config, boot, system, this);
    connect(sdUpdateThread, &SDUpdateThread::finished, this, &InstallationRun::sdUpdateThreadFinishedSlot);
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
    // A command thread has no parent and its end would reach nobody now.
    if (commandThread) {
        commandThread->wait();
        delete commandThread.data();
    }
}

bool InstallationRun::isWorking() const
{
    return current == State::Writing || current == State::Cancelling || current == State::Failing ||
           current == State::Finishing;
}

bool InstallationRun::isShowingError() const
{
    return current == State::Failed && !touch.error.isEmpty();
}

bool InstallationRun::mayCancel() const
{
    return current == State::Writing;
}

bool InstallationRun::mayLeave() const
{
    State to;
    return move(current, Event::Leave, &to);
}

bool InstallationRun::hasEnded() const
{
    return current == State::Done || current == State::Failed || current == State::Cancelled;
}

bool InstallationRun::moveBy(Event event)
{
    State to;
    if (!move(current, event, &to)) {
        if (debugMode())
            qDebug() << "installation run:" << eventName(event) << "refused in" << stateName(current);
        return false;
    }
    const bool changed = to != current;
    current = to;
    if (changed)
        emit stateChanged();
    return true;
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
    if (!claimTargets())
        return false;
    moveBy(Event::Start);
    runBootDevice = sdUpdateThread->bootDevice;
    runSystemDevice = sdUpdateThread->systemDevice;
    this->overlayfsDisabled = overlayfsDisabled;
    sdUpdateThread->lowFormat = lowFormat;
    sdUpdateThread->overlayfsDisabled = overlayfsDisabled;
    sdUpdateThread->excludedFiles = excludedFiles;
    sdUpdateThread->start(QThread::InheritPriority);
    startedMs = clock();
    Util::setStatusLEDQuickFlash();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOff();
    return true;
}

bool InstallationRun::claimTargets()
{
    const QStringList nodes = installationClaimNodes(sdUpdateThread->bootDevice, sdUpdateThread->systemDevice);
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    const int rc = targetClaim.take(nodes, TargetClaim::Installation, &busy, &holder);
    if (rc == 0)
        return true;
    // Shown as the run's error; the thread never starts.
    moveBy(Event::ClaimRefused);
    sdUpdateThread->deleteLater();
    sdUpdateThread = nullptr;
    showError(TargetClaim::refusal(busy, rc, holder));
    ended();
    return false;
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
        if (!moveBy(Event::Error))
            return false;
        showError(event.errorMessage);
        if (current == State::Failed)
            ended();
        return true;
    }
    if (!moveBy(Event::Progress))
        return false;
    // The final report of the last step marks the writing's end; the bar
    // is not touched.
    if (event.percent == 100 && event.stepIndex == event.stepCount) {
        figures.markWriteEnd(clock());
        return true;
    }
    writingBegun = true;
    figures.markWriteStart(clock());
    touch.bar = event.percent;
    touch.status =
        QStringLiteral("(Step %1/%2) Writing %3 ...").arg(event.stepIndex).arg(event.stepCount).arg(event.imageFile);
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
        showSpeed(known);
    figuresShown = known;
    return true;
}

bool InstallationRun::takeLowFormat(bool active, int percent)
{
    if (!moveBy(Event::LowFormat))
        return false;
    // The discard destroys what the flash held, as writing does.
    writingBegun = true;
    showLowFormat(active, percent);
    return true;
}

bool InstallationRun::cancel()
{
    if (!moveBy(Event::CancelYes))
        return false;
    if (current == State::Cancelled) {
        // Nothing was started, so no end of a thread will lead back.
        emit leaving();
        return true;
    }
    showCancelling();
    cancelledAfterWriting = writingBegun;
    // The thread stops at its writer's next chunk, releases the device and
    // removes its temporary files; the page leads back once it has ended.
    // Killing it could leave the device open or a write half done.
    if (sdUpdateThread)
        sdUpdateThread->requestCancel();
    return true;
}

bool InstallationRun::answerCancel(bool yes)
{
    if (yes)
        return cancel();
    return moveBy(Event::CancelNo);
}

bool InstallationRun::leave()
{
    if (!moveBy(Event::Leave))
        return false;
    emit leaving();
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
    const State before = current;
    if (!moveBy(Event::ThreadEnd))
        return;
    sdUpdateThread = nullptr;
    if (current == State::Cancelled) {
        osConfig.cleanTmpImagePath();
        if (cancelledAfterWriting)
            setIncompleteFlashMark(true);
        Util::setStatusLEDHeartbeat();
        if (rockchipWithSeveralPorts())
            Util::setNetworkLEDAlwayOff();
        this->ended();
        emit leaving();
        return;
    }
    if (current == State::Failed && before == State::Writing)
        qWarning() << "the installation thread ended without a result";
    if (current == State::Failed && before != State::Failed)
        this->ended();
    releaseClaimWhenIdle();
}

void InstallationRun::ended()
{
    releaseClaimWhenIdle();
    // Unattended runs end the program with the final state's status.
    if ((current == State::Done || current == State::Failed) && autoExitConfigured()) {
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
    if (hasEnded() && !sdUpdateThread)
        targetClaim.release();
}

void InstallationRun::autoExitTimeout()
{
    if (!moveBy(Event::AutoExit))
        return;
    emit exitRequested(exitStatus());
}

// ---------------------------------------------------------------- texts

void InstallationRun::showError(const QString &message)
{
    Util::setStatusLEDAlwaysOn();
    touch.error = QStringLiteral("Error: ") + message;
    emit viewChanged();
    QStringList lcd{QStringLiteral("Error")};
    int pos = 0;
    while (lcd.size() < 4 && pos + 20 <= message.size()) {
        lcd << message.mid(pos, 20);
        pos += 20;
    }
    if (lcd.size() < 4 && pos < message.size())
        lcd << message.mid(pos);
    USBLCDEvent::showTextToUSBLCD(lcd, {QStringLiteral("Error"), message}, true);
    showConsoleReturnScreen(QStringLiteral("Error"), terminalText(message));
}

void InstallationRun::showSpeed(bool known)
{
    const qint64 remaining = figures.remainingSeconds();
    QString timeText;
    QString speedText;
    touch.time.clear();
    if (known && remaining < 2) {
        touch.time = QStringLiteral("Remaining Time: 00:00:00");
        timeText = QStringLiteral("Time: 00:00:00");
    } else if (known) {
        const QString dhms = Util::seconds_to_DHMS_US2(static_cast<uint32_t>(remaining));
        touch.time = QStringLiteral("Remaining Time: ") + dhms;
        timeText = QStringLiteral("Time: ") + dhms;
    }
    touch.info.clear();
    if (known)
        speedText = QStringLiteral("Speed: %1/s")
                        .arg(Util::size_human(static_cast<int64_t>(std::min(figures.speed(), 9.0e18))));
    touch.speed = speedText;
    emit viewChanged();
    const ProgressBars bars = progressBars(figures.sumTransferred(), figures.sumTotal());
    USBLCDEvent::showTextToUSBLCD({lcdTitle, speedText, timeText, bars.lcd},
                                  {consoleTitle, speedText, timeText, bars.console}, false);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {speedText, touch.time, bars.console}, QStringLiteral("Enter \"c\" to cancel.")),
        consoleStandardAnswers());
}

void InstallationRun::showLowFormat(bool active, int percent)
{
    touch.time.clear();
    touch.speed.clear();
    touch.info.clear();
    if (active) {
        touch.bar = percent;
        touch.status = QStringLiteral("Low formatting ...");
        emit viewChanged();
        const QString pc = QStringLiteral("%1%").arg(percent);
        USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc},
                                      {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc}, false);
        ConsoldIrozovoEvent::showTextToConsoldIrozovo(
            consoleScreen(consoleTitle, {QStringLiteral(" "), touch.status, pc}), {});
        return;
    }
    touch.bar = 0;
    touch.status = QStringLiteral("Low format complete");
    emit viewChanged();
    USBLCDEvent::showTextToUSBLCD(
        {lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")},
        {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")}, true);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(consoleTitle, {QStringLiteral(" "), touch.status}), {});
}

void InstallationRun::showCancelling()
{
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  {consoleTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  true);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {QStringLiteral("Canceling process operation. Please wait ...")}), {});
    touch.cancelEnabled = false;
    touch.error.clear();
    emit viewChanged();
    emit detailBackButton(false);
}

void InstallationRun::showStep(const QString &status, const QString &lcdText, bool blankLineFirst)
{
    // A step begins: the transfer figures go and Cancel is off.
    touch.time.clear();
    touch.speed.clear();
    touch.info.clear();
    touch.cancelEnabled = false;
    touch.status = status;
    emit viewChanged();
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), lcdText, QString()},
                                  {consoleTitle, QStringLiteral(" "), lcdText, QString()}, true);
    QStringList body;
    if (blankLineFirst)
        body << QStringLiteral(" ");
    body << status;
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(consoleTitle, body), {});
}

void InstallationRun::showScriptFailure()
{
    touch.error =
        QStringLiteral("Error: fail to call scripts, please check: ") + QString::fromLatin1(kRestoreScriptFile);
    touch.cancelEnabled = true;
    emit viewChanged();
    USBLCDEvent::showTextToUSBLCD({QStringLiteral("Error"), QStringLiteral("Fail to call script")}, {}, true);
    showConsoleReturnScreen(QStringLiteral("Error"), touch.error);
}

void InstallationRun::showCompletion()
{
    // A failed step keeps the error pattern on the LED and its text on every
    // screen: the completion never calls it done.
    const bool stepFailed = !stepFailures.isEmpty();
    if (!stepFailed)
        Util::setStatusLEDSlowFlash();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOn();

    const bool rockchip = isRockchipBoard();
    QString status = QStringLiteral("All done.");
    if (rockchip && bootDevice.type == TargetDevice::OnboardEMMC)
        status = QStringLiteral("All done, please eject the SD card, the device will reboot and startup from %1.")
                     .arg(onboardFlashKindText());
    else if (rockchip && (bootDevice.type == TargetDevice::USBCardReader || bootDevice.type == TargetDevice::USBDrive))
        status =
            QStringLiteral("All done, please power off the device and replace the current SD card with the new one.");
    QStringList messages;
    for (const StepFailure &f : std::as_const(stepFailures))
        messages << f.message;
    touch.status = stepFailed ? QString() : status;
    touch.error = messages.join(QLatin1Char('\n'));
    touch.cancelShown = false;
    touch.finishShown = true;

    // Figures measured over the writing alone; none where nothing was measured.
    QString averageText;
    QString lcdSpeedText;
    const qint64 average = figures.averageSpeed();
    if (average >= 0) {
        averageText = QStringLiteral("Average speed: %1/s").arg(Util::size_human(average));
        lcdSpeedText = QStringLiteral("Speed: %1/s").arg(Util::size_human(average));
    }
    const qint64 ms = figures.writeMs();
    touch.info.clear();
    touch.speed = averageText;
    touch.time = ms >= 0 ? QStringLiteral("Total time: ") + Util::seconds_to_DHMS_US2(static_cast<uint32_t>(ms / 1000))
                         : QString();
    emit viewChanged();
    emit detailBackButton(true);

    const bool ufs = isUFSBoard();
    const QString model = !gCurrentBoardInfo ? QString()
                          : ufs              ? gCurrentBoardInfo->getUFSModel()
                                             : gCurrentBoardInfo->getEMMCModel();
    QStringList lcdLines{QStringLiteral("Finish!")};
    QStringList statusLines{QStringLiteral("Finish!")};
    for (const StepFailure &f : std::as_const(stepFailures)) {
        lcdLines << f.lcdText;
        statusLines << f.message;
    }
    if (!stepFailed) {
        lcdLines << lcdSpeedText;
        statusLines << lcdSpeedText;
    }
    lcdLines << QStringLiteral("%1: %2").arg(ufs ? QStringLiteral("UFS") : QStringLiteral("eMMC"),
                                             Util::size_human(gOnboardFlashSize * 1024))
             << model;
    USBLCDEvent::showTextToUSBLCD(lcdLines.mid(0, 4), statusLines, true);

    QStringList answers{QStringLiteral("poweroff"), QStringLiteral("reboot")};
    const QString prompt =
        QStringLiteral(" Enter an option (%1) , or \"c\" to return:").arg(answers.join(QLatin1Char('/')));
    answers << QStringLiteral("c");
    const QString message =
        rockchip ? QStringLiteral("Please eject the SD card, the device will reboot and startup from %1.")
                       .arg(onboardFlashKindText())
                 : QStringLiteral("Please enter the poweroff command to shut down the device, then remove "
                                  "the SD card and restart it.");
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(QStringLiteral("Installation Complete"), messages << message, prompt), answers);
}

// ---------------------------------------------------------------- end of install

bool InstallationRun::takeFinish(const SDUpdateFinishThreadEvent &event)
{
    if (!moveBy(Event::Finish))
        return false;
    bootDevice = event.bootDevice;
    systemDevice = event.systemDevice;
    stepFailures.clear();
    touch.bar = 100;
    touch.speed.clear();
    touch.info.clear();
    touch.time.clear();
    emit viewChanged();
    planSteps();
    nextStep();
    return true;
}

QString InstallationRun::writtenRootDisk() const
{
    if (!systemDevice.isNone())
        return systemDevice.devName;
    if (!bootDevice.isNone())
        return bootDevice.devName;
    return QString();
}

void InstallationRun::planSteps()
{
    steps.clear();
    // The growth acts on the disk that now holds the root file system; with
    // no such disk there is nothing to grow (an empty name would match every
    // disk of the partition list).
    const QString disk = writtenRootDisk();
    const QString last = disk.isEmpty() ? QString() : Util::getLastPartitionName(disk);
    const int type = osConfig.osType;
    const bool env = !osConfig.os_env_conf.isEmpty() && !isRockchipBoard();
    const auto resizeFailure = [this](int status) {
        return StepFailure{QStringLiteral("Error: fail to resize the file system of /dev/%1 (exit status %2).")
                               .arg(resizedPartition)
                               .arg(status),
                           QStringLiteral("Fail to resize fs")};
    };
    const auto envFailure = [this](int status) {
        return StepFailure{QStringLiteral("Error: fail to set the boot-loader environment of /dev/%1 (exit status %2).")
                               .arg(environmentDisk)
                               .arg(status),
                           QStringLiteral("Fail to set env")};
    };
    if (type == OSConfig::SingleImage) {
        steps << Step{QStringLiteral("scripts"), [this] { rawImageSteps(); }, {}};
    } else if (type == OSConfig::Android || type == OSConfig::OpenHarmony || last == QLatin1String("mmcblk1p7")) {
        steps << Step{QStringLiteral("resize"), [this, last] { resizeStep(last); }, resizeFailure};
        if (env)
            steps << Step{QStringLiteral("env"),
                          [this] { envStep(osConfig.imagePath + QDir::separator() + osConfig.os_env_conf, true); },
                          envFailure};
    } else if (env) {
        steps << Step{QStringLiteral("env"), [this] { envStep(osConfig.getEnvConf(overlayfsDisabled), false); },
                      envFailure};
    }
    steps << Step{QStringLiteral("completion"),
                  [this] {
                      showCompletion();
                      emit done();
                      stepEnded(0);
                  },
                  {}};
    if (isRockchipBoard())
        steps << Step{QStringLiteral("cardwatch"), [this] { cardwatchStep(); }, {}};
}

void InstallationRun::nextStep()
{
    if (current != State::Finishing)
        return;
    if (steps.isEmpty()) {
        moveBy(Event::Completion);
        setIncompleteFlashMark(false);
        ended();
        return;
    }
    runningStep = steps.takeFirst();
    if (debugMode())
        qDebug() << "end-of-install step" << runningStep.name;
    // The step may end within begin() and start the next one.
    const std::function<void()> begin = runningStep.begin;
    begin();
}

bool InstallationRun::stepEnded(int exitStatus)
{
    const bool failed = exitStatus != 0 && runningStep.failure;
    if (!moveBy(failed ? Event::StepFailure : Event::StepEnd))
        return false;
    if (failed) {
        const StepFailure f = runningStep.failure(exitStatus);
        noteStepFailure(f.message, f.lcdText);
    }
    runningStep = Step{};
    nextStep();
    return true;
}

bool InstallationRun::scriptsEnded(int result)
{
    if (result == 0 || result == -2) {
        if (result == -2 && debugMode())
            qDebug() << "Cannot read onboard flash partition, ignore scripts";
        return stepEnded(0);
    }
    // The page stays on the error: no done(), no Finish or Shutdown; Cancel
    // leads back.
    if (!moveBy(Event::ScriptFailure))
        return false;
    showScriptFailure();
    ended();
    return true;
}

void InstallationRun::startCommand(const QString &program, const QStringList &args, void (InstallationRun::*slot)())
{
    if (debugMode())
        qDebug() << "run" << program << args;
    auto *thread = new RunCmdThread(program, args, false, QEvent::None, nullptr, nullptr);
    connect(thread, &RunCmdThread::finished, this, slot);
    commandThread = thread;
    thread->start(QThread::InheritPriority);
}

int InstallationRun::finishedCommandStatus()
{
    auto *thread = qobject_cast<RunCmdThread *>(sender());
    if (!thread)
        return -1;
    if (thread == commandThread)
        commandThread = nullptr;
    thread->deleteLater();
    thread->wait();
    return thread->getExitCode();
}

void InstallationRun::noteStepFailure(const QString &message, const QString &lcdText)
{
    Util::setStatusLEDAlwaysOn();
    stepFailures.append({message, lcdText});
    QStringList messages;
    for (const StepFailure &f : std::as_const(stepFailures))
        messages << f.message;
    touch.error = messages.join(QLatin1Char('\n'));
    emit viewChanged();
}

void InstallationRun::resizeStep(const QString &partition)
{
    resizedPartition = partition;
    if (osConfig.noResizeFs) {
        showStep(QStringLiteral("ResizeFs has been disabled"), QStringLiteral("ResizeFs disabled"), false);
        if (debugMode())
            qDebug() << "ResizeFs disabled";
        startCommand(QStringLiteral("true"), {}, &InstallationRun::resizeFileSystemThreadFinish);
        return;
    }
    if (partition.isEmpty()) {
        if (debugMode())
            qDebug() << "no written partition to grow, resize skipped";
        touch.time.clear();
        touch.speed.clear();
        touch.info.clear();
        touch.cancelEnabled = false;
        emit viewChanged();
        QTimer::singleShot(0, this, [this] { stepEnded(0); });
        return;
    }
    if (debugMode())
        qDebug() << "Resizing fs...";
    showStep(QStringLiteral("Resizing filesystem ..."), QStringLiteral("Resizing fs..."), false);
    startCommand(QStringLiteral("resize2fs"), {QStringLiteral("/dev/") + partition, QStringLiteral("-f")},
                 &InstallationRun::resizeFileSystemThreadFinish);
}

void InstallationRun::resizeFileSystemThreadFinish()
{
    const int status = finishedCommandStatus();
    if (current == State::Finishing)
        stepEnded(status);
}

void InstallationRun::envStep(const QString &envFile, bool afterResize)
{
    // The environment lives on the boot device that was written.
    if (bootDevice.isNone()) {
        if (debugMode())
            qDebug() << "no boot device written, environment not set";
        osConfig.cleanTmpImagePath();
        stepEnded(0);
        return;
    }
    environmentDisk = bootDevice.devName;
    showStep(QStringLiteral("Setting env ..."), QStringLiteral("Setting env ..."), afterResize);
    startCommand(getFWSetenvCmd(), {QStringLiteral("/dev/") + environmentDisk, QStringLiteral("-s"), envFile},
                 &InstallationRun::setEnvThreadFinish);
}

void InstallationRun::setEnvThreadFinish()
{
    const int status = finishedCommandStatus();
    osConfig.cleanTmpImagePath();
    if (current == State::Finishing)
        stepEnded(status);
}

QString InstallationRun::getFWSetenvCmd() const
{
    const QString board = osConfig.requireBoards.isEmpty() ? QString() : osConfig.requireBoards.first().toLower();
    const int version = osConfig.s5pxx18KernelVersion;
    if (!board.isEmpty() && version > 0) {
        // The board name comes from the image set and becomes part of a path.
        static const QRegularExpression safe(QStringLiteral("^[a-z0-9_-]+$"));
        const QString candidate =
            QStringLiteral("/opt/%1-%2/fw_setenv").arg(board, version < 4 ? QStringLiteral("3") : QStringLiteral("4"));
        if (!safe.match(board).hasMatch())
            qWarning() << "Board name not usable in a path, ignored: " << board;
        else if (QFileInfo::exists(sysPath(candidate)))
            return sysPath(candidate);
        else
            qWarning() << (version < 4 ? "Using Kernel 3.4 but not found: " : "Using Kernel 4.4 but not found: ")
                       << candidate;
    }
    if (QFileInfo::exists(sysPath(QStringLiteral("/opt/fw_setenv"))))
        return sysPath(QStringLiteral("/opt/fw_setenv"));
    qWarning() << "Not found fw_setenv* in /opt, using system version which in PATH";
    return QStringLiteral("fw_setenv");
}

void InstallationRun::rawImageSteps()
{
    TMainWidget *main = mainWidget();
    if (main)
        main->reNewCurrentOSInfo();
    const QString scriptPath = osConfig.imagePath + QDir::separator() + osConfig.rawImageFile + QStringLiteral(".d");
    if (debugMode()) {
        qDebug() << "### scriptPath = " << scriptPath;
        qDebug() << "### gCurrentOSInOnboardFlash = " << gCurrentOSInOnboardFlash.toLower();
    }
    if (isRockchipBoard() && main) {
        main->resetRockchipUbootMacAddress();
        if (OSConfig::getCPUNameUpper() == QLatin1String("RK3399"))
            main->resetRK3399MacAddress();
    }
    if (TMainWidget::isBoardUnableToReadPartition()) {
        stepEnded(0);
        return;
    }
    showStep(QStringLiteral("Executing scripts ..."), QStringLiteral("Executing scripts..."), false);
    if (debugMode())
        qDebug() << "Executing scripts...";
    const int result = main ? main->doScriptsInPath(scriptPath, QString::fromLatin1(kRestoreScriptFile)) : 0;
    if (debugMode())
        qDebug() << "doScriptsInPath ret " << result;
    scriptsEnded(result);
}

void InstallationRun::cardwatchStep()
{
    const QString watcher = sysPath(QString::fromLatin1(kCardwatch));
    if (!QFileInfo::exists(watcher)) {
        if (debugMode())
            qDebug() << "not found /usr/bin/cardwatch";
        stepEnded(0);
        return;
    }
    const QString conf = getVellixConfFileName();
    if (QFileInfo::exists(conf) &&
        !QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoRebootWhenSDBeEjected"), true).toBool()) {
        if (debugMode())
            qDebug() << "disable /usr/bin/cardwatch";
        stepEnded(0);
        return;
    }
    startCommand(watcher, {}, &InstallationRun::callCardwatchThreadDone);
    if (debugMode())
        qDebug() << "start call /usr/bin/cardwatch";
}

void InstallationRun::callCardwatchThreadDone()
{
    const int status = finishedCommandStatus();
    if (current != State::Finishing)
        return;
    if (status != 0) {
        // The installation itself is complete; only the watcher is missing.
        // Below the failed steps, if any: they stay named.
        const QString message = QStringLiteral("Error: fail to start %1 (exit status %2).")
                                    .arg(QString::fromLatin1(kCardwatch))
                                    .arg(status);
        touch.error = touch.error.isEmpty() ? message : touch.error + QLatin1Char('\n') + message;
        emit viewChanged();
        qWarning() << "cardwatch failed with exit status" << status;
    }
    // Its failure is no failure of the chain: the completion stands.
    stepEnded(0);
}
