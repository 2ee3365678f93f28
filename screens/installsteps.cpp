#include "screens/installsteps.h"

#include "backup/restorescript.h"
#include "board/boardtype.h"
#include "board/globals.h"
#include "board/runcmdthread.h"
#include "board/seams.h"
#include "board/stoprule.h"
#include "board/util.h"
#include "screens/onboardflash.h"
#include "shell/boardfixups.h"
#include "shell/mainwidget.h"
#include "shell/runscriptdialog.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

#include <utility>

namespace
{
const char *const kCardwatch = "/usr/bin/cardwatch";

QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

// A step with nothing to run: it only shows what it skipped, if anything.
class SkippedStep : public InstallStep
{
public:
    SkippedStep(QString name, QString why) : InstallStep(std::move(name)), why(std::move(why)) {}
    void start() override
    {
        if (debugMode())
            qDebug() << why;
        endLater(0);
    }
    // Kept from beginning, it leaves nothing undone.
    Outcome stoppedOutcome() const override { return Outcome::Ended; }

private:
    QString why;
};

// The restore scripts shipped beside a raw image; they run in a modal
// dialog that keeps the event loop going, in a process group of their own
// that a stop ends. The wrapper's unmounts before the dialog opens and
// after it has closed keep the loop going too, and a stop ends them by the
// job's stop request.
class ScriptsStep : public InstallStep
{
public:
    explicit ScriptsStep(const OSConfig &config) : InstallStep(QStringLiteral("scripts")), config(config)
    {
        status = QStringLiteral("Executing scripts ...");
        lcdText = QStringLiteral("Executing scripts...");
        // The wrapper mounts the restored partitions itself.
        partitionsOpened = BoardFixups::restoredPartitions(
            OnboardFlashInfo{gCurrentOSInOnboardFlash, gOnboardFlashLabels, gOnboardFlashFSTypes});
    }
    void start() override
    {
        TMainWidget *main = mainWidget();
        const QString scriptPath = config.imagePath + QDir::separator() + config.rawImageFile + QStringLiteral(".d");
        if (debugMode())
            qDebug() << "Executing scripts...";
        int result = 0;
        {
            // Its folder, and a mount a stopped wrapper left in it, go before
            // the step's end is told: the run goes on only once they have.
            const RestoreScriptFile wrapper;
            wrapperPath = wrapper.path();
            RunScriptDialog::Stoppable stoppable;
            stoppable.opened = [this](RunScriptDialog *open) {
                dialog = open;
                // Stopped while the partitions were unmounted: no script runs.
                if (open && stopAsked)
                    open->stopScript(CommandStep::stopGraceMs);
            };
            stoppable.cancelAsked = [this] { emit cancelAsked(); };
            stoppable.closeAfterFailure = autoExitConfigured();
            result = main ? main->doScriptsInPath(scriptPath, wrapperPath, &stoppable) : 0;
            dialog = nullptr;
        }
        over = true;
        // The request was this step's; nothing started after it is to obey it.
        if (stopAsked)
            stop_clear_job();
        if (debugMode())
            qDebug() << "doScriptsInPath ret " << result;
        if (result == -2 && debugMode())
            qDebug() << "Cannot read onboard flash partition, ignore scripts";
        endLater(result);
    }
    bool canStop() const override
    {
        if (over || stopAsked)
            return false;
        // In the dialog, while the script runs: a failure it shows waits for
        // its Close. Outside it, an unmount may run.
        return !dialog || (dialog->isScriptRunning() && !dialog->wasStopped());
    }
    bool offersCancel() const override { return true; }
    bool stop() override
    {
        if (!canStop())
            return false;
        stopAsked = true;
        // The unmounts obey it: one that runs is ended, one after the stop
        // (of a mount the stopped wrapper left) gets the grace period first.
        stop_request_job();
        if (dialog)
            dialog->stopScript(CommandStep::stopGraceMs);
        return true;
    }
    StepFailure failure(int result) const override
    {
        // The backup asked for them: a board left without them is not set
        // up as it should be.
        if (result == -2)
            return {QStringLiteral("Error: the restore scripts did not run: no root file system found on the %1.")
                        .arg(onboardFlashKindText()),
                    QStringLiteral("Scripts not run")};
        return {QStringLiteral("Error: fail to call scripts, please check: ") + wrapperPath,
                QStringLiteral("Fail to call script")};
    }
    StepFailure stoppedFailure() const override
    {
        return {QStringLiteral("Error: the restore scripts were stopped."), QStringLiteral("Scripts stopped")};
    }

private:
    OSConfig config;
    QString wrapperPath;
    RunScriptDialog *dialog = nullptr;
    bool over = false;      // start() has returned
    bool stopAsked = false; // stop() was taken
};

// Before the scripts of a raw image: the flash is read again and the stored
// MAC addresses reset on the boards that keep them.
void prepareRawImage(const OSConfig &config)
{
    TMainWidget *main = mainWidget();
    if (main)
        main->reNewCurrentOSInfo();
    if (debugMode()) {
        qDebug() << "### scriptPath = " << config.imagePath + QDir::separator() + config.rawImageFile + ".d";
        qDebug() << "### gCurrentOSInOnboardFlash = " << gCurrentOSInOnboardFlash.toLower();
    }
    if (isRockchipBoard() && main) {
        main->resetRockchipUbootMacAddress();
        if (OSConfig::getCPUNameUpper() == QLatin1String("RK3399"))
            main->resetRK3399MacAddress();
    }
}

std::unique_ptr<InstallStep> resizeStep(const OSConfig &config, const QString &partition)
{
    if (config.noResizeFs) {
        auto step = std::make_unique<CommandStep>(QStringLiteral("resize"), QStringLiteral("true"), QStringList());
        step->status = QStringLiteral("ResizeFs has been disabled");
        step->lcdText = QStringLiteral("ResizeFs disabled");
        return step;
    }
    // The growth acts on the disk that now holds the root file system; with
    // no such disk there is nothing to grow (an empty name would match every
    // disk of the partition list).
    if (partition.isEmpty())
        return std::make_unique<SkippedStep>(QStringLiteral("resize"),
                                             QStringLiteral("no written partition to grow, resize skipped"));
    auto step = std::make_unique<CommandStep>(QStringLiteral("resize"), QStringLiteral("resize2fs"),
                                              QStringList{QStringLiteral("/dev/") + partition, QStringLiteral("-f")});
    step->status = QStringLiteral("Resizing filesystem ...");
    step->lcdText = QStringLiteral("Resizing fs...");
    step->partitionsOpened = QStringList{QStringLiteral("/dev/") + partition};
    step->failureText =
        QStringLiteral("Error: fail to resize the file system of /dev/%1 (exit status %2).").arg(partition);
    step->failureLcdText = QStringLiteral("Fail to resize fs");
    step->stoppedText = QStringLiteral("Error: fail to resize the file system of /dev/%1 (stopped).").arg(partition);
    step->stoppedLcdText = QStringLiteral("Resize fs stopped");
    return step;
}

std::unique_ptr<InstallStep> envStep(const OSConfig &config, const TargetDevice &boot, const QString &envFile,
                                     bool afterResize)
{
    // The environment lives on the boot device that was written.
    if (boot.isNone()) {
        OSConfig copy = config;
        copy.cleanTmpImagePath();
        return std::make_unique<SkippedStep>(QStringLiteral("env"),
                                             QStringLiteral("no boot device written, environment not set"));
    }
    auto step = std::make_unique<CommandStep>(
        QStringLiteral("env"), InstallSteps::fwSetenvCommand(config),
        QStringList{QStringLiteral("/dev/") + boot.devName, QStringLiteral("-s"), envFile});
    step->status = QStringLiteral("Setting env ...");
    step->lcdText = QStringLiteral("Setting env ...");
    step->blankLineFirst = afterResize;
    step->failureText =
        QStringLiteral("Error: fail to set the boot-loader environment of /dev/%1 (exit status %2).").arg(boot.devName);
    step->failureLcdText = QStringLiteral("Fail to set env");
    step->stoppedText =
        QStringLiteral("Error: fail to set the boot-loader environment of /dev/%1 (stopped).").arg(boot.devName);
    step->stoppedLcdText = QStringLiteral("Set env stopped");
    // getEnvConf may have written its copy into the set's working folder.
    step->afterwards = [config]() mutable { config.cleanTmpImagePath(); };
    return step;
}

std::unique_ptr<InstallStep> cardwatchStep()
{
    const QString watcher = sysPath(QString::fromLatin1(kCardwatch));
    if (!QFileInfo::exists(watcher))
        return std::make_unique<SkippedStep>(QStringLiteral("cardwatch"),
                                             QStringLiteral("not found /usr/bin/cardwatch"));
    const QString conf = getVellixConfFileName();
    if (QFileInfo::exists(conf) &&
        !QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoRebootWhenSDBeEjected"), true).toBool())
        return std::make_unique<SkippedStep>(QStringLiteral("cardwatch"), QStringLiteral("disable /usr/bin/cardwatch"));
    auto step = std::make_unique<CommandStep>(QStringLiteral("cardwatch"), watcher, QStringList());
    step->status = QStringLiteral("Starting the card watcher ...");
    step->lcdText = QStringLiteral("Starting cardwatch");
    // Without the watcher the board does not reboot when the card is taken
    // out, as it says it will: the run is not complete.
    step->failureText =
        QStringLiteral("Error: fail to start %1 (exit status %2).").arg(QString::fromLatin1(kCardwatch));
    step->failureLcdText = QStringLiteral("No card watcher");
    step->stoppedText = QStringLiteral("Error: fail to start %1 (stopped).").arg(QString::fromLatin1(kCardwatch));
    step->stoppedLcdText = QStringLiteral("No card watcher");
    return step;
}
} // namespace

// ---------------------------------------------------------------- steps

StepFailure InstallStep::failure(int status) const
{
    return {QStringLiteral("Error: %1 failed (exit status %2).").arg(name, QString::number(status)), name};
}

StepFailure InstallStep::stoppedFailure() const
{
    return {QStringLiteral("Error: %1 stopped.").arg(name), name};
}

void InstallStep::endLater(int status)
{
    QTimer::singleShot(0, this, [this, status] { emit ended(status); });
}

int CommandStep::stopGraceMs = kStopGraceMs;

CommandStep::CommandStep(QString name, QString program, QStringList args)
    : InstallStep(std::move(name)), program(std::move(program)), args(std::move(args))
{
}

CommandStep::~CommandStep()
{
    // A command thread has no parent and its end would reach nobody now;
    // a command that hangs must not hold the program's end.
    if (thread) {
        thread->requestStop(stopGraceMs);
        thread->wait();
        delete thread.data();
    }
}

void CommandStep::start()
{
    if (debugMode())
        qDebug() << "run" << program << args;
    thread = new RunCmdThread(program, args, false, QEvent::None, nullptr, nullptr);
    // A stop then ends what the command started as well.
    thread->setOwnProcessGroup(true);
    connect(thread, &RunCmdThread::finished, this, &CommandStep::commandEnded);
    thread->start(QThread::InheritPriority);
}

void CommandStep::commandEnded()
{
    RunCmdThread *ended = thread;
    thread = nullptr;
    commandOver = true;
    int status = RunCmdThread::kNoExitCode;
    if (ended) {
        // finished() comes just before the thread's very end.
        ended->wait();
        status = ended->getExitCode();
        ended->deleteLater();
    }
    if (afterwards)
        afterwards();
    emit this->ended(status);
}

InstallStep::Outcome CommandStep::outcome(int status) const
{
    return status == 0 || failureText.isEmpty() ? Outcome::Ended : Outcome::Failed;
}

StepFailure CommandStep::failure(int status) const
{
    return {failureText.arg(status), failureLcdText};
}

bool CommandStep::canStop() const
{
    return !commandOver;
}

bool CommandStep::stop()
{
    if (!thread)
        return false;
    thread->requestStop(stopGraceMs);
    return true;
}

InstallStep::Outcome CommandStep::stoppedOutcome() const
{
    return stoppedText.isEmpty() ? Outcome::Ended : Outcome::Failed;
}

StepFailure CommandStep::stoppedFailure() const
{
    return {stoppedText, stoppedLcdText};
}

// ---------------------------------------------------------------- the list

InstallSteps::~InstallSteps() = default;

QString InstallSteps::fwSetenvCommand(const OSConfig &config)
{
    const QString board = config.requireBoards.isEmpty() ? QString() : config.requireBoards.first().toLower();
    const int version = config.s5pxx18KernelVersion;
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

std::vector<std::unique_ptr<InstallStep>> InstallSteps::plan(const OSConfig &config, const TargetDevice &boot,
                                                             const TargetDevice &system, bool overlayfsDisabled)
{
    std::vector<std::unique_ptr<InstallStep>> list;
    const QString disk = !system.isNone() ? system.devName : !boot.isNone() ? boot.devName : QString();
    const QString last = disk.isEmpty() ? QString() : Util::getLastPartitionName(disk);
    const int type = config.osType;
    const bool env = !config.os_env_conf.isEmpty() && !isRockchipBoard();
    if (type == OSConfig::SingleImage) {
        prepareRawImage(config);
        if (!TMainWidget::isBoardUnableToReadPartition())
            list.push_back(std::make_unique<ScriptsStep>(config));
    } else if (type == OSConfig::Android || type == OSConfig::OpenHarmony || last == QLatin1String("mmcblk1p7")) {
        list.push_back(resizeStep(config, last));
        if (env)
            list.push_back(envStep(config, boot, config.imagePath + QDir::separator() + config.os_env_conf, true));
    } else if (env) {
        list.push_back(envStep(config, boot, config.getEnvConf(overlayfsDisabled), false));
    }
    if (isRockchipBoard())
        list.push_back(cardwatchStep());
    return list;
}

void InstallSteps::run(std::vector<std::unique_ptr<InstallStep>> list)
{
    steps = std::move(list);
    // With nothing to run the end still comes from the event loop, never
    // inside the caller's own move.
    if (steps.empty())
        QTimer::singleShot(0, this, &InstallSteps::allEnded);
    else
        startNext();
}

void InstallSteps::startNext()
{
    // Each step the stop kept from running is named: it was left undone.
    for (const std::unique_ptr<InstallStep> &step : std::exchange(notBegun, {})) {
        const InstallStep::Outcome outcome = step->stoppedOutcome();
        emit stepEnded(outcome, outcome == InstallStep::Outcome::Ended ? StepFailure{} : step->stoppedFailure());
    }
    if (steps.empty() || stopping) {
        steps.clear();
        emit allEnded();
        return;
    }
    running = std::move(steps.front());
    steps.erase(steps.begin());
    if (debugMode())
        qDebug() << "end-of-install step" << running->name;
    connect(running.get(), &InstallStep::ended, this, &InstallSteps::runningEnded);
    connect(running.get(), &InstallStep::cancelAsked, this, &InstallSteps::cancelAsked);
    emit stepStarted(*running);
    running->start();
}

bool InstallSteps::stop()
{
    if (stopping)
        return false;
    if (!running && steps.empty())
        return false;
    // No further step begins; they are named once the running one has
    // ended (between two steps: by the start already on its way).
    stopping = true;
    notBegun = std::move(steps);
    steps.clear();
    if (running)
        runningStopped = running->stop();
    return true;
}

bool InstallSteps::endRunning(int status)
{
    if (!running)
        return false;
    runningEnded(status);
    return true;
}

void InstallSteps::runningEnded(int status)
{
    if (!running || (sender() && sender() != running.get()))
        return;
    std::unique_ptr<InstallStep> step = std::move(running);
    disconnect(step.get(), nullptr, this, nullptr);
    // A command ended by the stop failed by the stop, whatever its status
    // says: a tool that traps the signal may exit 0 with its work undone.
    const bool stopped = runningStopped;
    runningStopped = false;
    const InstallStep::Outcome outcome = stopped ? step->stoppedOutcome() : step->outcome(status);
    const StepFailure failure = outcome == InstallStep::Outcome::Ended ? StepFailure{}
                                : stopped                              ? step->stoppedFailure()
                                                                       : step->failure(status);
    if (sender()) {
        step.release()->deleteLater();
    } else {
        // Ended before its command: kept until the command has ended too.
        InstallStep *early = step.get();
        retired.push_back(std::move(step));
        connect(early, &InstallStep::ended, this, [this, early] {
            for (auto it = retired.begin(); it != retired.end(); ++it)
                if (it->get() == early) {
                    it->release()->deleteLater();
                    retired.erase(it);
                    break;
                }
        });
    }
    emit stepEnded(outcome, failure);
    // The next one from the event loop: a chain of steps never nests.
    QTimer::singleShot(0, this, &InstallSteps::startNext);
}
