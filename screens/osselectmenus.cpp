/*
 * Turns the OS list and the state of flash, USB disk and TF card into text for the USB panel and
 * the console, and turns keys and typed lines back into signals of the screen. The cursor links
 * the two: a panel key or a typed number sets it, and key 2 or a typed "yes" reads it. Input is
 * held against what was posted before it acts, a key against the panel's lines and a word against
 * the accepted answers. A new menu option therefore needs three things: its line, its answer and
 * its branch in consoleAnswer.
 */
#include "screens/osselectmenus.h"

#include "backup/backupfile.h"
#include "backup/backuprestoremodemainwidget.h"
#include "board/boardtype.h"
#include "board/globals.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/onboardflash.h"
#include "screens/osbutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "shell/mainwidget.h"
#include "shell/systemcommand.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"

#include <QDebug>

namespace
{

// The documentation page named in the console header, a build setting.
const char *kDocumentationAddress = VELLIX_PRODUCT_DOC_URL;

QString missingFlashText()
{
    return QString("No %1 detected").arg(onboardFlashKindText());
}

// Without a main widget the flash counts as complete, so no warning takes a row.
bool flashIncomplete()
{
    const TMainWidget *mw = mainWidget();
    return mw && mw->onboardFlashIncomplete;
}

// One panel row of 20 characters.
QString incompleteFlashRow()
{
    // Without board information the row says eMMC. Both forms fit the row: 19 characters with
    // eMMC, 18 with UFS.
    const bool ufs = gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
    return QString("%1: incomplete OS").arg(ufs ? "UFS" : "eMMC");
}

} // namespace

QStringList OSSelectMenus::lcdLinesFor(const QStringList &titles, int cursor)
{
    // Up to four titles get a row each; the two spaces are as wide as ">>", so the titles line up.
    // An empty list gives no rows at all, which is why lcdView deals with that case before it
    // calls here.
    if (titles.size() <= 4) {
        QStringList lines;
        for (int i = 0; i < titles.size(); ++i)
            lines << (i == cursor ? ">>" : "  ") + titles.at(i);
        return lines;
    }
    // With more titles than rows only the one at the cursor is shown, above its place in the list:
    // cursor 4 of 7 titles gives "[5/7]". Outside the list value() gives an empty title, where
    // at() would not allow the index.
    return {">>" + titles.value(cursor), " ", " ", QString("[%1/%2]").arg(cursor + 1).arg(titles.size())};
}

// The result must depend on nothing but the state shown, because lcdKeyPressed compares it with
// the posted lines to tell whether the panel shows the list. A text that changed by itself, such
// as a clock, would make keys redraw the list instead of acting on it.
QStringList OSSelectMenus::lcdView() const
{
    if (!boardHasOnboardFlash())
        return {missingFlashText(), " ", " ", " "};
    const bool incomplete = flashIncomplete();
    if (screen.buttons().isEmpty())
        return {"No image files!", incomplete ? incompleteFlashRow() : " ", "Pls check SD card", "or plug USB disk."};
    const QStringList titles = screen.enmuOSNames();
    const int cursor = screen.getCurrentIndex();
    if (!incomplete)
        return lcdLinesFor(titles, cursor);
    // The warning takes one row: a list of up to three keeps its rows.
    if (titles.size() <= 3)
        return lcdLinesFor(titles, cursor) << incompleteFlashRow();
    // Four titles and the warning would need five rows, so the short form starts here at four
    // titles, not five: the first of four shows "[1/4]" in the last row.
    return {">>" + titles.value(cursor), incompleteFlashRow(), " ",
            QString("[%1/%2]").arg(cursor + 1).arg(titles.size())};
}

void OSSelectMenus::postLCDView()
{
    const QStringList lines = lcdView();
    // The status line of a message is the message itself; that of the list
    // is the list.
    const bool list = boardHasOnboardFlash() && !screen.buttons().isEmpty();
    USBLCDEvent::showTextToUSBLCD(lines, list ? lines : QStringList(), true);
}

// Lines and answers grow side by side, and an option works only when its word is among the
// answers: consoleAnswer refuses any other. A line added without its answer would show a choice
// that cannot be made.
void OSSelectMenus::postConsoleMainMenu()
{
    if (!boardHasOnboardFlash()) {
        // With no flash to install to or back up, the menu shrinks to the message and these two
        // words; even the standard answers are left out.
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
    // The flash size is in KB, the unit it is compared in with availableKB below, so it is
    // multiplied by 1024 to get bytes.
    lines << QString("  %1: ").arg(onboardFlashKindText()) + Util::size_human(gOnboardFlashSize * 1024);
    if (flashIncomplete())
        lines << "  " + incompleteFlashText();
    lines << ConsoldIrozovo::console_Title_SplitText;
    lines << "# Select an OS to install:";
    if (screen.buttons().isEmpty()) {
        lines << "  No image files found";
    } else {
        for (int i = 0; i < screen.buttons().size(); ++i) {
            // Numbers start at 1 and consoleAnswer takes the 1 off again: "3" chooses button 2.
            // The title is appended after arg() has run, so a "%1" inside a title stays as it is.
            lines << QString("  %1) ").arg(i + 1) + terminalText(screen.buttons().at(i)->text());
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
    // Both words are accepted whichever target is marked, so naming the current one again is no
    // error.
    answers << "tf"
            << "usb";
    lines << " ";

    const QString flashType = onboardFlashKindText();
    // Called only from the last branch of the two chains below, so this menu adds "bk" just when
    // no check on the chosen medium failed; otherwise one line tells the reason instead.
    auto offerBackup = [&](int medium) {
        const QString name =
            mw && mw->backupRestoreWidget ? mw->backupRestoreWidget->genBackupFileName(medium) : QString();
        lines << QString("  bk) Start backup, use \"%1\" as the file name").arg(name);
        answers << "bk";
    };
    if (target == BackupUSBDisk) {
        lines << QString("# Backup %1 to USB removable disk:").arg(flashType);
        // The order counts, as only the first problem found is shown: a disk that is absent is not
        // also called unmounted, and the file system is looked at only once the disk is mounted.
        // Free space is held against the whole flash, not its used part: 20000000 KB free for a
        // flash of 30000000 KB gives the line about too little space.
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
        // The mount tells the state of the card, but its free size comes from the main widget.
        // Without one the size is 0, and the comparison below is passed over.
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
    // Formatting the USB disk is offered only while one is there; formatting the TF card is
    // offered whatever the card's state.
    if (gUdiskStatus.exists) {
        lines << QString("  %1) %2").arg("fud", "Re-layout and format USB Disk");
        answers << "fud";
    }
    lines << QString("  %1) %2").arg("ftf", "Format TF card to its original size");
    answers << "ftf";
    lines << ConsoldIrozovo::console_Tail_SplitText;
    // The prompt is joined before the standard answers are added, so those are accepted without
    // being listed. With two image sets, a usable target and a USB disk it lists
    // 1/2/tf/usb/bk/aui/fud/ftf.
    lines << QString("%1 Enter an option (%2), press ctrl+c to exit:")
                 .arg(ConsoldIrozovo::console_UseChoose_PrefixText, answers.join("/"));
    answers << consoleStandardAnswers();
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(lines, answers);
}

void OSSelectMenus::lcdKeyPressed(int key)
{
    TMainWidget *mw = mainWidget();
    // The tests below go in order of their claim on the key, and each that takes it returns.
    // Running work comes first, so that no key can move the cursor or start an installation
    // meanwhile.
    if (mw && mw->isBusy()) {
        if (debugMode())
            qDebug() << "working in progress, ignore usblcd key";
        return;
    }
    if (mw && mw->downloadDetailWidget && mw->downloadDetailWidget->isVisible()) {
        // A finished or failed installation takes any key as a step back. A detail screen that is
        // visible but neither of these lets the key go on to the tests below.
        if (mw->getOSDownloadedTimes() != 0 || mw->downloadDetailWidget->isShowingInstallError()) {
            emit screen.simBackButtonPressedForDownloadUI();
            return;
        }
    }
    if (mw && mw->backupRestoreWidget && mw->backupRestoreWidget->isVisible() && mw->getBackupAndRestoreTimes() != 0) {
        emit screen.simBackButtonPressedForBKUI();
        return;
    }
    // A key acts only on the list the panel shows. Where the panel still
    // shows another screen's text (the end of a backup, an error), the key
    // brings the list back and does nothing else: its cursor may be on an
    // entry the panel never showed.
    if (USBLCDEvent::postedLines() != lcdView()) {
        if (debugMode())
            qDebug() << "the panel does not show the list, key" << key << "shows it";
        postLCDView();
        return;
    }
    if (key == 1) {
        // The cursor wraps at the end: with three entries it goes from 2 to 3, which is past the
        // last, and so to 0.
        int cursor = screen.getCurrentIndex() + 1;
        if (cursor >= screen.buttons().size())
            cursor = 0;
        // The console reads this same cursor for "yes", so both displays are refreshed after it
        // moves, and only after.
        screen.setCurrentIndex(cursor);
        screen.updateUSBLCDDisplay();
        screen.updateConsoldIrozovo();
    } else if (key == 2) {
        // Without a flash there is nothing to install to: the panel says so
        // again and nothing starts.
        if (!boardHasOnboardFlash()) {
            if (debugMode())
                qDebug() << "no onboard flash, ignore usblcd key 2";
            screen.updateUSBLCDDisplay();
            return;
        }
        const int cursor = screen.getCurrentIndex();
        // The range check covers an empty list and a cursor that points at no entry; the key then
        // does nothing.
        if (cursor >= 0 && cursor < screen.buttons().size())
            emit screen.osSelectedFromUSBLCD(screen.buttons().at(cursor)->getOSConfig());
    }
}

void OSSelectMenus::consoleAnswer(const QString &text)
{
    if (debugMode())
        qDebug() << "## consoldIrozovoMessageReceived: " << text;
    // Case and stray blanks do not matter: "  YES " becomes "yes". The words compared below must
    // therefore be in lower case.
    const QString t = text.simplified().toLower();
    TMainWidget *mw = mainWidget();
    // An installation that may be cancelled takes "c" whatever its screen
    // shows (a stop is reachable from the console as from the touch page),
    // and its "Cancel?" takes the answer before any screen behind it would.
    if (mw && ((t == QLatin1String("c") && mw->askCancelFromConsole()) ||
               ((t == QLatin1String("yes") || t == QLatin1String("no")) &&
                mw->takeCancelAnswer(t == QLatin1String("yes"))))) {
        if (debugMode())
            qDebug().noquote() << QString("    %1 has been handled ").arg(text);
        return;
    }
    // A "c", "yes" or "no" that no running installation took arrives here like any other word.
    // Without a main widget there is no list of answers, and everything is refused.
    if (!mw || !mw->consoldIrozovoAnswers.contains(t)) {
        qDebug().noquote() << QString("    %1 is not allowed ").arg(text);
        return;
    }
    // Stays true for each word that has a branch, even where that branch finds nothing to do; only
    // the last else sends the text on to be read as a number.
    bool handled = true;
    if (t == QLatin1String("reboot")) {
        runSystemCommand("reboot");
    } else if (t == QLatin1String("poweroff")) {
        runSystemCommand("poweroff");
    } else if (t == QLatin1String("fud")) {
        emit screen.userSayFormatDriveFromConsole(BackupUSBDisk);
    } else if (t == QLatin1String("ftf")) {
        emit screen.userSayFormatDriveFromConsole(BackupTFCard);
    } else if (t == QLatin1String("format")) {
        emit screen.userConfirmFormatDriveFromConsole();
    } else if (t == QLatin1String("ioff")) {
        emit screen.userOffAutoTaskFromConsole("install");
    } else if (t == QLatin1String("aui")) {
        emit screen.userNeedShowAutoInstallOSMenuFromConsole();
    } else if (t == QLatin1String("tf")) {
        emit screen.userSwitchBackupTargetFromConsole(BackupTFCard);
    } else if (t == QLatin1String("usb")) {
        emit screen.userSwitchBackupTargetFromConsole(BackupUSBDisk);
    } else if (t == QLatin1String("bk")) {
        emit screen.userSelectBackupFromConsole();
    } else if (t.startsWith("af") && mw->autoInstallOSIds.contains(t)) {
        // An "af" word missing from autoInstallOSIds does not get here: it fails the number test
        // below and is logged as unknown.
        emit screen.userSetAutoInstallOSFromConsole(mw->autoInstallOSIds.value(t));
    } else if (t == QLatin1String("yes")) {
        // "yes" carries no entry of its own. It means the one at the cursor, which an earlier
        // number or panel key has set.
        const int cursor = screen.getCurrentIndex();
        if (cursor >= 0 && cursor < screen.buttons().size())
            emit screen.userSayYesFromConsole(screen.buttons().at(cursor)->getOSConfig());
    } else if (t == QLatin1String("c")) {
        emit screen.userSayCancelFromConsole();
    } else if (t == QLatin1String("no")) {
        emit screen.simBackButtonPressedForDownloadUI();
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
    // The number is checked against the buttons as they are now, not as they were when the menu
    // was posted; one outside the range does nothing.
    if (n >= 1 && n <= screen.buttons().size()) {
        // The cursor is set before the signal goes out, so that whatever the signal starts, and a
        // later "yes", find the chosen entry: "2" sets cursor 1.
        screen.setCurrentIndex(n - 1);
        emit screen.osSelectedFromConsole(screen.buttons().at(n - 1)->getOSConfig());
    }
}
