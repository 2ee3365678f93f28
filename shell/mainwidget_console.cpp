// The console screens of the main window (format, backup target, backup,
// automatic installation, cancel, a shown set gone with its medium), the
// installer card's sizes and mount state that the console and the backup
// screen show, and the one-key backup.
#include "shell/mainwidget.h"

#include "backup/backupfile.h"
#include "backup/formatscripts.h"
#include "backup/backuprestoremodemainwidget.h"
#include "board/boardtype.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/installationrun.h"
#include "screens/onboardflash.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "screens/tprogresswidget.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"
#include "shell/messagebox.h"

#include <QDebug>
#include <QFileInfo>
#include <QSettings>
#include <sys/statvfs.h>

namespace
{
// Takes KiB, the unit in which the card, drive and flash sizes are held here, and multiplies by
// 1024 for a formatter that wants bytes: 2048 KiB is passed on as 2097152.
QString human(qint64 kib)
{
    return Util::size_human(kib * 1024);
}
} // namespace

// Reads the mount state afresh on each call. For an unmounted card the other fields keep their
// defaults, an empty fsType and readOnly false, so callers must test mounted first.
TFCardMount tfCardMount()
{
    TFCardMount card;
    const QByteArray mountPoint = gSDCardPath.toLocal8Bit();
    // Any result other than 1 counts as not mounted, a failed check included.
    card.mounted = Util::isMountPoint(mountPoint.constData()) == 1;
    if (!card.mounted)
        return card;
    // The length passed is one less than the zeroed buffers hold, which leaves the last byte as
    // terminator even for a text of the full 254 characters.
    char fsType[255] = {}, options[255] = {};
    Util::getMountPointStatus(mountPoint.constData(), fsType, 254, options, 254);
    card.fsType = QString::fromLatin1(fsType);
    const QStringList parts = QString::fromLatin1(options).split(QLatin1Char(','));
    // Whole options are compared, not substrings: in "rw,relatime,errors=remount-ro" the leading
    // "rw" ends the search, and "errors=remount-ro" would not have matched anyway.
    for (const QString &o : parts) {
        const QString lower = o.toLower();
        if (lower == QLatin1String("ro") || lower == QLatin1String("rw")) {
            card.readOnly = lower == QLatin1String("ro");
            break;
        }
    }
    return card;
}

// Builds the text from the state kept in gUdiskStatus and measures nothing itself. The tests run
// from absent to unmounted to unmeasured, so sizes are printed only when both are above zero.
QString TMainWidget::getUSBStatusConsoleDisplayText()
{
    const UDiskStatus &u = gUdiskStatus;
    QString text;
    if (!u.exists) {
        text = QStringLiteral("<none>");
    } else if (!u.mounted) {
        text = QStringLiteral("<failed to mount>");
    } else if (u.diskSize <= 0 || u.availableKB <= 0) {
        text = QStringLiteral("<unable to check removable disk size>");
    } else {
        const QString name = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
        text = name + QStringLiteral(" - ") + human(u.availableKB) + QStringLiteral(" free - ") + human(u.diskSize) +
               QStringLiteral(" total - ") + QString::fromLatin1(u.fsType);
        if (u.readOnly)
            text += QStringLiteral(" - ") + QStringLiteral("<readonly>");
    }
    return QStringLiteral(" (%1)").arg(text);
}

// The mount state is read at the time of the call, but the sizes are the ones last stored by
// reCalcTFCardSize() or reCalcTFCardAvailableSize(). After the card changes, run those first or
// the text shows old figures.
QString TMainWidget::getTFStatusConsoleDisplayText()
{
    const TFCardMount card = tfCardMount();
    QString text;
    if (!card.mounted) {
        text = QStringLiteral("<failed to mount>");
    } else if (tfCardAvailableSize <= 0) {
        text = QStringLiteral("<unable to check tf card size>");
    } else {
        const QString node = gCurrentBoardInfo ? gCurrentBoardInfo->getSDCardFatPartitionFullName() : QString();
        text = node + QStringLiteral(" - ") + human(tfCardAvailableSize) + QStringLiteral(" free - ") +
               human(tfCardSize) + QStringLiteral(" total - ") + card.fsType;
        if (card.readOnly)
            text += QStringLiteral(" - ") + QStringLiteral("<readonly>");
    }
    return QStringLiteral(" (%1)").arg(text);
}

void TMainWidget::reCalcTFCardAvailableSize()
{
    // The file system mounted at the card's mount point, measured directly:
    // no shell pipeline and no scratch file. An unmounted card has no free
    // space to offer.
    const QByteArray mountPoint = gSDCardPath.toLocal8Bit();
    struct statvfs st;
    // The mount test has to come first: statvfs() on a bare mount-point folder succeeds too, but
    // reports the file system that contains the folder.
    if (Util::isMountPoint(mountPoint.constData()) != 1 || statvfs(mountPoint.constData(), &st) != 0) {
        tfCardAvailableSize = 0;
        return;
    }
    // f_bavail counts blocks of f_frsize bytes. The cast comes before the multiplication because
    // the byte count can exceed 32 bits: 2000000 blocks of 4096 bytes are 8192000000 bytes, stored
    // as 8000000 KiB.
    tfCardAvailableSize = static_cast<qint64>(static_cast<unsigned long long>(st.f_bavail) * st.f_frsize / 1024);
}

// Refreshes both size fields. The free space belongs to the mounted file system, while the total
// is asked for the card's device, and is 0 when no board is known.
void TMainWidget::reCalcTFCardSize()
{
    reCalcTFCardAvailableSize();
    tfCardSize = gCurrentBoardInfo ? BoardHardwareInfo::getDiskSize(gCurrentBoardInfo->getSDCardDevName()) : 0;
}

// First of two steps: it remembers the target and shows the warning. Nothing is formatted until
// userConfirmFormatDriveFromConsole() runs and reads the remembered target.
void TMainWidget::userSayFormatDriveFromConsole(int targetDevice)
{
    // Stored before the check below, so an unknown target also replaces an earlier choice, and a
    // confirmation that follows matches neither medium and formats nothing.
    formatDriveTarget = targetDevice;
    if (targetDevice != BackupTFCard && targetDevice != BackupUSBDisk)
        return;
    const bool usb = targetDevice == BackupUSBDisk;
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(
        consoleScreen(
            usb ? QStringLiteral("Format USB Drive") : QStringLiteral("Format TF card"),
            {usb ? QStringLiteral("Format your drive as ext4. All data on the drive will be lost during formatting.")
                 : QStringLiteral(
                       "Format your TF card to its original size. All data on the exFAT partition will be lost.")},
            QStringLiteral("Input \"format\" then press <Enter> key to continue, or \"c\" to back.")),
        consoleStandardAnswers() + QStringList{QStringLiteral("format")});
}

// Second step of the console's format dialogue, acting on the target remembered by
// userSayFormatDriveFromConsole().
void TMainWidget::userConfirmFormatDriveFromConsole()
{
    // Asked here and not only when the warning is shown, since a job can start while the question
    // stands on the console.
    if (!isBusy()) {
        if (formatDriveTarget == BackupUSBDisk)
            backupRestoreWidget->formatUSBDrive();
        else if (formatDriveTarget == BackupTFCard)
            backupRestoreWidget->formatTFCard();
        return;
    }
    if (debugMode())
        qDebug() << "Now is busy, skip formatting.";
    const QString busy =
        QStringLiteral("The operation cannot proceed because another operation is already in progress.");
    if (formatDriveTarget == BackupUSBDisk)
        showConsoleReturnScreen(QStringLiteral("Format USB Drive"), busy);
    else if (formatDriveTarget == BackupTFCard)
        showConsoleReturnScreen(QStringLiteral("Format TF card"), busy);
    // The refused request is forgotten, so a later confirmation needs a newly chosen target.
    formatDriveTarget = -1;
}

void TMainWidget::userSwitchBackupTargetFromConsole(int targetDevice)
{
    backupRestoreWidget->switchTargetDevice(targetDevice);
    // The name is read back from the backup screen, not taken from the argument, so the message
    // tells what the selector really holds after the switch.
    showConsoleReturnScreen(QStringLiteral("Information"),
                            QStringLiteral("The backup target device have been changed to \"%1\".")
                                .arg(backupMediumName(backupRestoreWidget->getTargetDevice())));
}

// Runs the backup as the touch screen would: it opens the backup screen through the button's own
// slot, then starts with a file name generated for the target selected there. start1KeyBackup()
// ends here too, after setting that target.
void TMainWidget::userSelectBackupFromConsole()
{
    if (isBusy()) {
        showConsoleReturnScreen(QStringLiteral("Backup %1").arg(onboardFlashKindText()),
                                QStringLiteral("The operation is not allowed, another operation is in progress."));
        return;
    }
    userClickBackupRestoreButton();
    backupRestoreWidget->startBackupToFile(
        backupRestoreWidget->genBackupFileName(backupRestoreWidget->getTargetDevice()));
}

void TMainWidget::userOffAutoTaskFromConsole(QString task)
{
    // The task name is compared without regard to case; any other task is ignored without a reply
    // on the console.
    if (task.toLower() != QLatin1String("install"))
        return;
    // Without the card mounted nothing is on, and nothing is written.
    const QString file = writableVellixConfFileName();
    const QFileInfo info(file);
    // QSettings would create a missing file on writing, so an existing one is required. The key is
    // kept with an empty value, which the menu below treats as turned off.
    if (!file.isEmpty() && info.exists() && info.isFile()) {
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("autoStart"), QString());
    }
    showConsoleReturnScreen(QStringLiteral("Information"),
                            QStringLiteral("\"Automatic installing\" has been turned off."));
}

void TMainWidget::userSetAutoInstallOSFromConsole(QString pathOrFile)
{
    const QString file = writableVellixConfFileName();
    if (file.isEmpty()) {
        // The setting lives on the card: with the card not mounted it cannot
        // be kept, and a file in the bare mount point would block the card.
        showConsoleReturnScreen(QStringLiteral("Error"),
                                QStringLiteral("Can not mount your TF card, try to re-format it or reboot device."));
        return;
    }
    {
        // The inner block destroys the QSettings object, which writes out its pending change,
        // before the console reports the setting as ON.
        QSettings settings(file, QSettings::IniFormat);
        settings.setValue(QStringLiteral("autoStart"), pathOrFile);
    }
    // The path is stored unchanged, because the menu compares it with the OS ids; terminalText()
    // is applied just to the copy that is displayed.
    showConsoleReturnScreen(
        QStringLiteral("Information"),
        QStringLiteral("\"Automatic installing\" has been turned ON (%1).").arg(terminalText(pathOrFile)));
}

// Lists the found sets under the keys af1, af2 and so on, and records in autoInstallOSIds which OS
// id each key stands for, so that a typed key can be turned back into an id.
void TMainWidget::userNeedShowAutoInstallOSMenuFromConsole()
{
    // Cleared before anything else, also ahead of the early return for an empty list, so that no
    // key of an earlier menu still leads to a set that may be gone.
    autoInstallOSIds.clear();
    const QString configured = readAutoFlashingImagePathOrRawFile();
    const QStringList names = osSelectWidget->enmuOSNames();
    const QStringList ids = osSelectWidget->enmuOSIds();
    QStringList lines{QStringLiteral(" "), QStringLiteral("# Configure automatic installing:")};
    QStringList answers;
    if (names.isEmpty()) {
        lines << QStringLiteral("  No image files found") << ConsoldIrozovo::console_Tail_SplitText
              << consoleReturnPromptLine();
        ConsoldIrozovoEvent::showTextToConsoldIrozovo(lines, consoleStandardAnswers());
        return;
    }
    const QString configuredSimple = configured.simplified();
    // Names and ids are parallel lists, matched by position; the double bound keeps the index
    // valid in both should their lengths differ.
    for (int i = 0; i < names.size() && i < ids.size(); ++i) {
        const QString key = QStringLiteral("af%1").arg(i + 1);
        const QString mark = ids[i] == configuredSimple ? QStringLiteral("[*] ") : QStringLiteral("[ ] ");
        lines << QStringLiteral("  %1) %2").arg(key, mark + terminalText(names[i]));
        autoInstallOSIds[key] = ids[i];
        answers << key;
    }
    // Depends on the setting alone, not on a marked entry: a configured set that is absent from
    // the list can still be turned off.
    if (!configured.isEmpty()) {
        lines << QStringLiteral("  %1) [ ] turn off").arg(QStringLiteral("ioff"));
        answers << QStringLiteral("ioff");
    }
    // With two sets found and one configured, the prompt offers "af1/af2/ioff". The standard
    // answers are accepted as well but are not spelled out in that list.
    lines << ConsoldIrozovo::console_Tail_SplitText
          << QStringLiteral("%1 Enter an option (%2) , or \"c\" to return:")
                 .arg(ConsoldIrozovo::console_UseChoose_PrefixText, answers.join(QLatin1Char('/')));
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(lines, answers + consoleStandardAnswers());
}

// Matches the summary to the new list by looking up its set there, since a rescan can move a set
// to another index or drop it.
void TMainWidget::osListRenewedUnderDetail()
{
    // A detail screen that has gone past its summary is left alone, so a rescan does not pull the
    // page of an installation away.
    if (downloadDetailWidget->isHidden() || !downloadDetailWidget->isShowingSummary())
        return;
    const OSConfig &shown = downloadDetailWidget->osConfig;
    const int index = osSelectWidget->indexOfOS(shown);
    if (index >= 0) {
        // The summary's "yes", a number and the panel's keys keep acting on
        // the set shown.
        osSelectWidget->setCurrentIndex(index);
        return;
    }
    // The text is built before going back, because shown is a reference into the detail widget and
    // not a copy.
    const QString text = QStringLiteral("The medium holding %1 has been removed.").arg(TOSSelectWidget::osIdOf(shown));
    downloadDetailWidgetBackButtonPressed();
    showConsoleReturnScreen(QStringLiteral("Error"), text);
    // Not modal: the scan that led here must not wait for a touch.
    auto *box = new TMessageBox(QMessageBox::Critical, QStringLiteral("Error"), text, QMessageBox::Ok, this);
    // open() returns at once, so the box must outlive this method on the heap; without this
    // attribute it would stay allocated until the main window is destroyed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

// Decides what "c" means from what is on show, and the first case that fits wins: the
// installation's page, an installation running out of sight, the backup screen, the install
// summary, and last the OS list, which is simply drawn again.
void TMainWidget::userSayCancelFromConsole()
{
    TProgressWidget *page = downloadDetailWidget->progressWidget;
    InstallationRun *run = page ? page->run() : nullptr;
    // An installation's screens go through its run: "c" cancels the
    // writing, or leads back once nothing of the run goes on (the touch
    // screen and the panel go back with the console, as the page's own
    // Cancel and Finish take them); in between it is refused.
    if (run && downloadDetailWidget->isVisible() && !downloadDetailWidget->isShowingSummary()) {
        // Asked as the touch page asks it.
        if (run->askCancel())
            return;
        // In both end states the flash may hold something else than before, so its partitions and
        // OS are read again before the run's page is left.
        if (run->state() == InstallationRun::State::Done || run->state() == InstallationRun::State::Incomplete)
            reNewCurrentOSInfo();
        if (!run->leave() && debugMode())
            qDebug() << "the installation is still ending, \"c\" refused";
        return;
    }
    // Reached when the installation's page is not the one shown; a running installation is then
    // still asked about before "c" goes to another screen.
    if (isInstalling() && run && run->askCancel())
        return;
    if (backupRestoreWidget->isVisible()) {
        backupRestoreWidget->cancel(false);
        return;
    }
    if (downloadDetailWidget->isVisible()) {
        downloadDetailWidgetBackButtonPressed();
        return;
    }
    osSelectWidget->updateConsoldIrozovo();
}

// Returns false before the detail screen or a run exists, so it can be called at any time.
bool TMainWidget::takeCancelAnswer(bool yes)
{
    TProgressWidget *page = downloadDetailWidget ? downloadDetailWidget->progressWidget : nullptr;
    InstallationRun *run = page ? page->run() : nullptr;
    // The comma expression delivers the answer and then yields true whatever answerCancel() does;
    // with no question open, the short circuit skips the delivery and yields false.
    return run && run->isAskingCancel() && (run->answerCancel(yes), true);
}

bool TMainWidget::askCancelFromConsole()
{
    TProgressWidget *page = downloadDetailWidget ? downloadDetailWidget->progressWidget : nullptr;
    InstallationRun *run = page ? page->run() : nullptr;
    // Unlike userSayCancelFromConsole(), this leaves no screen: a run that is not working is not
    // asked, and false tells the caller that no question was put.
    return run && run->isWorking() && run->askCancel();
}

bool TMainWidget::takeCancelKey(int key)
{
    TProgressWidget *page = downloadDetailWidget ? downloadDetailWidget->progressWidget : nullptr;
    InstallationRun *run = page ? page->run() : nullptr;
    return run && run->takePanelKey(key);
}

// Does the whole chain without further input: check the sizes, switch to the card, format it,
// confirm the mount, measure again, start the backup. Each failure is shown on the panel and the
// console and ends the chain, except where a refused format has already reported itself.
void TMainWidget::start1KeyBackup(bool fromMenuItem)
{
    if (isBackupScreenBarred())
        return;
    const QString kind = onboardFlashKindText();
    // Nothing to back up from a flash that was not found.
    if (gOnboardFlashSize <= 0) {
        USBLCDEvent::showTextToUSBLCD({QStringLiteral("Error"), QStringLiteral("no onboard flash")}, {}, true);
        showConsoleReturnScreen(QStringLiteral("Error"), QStringLiteral("Not found %1.").arg(kind));
        return;
    }
    // All sizes are in KiB, and the card must exceed the flash by 2500000: a flash of 7500000
    // needs a card of at least 10000000. A card size of 0, left when no board is known, fails this
    // for any flash found.
    if (tfCardSize - 2500000 >= gOnboardFlashSize) {
        showBackupScreen();
        // The target has to be set before the backup starts, as userSelectBackupFromConsole()
        // derives the file name from it.
        userSwitchBackupTargetFromConsole(BackupTFCard);
        // Shows the warning and records the target, but the typed "format" is not awaited: the
        // formatting follows directly.
        userSayFormatDriveFromConsole(BackupTFCard);
        // The confirmation's own step, kept here for its exit status.
        const int status = backupRestoreWidget->formatTFCard();
        // The backup goes only onto a card that was formatted and is mounted
        // again: anything else would write into the mount-point folder.
        const bool mounted = Util::isMountPoint(gSDCardPath.toLocal8Bit().constData()) == 1;
        // Two separate failures: a nonzero status is reported with its number, while status 0 with
        // the card not mounted gets the mount message instead.
        if (status != 0 || !mounted) {
            USBLCDEvent::showTextToUSBLCD({QStringLiteral("Error"), QStringLiteral("format failed")}, {}, true);
            // A format refused before it ran (the card in use) has said why.
            if (status == kFormatNotRun)
                return;
            showConsoleReturnScreen(
                QStringLiteral("Error"),
                status != 0 ? QStringLiteral("Failed to format your TF card (exit status %1).").arg(status)
                            : QStringLiteral("Can not mount your TF card, try to re-format it or reboot device."));
            return;
        }
        // The sizes stored before formatting no longer describe the card.
        reCalcTFCardSize();
        // A free size of 0 means it could not be measured and does not stop the backup; a measured
        // size below that of the flash does.
        if (tfCardAvailableSize < 1 || tfCardAvailableSize >= gOnboardFlashSize) {
            userSelectBackupFromConsole();
            return;
        }
        USBLCDEvent::showTextToUSBLCD({QStringLiteral("Error"), QStringLiteral("not enough space")}, {}, true);
        const QString node = gCurrentBoardInfo ? gCurrentBoardInfo->getSDCardFatPartitionFullName() : QString();
        showConsoleReturnScreen(
            QStringLiteral("Error"),
            QStringLiteral("Your TF card does not have enough free disk space (%1), at least %2 of free "
                           "disk space is required. ")
                .arg(node, human(gOnboardFlashSize)));
        return;
    }
    const QString tooSmall =
        QStringLiteral("The capacity of this TF card is not enough to backup %1, please use a larger TF card.")
            .arg(kind);
    USBLCDEvent::showTextToUSBLCD(
        {QStringLiteral("Error"), QString(), QStringLiteral("please use"), QStringLiteral("a larger TF card")},
        {QStringLiteral("Error"), tooSmall}, true);
    showConsoleReturnScreen(QStringLiteral("Error"), tooSmall);
    // Only the menu call gets a box on the touch screen. exec() blocks until it is closed, so it
    // comes after the panel and console have their messages.
    if (fromMenuItem) {
        TMessageBox box(QMessageBox::Critical, QStringLiteral("Error"),
                        QStringLiteral("The capacity of this TF card is not enough to backup %1 (%2), please use a "
                                       "larger TF card.")
                            .arg(kind, human(gOnboardFlashSize)),
                        QMessageBox::Ok, this);
        box.exec();
    }
}
