/*
 * Shows a running backup as a bar, speed, remaining time and message, and repeats these on the USB
 * LCD and the console. A transfer begins with prepareUIToTransfer, which zeroes the counters and
 * notes the start time; speed events then bring the figures, a progress of 100 switches to the
 * flushing text, and the finish event leads to uiToAllDone. The flags finished, cancelling and
 * flushing decide which late reports may still change the display. One button serves as both
 * Cancel and Finish, by having its click rewired to another signal.
 */
#include "backup/brprogresswidget.h"

#include "backup/backupfile.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/fittedlabel.h"
#include "screens/textfit.h"
#include "screens/tosselectwidget.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"

#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>

#include <chrono>

namespace
{
QLabel *makeInfoLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setPointSize(14);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QStringLiteral("QLabel { color : brown; }"));
    return label;
}
} // namespace

BRProgressWidget::BRProgressWidget(QWidget *parent) : QWidget(parent)
{
    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 100);
    progressBar->setValue(0);
    progressBar->setStyleSheet(Util::readFile(QStringLiteral(":/progressbar.css")));
    actionButton = new QPushButton(this);
    setActionButton(QStringLiteral("Cancel"), QStringLiteral(":/button_stop.css"),
                    &BRProgressWidget::userClickCancelButtonSignal);
    speedLabel = makeInfoLabel(this);
    timeLabel = makeInfoLabel(this);
    // Error texts name files the user typed: plain text, and a path too
    // long for the line keeps its file name.
    messageLabel = new FittedLabel(this, FittedLabel::ElideInPath);
    messageLabel->setWordWrap(true);
    // A steady clock does not jump when the system time is set, so the five-second wait in
    // handleSpeedEvent keeps its length.
    clock = [] {
        using namespace std::chrono;
        return qint64(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    startedMs = clock();
}

BRProgressWidget::~BRProgressWidget() = default;

// Gives the shared button a new role: text, look and the signal its click emits. It leaves the
// enabled state alone, so callers that may follow showCancelling enable the button themselves.
void BRProgressWidget::setActionButton(const QString &text, const QString &styleSheet,
                                       void (BRProgressWidget::*signal)())
{
    actionButton->setText(text);
    actionButton->setStyleSheet(Util::readFile(styleSheet));
    // The sheet just read has unscaled lengths, and no resize need follow, so it is scaled here as
    // well as in resizeEvent.
    scaleStyleSheet(actionButton, panelScale(this));
    // Drops the receivers of the previous role; without this a tap on Finish would also emit the
    // Cancel signal, and repeated resets would emit the same signal several times.
    actionButton->disconnect();
    connect(actionButton, &QPushButton::clicked, this, signal);
}

// Returns the panel to its state before a backup. This is also what undoes the end of an earlier
// one: the finished flag, the Finish button and the button disabled by showCancelling.
void BRProgressWidget::resetView()
{
    messageLabel->clear();
    speedLabel->clear();
    timeLabel->clear();
    finished = false;
    cancelling = false;
    flushing = false;
    progressBar->setValue(0);
    actionButton->setEnabled(true);
    setActionButton(QStringLiteral("Cancel"), QStringLiteral(":/button_stop.css"),
                    &BRProgressWidget::userClickCancelButtonSignal);
}

// Starts the counts of one transfer. The finished flag and the button's role are not touched here;
// resetView restores those.
void BRProgressWidget::prepareUIToTransfer(const QString &text, qint64 total)
{
    totalBytes = total;
    doneBytes = 0;
    messageLabel->setText(text);
    progressBar->setValue(0);
    timeLabel->clear();
    cancelling = false;
    flushing = false;
    startedMs = clock();
}

void BRProgressWidget::showCancelling()
{
    // Set before the texts, so that progress and speed reports still arriving from the copy cannot
    // write over them.
    cancelling = true;
    actionButton->setEnabled(false);
    timeLabel->clear();
    speedLabel->clear();
    messageLabel->setText(QStringLiteral("Canceling ..."));
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  {consoleTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()},
                                  true);
    // The answer list is empty here, unlike on the other screens of a running backup: as with the
    // disabled button, cancelling is not offered twice.
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {QStringLiteral("Canceling process operation. Please wait ...")}), {});
}

QString BRProgressWidget::flushText(int target)
{
    return QStringLiteral("Writing the last data to the %1, please wait ...").arg(backupMediumName(target));
}

// Enters the last phase of the copy. The button stays as it is and the console still offers "c",
// so a cancel can be asked for during the flush too.
void BRProgressWidget::showFlushing()
{
    flushing = true;
    progressBar->setValue(100);
    timeLabel->clear();
    speedLabel->clear();
    const QString text = flushText(target);
    messageLabel->setText(text);
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Writing last data"), QString()},
                                  {consoleTitle, QStringLiteral(" "), text, QString()}, true);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {text},
                      QStringLiteral("If you want to cancel, input \"c\" then press <Enter> key.")),
        consoleStandardAnswers());
}

void BRProgressWidget::handleProgressEvent(OnboardFlashBackupAndRestoreThreadEvent *e)
{
    // Errors come before the test of the flags, so one that arrives while cancelling or flushing
    // is still shown.
    if (e->isError) {
        // On the panel and standard output as an installation's error is.
        QStringList lcd{QStringLiteral("Error")};
        // The LCD takes "Error" and up to three pieces of 20 characters: a message of 45 gives
        // pieces of 20, 20 and 5, and anything after the 60th character is left out there. The
        // console and the label get the whole message.
        for (qsizetype pos = 0; lcd.size() < 4 && pos < e->message.size(); pos += 20)
            lcd << e->message.mid(pos, 20);
        USBLCDEvent::showTextToUSBLCD(lcd, {QStringLiteral("Error"), e->message}, true);
        showConsoleReturnScreen(consoleTitle, terminalText(e->message));
        timeLabel->setText(QStringLiteral("Error"));
        speedLabel->clear();
        messageLabel->setText(e->message);
        return;
    }
    if (cancelling || flushing)
        return;
    // Every byte has been read and handed to the medium: what is left is
    // the flush, which the copy's own figures would show as 100 % to go in
    // no time.
    if (e->percent == 100) {
        showFlushing();
        return;
    }
    finished = false;
    progressBar->setValue(e->percent);
}

// Stores the counters on each report, but shows nothing in the first five seconds after startedMs,
// when an average over so short a time would swing widely.
void BRProgressWidget::handleSpeedEvent(OnboardFlashBackupAndRestoreSpeedEvent *e)
{
    totalBytes = e->totalBytes;
    doneBytes = e->doneBytes;
    if (clock() - startedMs <= 5000)
        return;
    if (e->elapsedMs <= 0 || totalBytes <= 0)
        return;
    // The average since the start in bytes per second: 50,000,000 bytes in 10,000 ms give
    // 5,000,000, and with a total of 200,000,000 the remaining 150,000,000 take 30 seconds. The
    // check above keeps the division from a zero time.
    const double speed = doneBytes * 1000.0 / e->elapsedMs;
    remainingSeconds = speed > 0 ? static_cast<qint64>((totalBytes - doneBytes) / speed) : 0;
    if (finished || cancelling || flushing)
        return;

    QString timeText, lcdTime;
    // Below 2 seconds the time reads zero, and beyond an hour it is dashes: 3600 is still shown as
    // a time, 3601 is not. The upper limit also keeps the value within the 32 bits of the cast.
    if (remainingSeconds < 2) {
        timeText = QStringLiteral("Remaining Time: 00:00:00");
        lcdTime = QStringLiteral("Time: 00:00:00");
    } else if (remainingSeconds <= 3600) {
        const QString t = Util::seconds_to_DHMS_US2(static_cast<uint32_t>(remainingSeconds));
        timeText = QStringLiteral("Remaining Time: ") + t;
        lcdTime = QStringLiteral("Time: ") + t;
    } else {
        timeText = QStringLiteral("Remaining Time: --:--:--");
        lcdTime = QStringLiteral("Time: --:--:--");
    }
    timeLabel->setText(timeText);

    const ProgressBars bars = progressBars(doneBytes, totalBytes);
    // The bar shows the figure that the panel and the console show.
    progressBar->setValue(bars.percent);
    const QString speedText = QStringLiteral("Speed: %1/s").arg(Util::size_human(static_cast<int64_t>(speed)));
    speedLabel->setText(speedText);
    USBLCDEvent::showTextToUSBLCD({lcdTitle, speedText, lcdTime, bars.lcd},
                                  {consoleTitle, speedText, lcdTime, bars.console}, false);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(consoleTitle, {speedText, timeText, bars.console},
                      QStringLiteral("If you want to cancel, input \"c\" then press <Enter> key.")),
        consoleStandardAnswers());
}

void BRProgressWidget::handleFinishEvent(OnboardFlashBackupAndRestoreFinishThreadEvent *, const QString &backupFile)
{
    // A second finish event does nothing, so the image list is reloaded and backupAndRestoreDone
    // is emitted once for a backup.
    if (finished)
        return;
    finished = true;
    progressBar->setValue(100);
    timeLabel->clear();
    speedLabel->clear();
    TMainWidget *w = mainWidget();
    if (w)
        w->reNewCurrentOSInfo();
    if (debugMode()) {
        qDebug() << "### scriptPath = " << backupFile + QStringLiteral(".d");
        qDebug() << "### gCurrentOSInOnboardFlash = " << gCurrentOSInOnboardFlash.toLower();
    }
    // The companion folder was written by the backup before it counted as done.
    if (OnboardFlashBackupAndRestoreThread::currentAction == 1) {
        // The new file is listed as an installable raw image.
        if (w && w->osSelectWidget)
            w->osSelectWidget->onActionReloadImages();
    }
    uiToAllDone();
}

// Shows the successful end on every display. The media are measured before selectorNeedsRefresh
// goes out, since the selector reads the stored figures when it redraws; backupAndRestoreDone
// comes last, when the panel is complete.
void BRProgressWidget::uiToAllDone()
{
    messageLabel->setText(QStringLiteral("All done."));
    actionButton->setEnabled(true);
    setActionButton(QStringLiteral("Finish"), QStringLiteral(":/button.css"),
                    &BRProgressWidget::userClickFinishButtonSignal);
    if (TMainWidget *w = mainWidget())
        w->reCalcTFCardSize();
    gUdiskStatus.reCalcAvailableSize();
    emit selectorNeedsRefresh();
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral("Finish!"), QString()},
                                  {consoleTitle, QStringLiteral(" "), QStringLiteral("Finish!"), QString()}, true);
    showConsoleReturnScreen(consoleTitle, QStringLiteral("Finish."));
    emit backupAndRestoreDone();
}

void BRProgressWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
}

void BRProgressWidget::resizeEvent(QResizeEvent *)
{
    const int W = width(), H = height();
    // The panel keeps its look against a larger panel, as the install
    // screens do: the lengths below are those of the 800 by 480 one.
    const qreal scale = panelScale(this);
    const auto px = [scale](int pixels) { return scaledPixels(pixels, scale); };
    for (QLabel *label : {timeLabel, speedLabel}) {
        QFont font = label->font();
        // Computed from the fixed 14 points and not from the label's present size, or each resize
        // would multiply the scale once more.
        font.setPointSizeF(14 * scale);
        label->setFont(font);
    }
    QFont messageFont = messageLabel->font();
    // QFontInfo gives a size in points even for an application font set in pixels, where QFont
    // itself would answer -1.
    messageFont.setPointSizeF(QFontInfo(QApplication::font()).pointSizeF() * scale);
    messageLabel->setFont(messageFont);
    scaleStyleSheet(progressBar, scale);
    scaleStyleSheet(actionButton, scale);
    const int line = px(22);
    const int barH = px(40);
    const int buttonW = px(200);
    const int buttonH = px(48);
    const int M = (H - barH) / 2;
    timeLabel->setGeometry(5, 5, W - 10, line);
    speedLabel->setGeometry(5, 5 + line + 5, W - 10, line);
    progressBar->setGeometry(5, M, W - 10, barH);
    // With H 480 and scale 1 the bar covers 220 to 260 and the button starts at 260 + (480 - 220 -
    // 48) / 2 = 366. The message may then grow from 265 down to 361.
    const int buttonY = M + barH + (H - M - buttonH) / 2;
    // A long message or error takes the room down to the button.
    messageLabel->placeGrowingDown(5, M + px(45), W - 10, px(30), buttonY - 5);
    actionButton->setGeometry((W - buttonW) / 2, buttonY, buttonW, buttonH);
}
