// The OS-selection screen as the main menu of the USB panel and the text
// console: the LCD view and keys, the console main menu, the one parser of
// console answers, the automatic installation and the [UI] settings.
#include "screens/osbutton.h"
#include "screens/tosselectwidget.h"

#include "backup/backupfile.h"
#include "backup/backuprestoremodemainwidget.h"
#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "engine/overlay/rebuild_dtbo.h"
#include "screens/onboardflash.h"
#include "screens/tdownloaddetailwidget.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/systemcommand.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"
#include "shell/vellixconf.h"

#include <QDebug>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

namespace
{

// The documentation page named in the console header, a build setting.
const char *kDocumentationAddress = VELLIX_PRODUCT_DOC_URL;

QString missingFlashText()
{
    return QString("No %1 detected").arg(onboardFlashKindText());
}

} // namespace

bool TOSSelectWidget::boardHasOnboardFlash() const
{
    return gCurrentBoardInfo && (gCurrentBoardInfo->isExistEMMC() || gCurrentBoardInfo->isExistUFS());
}

QStringList TOSSelectWidget::lcdLinesFor(const QStringList &titles, int cursor)
{
    if (titles.size() <= 4) {
        QStringList lines;
        for (int i = 0; i < titles.size(); ++i)
            lines << (i == cursor ? ">>" : "  ") + titles.at(i);
        return lines;
    }
    return {">>" + titles.value(cursor), " ", " ", QString("[%1/%2]").arg(cursor + 1).arg(titles.size())};
}

void TOSSelectWidget::updateUSBLCDDisplay()
{
    if (!boardHasOnboardFlash()) {
        USBLCDEvent::showTextToUSBLCD({missingFlashText(), " ", " ", " "}, {}, true);
        return;
    }
    if (osButtons.isEmpty()) {
        USBLCDEvent::showTextToUSBLCD({"No image files!", " ", "Pls check SD card", "or plug USB disk."}, {}, true);
        return;
    }
    const QStringList lines = lcdLinesFor(enmuOSNames(), currentIndex);
    USBLCDEvent::showTextToUSBLCD(lines, lines, true);
}

void TOSSelectWidget::updateConsoldIrozovo()
{
    if (!boardHasOnboardFlash()) {
        ConsoldIrozovoEvent::showTextToConsoldIrozovo({missingFlashText()}, {"reboot", "poweroff"});
        return;
    }
    TMainWidget *mw = mainWidget();
    QStringList lines;
    QStringList answers;
    lines << ConsoldIrozovo::console_Title_SplitText;
    lines << QString("Vellix %1 running on %2")
                 .arg(getVellixVersion(), gCurrentBoardInfo ? gCurrentBoardInfo->BoardName : QString());
    lines << QString("  Doc: ") + kDocumentationAddress;
    lines << QString("  %1: ").arg(onboardFlashKindText()) + Util::size_human(gOnboardFlashSize * 1024);
    lines << ConsoldIrozovo::console_Title_SplitText;
    lines << "# Select an OS to install:";
    if (osButtons.isEmpty()) {
        lines << "  No image files found";
    } else {
        for (int i = 0; i < osButtons.size(); ++i) {
            lines << QString("  %1) ").arg(i + 1) + terminalText(osButtons.at(i)->text());
            answers << QString("%1").arg(i + 1);
        }
    }
    lines << " ";
    lines << "# Select your backup target device:";
    const int target = mw ? mw->getTargetDevice() : 0;
    const QString tfText = mw ? mw->getTFStatusConsoleDisplayText() : QString();
    const QString usbText = mw ? mw->getUSBStatusConsoleDisplayText() : QString();
    if (target == BackupUSBDisk) {
        lines << QString("   tf) [ ] TF card %1").arg(tfText) << QString("  usb) [*] USB disk %1").arg(usbText);
    } else if (target == BackupTFCard) {
        lines << QString("   tf) [*] TF card %1").arg(tfText) << QString("  usb) [ ] USB disk %1").arg(usbText);
    }
    answers << "tf"
            << "usb";
    lines << " ";

    const QString flashType = onboardFlashKindText();
    auto offerBackup = [&](int medium) {
        const QString name =
            mw && mw->backupRestoreWidget ? mw->backupRestoreWidget->genBackupFileName(medium) : QString();
        lines << QString("  bk) Start backup, use \"%1\" as the file name").arg(name);
        answers << "bk";
    };
    if (target == BackupUSBDisk) {
        lines << QString("# Backup %1 to USB removable disk:").arg(flashType);
        const UDiskStatus &u = gUdiskStatus;
        if (!u.exists)
            lines << "  No removable disk were found";
        else if (!u.mounted || !u.hasPartition1)
            lines << "  Can not mount your removable disk (recommended: ext4)";
        else if (u.readOnly)
            lines << "  USB Disk's file system mounted as read-only";
        else if (u.diskSize == 0)
            lines << "  Unable to check removable disk size";
        else if (u.availableKB > 0 && u.availableKB < gOnboardFlashSize)
            lines << "  There is not enough free disk space on your removable disk";
        else if (isFatFileSystem(QString::fromLatin1(u.fsType)))
            lines << "  USB Disk's file system is FAT, it dose not support that big files";
        else
            offerBackup(BackupUSBDisk);
    } else if (target == BackupTFCard) {
        lines << QString("# Backup %1 to TF card:").arg(flashType);
        const TFCardMount card = tfCardMount();
        const qint64 free = mw ? mw->tfCardAvailableSize : 0;
        if (!card.mounted)
            lines << "  Can not mount your TF card";
        else if (card.readOnly)
            lines << "  TF card's file system mounted as read-only";
        else if (isFatFileSystem(card.fsType))
            lines << "  TF card's file system is FAT, it dose not support that big files";
        else if (free > 0 && free < gOnboardFlashSize)
            lines << "  Not enough free disk space on your TF card";
        else
            offerBackup(BackupTFCard);
    }
    lines << " ";
    lines << "# Configure automatic job:";
    const bool autoOn = !TMainWidget::readAutoFlashingImagePathOrRawFile().isEmpty();
    lines << QString("  %1) Automatic installing (Curr:%2)").arg("aui", autoOn ? "On" : "Off");
    answers << "aui";
    lines << " ";
    lines << "# Format drive";
    if (gUdiskStatus.exists) {
        lines << QString("  %1) %2").arg("fud", "Re-layout and format USB Disk");
        answers << "fud";
    }
    lines << QString("  %1) %2").arg("ftf", "Format TF card to its original size");
    answers << "ftf";
    lines << ConsoldIrozovo::console_Tail_SplitText;
    lines << QString("%1 Enter an option (%2), press ctrl+c to exit:")
                 .arg(ConsoldIrozovo::console_UseChoose_PrefixText, answers.join("/"));
    answers << consoleStandardAnswers();
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(lines, answers);
}

void TOSSelectWidget::usblcdKeyPressed(int key)
{
    TMainWidget *mw = mainWidget();
    if (mw && mw->isBusy()) {
        if (debugMode())
            qDebug() << "working in progress, ignore usblcd key";
        return;
    }
    if (mw && mw->downloadDetailWidget && mw->downloadDetailWidget->isVisible()) {
        if (mw->getOSDownloadedTimes() != 0 || mw->downloadDetailWidget->isShowingInstallError()) {
            emit simBackButtonPressedForDownloadUI();
            return;
        }
    }
    if (mw && mw->backupRestoreWidget && mw->backupRestoreWidget->isVisible() && mw->getBackupAndRestoreTimes() != 0) {
        emit simBackButtonPressedForBKUI();
        return;
    }
    if (key == 1) {
        ++currentIndex;
        if (currentIndex >= osButtons.size())
            currentIndex = 0;
        updateUSBLCDDisplay();
        updateConsoldIrozovo();
    } else if (key == 2) {
        if (currentIndex >= 0 && currentIndex < osButtons.size())
            emit osSelectedFromUSBLCD(osButtons.at(currentIndex)->getOSConfig());
    }
}

void TOSSelectWidget::consoldIrozovoMessageReceived(QString text)
{
    if (debugMode())
        qDebug() << "## consoldIrozovoMessageReceived: " << text;
    const QString t = text.simplified().toLower();
    TMainWidget *mw = mainWidget();
    if (!mw || !mw->consoldIrozovoAnswers.contains(t)) {
        qDebug().noquote() << QString("    %1 is not allowed ").arg(text);
        return;
    }
    bool handled = true;
    if (t == QLatin1String("reboot")) {
        runSystemCommand("reboot");
    } else if (t == QLatin1String("poweroff")) {
        runSystemCommand("poweroff");
    } else if (t == QLatin1String("fud")) {
        emit userSayFormatDriveFromConsole(BackupUSBDisk);
    } else if (t == QLatin1String("ftf")) {
        emit userSayFormatDriveFromConsole(BackupTFCard);
    } else if (t == QLatin1String("format")) {
        emit userConfirmFormatDriveFromConsole();
    } else if (t == QLatin1String("ioff")) {
        emit userOffAutoTaskFromConsole("install");
    } else if (t == QLatin1String("aui")) {
        emit userNeedShowAutoInstallOSMenuFromConsole();
    } else if (t == QLatin1String("tf")) {
        emit userSwitchBackupTargetFromConsole(BackupTFCard);
    } else if (t == QLatin1String("usb")) {
        emit userSwitchBackupTargetFromConsole(BackupUSBDisk);
    } else if (t == QLatin1String("bk")) {
        emit userSelectBackupFromConsole();
    } else if (t.startsWith("af") && mw->autoInstallOSIds.contains(t)) {
        emit userSetAutoInstallOSFromConsole(mw->autoInstallOSIds.value(t));
    } else if (t == QLatin1String("yes")) {
        if (currentIndex >= 0 && currentIndex < osButtons.size())
            emit userSayYesFromConsole(osButtons.at(currentIndex)->getOSConfig());
    } else if (t == QLatin1String("c")) {
        emit userSayCancelFromConsole();
    } else if (t == QLatin1String("no")) {
        emit simBackButtonPressedForDownloadUI();
    } else {
        handled = false;
    }
    if (handled) {
        if (debugMode())
            qDebug().noquote() << QString("    %1 has been handled ").arg(text);
        return;
    }
    bool isNumber = false;
    const int n = text.toInt(&isNumber, 10);
    if (!isNumber) {
        qDebug().noquote() << QString("## Unknow \"%1\"").arg(text);
        return;
    }
    if (n >= 1 && n <= osButtons.size()) {
        currentIndex = n - 1;
        emit osSelectedFromConsole(osButtons.at(currentIndex)->getOSConfig());
    }
}

void TOSSelectWidget::updateAutoFlashingFlag()
{
    for (OSButton *b : osButtons)
        b->setAutoStart(false);
    const QString path = TMainWidget::readAutoFlashingImagePathOrRawFile();
    if (path.isEmpty())
        return;
    const QString wanted = path.simplified();
    for (OSButton *b : osButtons) {
        if (wanted == osIdOf(b->getOSConfig()))
            b->setAutoStart(true);
    }
}

void TOSSelectWidget::autoStartOSChanged()
{
    updateAutoFlashingFlag();
}

void TOSSelectWidget::autoTaskTimerTimeout()
{
    if (autoTask == 1)
        autoFlashing();
}

void TOSSelectWidget::autoFlashing()
{
    if (!boardHasOnboardFlash())
        return;
    for (OSButton *b : osButtons) {
        if (b->isAutoStart()) {
            emit osSelectedFromUSBLCD(b->getOSConfig());
            return;
        }
    }
}

QStringList TOSSelectWidget::enmuOSNames()
{
    QStringList names;
    for (OSButton *b : osButtons)
        names << b->text();
    return names;
}

QStringList TOSSelectWidget::enmuOSIds()
{
    QStringList ids;
    for (OSButton *b : osButtons)
        ids << osIdOf(b->getOSConfig());
    return ids;
}

void TOSSelectWidget::userClickTurnOffAutoFlashMenuItem()
{
    {
        QSettings settings(getVellixConfFileName(), QSettings::IniFormat);
        settings.setValue("autoStart", QString());
    }
    updateAutoFlashingFlag();
    QMessageBox::information(this, "Message", "Operation completed.", QMessageBox::Ok);
}

void TOSSelectWidget::reinitUIByVellixConfig()
{
    const QString file = getVellixConfFileName();
    log2file("Using config file: %s\n", file.toLocal8Bit().constData());
    log2file("%s\n", QByteArray(55, '-').constData());
    if (QFileInfo::exists(file)) {
        QSettings settings(file, QSettings::IniFormat);
        settings.beginGroup("UI");
        welcomeMessage = vellixConfText(settings, "welcomeMessage");
        hideMenuButton = settings.value("hideMenuButton", false).toBool();
        hideBackupAndRestoreButton = settings.value("hideBackupAndRestoreButton", false).toBool();
        hideStatusBar = settings.value("hideStatusBar", false).toBool();
        setViewTypeFrom(vellixConfText(settings, "osListViewType", "list").toLower(), "vellix.conf osListViewType");
        settings.endGroup();
        if (TMainWidget *mw = mainWidget()) {
            mw->readScreenSizePercent();
            mw->resizeMainWidget();
        }
    } else {
        welcomeMessage.clear();
        hideMenuButton = hideBackupAndRestoreButton = hideStatusBar = false;
        log2file("File not found: %s\n", file.toLocal8Bit().constData());
    }
    welcomeLabel->setText(welcomeMessage.isEmpty()
                              ? "Welcome to " + (gCurrentBoardInfo ? gCurrentBoardInfo->BoardName : QString())
                              : welcomeMessage);
    // The new text is fitted now, not only at the next resize.
    welcomeLabel->layout();
    reAddMenuButtonActions();
    update();
}

void TOSSelectWidget::debugGenDtboImg(bool mainline)
{
    const QString soc = gCurrentBoardInfo ? gCurrentBoardInfo->CPUName : QString();
    const QMap<QString, QString> args{{"rootfstype", "auto"}};
    if (build_dtbo_img(soc, "/tmp/dtbo.img", mainline, QString(), QString(), args, QStringList(), false) == 0)
        QMessageBox::information(this, "Message", "/tmp/dtbo.img saved.", QMessageBox::Ok);
    else
        QMessageBox::information(this, "Error", "Fail to gen dtbo.img.", QMessageBox::Ok);
}

void TOSSelectWidget::reGenDtboImgMainlineMenuItem()
{
    debugGenDtboImg(true);
}

void TOSSelectWidget::reGenDtboImgMenuItem()
{
    debugGenDtboImg(false);
}
