/*
 * Shows the progress of one installation and passes the user's decisions on to it. The
 * InstallationRun made by loadUIForOS holds the state and begins when the page is shown. Events
 * from the writing thread are handed to the run, which answers with viewChanged, and draw then
 * copies its view into the widgets. The buttons go the other way, asking the run to cancel, leave
 * or power off. Most methods also cope with having no run, but draw needs one.
 */
#include "screens/tprogresswidget.h"

#include "board/globals.h"
#include "board/util.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/fittedlabel.h"
#include "screens/installationrun.h"
#include "screens/onboardflash.h"
#include "screens/ostypetexts.h"
#include "screens/tdetailwidgetbase.h"
#include "screens/textfit.h"
#include "screens/ttoolbarbutton.h"
#include "shell/mainwidget.h"
#include "shell/messagebox.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFontInfo>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>

namespace
{
// Image names and thread messages come from the media: plain text, and a
// path too long for the line keeps its file name.
FittedLabel *newLabel(QWidget *parent)
{
    return new FittedLabel(parent, FittedLabel::ElideInPath);
}
} // namespace

TProgressWidget::TProgressWidget(QWidget *parent) : QWidget(parent)
{
    progressBar = new QProgressBar(this);
    // The bar counts in percent, and draw sets it straight from the run's view.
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
    // Finish and Shutdown stay hidden until the run's view asks for them.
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
    // These sizes hold only until the first layout: relayout sets the fonts again, scaled to the
    // panel.
    for (QLabel *label : {speedLabel, timeLabel, infoLabel}) {
        QFont f = label->font();
        f.setPointSize(14);
        label->setFont(f);
        label->setAlignment(Qt::AlignCenter);
        label->setStyleSheet(QStringLiteral("QLabel { color : brown; }"));
    }
    errorLabel = newLabel(this);
    errorLabel->setStyleSheet(QStringLiteral("QLabel { color : red; }"));
    // Errors may take several lines from the start, whereas the status label wraps only once the
    // run shows Finish.
    errorLabel->setWordWrap(true);
    QFont errorFont = errorLabel->font();
    errorFont.setPixelSize(16);
    errorLabel->setFont(errorFont);
    errorLabel->setAlignment(Qt::AlignCenter);
}

TProgressWidget::~TProgressWidget()
{
    // The run waits for its thread and command; it goes before the widgets.
    delete installation;
}

// The back button belongs to the surrounding detail screen. With a parent of another kind the call
// does nothing.
void TProgressWidget::setDetailBackButtonVisible(bool visible)
{
    if (auto *detail = qobject_cast<TDetailWidgetBase *>(parentWidget()))
        detail->backButton->setVisible(visible);
}

// Without a run there is no error to show and no work going on, so this and isWorking answer
// false.
bool TProgressWidget::isShowingError() const
{
    return installation && installation->isShowingError();
}

bool TProgressWidget::isWorking() const
{
    return installation && installation->isWorking();
}

QString TProgressWidget::getFWSetenvCmd() const
{
    // Before a run exists the plain command name is the answer; afterwards the run decides.
    return installation ? installation->getFWSetenvCmd() : QStringLiteral("fw_setenv");
}

void TProgressWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
}

void TProgressWidget::resizeEvent(QResizeEvent *)
{
    relayout();
}

// Called on a resize, and by draw when the status label changes between one line and several.
void TProgressWidget::relayout()
{
    const int w = width();
    const int h = height();
    // Everything on the page keeps its size against a larger panel, as the
    // other screens do: the lengths below are those of the 800 by 480 one.
    const qreal scale = panelScale(this);
    const auto px = [scale](int pixels) { return scaledPixels(pixels, scale); };
    const int barH = px(40);
    // The top of the bar, centred in the page, from which the rest is measured. At 800 by 480 and
    // scale 1 it is (480 - 40) / 2 = 220, and the buttons then start at 220 + 70 + (480 - 220 -
    // 48) / 2 = 396.
    const int b = (h - barH) / 2;
    const int buttonW = px(200);
    const int buttonH = px(48);
    const int y = b + px(70) + (h - b - buttonH) / 2;
    const int line = px(22);
    for (QLabel *label : std::initializer_list<QLabel *>{timeLabel, speedLabel, infoLabel, statusLabel}) {
        QFont f = label->font();
        // Computed from fixed starting sizes, not from the label's present font, so repeated
        // layouts do not add up: at scale 1.5 the 14 points become 21 every time.
        f.setPointSizeF((label == statusLabel ? QFontInfo(QApplication::font()).pointSizeF() : 14) * scale);
        label->setFont(f);
    }
    QFont errorFont = errorLabel->font();
    errorFont.setPixelSize(px(16));
    errorLabel->setFont(errorFont);
    for (QWidget *styled : {static_cast<QWidget *>(progressBar), static_cast<QWidget *>(cancelButton),
                            static_cast<QWidget *>(finishButton), static_cast<QWidget *>(shutdownButton)})
        scaleStyleSheet(styled, scale);
    // Three lines of 22 with gaps of 5 start at 5, 32 and 59 at scale 1.
    timeLabel->setGeometry(5, 5, w - 10, line);
    speedLabel->setGeometry(5, 5 + (line + 5), w - 10, line);
    infoLabel->setGeometry(5, 5 + 2 * (line + 5), w - 10, line);
    progressBar->setGeometry(5, b, w - 10, barH);
    // The completion's text stands alone below the bar: on a narrow panel it
    // takes more lines rather than lose its end.
    if (statusLabel->wordWrap())
        statusLabel->placeGrowingDown(5, b + px(45), w - 10, px(30), y - 5);
    else {
        // Margins and alignment are set along with the place, so the one-line status does not
        // depend on how the label was laid out while it wrapped.
        statusLabel->setContentsMargins(0, 0, 0, 0);
        statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        statusLabel->setGeometry(5, b + px(45), w - 10, px(30));
    }
    // A long error takes the room down to the buttons.
    errorLabel->placeGrowingDown(5, b + px(80), w - 10, px(30), y - 5);
    const int icon = px(96);
    // For the page of 480 the icon runs from 82 to 178, which keeps it above the bar at 220.
    iconLabel->setGeometry((w - icon) / 2, (h - b - icon) / 2, icon, icon);
    // Scaling with the aspect ratio kept makes at least one side equal to the icon size, so a
    // picture that matches on either side is already right and is not loaded again.
    if (!osConfig.icon.isEmpty() && iconLabel->pixmap().width() != icon && iconLabel->pixmap().height() != icon)
        iconLabel->setPixmap(QPixmap(osConfig.icon).scaled(icon, icon, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // Cancel stands alone in the middle, while Finish and Shutdown are centred as a pair on the
    // same row: at a width of 800, Cancel starts at 300 and the pair at 197 and 402.
    cancelButton->setGeometry((w - buttonW) / 2, y, buttonW, buttonH);
    const int pair = 2 * buttonW + 5;
    finishButton->setGeometry((w - pair) / 2, y, buttonW, buttonH);
    shutdownButton->setGeometry((w - pair) / 2 + buttonW + 5, y, buttonW, buttonH);
}

void TProgressWidget::loadUIForOS(const OSConfig &config, const TargetDevice &boot, const TargetDevice &system)
{
    osConfig = config;
    iconLabel->setPixmap(QPixmap(config.icon).scaled(96, 96, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // The page serves one run: while it has one, a further load is refused with a message and the
    // existing run stays connected.
    if (installation) {
        TMessageBox::error(this, QStringLiteral("Error"), QStringLiteral("Another thread is running..."));
        return;
    }
    // Only prepared here; the writing begins in showEvent. The signals are connected before that,
    // so no change of view is missed.
    installation = new InstallationRun(config, boot, system, this);
    connect(installation, &InstallationRun::viewChanged, this, &TProgressWidget::draw);
    connect(installation, &InstallationRun::stateChanged, this, &TProgressWidget::closeCancelQuestionWhenLate);
    connect(installation, &InstallationRun::detailBackButton, this, &TProgressWidget::setDetailBackButtonVisible);
    connect(installation, &InstallationRun::leaving, this, &TProgressWidget::cancelButtonClicked);
    connect(installation, &InstallationRun::done, this, &TProgressWidget::done);
    connect(installation, &InstallationRun::usbDrivesReleased, this, &TProgressWidget::usbDrivesReleased);
    connect(installation, &InstallationRun::exitRequested, this, &TProgressWidget::autoExitApp);
    draw();

    // A type without texts of its own keeps the title already set, and the console then gets the
    // same one.
    consoleTitle = lcdTitle;
    if (const OSTypeTexts *texts = osTypeTexts(config.osType)) {
        lcdTitle = QString::fromLatin1(texts->lcdInstalling);
        consoleTitle = QString::fromLatin1(texts->consoleInstalling);
    }
    installation->setTitles(lcdTitle, consoleTitle);
}

void TProgressWidget::draw()
{
    // There is no check for a missing run: draw is called right after the run is made, and after
    // that by the run's own signal.
    const InstallationView &v = installation->view();
    progressBar->setValue(v.bar);
    statusLabel->setText(v.status);
    errorLabel->setText(v.error);
    timeLabel->setText(v.time);
    speedLabel->setText(v.speed);
    infoLabel->setText(v.info);
    cancelButton->setEnabled(v.cancelEnabled);
    cancelButton->setVisible(v.cancelShown);
    finishButton->setVisible(v.finishShown);
    // Shutdown has no flag of its own and appears together with Finish.
    shutdownButton->setVisible(v.finishShown);
    // The layout is redone only when wrapping switches, not at each progress step. The texts are
    // already set by then, so the labels are measured with their new content.
    if (statusLabel->wordWrap() != v.finishShown) {
        statusLabel->setWordWrap(v.finishShown);
        relayout();
    }
    // After its end the run names the installation's outcome in the
    // detail screen's title.
    if (!v.title.isEmpty())
        if (auto *detail = qobject_cast<TDetailWidgetBase *>(parentWidget()))
            detail->titleLabel->setText(v.title);
}

void TProgressWidget::targetDeviceChanged(const TargetDevice &boot, const TargetDevice &system)
{
    if (installation)
        installation->updateDevices(boot, system);
}

void TProgressWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // lowFormat, overlayfsDisabled and the excluded files are read at this moment, so they must be
    // set before the page is shown.
    if (installation)
        installation->start(lowFormat, overlayfsDisabled, getExcledeFilesList());
}

// This handler and those after it pass the event's content to the run. Events that come when there
// is none are dropped.
void TProgressWidget::handleProgressEvent(SDUpdateThreadEvent *event)
{
    if (installation)
        installation->takeProgress(*event);
}

void TProgressWidget::handleSpeedEvent(SDUpdateThreadSpeedEvent *event)
{
    if (installation)
        installation->takeSpeed(*event);
}

void TProgressWidget::handleLowFormating(bool active, int percent)
{
    if (installation)
        installation->takeLowFormat(active, percent);
}

void TProgressWidget::handleFinishEvent(SDUpdateFinishThreadEvent *event)
{
    if (installation)
        installation->takeFinish(*event);
}

void TProgressWidget::cancelButtonClickedSlot()
{
    // Three cases: without a run the page is simply left, after the writing the run is asked to
    // leave, and while it can still be cancelled the user is asked first.
    if (!installation) {
        emit cancelButtonClicked();
        return;
    }
    // Once the writing has ended the page is left, when the run lets it go.
    if (!installation->mayCancel()) {
        installation->leave();
        return;
    }
    TMessageBox box(QMessageBox::Question, QStringLiteral("Question"), QStringLiteral("Cancel?"),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Yes"));
    box.button(QMessageBox::No)->setText(QStringLiteral("No"));
    // The box lives on the stack. The pointer lets closeCancelQuestionWhenLate reach it while exec
    // runs its own event loop, and it is cleared right after, before the box is gone.
    cancelBox = &box;
    const int answer = box.exec();
    cancelBox = nullptr;
    // An answer that comes after the writing has ended is refused by the run.
    if (installation)
        installation->answerCancel(answer == QMessageBox::Yes);
}

void TProgressWidget::closeCancelQuestionWhenLate()
{
    // Closing with No makes the waiting exec return, and cancelButtonClickedSlot then passes on a
    // refusal to cancel.
    if (cancelBox && !(installation && installation->mayCancel()))
        cancelBox->done(QMessageBox::No);
}

// Cancels without asking, unlike the Cancel button.
void TProgressWidget::cancelFlashing()
{
    if (installation)
        installation->cancel();
    else
        emit cancelButtonClicked();
}

void TProgressWidget::finishButtonClickedSlot()
{
    errorLabel->clear();
    // The information on the current system is renewed before the page is left, while errorLabel
    // is already cleared.
    if (TMainWidget *main = mainWidget())
        main->reNewCurrentOSInfo();
    if (installation)
        installation->leave();
    else
        emit cancelButtonClicked();
}

void TProgressWidget::shutdownButtonClickedSlot()
{
    TMessageBox box(QMessageBox::Question, QStringLiteral("Question"),
                    QStringLiteral("Are you sure you want to shut down? If you want to start the system from %1, "
                                   "please eject your SD card from the board.")
                        .arg(onboardFlashKindText()),
                    QMessageBox::Yes | QMessageBox::No, this);
    // Only the captions change: the answer still comes back as Yes for "Shut Down" and No for
    // "Cancel".
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Shut Down"));
    box.button(QMessageBox::No)->setText(QStringLiteral("Cancel"));
    // Anything but an explicit Yes leaves the board running.
    if (box.exec() != QMessageBox::Yes)
        return;
    if (installation)
        installation->powerOff();
}

void TProgressWidget::autoExitApp(int status)
{
    // Tells the main event loop to end with this status; the call itself returns, and the program
    // stops once control is back in the loop.
    QCoreApplication::exit(status);
}
