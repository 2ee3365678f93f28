/*
 * Carries one chosen image set from its summary to its installation. loadUIForOS builds a fresh
 * summary page and progress page and mirrors the summary to the USB panel and the console;
 * nextButtonClicked then swaps the pages, and showing the progress page starts the run. Events
 * handed to this screen during the run go on to the progress page, whose signals come back as a
 * finished count or as a request to leave. Until a set is loaded both page pointers are null, so
 * the methods check them.
 */
#include "screens/tdownloaddetailwidget.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "engine/install/sdupdatethread.h"
#include "screens/onboardflash.h"
#include "screens/ostypetexts.h"
#include "screens/tprogresswidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/ttoolbarbutton.h"
#include "shell/consoldirozovoevent.h"
#include "shell/childthreads.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"
#include "shell/messagebox.h"

#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QThread>

namespace
{
// The kept lines of the set's environment file for the console, each ended
// by a line feed.
QString environmentLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QString text;
    while (!file.atEnd()) {
        // Blanks are trimmed before the test for "#", so an indented comment line is dropped too.
        // An empty line passes the test and is kept as a bare line feed; a file that cannot be
        // opened gives an empty text.
        const QString line = QString::fromLocal8Bit(file.readLine()).simplified();
        if (line.startsWith(QLatin1Char('#')))
            continue;
        text += terminalText(line) + QLatin1Char('\n');
    }
    return text;
}
} // namespace

QString TDownloadDetailWidget::screenTitle(int osType)
{
    // A type without texts still gets a visible title, "--"; the three lookups below give an empty
    // string for it.
    const OSTypeTexts *t = osTypeTexts(osType);
    return t ? QString::fromLatin1(t->title) : QStringLiteral("--");
}

QString TDownloadDetailWidget::lcdSummaryLine(int osType)
{
    const OSTypeTexts *t = osTypeTexts(osType);
    return t ? QString::fromLatin1(t->lcdSummary) : QString();
}

QString TDownloadDetailWidget::installingTitle(int osType)
{
    const OSTypeTexts *t = osTypeTexts(osType);
    return t ? QString::fromLatin1(t->installing) : QString();
}

QString TDownloadDetailWidget::lcdInstallingLine(int osType)
{
    const OSTypeTexts *t = osTypeTexts(osType);
    return t ? QString::fromLatin1(t->lcdInstalling) : QString();
}

TDownloadDetailWidget::TDownloadDetailWidget(QWidget *parent) : TDetailWidgetBase(parent) {}

TDownloadDetailWidget::~TDownloadDetailWidget() = default;

void TDownloadDetailWidget::loadUIForOS(const OSConfig &oc, bool autoFlag)
{
    osConfig = oc;
    // Set before the pages are built, because both are loaded from osConfig and not from the
    // caller's oc.
    osConfig.unattendedStart = autoFlag;
    titleLabel->setText(QStringLiteral("--"));
    if (debugMode()) {
        qDebug() << "TDownloadDetailWidget::loadUIForOS os=" << oc.osType;
        qDebug() << "    " << oc.title;
        qDebug() << "    " << oc.imagePath;
    }
    titleLabel->setText(screenTitle(osConfig.osType));

    // The pages of the set loaded before go at once, and their connections to this screen with
    // them; the pointers are cleared so that nothing reaches a deleted page.
    delete previewWidget;
    previewWidget = nullptr;
    delete progressWidget;
    progressWidget = nullptr;

    previewWidget = new TPreviewWidget(this);
    connect(previewWidget, &TPreviewWidget::nextButtonClicked, this, &TDownloadDetailWidget::nextButtonClicked);
    connect(previewWidget, &TPreviewWidget::autoStartOSChanged, this, &TDownloadDetailWidget::autoStartOSChanged);
    previewWidget->loadUIForOS(osConfig);
    previewWidget->setGeometry(bodyRect());

    progressWidget = new TProgressWidget(this);
    connect(progressWidget, &TProgressWidget::cancelButtonClicked, this, &TDownloadDetailWidget::cancelButtonClicked);
    connect(progressWidget, &TProgressWidget::done, this, &TDownloadDetailWidget::osDownloadDone);
    connect(progressWidget, &TProgressWidget::usbDrivesReleased, this, &TDownloadDetailWidget::usbDrivesReleased);
    // Takes the boot and system device from the summary page, which therefore has to be loaded
    // first. Later choices arrive through the targetDeviceChanged connection below.
    progressWidget->loadUIForOS(osConfig, previewWidget->bootDevice, previewWidget->systemDevice);
    progressWidget->setGeometry(bodyRect());
    connect(previewWidget, &TPreviewWidget::targetDeviceChanged, progressWidget, &TProgressWidget::targetDeviceChanged);

    // The explicit hide matters: showing a parent also shows its children that were not hidden
    // explicitly, and showing this page starts the run. The back button is shown again because
    // nextButtonClicked hides it.
    progressWidget->hide();
    previewWidget->show();
    backButton->show();
    postSummaryTexts();
}

// Reads the title from titleLabel, so the title must be set before this is called.
void TDownloadDetailWidget::postSummaryTexts()
{
    qint64 total = 0;
    for (qint64 size : std::as_const(osConfig.imageSizes))
        total += size;
    const QString totalText = Util::size_human(total);
    const QStringList excluded = getExcledeFilesList();
    const QString excludeText =
        excluded.isEmpty() ? QString() : QStringLiteral("Exclude files: %1").arg(excluded.join(QLatin1Char(',')));
    USBLCDEvent::showTextToUSBLCD(
        {lcdSummaryLine(osConfig.osType), QStringLiteral(" "), QStringLiteral("Total size:"), totalText},
        {titleLabel->text(), QStringLiteral("Total size: %1").arg(totalText), excludeText}, true);

    QStringList body{QStringLiteral("Ready to install")};
    if (!osConfig.version.isEmpty())
        body << QStringLiteral("Version:") << QStringLiteral("\t\t") + terminalText(osConfig.version);
    body << QStringLiteral("Path:") << QStringLiteral("\t\t") + terminalText(osConfig.imagePath);
    body << QStringLiteral("Image files:");
    // Stops at the shorter of the two lists: with three names and two sizes, two lines are written
    // and neither list is read past its end.
    for (int i = 0; i < osConfig.imageFiles.size() && i < osConfig.imageSizesHuman.size(); ++i)
        body << QStringLiteral("\t\t%1 %2").arg(terminalText(osConfig.imageFiles[i]), osConfig.imageSizesHuman[i]);
    if (!excluded.isEmpty()) {
        body << QStringLiteral("Exclede files:");
        for (const QString &name : excluded)
            body << QStringLiteral("\t\t") + terminalText(name);
    }
    // One btrfs entry in whatever letter case is enough: "ext4" and "BTRFS" together give btrfs.
    // With no such entry, or an empty list, the line says ext4.
    bool btrfs = false;
    for (const QString &t : std::as_const(osConfig.rootfsFsTypes))
        btrfs = btrfs || t.compare(QLatin1String("btrfs"), Qt::CaseInsensitive) == 0;
    body << QStringLiteral("File system summary:")
         << QStringLiteral("\t\tType: %1").arg(btrfs ? QStringLiteral("btrfs") : QStringLiteral("ext4"))
         << QStringLiteral("\t\tTotal size: %1").arg(totalText);
    if (!osConfig.os_env_conf.isEmpty())
        body << QStringLiteral("Kernel parameter:")
             << QStringLiteral("\t\t") +
                    environmentLines(osConfig.imagePath + QDir::separator() + osConfig.os_env_conf);
    if (!osConfig.bootArgsExt.isEmpty())
        body << QStringLiteral("Boot args extra:") << QStringLiteral("\t\t") + terminalText(osConfig.bootArgsExt);
    const bool ufs = gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
    const QString disk = onboardFlashDiskName();
    const QString size = Util::size_human(BoardHardwareInfo::getDiskSize(disk) * 1024);
    const QString kind = TPreviewWidget::summaryWord(ufs ? TargetDevice::OnboardUFS : TargetDevice::OnboardEMMC);
    body << QStringLiteral("Target devices:")
         << QStringLiteral("\t\tBoot from %1 (%2, %3)").arg(kind, QStringLiteral("/dev/") + disk, size)
         << QStringLiteral("\t\tSystem on %1 (%2, %3)").arg(kind, QStringLiteral("/dev/") + disk, size);
    // The prompt goes out together with the two answers that belong to it, "yes" and "no".
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(titleLabel->text(), body, QStringLiteral(" Do you wish to continue? (yes/no) :")),
        {QStringLiteral("yes"), QStringLiteral("no")});
}

// Both checks come before anything is changed, so a refused start leaves the title, the back
// button, the panel and the console as the summary set them.
void TDownloadDetailWidget::nextButtonClicked()
{
    // A target that went since the summary was drawn is dropped there, and
    // the summary stays for the user to see what is left.
    if (previewWidget && !previewWidget->isHidden() && previewWidget->dropGoneTargets())
        return;
    // Concerns a press on the summary page only: in a direct call sender() is not that page, and
    // the modal box, which waits for an answer, is not opened. No boot device with the system on
    // onboard eMMC or UFS is refused; no boot device with the system on a USB drive goes on.
    if (previewWidget && sender() == previewWidget && previewWidget->bootDevice.type == TargetDevice::NullDevice &&
        (previewWidget->systemDevice.type == TargetDevice::OnboardEMMC ||
         previewWidget->systemDevice.type == TargetDevice::OnboardUFS)) {
        TMessageBox box(QMessageBox::NoIcon, QStringLiteral("Message"),
                        QStringLiteral("Writing the rootfs alone is currently only supported on external storage "
                                       "devices, like USB devices and M.2 SSDs. It is not supported on onboard "
                                       "Flash."));
        box.exec();
        return;
    }
    // Titled and posted before the page is shown: showing it starts the
    // run, and a run refused at once (a target in use) posts its error
    // then, which these texts must not cover.
    backButton->hide();
    // A type without texts keeps its "--", since installingTitle would blank the title.
    if (osTypeTexts(osConfig.osType))
        titleLabel->setText(installingTitle(osConfig.osType));
    // The empty body and answer list replace the summary and its yes/no question, which has been
    // settled by now.
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(titleLabel->text(), {}), {});
    USBLCDEvent::showTextToUSBLCD(
        {lcdInstallingLine(osConfig.osType), QStringLiteral(" "), QStringLiteral(" "), QString()},
        {titleLabel->text(), QStringLiteral(" "), QStringLiteral(" "), QString()}, true);
    if (previewWidget) {
        // Hidden and not deleted: its choices are read just below, and it may be the sender of the
        // signal being handled.
        previewWidget->hide();
        if (progressWidget) {
            // The options must be handed over before show(), because showing the page starts the
            // run; set afterwards they would come too late for it.
            progressWidget->lowFormat = previewWidget->lowFormatCheckbox->isChecked();
            progressWidget->overlayfsDisabled = previewWidget->isOverlayfsDisabled();
            progressWidget->show();
        }
    } else if (progressWidget) {
        progressWidget->show();
    }
}

void TDownloadDetailWidget::cancelButtonClicked()
{
    // The same signal as the back button's, so a receiver handles both ways out alike.
    emit backButtonPressed();
}

void TDownloadDetailWidget::osDownloadDone()
{
    // loadUIForOS does not reset this count, so it adds up over all sets installed from this
    // screen.
    ++osDownloadedTimes;
    titleLabel->setText(QStringLiteral("Installation Complete"));
}

bool TDownloadDetailWidget::isInstallationRunning() const
{
    // The page's installation lasts to its last end-of-install action, whose
    // commands run on threads of no parent.
    if (progressWidget && progressWidget->isWorking())
        return true;
    // Every thread this screen owns is an installation's, so any of them
    // running makes the screen busy.
    return anyChildThreadRunning(*this);
}

bool TDownloadDetailWidget::isShowingSummary() const
{
    // isHidden() asks about the page's own state, so the answer holds even while the whole screen
    // is not shown; isVisible() would then be false.
    return previewWidget && !previewWidget->isHidden();
}

bool TDownloadDetailWidget::isShowingInstallError() const
{
    // Right after loadUIForOS this is false, as the new progress page is still hidden.
    return progressWidget && !progressWidget->isHidden() && progressWidget->isShowingError();
}

void TDownloadDetailWidget::cancelFlashing()
{
    if (progressWidget)
        progressWidget->cancelFlashing();
}

void TDownloadDetailWidget::handleProgressEvent(SDUpdateThreadEvent *event)
{
    // With no set loaded there is no page to take the event, and it is dropped; the three handlers
    // below do the same.
    if (progressWidget)
        progressWidget->handleProgressEvent(event);
}

void TDownloadDetailWidget::handleFinishEvent(SDUpdateFinishThreadEvent *event)
{
    if (progressWidget)
        progressWidget->handleFinishEvent(event);
}

void TDownloadDetailWidget::handleSpeedEvent(SDUpdateThreadSpeedEvent *event)
{
    if (progressWidget)
        progressWidget->handleSpeedEvent(event);
}

void TDownloadDetailWidget::handleLowFormating(bool active, int percent)
{
    if (progressWidget)
        progressWidget->handleLowFormating(active, percent);
}

void TDownloadDetailWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // The pages cover only the body rectangle, so the title strip and the margins get their
    // background here.
    painter.fillRect(rect(), Util::BG_COLOR);
}

void TDownloadDetailWidget::resizeEvent(QResizeEvent *event)
{
    TDetailWidgetBase::resizeEvent(event);
    // The hidden page is resized too, so that it already fits when it is shown. At 800 by 480 both
    // get x 5, y 68, width 790 and height 480 - 68 - 5 = 407. The casts give the list one element
    // type.
    for (QWidget *page : {static_cast<QWidget *>(previewWidget), static_cast<QWidget *>(progressWidget)})
        if (page)
            page->setGeometry(bodyRect());
}
