#include "screens/tprogresswidget.h"

#include "board/boardtype.h"
#include "board/runcmdthread.h"
#include "board/util.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/fittedlabel.h"
#include "screens/installclaim.h"
#include "screens/onboardflash.h"
#include "screens/ostypetexts.h"
#include "screens/tdetailwidgetbase.h"
#include "screens/ttoolbarbutton.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/systemcommand.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"
#include "shell/messagebox.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <chrono>
#include <cmath>

namespace
{
// Exit status of an unattended run whose disks another job holds.
constexpr int kRefusedExitStatus = 1;

// Image names and thread messages come from the media: plain text, and a
// path too long for the line keeps its file name.
FittedLabel *newLabel(QWidget *parent)
{
    return new FittedLabel(parent, FittedLabel::ElideInPath);
}
} // namespace

std::function<qint64()> TProgressWidget::clock = &TProgressWidget::monotonicMs;

qint64 TProgressWidget::monotonicMs()
{
    using namespace std::chrono;
    return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

TProgressWidget::TProgressWidget(QWidget *parent) : QWidget(parent)
{
    progressBar = new QProgressBar(this);
    progressBar->setMaximum(100);
    progressBar->setMinimum(0);
    progressBar->setValue(0);
    progressBar->setStyleSheet(Util::readFile(QStringLiteral(":/progressbar.css")));

    const QString stopCss = Util::readFile(QStringLiteral(":/button_stop.css"));
    cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    cancelButton->setStyleSheet(stopCss);
    connect(cancelButton, &QPushButton::clicked, this, &TProgressWidget::cancelButtonClickedSlot);
    finishButton = new QPushButton(QStringLiteral("Finish"), this);
    finishButton->setStyleSheet(Util::readFile(QStringLiteral(":/button_onekeybutton.css")));
    connect(finishButton, &QPushButton::clicked, this, &TProgressWidget::finishButtonClickedSlot);
    finishButton->hide();
    shutdownButton = new QPushButton(QStringLiteral("Shutdown"), this);
    shutdownButton->setStyleSheet(stopCss);
    connect(shutdownButton, &QPushButton::clicked, this, &TProgressWidget::shutdownButtonClickedSlot);
    shutdownButton->hide();

    iconLabel = new QLabel(this);
    statusLabel = newLabel(this);
    speedLabel = newLabel(this);
    timeLabel = newLabel(this);
    infoLabel = newLabel(this);
    for (QLabel *label : {speedLabel, timeLabel, infoLabel}) {
        QFont f = label->font();
        f.setPointSize(14);
        label->setFont(f);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("QLabel { color : brown; }"));
    }
    errorLabel = newLabel(this);
    errorLabel->setStyleSheet(QStringLiteral("QLabel { color : red; }"));
    errorLabel->setWordWrap(true);
    QFont errorFont = errorLabel->font();
    errorFont.setPixelSize(16);
    errorLabel->setFont(errorFont);
    errorLabel->setAlignment(Qt::AlignCenter);
}

bool TProgressWidget::rockchipWithSeveralPorts()
{
    return isRockchipBoard() && gCurrentBoardInfo && gCurrentBoardInfo->EthernetCount > 1;
}

TProgressWidget::~TProgressWidget()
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
    clearTransferStatus();
}

void TProgressWidget::clearTransferStatus()
{
    qDeleteAll(transferStatusList);
    transferStatusList.clear();
}

void TProgressWidget::setDetailBackButtonVisible(bool visible)
{
    if (auto *detail = qobject_cast<TDetailWidgetBase *>(parentWidget()))
        detail->backButton->setVisible(visible);
}

bool TProgressWidget::isShowingError() const
{
    return !errorLabel->text().isEmpty() && !(sdUpdateThread && sdUpdateThread->isRunning());
}

bool TProgressWidget::isWorking() const
{
    // A thread that has ended is still under way until its finished signal
    // has been handled: its last events may not have been taken yet.
    const bool threadBusy = sdUpdateThread && (sdUpdateThread->isRunning() || sdUpdateThread->isFinished());
    return threadBusy || endOfInstallRunning;
}

void TProgressWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
}

void TProgressWidget::resizeEvent(QResizeEvent *)
{
    const int w = width();
    const int h = height();
    const int b = (h - 40) / 2;
    const int y = b + 70 + (h - b - 48) / 2;
    timeLabel->setGeometry(5, 5, w - 10, 22);
    speedLabel->setGeometry(5, 32, w - 10, 22);
    infoLabel->setGeometry(5, 59, w - 10, 22);
    progressBar->setGeometry(5, b, w - 10, 40);
    statusLabel->setGeometry(5, b + 45, w - 10, 30);
    // A long error takes the room down to the buttons.
    errorLabel->placeGrowingDown(5, b + 80, w - 10, 30, y - 5);
    iconLabel->setGeometry((w - 96) / 2, (h - b - 96) / 2, 96, 96);
    cancelButton->setGeometry((w - 200) / 2, y, 200, 48);
    finishButton->setGeometry((w - 405) / 2, y, 200, 48);
    shutdownButton->setGeometry((w - 405) / 2 + 205, y, 200, 48);
}

void TProgressWidget::loadUIForOS(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system)
{
    finished = false;
    writeStartTaken = false;
    writeEndTaken = false;
    osConfig = config;
    iconLabel->setPixmap(QPixmap(config.icon).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    cancelled = false;
    cancelButton->setEnabled(true);
    cancelButton->show();
    finishButton->hide();
    shutdownButton->hide();
    for (QLabel *label : std::initializer_list<QLabel *>{statusLabel, errorLabel, timeLabel, speedLabel, infoLabel})
        label->clear();
    startedMs = clock();

    if (!sdUpdateThread) {
        sdUpdateThread = new SDUpdateThread(config, boot, system, this);
        connect(sdUpdateThread, &SDUpdateThread::finished, this, &TProgressWidget::sdUpdateThreadFinishedSlot);
        clearTransferStatus();
        if (!config.imageFiles.isEmpty() && !config.imageSizes.isEmpty()) {
            for (int i = 0; i < config.imageFiles.size() && i < config.imageSizes.size(); ++i)
                transferStatusList << new ImageFileTransferStatus{config.imageFiles[i], 0, config.imageSizes[i]};
        }
    } else {
        TMessageBox::inform(this, QStringLiteral("Error"), QStringLiteral("Another thread is running..."));
    }

    consoleTitle = lcdTitle;
    if (const OSTypeTexts *texts = osTypeTexts(config.osType)) {
        lcdTitle = QString::fromLatin1(texts->lcdInstalling);
        consoleTitle = QString::fromLatin1(texts->consoleInstalling);
    }
}

void TProgressWidget::targetDeviceChanged(const TargetDevice &boot, const TargetDevice &system)
{
    if (sdUpdateThread && !sdUpdateThread->isRunning())
        sdUpdateThread->updateDeviceChanged(boot, system);
}

void TProgressWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A page shown again after its thread ended (or was never made) starts
    // nothing: one thread per page, started once.
    if (!sdUpdateThread || sdUpdateThread->isRunning() || sdUpdateThread->isFinished())
        return;
    if (!claimTargets())
        return;
    sdUpdateThread->lowFormat = lowFormat;
    sdUpdateThread->overlayfsDisabled = overlayfsDisabled;
    sdUpdateThread->excludedFiles = getExcledeFilesList();
    sdUpdateThread->start(QThread::InheritPriority);
    startedMs = clock();
    Util::setStatusLEDQuickFlash();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOff();
}

bool TProgressWidget::claimTargets()
{
    const QStringList nodes = installationClaimNodes(sdUpdateThread->bootDevice, sdUpdateThread->systemDevice);
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    const int rc = targetClaim.take(nodes, TargetClaim::Installation, &busy, &holder);
    if (rc == 0)
        return true;
    // Shown as the installation's error. The thread never starts, also when
    // the page is shown again, and Cancel leads back.
    sdUpdateThread->deleteLater();
    sdUpdateThread = nullptr;
    SDUpdateThreadEvent refusal;
    refusal.isError = true;
    refusal.errorMessage = TargetClaim::refusal(busy, rc, holder);
    handleProgressEvent(&refusal);
    const QString conf = getVellixConfFileName();
    if (QFileInfo::exists(conf) &&
        QSettings(conf, QSettings::IniFormat).value(QStringLiteral("autoExit"), false).toBool())
        QTimer::singleShot(1000, this, [] { QCoreApplication::exit(kRefusedExitStatus); });
    return false;
}

void TProgressWidget::handleProgressEvent(SDUpdateThreadEvent *event)
{
    if (!event->isError) {
        if (event->percent == 100 && event->stepIndex == event->stepCount) {
            if (!writeEndTaken) {
                clock_gettime(CLOCK_MONOTONIC, &writeEndTime);
                writeEndTaken = true;
            }
            return;
        }
        finished = false;
        progressBar->setValue(event->percent);
        if (!writeStartTaken) {
            clock_gettime(CLOCK_MONOTONIC, &writeStartTime);
            writeStartTaken = true;
        }
        statusLabel->setText(QStringLiteral("(Step %1/%2) Writing %3 ...")
                                 .arg(event->stepIndex)
                                 .arg(event->stepCount)
                                 .arg(event->imageFile));
        return;
    }

    Util::setStatusLEDAlwaysOn();
    const QString &message = event->errorMessage;
    errorLabel->setText(QStringLiteral("Error: ") + message);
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

void TProgressWidget::handleSpeedEvent(SDUpdateThreadSpeedEvent *event)
{
    const QString image = QFileInfo(event->imageFile).fileName();
    // No speed is known until the event reports bytes written over a
    // measurable time; without one there is no remaining time either.
    double speed = 1.0;
    bool known = true;
    for (ImageFileTransferStatus *status : std::as_const(transferStatusList)) {
        if (status->fileName != image)
            continue;
        status->transferred = event->bytesDone;
        status->total = event->bytesTotal;
        known = event->bytesDone > 0 && event->elapsedMs > 0;
        if (known)
            speed = event->bytesDone * 1000.0 / event->elapsedMs;
        break;
    }
    if (!known || !(speed > 0) || !std::isfinite(speed))
        return;
    if (startedMs < 0 || clock() - startedMs <= 5000)
        return;

    qint64 sumTotal = 0;
    qint64 sumDone = 0;
    for (const ImageFileTransferStatus *status : std::as_const(transferStatusList)) {
        sumTotal += status->total;
        sumDone += status->transferred;
    }
    const double remaining = (sumTotal - sumDone) / speed;
    remainingSeconds = remaining > 0 ? static_cast<qint64>(std::min(remaining, 4294967295.0)) : 0;
    // Events already on their way when the user cancelled must not bring
    // back the progress screen, and its "c", over "Canceling ...".
    if (finished || cancelled)
        return;

    QString timeText;
    if (remainingSeconds < 2) {
        timeLabel->setText(QStringLiteral("Remaining Time: 00:00:00"));
        timeText = QStringLiteral("Time: 00:00:00");
    } else {
        const QString dhms = Util::seconds_to_DHMS_US2(static_cast<uint32_t>(remainingSeconds));
        timeLabel->setText(QStringLiteral("Remaining Time: ") + dhms);
        timeText = QStringLiteral("Time: ") + dhms;
    }
    infoLabel->clear();
    const ProgressBars bars = progressBars(sumDone, sumTotal);
    const QString speedText =
        QStringLiteral("Speed: %1/s").arg(Util::size_human(static_cast<int64_t>(std::min(speed, 9.0e18))));
    speedLabel->setText(speedText);
    USBLCDEvent::showTextToUSBLCD({lcdTitle, speedText, timeText, bars.lcd},
                                  {consoleTitle, speedText, timeText, bars.console}, false);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(consoleTitle,
                                                                {speedText, timeLabel->text(), bars.console},
                                                                QStringLiteral("Enter \"c\" to cancel.")),
                                                  consoleStandardAnswers());
}

void TProgressWidget::handleLowFormating(bool active, int percent)
{
    timeLabel->clear();
    speedLabel->clear();
    infoLabel->clear();
    if (active) {
        progressBar->setValue(percent);
        statusLabel->setText(QStringLiteral("Low formatting ..."));
        const QString pc = QStringLiteral("%1%").arg(percent);
        USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc},
                                      {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc}, false);
        ConsoldIrozovoEvent::showTextToConsoldIrozovo(
            consoleScreen(consoleTitle, {QStringLiteral(" "), statusLabel->text(), pc}), {});
        return;
    }
    progressBar->setValue(0);
    statusLabel->setText(QStringLiteral("Low format complete"));
    USBLCDEvent::showTextToUSBLCD(
        {lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")},
        {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")}, true);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {QStringLiteral(" "), statusLabel->text()}), {});
}

void TProgressWidget::cancelButtonClickedSlot()
{
    // Only a running thread can be cancelled; one that has ended, or never
    // started, has nothing left to stop.
    if (sdUpdateThread && sdUpdateThread->isRunning()) {
        TMessageBox box(QMessageBox::Question, QStringLiteral("Question"), QStringLiteral("Cancel?"),
                        QMessageBox::Yes | QMessageBox::No, this);
        box.button(QMessageBox::Yes)->setText(QStringLiteral("Yes"));
        box.button(QMessageBox::No)->setText(QStringLiteral("No"));
        if (box.exec() == QMessageBox::Yes)
            cancelFlashing();
        return;
    }
    emit cancelButtonClicked();
}

void TProgressWidget::cancelFlashing()
{
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  {consoleTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  true);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {QStringLiteral("Canceling process operation. Please wait ...")}), {});
    cancelled = true;
    // The thread stops at its writer's next chunk, releases the device and
    // removes its temporary files; the page leads back once it has ended
    // (sdUpdateThreadFinishedSlot). Killing it could leave the device open
    // or a write half done.
    setDetailBackButtonVisible(false);
    cancelButton->setEnabled(false);
    errorLabel->clear();
    if (sdUpdateThread && sdUpdateThread->isRunning()) {
        sdUpdateThread->requestCancel();
        return;
    }
    // No thread runs, so no end of one will lead back.
    emit cancelButtonClicked();
}

void TProgressWidget::sdUpdateThreadFinishedSlot()
{
    auto *thread = qobject_cast<SDUpdateThread *>(sender());
    if (thread) {
        // finished() comes just before the thread's very end.
        thread->wait();
        thread->deleteLater();
    }
    if (thread == sdUpdateThread)
        sdUpdateThread = nullptr;
    // A successful run keeps its disks until its last end-of-install action.
    if (!finished)
        targetClaim.release();
    if (!cancelled)
        return;
    osConfig.cleanTmpImagePath();
    Util::setStatusLEDHeartbeat();
    if (rockchipWithSeveralPorts())
        Util::setNetworkLEDAlwayOff();
    emit cancelButtonClicked();
}

void TProgressWidget::finishButtonClickedSlot()
{
    errorLabel->clear();
    if (TMainWidget *main = mainWidget())
        main->reNewCurrentOSInfo();
    emit cancelButtonClicked();
}

void TProgressWidget::shutdownButtonClickedSlot()
{
    TMessageBox box(QMessageBox::Question, QStringLiteral("Question"),
                    QStringLiteral("Are you sure you want to shut down? If you want to start the system from %1, "
                                   "please eject your SD card from the board.")
                        .arg(onboardFlashKindText()),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Shut Down"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Cancel"));
    if (box.exec() != QMessageBox::Yes)
        return;
    runSystemCommand("poweroff");
}
