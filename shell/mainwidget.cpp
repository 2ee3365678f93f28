/*
 * Switches between the system list, the download page and the backup screen, and passes on what
 * happens around them. Worker threads and the consoles reach it as custom events, which it hands
 * to the screen concerned; the screens' signals come back to its slots, which decide what is
 * shown. Choices are refused while a job or another screen stands in the way, and changes of media
 * held back during a job are applied once it has ended or its screen is left. The USB panel is
 * shared with the key thread, so access to it goes through one mutex.
 */
#include "shell/mainwidget.h"

#include "backup/backuprestoremodemainwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/boardtype.h"
#include "board/util.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/globals.h"
#include "shell/startup.h"
#include "shell/systemcommand.h"
#include "shell/tapguard.h"
#include "shell/terminaltext.h"
#include "shell/usblcd.h"
#include "shell/usblcdevent.h"
#include "shell/vellixconf.h"
#include "shell/messagebox.h"

#include <QDebug>
#include <QMutexLocker>
#include <QPainter>
#include <QTimer>

// Null before the main widget is built and after it is destroyed, so callers have to check the
// result.
TMainWidget *mainWidget()
{
    return qobject_cast<TMainWidget *>(gMainWidget);
}

// Gives the centred area for the screens, at least 480 by 320. A window of 1920 by 1080 at 80
// percent gives 1536 by 864 at (192, 108); one of 800 by 480 at 50 percent would give 400 by 240,
// is raised to 480 by 320 and lands at (160, 80).
QRect mainWidgetScreenRect(int windowWidth, int windowHeight, int screenPercent)
{
    int w = static_cast<int>(windowWidth * static_cast<double>(screenPercent) / 100.0);
    int h = static_cast<int>(windowHeight * static_cast<double>(screenPercent) / 100.0);
    if (w < 480)
        w = 480;
    if (h < 320)
        h = 320;
    return QRect((windowWidth - w) / 2, (windowHeight - h) / 2, w, h);
}

TMainWidget::TMainWidget(QWidget *parent) : QWidget(parent)
{
    readScreenSizePercent();
    // Set before the child screens are built, so mainWidget() already finds this object while
    // their constructors run.
    gMainWidget = this;
    new TapGuard(this);
    if (Util::isMountPoint(gSDCardPath.toLocal8Bit().constData()) == 1)
        reCalcTFCardSize();

    // Made even when no panel answers: the destructor and usbDevicesStateChanged use the thread
    // object without a null check, and a panel plugged in later starts it.
    usbLCDKeyThread = new USBLCDKeyThread(this);
    if (openUSBLCD()) {
        usbLCDFound = true;
        if (debugMode())
            qDebug() << "Start USB KEY thread";
        usbLCDKeyThread->start(QThread::InheritPriority);
    }

    osSelectWidget = new TOSSelectWidget(this);
    downloadDetailWidget = new TDownloadDetailWidget(this);
    backupRestoreWidget = new BackupRestoreModeMainWidget(this);

    TOSSelectWidget *os = osSelectWidget;
    TDownloadDetailWidget *detail = downloadDetailWidget;
    BackupRestoreModeMainWidget *backup = backupRestoreWidget;
    // The list reports choices from touch, panel and console through separate signals, because the
    // slots differ in whether the job starts at once.
    connect(os, &TOSSelectWidget::osSelected, this, &TMainWidget::osSelected);
    connect(os, &TOSSelectWidget::osSelectedFromUSBLCD, this, &TMainWidget::osSelectedFromUSBLCD);
    connect(os, &TOSSelectWidget::osSelectedFromConsole, this, &TMainWidget::osSelectedFromConsole);
    connect(os, &TOSSelectWidget::userSayYesFromConsole, this, &TMainWidget::userSayYesFromConsole);
    connect(os, &TOSSelectWidget::userSayCancelFromConsole, this, &TMainWidget::userSayCancelFromConsole);
    connect(os, &TOSSelectWidget::userClickBackupRestoreButton, this, &TMainWidget::userClickBackupRestoreButton);
    connect(os, &TOSSelectWidget::userClickBackupRestoreMenuItem, this, &TMainWidget::userClickBackupRestoreButton);
    connect(os, &TOSSelectWidget::userClickSwitchEth0ToDHCPMenuItem, this,
            &TMainWidget::userClickSwitchEth0ToDHCPMenuItem);
    connect(os, &TOSSelectWidget::user1KeyBackupMenuItem, this, &TMainWidget::user1KeyBackupMenuItem);
    connect(os, &TOSSelectWidget::userSelectBackupFromConsole, this, &TMainWidget::userSelectBackupFromConsole);
    connect(os, &TOSSelectWidget::userSayFormatDriveFromConsole, this, &TMainWidget::userSayFormatDriveFromConsole);
    connect(os, &TOSSelectWidget::userConfirmFormatDriveFromConsole, this,
            &TMainWidget::userConfirmFormatDriveFromConsole);
    connect(os, &TOSSelectWidget::userOffAutoTaskFromConsole, this, &TMainWidget::userOffAutoTaskFromConsole);
    connect(os, &TOSSelectWidget::userSwitchBackupTargetFromConsole, this,
            &TMainWidget::userSwitchBackupTargetFromConsole);
    connect(os, &TOSSelectWidget::userSetAutoInstallOSFromConsole, this, &TMainWidget::userSetAutoInstallOSFromConsole);
    connect(os, &TOSSelectWidget::usbDevicesStateChangedSignal, this, &TMainWidget::usbDevicesStateChanged);
    // The list listens to its own signal here; the backup screen is connected to the same signal
    // further down.
    connect(os, &TOSSelectWidget::usbMediaMountStatusChangedSignal, os, &TOSSelectWidget::usbMediaMountStatusChanged);
    connect(os, &TOSSelectWidget::userNeedShowAutoInstallOSMenuFromConsole, this,
            &TMainWidget::userNeedShowAutoInstallOSMenuFromConsole);
    connect(this, &TMainWidget::usblcdKeyPressed, os, &TOSSelectWidget::usblcdKeyPressed);
    connect(this, &TMainWidget::consoldIrozovoMessageReceived, os, &TOSSelectWidget::consoldIrozovoMessageReceived);
    // A back request from the panel or console takes the same slot as the page's own back button,
    // so both ways out do the same work.
    connect(os, &TOSSelectWidget::simBackButtonPressedForDownloadUI, this,
            &TMainWidget::downloadDetailWidgetBackButtonPressed);
    // Hidden explicitly, so that showing the main window brings up the list alone.
    detail->hide();
    connect(detail, &TDownloadDetailWidget::backButtonPressed, this,
            &TMainWidget::downloadDetailWidgetBackButtonPressed);
    connect(detail, &TDownloadDetailWidget::autoStartOSChanged, os, &TOSSelectWidget::autoStartOSChanged);
    connect(detail, &TDownloadDetailWidget::usbDrivesReleased, os, &TOSSelectWidget::usbDrivesWritten);
    connect(os, &TOSSelectWidget::simBackButtonPressedForBKUI, this,
            &TMainWidget::backupRestoreMainWidgetBackButtonPressed);
    connect(backup, &BackupRestoreModeMainWidget::backButtonPressed, this,
            &TMainWidget::backupRestoreMainWidgetBackButtonPressed);
    connect(backup, &BackupRestoreModeMainWidget::cancelButtonClicked, this,
            &TMainWidget::backupRestoreMainWidgetBackButtonPressed);
    connect(backup, &BackupRestoreModeMainWidget::formatDone, os, &TOSSelectWidget::formatDone);
    connect(os, &TOSSelectWidget::usbDevicesStateChangedSignal, backup,
            &BackupRestoreModeMainWidget::usbDevicesStateChangedSignal);
    connect(os, &TOSSelectWidget::usbMediaMountStatusChangedSignal, backup,
            &BackupRestoreModeMainWidget::usbMediaMountStatusChangedSignal);
    backup->hide();
}

TMainWidget::~TMainWidget()
{
    // The key thread must not be inside a poll when the panel goes away.
    usbLCDKeyThread->stopPolling();
    // Runs after the polling has stopped and takes the mutex itself, so it must not be called with
    // the mutex held.
    closeUSBLCD();
    // Cleared only if it still points here, so that a newer main widget would keep its entry.
    if (gMainWidget == this)
        gMainWidget = nullptr;
}

// True when the panel answered. The caller has to set usbLCDFound, which sendTextToUSBLCD relies
// on.
bool TMainWidget::openUSBLCD()
{
    QMutexLocker lock(&mUSBLCDMutex);
    return init_usblcd() == 0;
}

void TMainWidget::closeUSBLCD()
{
    QMutexLocker lock(&mUSBLCDMutex);
    release_usblcd();
}

int TMainWidget::getOSDownloadedTimes()
{
    return downloadDetailWidget ? downloadDetailWidget->osDownloadedTimes : 0;
}

int TMainWidget::getBackupAndRestoreTimes()
{
    return backupRestoreWidget ? backupRestoreWidget->getBackupAndRestoreTimes() : 0;
}

// Unlike the counters above, this needs the backup screen to exist.
int TMainWidget::getTargetDevice()
{
    return backupRestoreWidget->getTargetDevice();
}

bool TMainWidget::isInstalling() const
{
    return downloadDetailWidget && downloadDetailWidget->isInstallationRunning();
}

bool TMainWidget::isBackingUp() const
{
    return backupRestoreWidget && backupRestoreWidget->isBackupRunning();
}

// The backup screen is laid over the list without hiding it, so the list being shown is not enough
// and the other two must be hidden as well. isHidden looks at a screen's own state, so the answer
// does not depend on the main window being visible yet.
bool TMainWidget::isOSSelectionShown() const
{
    return osSelectWidget && !osSelectWidget->isHidden() &&
           (!downloadDetailWidget || downloadDetailWidget->isHidden()) &&
           (!backupRestoreWidget || backupRestoreWidget->isHidden());
}

// Hidden screens get the area too, so switching to one needs no further layout.
void TMainWidget::resizeMainWidget()
{
    const QRect rect = mainWidgetScreenRect(width(), height(), screenPercent);
    for (QWidget *screen : {static_cast<QWidget *>(osSelectWidget), static_cast<QWidget *>(downloadDetailWidget),
                            static_cast<QWidget *>(backupRestoreWidget)}) {
        if (screen)
            screen->setGeometry(rect);
    }
}

// Without board information the answer is false; the name is compared in upper case, so its
// spelling in the board table does not matter.
bool TMainWidget::isBoardUnableToReadPartition()
{
    return gCurrentBoardInfo && gCurrentBoardInfo->CPUName.toUpper() == QLatin1String("RK3399");
}

// The partitions are read first, since the repaint that update() schedules is to show the renewed
// globals.
void TMainWidget::reNewCurrentOSInfo()
{
    readOnboardFlashPartitions();
    if (debugMode())
        qDebug().nospace() << "### Renew CurrentOS Info, gCurrentOSInOnboardFlash = " << gCurrentOSInOnboardFlash;
    if (osSelectWidget)
        osSelectWidget->update();
}

void TMainWidget::messageBoxThenReboot()
{
    if (!TMessageBox::ask(
            this, QStringLiteral("Reboot"),
            QStringLiteral("The new settings will take effect after a reboot. Do you want to reboot now?"), QString(),
            QString(), QMessageBox::Information))
        return;
    // Reached only after a yes. sync writes cached data out before the restart, so settings just
    // saved are not lost.
    runSystemCommand("sync; reboot;");
}

bool TMainWidget::isHDMILinked()
{
    // The leading :: picks the free function of the same name; without it this method would call
    // itself without end. The two read methods below depend on it in the same way.
    return ::isHDMILinked();
}

void TMainWidget::readScreenSizePercent()
{
    screenPercent = ::readScreenSizePercent(screenPercent);
}

QString TMainWidget::readAutoFlashingImagePathOrRawFile()
{
    return ::readAutoFlashingImagePathOrRawFile();
}

void TMainWidget::sendTextToUSBLCD(const QStringList &lines)
{
    if (!usbLCDFound)
        return;
    // Held until the flush, so that a key poll cannot come between the commands and the text of
    // one screenful.
    QMutexLocker lock(&mUSBLCDMutex);
    lcd_command(LCD_BOTH, 0x01);
    lcd_command(LCD_BOTH, 0x03);
    lcd_command(LCD_BOTH, 0x03);
    static const unsigned char rowAddress[4] = {0x80, 0xA8, 0x94, 0xD4};
    // Lines beyond the fourth are dropped, and a shorter list writes only the rows it has.
    for (int i = 0; i < 4 && i < lines.size(); ++i) {
        lcd_command(LCD_BOTH, rowAddress[i]);
        // Control characters and characters outside Latin-1 show as "?".
        QByteArray row;
        for (const QChar c : terminalText(lines[i]))
            row.append(c.unicode() > 0xff ? '?' : static_cast<char>(c.unicode()));
        // Each character has become one byte by now, so this cuts at 20 characters: a row of 25
        // loses its last five.
        row.truncate(20);
        lcd_write(row.constData());
    }
    lcd_flush();
}

// Runs in the thread of the widget, which is why worker threads post events here instead of
// touching the screens themselves. Each cast relies on the type number tested just before it, so a
// new event class needs its own number and branch.
void TMainWidget::customEvent(QEvent *event)
{
    const int type = event->type();
    if (type == SDUpdateThreadEvent::SDUPDATE_EVENT_TYPE) {
        downloadDetailWidget->handleProgressEvent(static_cast<SDUpdateThreadEvent *>(event));
    } else if (type == SDUpdateFinishThreadEvent::SDUPDATE_FINISH_EVENT_TYPE) {
        downloadDetailWidget->handleFinishEvent(static_cast<SDUpdateFinishThreadEvent *>(event));
        // Comes after the page has handled the end, and only queues the work, so the list takes up
        // the held changes once this event is done.
        applyMediaChangesAfterJob();
    } else if (type == SDUpdateThreadSpeedEvent::SDUPDATE_SPEED_EVENT_TYPE) {
        downloadDetailWidget->handleSpeedEvent(static_cast<SDUpdateThreadSpeedEvent *>(event));
    } else if (type == SDUpdateThreadLowFormatEvent::SDUPDATE_LOWFORMAT_EVENT_TYPE) {
        auto *e = static_cast<SDUpdateThreadLowFormatEvent *>(event);
        downloadDetailWidget->handleLowFormating(e->active, e->percent);
    } else if (type == OnboardFlashBackupAndRestoreThreadEvent::ONBOARD_FLASH_BR_EVENT_TYPE ||
               type == OnboardFlashBackupAndRestoreFinishThreadEvent::ONBOARD_FLASH_BR_FINISH_EVENT_TYPE ||
               type == OnboardFlashBackupAndRestoreSpeedEvent::ONBOARD_FLASH_BR_SPEED_EVENT_TYPE) {
        // All three kinds go to one handler that tells them apart itself; only the finish event
        // also releases the held media changes.
        backupRestoreWidget->handleBackupEvent(event);
        if (type == OnboardFlashBackupAndRestoreFinishThreadEvent::ONBOARD_FLASH_BR_FINISH_EVENT_TYPE)
            applyMediaChangesAfterJob();
    } else if (type == ConsoldIrozovoEvent::CONSOLDIROZOVO_EVENT_TYPE) {
        auto *e = static_cast<ConsoldIrozovoEvent *>(event);
        // The answers are kept even when there is no console object to show the lines on.
        consoldIrozovoAnswers = e->answers;
        if (gConsoldIrozovo)
            gConsoldIrozovo->displayTextToConsoldIrozovo(e->lines);
    } else if (type == ConsoldIrozovoMessageEvent::CONSOLDIROZOVO_MESSAGE_EVENT_TYPE) {
        emit consoldIrozovoMessageReceived(static_cast<ConsoldIrozovoMessageEvent *>(event)->text);
    } else if (type == USBLCDEvent::USBLCD_EVENT_TYPE) {
        sendTextToUSBLCD(static_cast<USBLCDEvent *>(event)->lines);
    } else if (type == USBLCDKeyEvent::USBLCDKEY_EVENT_TYPE) {
        const int key = static_cast<USBLCDKeyEvent *>(event)->key;
        if (!isBusy())
            emit usblcdKeyPressed(key);
        // While an installation works a key asks whether to cancel it, as
        // the touch page's Cancel does, and answers that question.
        else if (!takeCancelKey(key) && debugMode())
            qDebug() << "Now is flashing, ignore key pressed event.";
    } else {
        QWidget::customEvent(event);
    }
}

void TMainWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Covers the whole window, so the border around the screens has this colour when they take
    // less than all of it.
    painter.fillRect(rect(), QBrush(Util::BG_COLOR, Qt::SolidPattern));
}

void TMainWidget::resizeEvent(QResizeEvent *)
{
    resizeMainWidget();
}

void TMainWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
}

// Common path of every pick. With autoFlag false the page is only loaded and shown; with true its
// Next step is also triggered shortly afterwards.
void TMainWidget::chooseOS(const OSConfig &os, bool autoFlag)
{
    // Both tests are needed: the screen can be open without a job, and a running backup must block
    // the pick even if its screen is not visible.
    if (backupRestoreWidget->isVisible() || isBackingUp()) {
        if (debugMode())
            qDebug() << "backupRestoreSelectWidget visible, skip.";
        return;
    }
    // A refused pick leaves the menu where it is.
    if (isInstalling()) {
        if (debugMode())
            qDebug() << "Now is flashing, skip.";
        return;
    }
    osSelectWidget->hide();
    // Loaded before it is shown, so the page never appears with the previous choice.
    downloadDetailWidget->loadUIForOS(os, autoFlag);
    downloadDetailWidget->show();
    // The summary may have been left in the meantime (its set gone with a
    // rescan): then nothing is started.
    if (autoFlag)
        QTimer::singleShot(100, downloadDetailWidget, [detail = downloadDetailWidget] {
            // The page is also the timer's context object, so the call is dropped if the page is
            // deleted within the 100 ms.
            if (!detail->isHidden() && detail->isShowingSummary())
                detail->nextButtonClicked();
        });
}

void TMainWidget::osSelected(OSConfig os)
{
    chooseOS(os, false);
}

// A pick on the panel starts the job without a further question from here.
void TMainWidget::osSelectedFromUSBLCD(OSConfig os)
{
    chooseOS(os, true);
}

void TMainWidget::osSelectedFromConsole(OSConfig os)
{
    chooseOS(os, false);
}

// On the console a pick and its yes are two steps: the pick came through osSelectedFromConsole and
// only opened the page, and the yes loads it again and starts the job.
void TMainWidget::userSayYesFromConsole(OSConfig os)
{
    chooseOS(os, true);
}

// True means the backup screen must not open: a job is running, or the download page is in front.
bool TMainWidget::isBackupScreenBarred() const
{
    if (isBusy()) {
        if (debugMode())
            qDebug() << "Now is flashing, skip.";
        return true;
    }
    if (downloadDetailWidget->isVisible()) {
        if (debugMode())
            qDebug() << "downloadDetailWidget visible, skip.";
        return true;
    }
    return false;
}

// The list stays shown underneath, so raise() is what brings this screen to the front, and leaving
// it only takes a hide.
void TMainWidget::showBackupScreen()
{
    backupRestoreWidget->show();
    backupRestoreWidget->raise();
    backupRestoreWidget->resetView();
}

void TMainWidget::userClickBackupRestoreButton()
{
    if (!isBackupScreenBarred())
        showBackupScreen();
}

void TMainWidget::user1KeyBackupMenuItem()
{
    start1KeyBackup(true);
}

void TMainWidget::downloadDetailWidgetBackButtonPressed()
{
    Util::setStatusLEDHeartbeat();
    // Applied first, so that the list, the panel and the console below are refreshed from the
    // present drives and not from those before the job.
    osSelectWidget->applyMediaChangesHeldByJob();
    osSelectWidget->show();
    osSelectWidget->updateFlashCaption();
    osSelectWidget->updateUSBLCDDisplay();
    osSelectWidget->updateConsoldIrozovo();
    downloadDetailWidget->hide();
}

void TMainWidget::applyMediaChangesAfterJob()
{
    // The job's thread posts its end just before it ends; the files it held
    // on the drive are closed once it has.
    QTimer::singleShot(0, this, [this] {
        // If a job is running at this moment the changes stay held; the end of that job or a
        // return to the list applies them.
        if (!isBusy())
            osSelectWidget->applyMediaChangesHeldByJob();
    });
}

void TMainWidget::backupRestoreMainWidgetBackButtonPressed()
{
    // The list needs no show() here, because opening the backup screen never hid it.
    backupRestoreWidget->hide();
    osSelectWidget->applyMediaChangesHeldByJob();
    // The panel still shows the backup's last text; its keys act on the list.
    osSelectWidget->updateUSBLCDDisplay();
    osSelectWidget->updateConsoldIrozovo();
}

// Any USB change may have been the panel coming or going, so it is released and looked for anew
// each time, and the key thread is then matched to the result.
void TMainWidget::usbDevicesStateChanged()
{
    bool opened;
    {
        // One locked step, so that no key poll sees the panel half set up.
        QMutexLocker lock(&mUSBLCDMutex);
        if (usbLCDFound)
            release_usblcd();
        // Cleared before the new attempt, so that a panel that no longer answers gets no more
        // text.
        usbLCDFound = false;
        opened = init_usblcd() == 0;
    }
    // The thread is started or stopped after the lock is released, since a poll under way may need
    // the mutex to finish.
    if (opened) {
        usbLCDFound = true;
        // A thread that survived the change simply goes on polling the reopened panel.
        if (!usbLCDKeyThread->isRunning()) {
            if (debugMode())
                qDebug() << "Start USB KEY thread";
            usbLCDKeyThread->start(QThread::InheritPriority);
        }
    } else if (usbLCDKeyThread->isRunning()) {
        usbLCDKeyThread->stopPolling();
    }
}
