#include "backup/backuprestoremodemainwidget.h"

#include "backup/backupfile.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "backup/myinputdialog.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/boardtype.h"
#include "board/targetclaim.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/ttoolbarbutton.h"
#include "screens/onboardflash.h"
#include "shell/consoldirozovoevent.h"
#include "shell/childthreads.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/globals.h"
#include "shell/im.h"
#include "shell/mainwidget.h"
#include "shell/messagebox.h"
#include "shell/runscriptdialog.h"
#include "shell/usblcdevent.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QPainter>
#include <QScopeGuard>
#include <QTimer>

namespace
{
// A question box without parent; true when Yes was chosen.
bool ask(const QString &title, const QString &text, const QString &yesText)
{
    return TMessageBox::ask(nullptr, title, text, yesText, QStringLiteral("No"));
}

// A refusal warns and a failure is critical; neither is mere information.
void inform(QWidget *parent, const QString &title, const QString &text)
{
    const QMessageBox::Icon icon = title == QLatin1String("Error")     ? QMessageBox::Critical
                                   : title == QLatin1String("Warning") ? QMessageBox::Warning
                                                                       : QMessageBox::Information;
    TMessageBox::inform(parent, title, text, icon);
}

// A format that cannot run says why on the console's format screen and in
// a box on the touch screen that waits for no one (the console may have
// asked).
void refuseFormat(QWidget *page, const QString &title, const QString &text)
{
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(formatEndScreen(title, text), consoleStandardAnswers());
    auto *box = new TMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, page);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// A format writes its disk as an installation does, so it claims it too,
// as a format: refused while an installation, a backup or another format,
// here or in another program, holds the disk.
bool claimFormatDisk(TargetClaim &claim, QWidget *page, const QString &title, const QString &disk)
{
    QString busy;
    TargetClaim::Purpose holder = TargetClaim::Installation;
    const int rc = claim.take({disk}, TargetClaim::Format, &busy, &holder);
    if (rc == 0)
        return true;
    refuseFormat(page, title, TargetClaim::refusal(busy, rc, holder));
    return false;
}

// A new table and file system under a mount, a swap area or a stacked
// device would be written over by it: refused, with an installation's
// texts, before the script touches anything. Only the program's own mount
// of the medium is the script's to give up.
bool formatDiskIsFree(QWidget *page, const QString &title, const QString &inUse)
{
    if (inUse.isEmpty())
        return true;
    refuseFormat(page, title, inUse);
    return false;
}
} // namespace

BackupRestoreModeMainWidget::BackupRestoreModeMainWidget(QWidget *parent) : TDetailWidgetBase(parent)
{
    formatRunner = [this](const QString &title, const QString &script) {
        return RunScriptDialog::runFullScreen(title, script, !formatByTouch);
    };
    udiskPixmap.load(QStringLiteral(":/udisk.png"));
    udiskNoPartitionPixmap.load(QStringLiteral(":/udisk-no-partition.png"));
    backupAndRestoreTimes = 0;

    selectorWidget = new BRSelectorWidget(this);
    connect(selectorWidget, &BRSelectorWidget::backupButtonClicked, this,
            &BackupRestoreModeMainWidget::backupButtonClicked);
    connect(selectorWidget, &BRSelectorWidget::formatUDiskButtonClicked, this,
            &BackupRestoreModeMainWidget::formatUDiskButtonClicked);
    connect(selectorWidget, &BRSelectorWidget::formatTFCardButtonClicked, this,
            &BackupRestoreModeMainWidget::formatTFCardButtonClicked);
    connect(this, &BackupRestoreModeMainWidget::usbMediaMountStatusChangedSignal, selectorWidget,
            &BRSelectorWidget::usbMediaMountStatusChanged);
    connect(this, &BackupRestoreModeMainWidget::usbDevicesStateChangedSignal, this,
            &BackupRestoreModeMainWidget::usbDevicesStateChanged);

    progressWidget = new BRProgressWidget(this);
    connect(progressWidget, &BRProgressWidget::userClickCancelButtonSignal, this,
            &BackupRestoreModeMainWidget::cancelButtonClickedSlot);
    connect(progressWidget, &BRProgressWidget::userClickFinishButtonSignal, this,
            &BackupRestoreModeMainWidget::finishButtonClickedSlot);
    connect(progressWidget, &BRProgressWidget::backupAndRestoreDone, this,
            &BackupRestoreModeMainWidget::backupAndRestoreDone);
    connect(progressWidget, &BRProgressWidget::selectorNeedsRefresh, selectorWidget, &BRSelectorWidget::resetView);

    titleLabel->setText(QStringLiteral("%1 backup and restore").arg(onboardFlashKindText()));
    backupThread = new OnboardFlashBackupAndRestoreThread(this);
    connect(backupThread, &QThread::finished, this, &BackupRestoreModeMainWidget::backupThreadEnded);
    resetView();
}

BackupRestoreModeMainWidget::~BackupRestoreModeMainWidget()
{
    // The thread object is a child; it must have stopped before it goes.
    backupThread->requestCancel();
    backupThread->wait();
}

void BackupRestoreModeMainWidget::resetView()
{
    if (backupThread->isRunning())
        return;
    titleLabel->setText(QStringLiteral("%1 backup and restore").arg(onboardFlashKindText()));
    selectorWidget->resetView();
    progressWidget->resetView();
    backButton->setEnabled(true);
    selectorWidget->show();
    progressWidget->hide();
}

void BackupRestoreModeMainWidget::switchTargetDevice(int target)
{
    if (target == BackupUSBDisk) {
        selectorWidget->target = BackupUSBDisk;
        selectorWidget->resetView();
    } else if (target == BackupTFCard) {
        selectorWidget->tfCardButtonClickedSlot();
    }
}

void BackupRestoreModeMainWidget::cancel(bool askFirst)
{
    // One cancel at a time: the page is left once the thread has ended.
    if (cancelling)
        return;
    // A thread that never ran counts as not finished.
    if (!backupThread->isFinished()) {
        if (askFirst && !askCancel())
            return;
        // A stop signal may have cancelled meanwhile.
        if (cancelling)
            return;
        // The backup may have ended while the question was open: a complete
        // file must not be taken for a partial one.
        if (backupThread->isRunning()) {
            // The thread stops within a piece of its copy, releases the device
            // and removes its partial file itself; waiting for it here would
            // freeze the window and hand the taps made meanwhile to the menu.
            cancelling = true;
            progressWidget->showCancelling();
            backupThread->requestCancel();
            return;
        }
        if (!backupThread->isFinished())
            ConsoldIrozovoEvent::showTextToConsoldIrozovo(
                consoleScreen(consoleTitle, {QStringLiteral("Canceling process operation. Please wait ...")}), {});
    }
    emit cancelButtonClicked();
}

bool BackupRestoreModeMainWidget::askCancel()
{
    TMessageBox box(QMessageBox::Question, QStringLiteral("Question"), QStringLiteral("Cancel?"),
                    QMessageBox::Yes | QMessageBox::No, nullptr);
    box.button(QMessageBox::Yes)->setText(QStringLiteral("Yes"));
    box.button(QMessageBox::No)->setText(QStringLiteral("No"));
    cancelBox = &box;
    box.exec();
    cancelBox = nullptr;
    return box.clickedButton() == box.button(QMessageBox::Yes);
}

void BackupRestoreModeMainWidget::closeCancelQuestion()
{
    // The backup has ended: nothing is left to cancel.
    if (cancelBox)
        cancelBox->done(QMessageBox::No);
}

void BackupRestoreModeMainWidget::backupThreadEnded()
{
    backupUnderWay = false;
    if (!cancelling)
        return;
    cancelling = false;
    emit cancelButtonClicked();
}

QString BackupRestoreModeMainWidget::genBackupFileName(int target)
{
    return defaultBackupFileName(target);
}

void BackupRestoreModeMainWidget::startBackupToFile(const QString &file, bool overwrite, bool oldGoesFirst)
{
    selectorWidget->hide();
    progressWidget->show();
    const QString kind = onboardFlashKindText();
    setConsoldIrozovoTitle(QStringLiteral("Backing up %1 to %2").arg(kind, file));
    const qint64 size = (gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashSize() : 0) * 1024;
    progressWidget->prepareUIToTransfer(consoleTitle, size);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(consoleTitle, {}), {});
    setUSBLCDTitle(QStringLiteral("Backing up %1").arg(kind));
    const int target = selectorWidget->target;
    progressWidget->target = target;
    titleLabel->setText(QStringLiteral("Backing up %1 to %2 ...").arg(kind, backupMediumName(target)));
    USBLCDEvent::showTextToUSBLCD({lcdTitle, QStringLiteral(" "), QStringLiteral(" "), QString()},
                                  {titleLabel->text(), QStringLiteral(" "), QStringLiteral(" "), QString()}, true);
    OnboardFlashBackupAndRestoreThread::currentAction = 1;
    backupThread->imageFile = file;
    backupThread->autoExit = false;
    backupThread->target = target;
    backupThread->overwriteConfirmed = overwrite;
    backupThread->oldGoesFirstConfirmed = overwrite && oldGoesFirst;
    backupThread->withCompanionFolder = gCurrentOSInOnboardFlash.toLower() == QLatin1String("linux");
    backupThread->clearCancel();
    backupUnderWay = true;
    backupThread->start(QThread::InheritPriority);
    backButton->setEnabled(false);
}

int BackupRestoreModeMainWidget::formatUSBDrive(bool byTouch)
{
    const QString title = QStringLiteral("Formatting USB Drive");
    FormatDevices devices;
    if (!usbDriveFormatDevices(&devices)) {
        refuseFormat(this, title, QStringLiteral("No removable disk were found!"));
        // The drive went after the page was drawn: its sizes and its format
        // button go too.
        gUdiskStatus.reCalcUdiskStatus();
        gUdiskStatus.reCalcAvailableSize();
        selectorWidget->resetView();
        return kFormatNotRun;
    }
    TargetClaim claim;
    if (!claimFormatDisk(claim, this, title, devices.disk) ||
        !formatDiskIsFree(this, title, TargetClaim::writeRefusal(devices.disk, devices.mountPoint)))
        return kFormatNotRun;
    formatByTouch = byTouch;
    const int status =
        runFormatScript(title, QStringLiteral("format_usb_drive"), usbDriveFormatScript(devices), formatRunner);
    formatByTouch = false;
    if (status != kFormatNotRun)
        emit formatDone(BackupUSBDisk);
    return status;
}

int BackupRestoreModeMainWidget::formatTFCard(bool byTouch)
{
    const QString title = QStringLiteral("Formatting TF card");
    FormatDevices devices;
    if (!tfCardFormatDevices(&devices)) {
        refuseFormat(this, title, QStringLiteral("No TF card were found!"));
        return kFormatNotRun;
    }
    TargetClaim claim;
    if (!claimFormatDisk(claim, this, title, devices.disk) ||
        !formatDiskIsFree(this, title, TargetClaim::writeRefusal(devices.disk, devices.mountPoint, devices.partition)))
        return kFormatNotRun;
    formatByTouch = byTouch;
    const int status =
        runFormatScript(title, QStringLiteral("format_tf_drive"), tfCardFormatScript(devices), formatRunner);
    formatByTouch = false;
    if (status != kFormatNotRun)
        emit formatDone(BackupTFCard);
    return status;
}

void BackupRestoreModeMainWidget::formatUDiskButtonClicked()
{
    if (!ask(QStringLiteral("Format USB Drive"),
             QStringLiteral("Format your drive as ext4. All data on the drive will be lost. Do you want to continue?"),
             QStringLiteral("Yes, Format")))
        return;
    formatUSBDrive(true);
}

void BackupRestoreModeMainWidget::formatTFCardButtonClicked()
{
    if (!ask(QStringLiteral("Format TF card"),
             QStringLiteral("Format your TF card to its original size, all data on the exFAT partition will be lost. "
                            "Do you want to continue?"),
             QStringLiteral("Yes, Format and adjust size")))
        return;
    formatTFCard(true);
    if (TMainWidget *w = mainWidget())
        w->reCalcTFCardSize();
    resetView();
}

void BackupRestoreModeMainWidget::handleProgressEvent(OnboardFlashBackupAndRestoreThreadEvent *event)
{
    if (event->isError)
        closeCancelQuestion();
    progressWidget->handleProgressEvent(event);
    // The title says what happened, not what was under way.
    if (event->isError)
        titleLabel->setText(QStringLiteral("Backup of %1 to %2 failed")
                                .arg(onboardFlashKindText(), backupMediumName(backupThread->target)));
}

void BackupRestoreModeMainWidget::handleSpeedEvent(OnboardFlashBackupAndRestoreSpeedEvent *event)
{
    progressWidget->handleSpeedEvent(event);
}

void BackupRestoreModeMainWidget::handleFinishEvent(OnboardFlashBackupAndRestoreFinishThreadEvent *event)
{
    closeCancelQuestion();
    progressWidget->handleFinishEvent(event, backupThread->imageFile);
}

void BackupRestoreModeMainWidget::handleBackupEvent(QEvent *event)
{
    // Routed by type number alone: anything else of that number is dropped.
    if (auto *progress = dynamic_cast<OnboardFlashBackupAndRestoreThreadEvent *>(event))
        handleProgressEvent(progress);
    else if (auto *speed = dynamic_cast<OnboardFlashBackupAndRestoreSpeedEvent *>(event))
        handleSpeedEvent(speed);
    else if (auto *finish = dynamic_cast<OnboardFlashBackupAndRestoreFinishThreadEvent *>(event))
        handleFinishEvent(finish);
}

void BackupRestoreModeMainWidget::setUSBLCDTitle(const QString &title)
{
    lcdTitle = title;
    progressWidget->lcdTitle = title;
}

void BackupRestoreModeMainWidget::setConsoldIrozovoTitle(const QString &title)
{
    consoleTitle = title;
    progressWidget->consoleTitle = title;
}

int BackupRestoreModeMainWidget::getTargetDevice() const
{
    return selectorWidget->target;
}

int BackupRestoreModeMainWidget::getBackupAndRestoreTimes() const
{
    return backupAndRestoreTimes;
}

bool BackupRestoreModeMainWidget::isBackupRunning() const
{
    if (backupUnderWay)
        return true;
    // The backup thread is the page's one thread of its own.
    return anyChildThreadRunning(*this);
}

void BackupRestoreModeMainWidget::usbDevicesStateChanged()
{
    const QString name = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
    const bool present = gUdiskStatus.mediumListed(name);
    if (present != gUdiskStatus.exists)
        update();
}

void BackupRestoreModeMainWidget::backupButtonClicked()
{
    if (backupThread->isRunning()) {
        inform(this, QStringLiteral("Warning"), QStringLiteral("A background service is in progress."));
        return;
    }
    selectorWidget->hide();
    auto *dialog = new MyInputDialog(this);
    dialog->setModal(false);
    dialog->setMinimumSize(size());
    dialog->setGeometry(rect());
    dialog->setWindowFlags(Qt::CustomizeWindowHint);
    dialog->setTextValue(genBackupFileName(selectorWidget->target));
    dialog->setLabelText(QStringLiteral("Please input full filename to save flash data"));
    dialog->setTextEchoMode(QLineEdit::Normal);
    connect(dialog, &QDialog::accepted, this, &BackupRestoreModeMainWidget::inputBackupFileNameReadly);
    connect(dialog, &QDialog::rejected, this, &BackupRestoreModeMainWidget::rejectDialog);
    nameDialog = dialog;
    QTimer::singleShot(1, dialog, &QWidget::show);
}

void BackupRestoreModeMainWidget::rejectDialog()
{
    if (nameDialog)
        nameDialog->deleteLater();
    if (gIM)
        gIM->showKeyboard(false);
    resetView();
}

void BackupRestoreModeMainWidget::inputBackupFileNameReadly()
{
    const QString text = nameDialog ? nameDialog->textValue() : QString();
    // Deleted only after the message boxes below: their event loops must
    // not take the dialog away while it is still finishing.
    const QPointer<MyInputDialog> finishing = nameDialog;
    const auto release = qScopeGuard([finishing] {
        if (finishing)
            finishing->deleteLater();
    });
    if (text.isEmpty()) {
        resetView();
        return;
    }
    // The medium follows the name, so that the checks below and the
    // thread's own measure the medium the file goes to.
    if (text.startsWith(gUDiskPath) && selectorWidget->target != BackupUSBDisk) {
        selectorWidget->target = BackupUSBDisk;
        selectorWidget->resetView();
    } else if (text.startsWith(gSDCardPath) && selectorWidget->target != BackupTFCard) {
        selectorWidget->tfCardButtonClickedSlot();
    }
    // No write test: as root it would truncate whatever the name leads to.
    const BackupFileCheck check = checkBackupFile(text, selectorWidget->target);
    if (!check.error.isEmpty()) {
        inform(this, QStringLiteral("Error"),
               QStringLiteral("Can't write file: %1.").arg(text) + QStringLiteral("\n") + check.error);
        resetView();
        return;
    }
    // The old file stays until the new one is whole, where the medium holds
    // both; where it cannot, the user hears first that it goes before the copy.
    const bool oldGoesFirst = check.exists && !backupFitsBesideOld(check.directory);
    if (check.exists && !oldGoesFirst &&
        !ask(QStringLiteral("Question"),
             QStringLiteral("%1 already exists. Do you want to replace it?").arg(check.path), QStringLiteral("Yes"))) {
        resetView();
        return;
    }
    if (oldGoesFirst &&
        !TMessageBox::ask(nullptr, QStringLiteral("Warning"),
                          QStringLiteral("%1 already exists. There is not enough free disk space on your %2 for both "
                                         "backups, so it will be deleted before the new backup starts. Do you want "
                                         "to continue?")
                              .arg(check.path, selectorWidget->target == BackupUSBDisk
                                                   ? QStringLiteral("removable disk")
                                                   : QStringLiteral("TF card")),
                          QStringLiteral("Yes, Delete"), QStringLiteral("No"), QMessageBox::Warning)) {
        resetView();
        return;
    }
    startBackupToFile(check.path, check.exists, oldGoesFirst);
}

void BackupRestoreModeMainWidget::cancelButtonClickedSlot()
{
    cancel(true);
}

void BackupRestoreModeMainWidget::finishButtonClickedSlot()
{
    emit cancelButtonClicked();
}

void BackupRestoreModeMainWidget::backupAndRestoreDone()
{
    backupAndRestoreTimes += 1;
    titleLabel->setText(
        QStringLiteral("Backed up %1 to %2").arg(onboardFlashKindText(), backupMediumName(backupThread->target)));
}

void BackupRestoreModeMainWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
    const QPixmap *marker = nullptr;
    if (gUdiskStatus.hasPartition1 && gUdiskStatus.mounted)
        marker = &udiskPixmap;
    else if (gUdiskStatus.exists)
        marker = &udiskNoPartitionPixmap;
    if (marker)
        painter.drawPixmap(width() - 47, 18, 32, 32, *marker);
}

void BackupRestoreModeMainWidget::resizeEvent(QResizeEvent *event)
{
    TDetailWidgetBase::resizeEvent(event);
    const QRect body = bodyRect();
    selectorWidget->setGeometry(body);
    progressWidget->setGeometry(body);
}
