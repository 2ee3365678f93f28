// What follows a successful installation: growth of the root file system,
// the boot-loader environment, the restore scripts of a raw image, and the
// completion state with its texts, automatic exit and card watcher.
#include "screens/tprogresswidget.h"

#include "board/boardtype.h"
#include "board/runcmdthread.h"
#include "board/seams.h"
#include "board/util.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/onboardflash.h"
#include "screens/tdetailwidgetbase.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/usblcdevent.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QTimer>

namespace
{
// This path is handed to doScriptsInPath and is also the one named in the error text when the
// scripts fail.
const char *const kRestoreScriptFile = "/tmp/vellix-restore-custome-script.sh";
const char *const kCardwatch = "/usr/bin/cardwatch";

QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

bool isUFSBoard()
{
    // Without board information the board counts as not UFS, so the closing LCD text falls back to
    // "eMMC".
    return gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
}

bool isWritten(const TargetDevice &d)
{
    return !d.isNone();
}

} // namespace

// The system device is asked first because it carries the root file system when one was written; a
// single-device installation falls back to the boot device. With no system device and a boot
// device named mmcblk1, the result is "mmcblk1". An empty string means nothing was written, and
// the caller must not look up partitions with it.
QString TProgressWidget::writtenRootDisk() const
{
    if (isWritten(systemDevice))
        return systemDevice.devName;
    if (isWritten(bootDevice))
        return bootDevice.devName;
    return QString();
}

// Works only when called directly from a slot that a command's finished signal has started, since
// it finds the command through sender(). The result is the exit status of that command, or -1 when
// the sender is no RunCmdThread, which callers treat as a failure like any other non-zero status.
int TProgressWidget::finishedCommandStatus()
{
    auto *thread = qobject_cast<RunCmdThread *>(sender());
    if (!thread)
        return -1;
    // Clearing the pointer lets uiToAllDone tell whether the card watcher was started afterwards:
    // a stale pointer would keep it from ending the chain.
    if (thread == commandThread)
        commandThread = nullptr;
    // deleteLater only queues the deletion for the event loop, so the thread object is still valid
    // for the wait and for reading the exit code below. The wait makes sure the thread has really
    // ended before its object goes.
    thread->deleteLater();
    thread->wait();
    return thread->getExitCode();
}

// Starts one command of the chain and returns at once; the chain goes on in the given slot when
// the command ends. That slot has to call finishedCommandStatus, which frees the thread created
// here, as the thread has no parent to do it.
void TProgressWidget::startCommand(const QString &program, const QStringList &args, void (TProgressWidget::*slot)())
{
    if (debugMode())
        qDebug() << "run" << program << args;
    auto *thread = new RunCmdThread(program, args, false, QEvent::None, nullptr, nullptr);
    connect(thread, &RunCmdThread::finished, this, slot);
    commandThread = thread;
    thread->start(QThread::InheritPriority);
}

// Entry of the end-of-install chain, which picks one first step by the type of the image. Growth
// may lead on to the environment step, and the paths meet in uiToAllDone, except for failed
// scripts of a raw image, which end the chain with an error.
void TProgressWidget::handleFinishEvent(SDUpdateFinishThreadEvent *event)
{
    // A second finish event, or one that arrives after a cancel, must not start the steps again.
    if (finished || cancelled)
        return;
    finished = true;
    closeCancelQuestion();
    // Stays set through all the asynchronous steps until endOfInstallDone clears it, so every way
    // out of the chain has to reach that method.
    endOfInstallRunning = true;
    stepFailures.clear();
    // The later steps and the closing texts read the devices from these members, so they are taken
    // from the event before any step is chosen.
    bootDevice = event->bootDevice;
    systemDevice = event->systemDevice;
    progressBar->setValue(100);
    speedLabel->clear();
    infoLabel->clear();
    timeLabel->clear();

    // The growth acts on the disk that now holds the root file system; with
    // no such disk there is nothing to grow (an empty name would match every
    // disk of the partition list).
    const QString disk = writtenRootDisk();
    const QString last = disk.isEmpty() ? QString() : Util::getLastPartitionName(disk);
    const int type = osConfig.osType;
    // The order of the tests matters: a raw image gets its scripts and no growth, and Android and
    // OpenHarmony go to the growth step whatever their last partition is called. Other systems are
    // grown only when that partition is mmcblk1p7; otherwise they go straight to the environment,
    // or to the end if there is none to set.
    if (type == OSConfig::SingleImage) {
        runRawImageSteps();
    } else if (type == OSConfig::Android || type == OSConfig::OpenHarmony) {
        startResizeStep(last);
    } else if (last == QLatin1String("mmcblk1p7")) {
        startResizeStep(last);
    } else if (!osConfig.os_env_conf.isEmpty() && !isRockchipBoard()) {
        startEnvStep(osConfig.getEnvConf(overlayfsDisabled), false);
    } else {
        uiToAllDone();
    }
}

// The figures of the writing no longer apply during a step, and the step itself cannot be
// cancelled, so the button is disabled.
void TProgressWidget::holdForStep()
{
    timeLabel->clear();
    speedLabel->clear();
    infoLabel->clear();
    cancelButton->setEnabled(false);
}

// Says the same thing on the touch screen, the USB LCD and the console. The console gets the
// longer status text, the LCD the short one.
void TProgressWidget::announceStep(const QString &status, const QString &lcdText, bool blankLineFirst)
{
    statusLabel->setText(status);
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), lcdText, QString()},
                                  {consoleTitle, QStringLiteral(" "), lcdText, QString()}, true);
    QStringList body;
    if (blankLineFirst)
        body << QStringLiteral(" ");
    body << status;
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(consoleTitle, body), {});
}

void TProgressWidget::startResizeStep(const QString &partition)
{
    holdForStep();
    // Kept for the error message: the finish slot takes no arguments and could not name the
    // partition otherwise.
    resizedPartition = partition;
    QString status, lcdText;
    if (osConfig.noResizeFs) {
        status = QStringLiteral("ResizeFs has been disabled");
        lcdText = QStringLiteral("ResizeFs disabled");
    } else if (partition.isEmpty()) {
        if (debugMode())
            qDebug() << "no written partition to grow, resize skipped";
        // There is no command to wait for, so a zero timer calls the finish slot from the event
        // loop. Its sender is then no RunCmdThread, so no exit status is read and no failure is
        // noted.
        QTimer::singleShot(0, this, &TProgressWidget::resizeFileSystemThreadFinish);
        return;
    } else {
        status = QStringLiteral("Resizing filesystem ...");
        lcdText = QStringLiteral("Resizing fs...");
    }
    if (debugMode())
        qDebug() << lcdText;
    announceStep(status, lcdText);
    // With resizing disabled the command "true" stands in for resize2fs, so the chain runs through
    // the same finish slot and the notice is still shown.
    if (osConfig.noResizeFs)
        startCommand(QStringLiteral("true"), {}, &TProgressWidget::resizeFileSystemThreadFinish);
    else
        startCommand(QStringLiteral("resize2fs"), {QStringLiteral("/dev/") + partition, QStringLiteral("-f")},
                     &TProgressWidget::resizeFileSystemThreadFinish);
}

// A failed growth is noted but does not stop the chain: the environment is still set, and
// uiToAllDone shows the failure at the end.
void TProgressWidget::resizeFileSystemThreadFinish()
{
    // Reached through a timer (nothing to grow) or a command's end.
    if (qobject_cast<RunCmdThread *>(sender())) {
        const int status = finishedCommandStatus();
        if (status != 0)
            noteStepFailure(QStringLiteral("Error: fail to resize the file system of /dev/%1 (exit status %2).")
                                .arg(resizedPartition)
                                .arg(status),
                            QStringLiteral("Fail to resize fs"));
    }
    if (!osConfig.os_env_conf.isEmpty() && !isRockchipBoard())
        startEnvStep(osConfig.imagePath + QDir::separator() + osConfig.os_env_conf, true);
    else
        uiToAllDone();
}

// Writes the settings of envFile to the boot device with fw_setenv. Both ways out, here and in
// setEnvThreadFinish, clean the temporary image path, and they do it only once envFile is no
// longer needed.
void TProgressWidget::startEnvStep(const QString &envFile, bool afterResize)
{
    // The environment lives on the boot device that was written.
    if (!isWritten(bootDevice)) {
        if (debugMode())
            qDebug() << "no boot device written, environment not set";
        osConfig.cleanTmpImagePath();
        uiToAllDone();
        return;
    }
    environmentDisk = bootDevice.devName;
    holdForStep();
    announceStep(QStringLiteral("Setting env ..."), QStringLiteral("Setting env ..."), afterResize);
    startCommand(getFWSetenvCmd(), {QStringLiteral("/dev/") + environmentDisk, QStringLiteral("-s"), envFile},
                 &TProgressWidget::setEnvThreadFinish);
}

void TProgressWidget::setEnvThreadFinish()
{
    const int status = finishedCommandStatus();
    // Cleaned only now, because the command that has just ended was given its settings file by
    // path.
    osConfig.cleanTmpImagePath();
    if (status != 0)
        noteStepFailure(QStringLiteral("Error: fail to set the boot-loader environment of /dev/%1 (exit status %2).")
                            .arg(environmentDisk)
                            .arg(status),
                        QStringLiteral("Fail to set env"));
    uiToAllDone();
}

// Looks from the most specific program to the most general: the one for the board and kernel, then
// /opt/fw_setenv, then whatever PATH offers. For a first required board "Abc" and kernel version 3
// the first candidate is /opt/abc-3/fw_setenv; version 4 or higher gives /opt/abc-4/fw_setenv. No
// board name or a version of 0 skips that candidate.
QString TProgressWidget::getFWSetenvCmd() const
{
    const QString board = osConfig.requireBoards.isEmpty() ? QString() : osConfig.requireBoards.first().toLower();
    const int version = osConfig.s5pxx18KernelVersion;
    if (!board.isEmpty() && version > 0) {
        // The board name comes from the image set and becomes part of a path.
        static const QRegularExpression safe(QStringLiteral("^[a-z0-9_-]+$"));
        const QString candidate =
            QStringLiteral("/opt/%1-%2/fw_setenv").arg(board, version < 4 ? QStringLiteral("3") : QStringLiteral("4"));
        // A name such as "../x" fails the pattern because of its dots and slash, so its candidate
        // is never looked up and the general program is used instead.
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

// Unlike the growth and environment steps, the scripts run inside this call, and their result is
// at hand when doScriptsInPath returns. Without a main window there is nothing to run them with,
// and the result counts as 0.
void TProgressWidget::runRawImageSteps()
{
    TMainWidget *main = mainWidget();
    if (main)
        main->reNewCurrentOSInfo();
    const QString scriptPath = osConfig.imagePath + QDir::separator() + osConfig.rawImageFile + QStringLiteral(".d");
    if (debugMode()) {
        qDebug() << "### scriptPath = " << scriptPath;
        qDebug() << "### gCurrentOSInOnboardFlash = " << gCurrentOSInOnboardFlash.toLower();
    }
    // The MAC address resets apply to Rockchip boards only, and the second one to the RK3399
    // alone. They come before the partition check, so they also happen on boards where the scripts
    // are skipped.
    if (isRockchipBoard() && main) {
        main->resetRockchipUbootMacAddress();
        if (OSConfig::getCPUNameUpper() == QLatin1String("RK3399"))
            main->resetRK3399MacAddress();
    }
    if (TMainWidget::isBoardUnableToReadPartition()) {
        uiToAllDone();
        return;
    }
    holdForStep();
    announceStep(QStringLiteral("Executing scripts ..."), QStringLiteral("Executing scripts..."));
    if (debugMode())
        qDebug() << "Executing scripts...";
    const int result = main ? main->doScriptsInPath(scriptPath, QString::fromLatin1(kRestoreScriptFile)) : 0;
    if (debugMode())
        qDebug() << "doScriptsInPath ret " << result;
    // 0 means the scripts succeeded or there were none to run, -2 that the flash's partitions
    // could not be used; both count as a completed installation. Other values fall through to the
    // error below.
    if (result == 0 || result == -2) {
        if (result == -2 && debugMode())
            qDebug() << "Cannot read onboard flash partition, ignore scripts";
        uiToAllDone();
        return;
    }
    errorLabel->setText(QStringLiteral("Error: fail to call scripts, please check: ") +
                        QString::fromLatin1(kRestoreScriptFile));
    USBLCDEvent::showTextToUSBLCD({QStringLiteral("Error"), QStringLiteral("Fail to call script")}, {}, true);
    showConsoleReturnScreen(QStringLiteral("Error"), errorLabel->text());
    // This path does not go through uiToAllDone, so the page keeps its Cancel button, which
    // holdForStep had disabled, and done() is not emitted.
    cancelButton->setEnabled(true);
    endOfInstallDone();
}

// Collects failures instead of replacing them, so a failed growth stays visible when setting the
// environment fails too. The label is rebuilt from the whole list, one message per line, and a
// non-empty list is what makes uiToAllDone show the failed form of the completion.
void TProgressWidget::noteStepFailure(const QString &message, const QString &lcdText)
{
    Util::setStatusLEDAlwaysOn();
    stepFailures.append({message, lcdText});
    QStringList messages;
    for (const StepFailure &f : std::as_const(stepFailures))
        messages << f.message;
    errorLabel->setText(messages.join(QLatin1Char('\n')));
}

// Ends the chain: the page no longer counts as busy and the claim on the target is given back. It
// must run after the last command has ended.
void TProgressWidget::endOfInstallDone()
{
    // The flash holds a whole system again.
    if (writesOnboardFlash())
        if (TMainWidget *main = mainWidget())
            main->onboardFlashIncomplete = false;
    endOfInstallRunning = false;
    targetClaim.release();
}

// Shows the completion on every output, then arms the automatic exit and starts the card watcher.
// It also runs after failed steps, and done() is emitted then as well.
void TProgressWidget::uiToAllDone()
{
    // A failed step keeps the error pattern on the LED and its text on every
    // screen: the completion never calls it done.
    const bool stepFailed = !stepFailures.isEmpty();
    showDoneLEDs(stepFailed);
    showDoneStatus(stepFailed);
    const QString lcdSpeedText = showDoneFigures();
    postDoneToLCD(stepFailed, lcdSpeedText);
    postDoneToConsole(stepFailed);
    const QString conf = getVellixConfFileName();
    const bool confExists = QFileInfo::exists(conf);
    armAutoExit(conf, confExists);
    startCardwatch(conf, confExists);
    // The watcher's start is the chain's last action; without it the chain
    // ends here.
    if (!commandThread)
        endOfInstallDone();
    emit done();
}

void TProgressWidget::showDoneLEDs(bool stepFailed)
{
    // After a failure the LED keeps the steady light that noteStepFailure gave it.
    if (!stepFailed)
        Util::setStatusLEDSlowFlash();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOn();
}

void TProgressWidget::showDoneStatus(bool stepFailed)
{
    const bool rockchip = isRockchipBoard();
    QString status = QStringLiteral("All done.");
    if (rockchip && bootDevice.type == TargetDevice::OnboardEMMC)
        status = QStringLiteral("All done, please eject the SD card, the device will reboot and startup from %1.")
                     .arg(onboardFlashKindText());
    else if (rockchip && (bootDevice.type == TargetDevice::USBCardReader || bootDevice.type == TargetDevice::USBDrive))
        status =
            QStringLiteral("All done, please power off the device and replace the current SD card with the new one.");
    // A failed step leaves the status line empty and the error label as noteStepFailure filled it;
    // only a clean completion clears old errors.
    if (stepFailed) {
        statusLabel->clear();
    } else {
        statusLabel->setText(status);
        errorLabel->clear();
    }
    cancelButton->hide();
    finishButton->show();
    shutdownButton->show();
}

// Fills the labels with the average speed and total time and returns the short speed text for the
// LCD. A figure of -1 was not measured and leaves its text empty. For 500,000,000 bytes in 125,000
// ms the average is 4,000,000 bytes per second and the time is 125 seconds.
QString TProgressWidget::showDoneFigures()
{
    QString averageText;
    QString lcdSpeedText;
    QString timeText;
    const qint64 ms = figures.writeMs();
    const qint64 average = figures.averageSpeed();
    if (average >= 0) {
        averageText = QStringLiteral("Average speed: %1/s").arg(Util::size_human(average));
        lcdSpeedText = QStringLiteral("Speed: %1/s").arg(Util::size_human(average));
    }
    if (ms >= 0)
        timeText = QStringLiteral("Total time: ") + Util::seconds_to_DHMS_US2(static_cast<uint32_t>(ms / 1000));
    infoLabel->clear();
    speedLabel->setText(averageText);
    timeLabel->setText(timeText);
    setDetailBackButtonVisible(true);
    return lcdSpeedText;
}

void TProgressWidget::postDoneToLCD(bool stepFailed, const QString &lcdSpeedText)
{
    const bool ufs = isUFSBoard();
    const QString model = !gCurrentBoardInfo ? QString()
                          : ufs              ? gCurrentBoardInfo->getUFSModel()
                                             : gCurrentBoardInfo->getEMMCModel();
    QStringList lcdLines{QStringLiteral("Finish!")};
    QStringList statusLines{QStringLiteral("Finish!")};
    if (stepFailed) {
        for (const StepFailure &f : std::as_const(stepFailures)) {
            lcdLines << f.lcdText;
            statusLines << f.message;
        }
    } else {
        lcdLines << lcdSpeedText;
        statusLines << lcdSpeedText;
    }
    lcdLines << QStringLiteral("%1: %2").arg(ufs ? QStringLiteral("UFS") : QStringLiteral("eMMC"),
                                             Util::size_human(gOnboardFlashSize * 1024))
             << model;
    // The LCD gets at most four lines. With one failed step all four fit: "Finish!", the failure,
    // the flash size and the model. With two failures the model is cut off; the full messages are
    // in the second list.
    USBLCDEvent::showTextToUSBLCD(lcdLines.mid(0, 4), statusLines, true);
}

void TProgressWidget::postDoneToConsole(bool stepFailed)
{
    QStringList failureLines;
    if (stepFailed) {
        for (const StepFailure &f : std::as_const(stepFailures))
            failureLines << f.message;
    }
    QStringList answers{QStringLiteral("poweroff"), QStringLiteral("reboot")};
    const QString prompt =
        QStringLiteral(" Enter an option (%1) , or \"c\" to return:").arg(answers.join(QLatin1Char('/')));
    // Added after the prompt was built, so "c" is accepted as an answer but does not appear among
    // the options in the brackets, as the prompt names it separately.
    answers << QStringLiteral("c");
    const QString message =
        isRockchipBoard() ? QStringLiteral("Please eject the SD card, the device will reboot and startup from %1.")
                                .arg(onboardFlashKindText())
                          : QStringLiteral("Please enter the poweroff command to shut down the device, then remove "
                                           "the SD card and restart it.");
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(QStringLiteral("Installation Complete"), failureLines << message, prompt), answers);
}

void TProgressWidget::armAutoExit(const QString &conf, bool confExists)
{
    if (confExists && QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoExit"), false).toBool()) {
        if (debugMode()) {
            qDebug() << "Found autoExit in " << conf;
            qDebug() << "Quit vellix now.";
        }
        // The delay leaves the completion on the screens for a second and lets the rest of
        // uiToAllDone run before the program quits.
        QTimer::singleShot(1000, this, &TProgressWidget::autoExitApp);
    }
}

void TProgressWidget::startCardwatch(const QString &conf, bool confExists)
{
    if (!isRockchipBoard())
        return;
    const QString watcher = sysPath(QString::fromLatin1(kCardwatch));
    if (!QFileInfo::exists(watcher)) {
        if (debugMode())
            qDebug() << "not found /usr/bin/cardwatch";
    } else if (confExists && !QSettings(conf, QSettings::IniFormat)
                                  .value(QStringLiteral("autoRebootWhenSDBeEjected"), true)
                                  .toBool()) {
        if (debugMode())
            qDebug() << "disable /usr/bin/cardwatch";
    } else {
        startCommand(watcher, {}, &TProgressWidget::callCardwatchThreadDone);
        if (debugMode())
            qDebug() << "start call /usr/bin/cardwatch";
    }
}

void TProgressWidget::callCardwatchThreadDone()
{
    const int status = finishedCommandStatus();
    // Done whatever the exit status was: a missing watcher must not keep the page busy or the
    // target claimed.
    endOfInstallDone();
    if (status != 0) {
        // The installation itself is complete; only the watcher is missing.
        const QString message = QStringLiteral("Error: fail to start %1 (exit status %2).")
                                    .arg(QString::fromLatin1(kCardwatch))
                                    .arg(status);
        // Below the failed steps, if any: they stay named.
        const QString shown = errorLabel->text();
        errorLabel->setText(shown.isEmpty() ? message : shown + QLatin1Char('\n') + message);
        qWarning() << "cardwatch failed with exit status" << status;
    }
}

void TProgressWidget::autoExitApp()
{
    QCoreApplication::quit();
}
