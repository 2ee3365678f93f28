// The OS-selection screen's menus: its face towards the USB panel and the
// text console (the work is the OSSelectMenus'), the automatic installation
// and the [UI] settings.
#include "screens/tosselectwidget.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/log2file.h"
#include "engine/overlay/rebuild_dtbo.h"
#include "screens/onboardflash.h"
#include "screens/osbutton.h"
#include "screens/osselectmenus.h"
#include "shell/mainwidget.h"
#include "shell/vellixconf.h"
#include "shell/messagebox.h"

#include <QFileInfo>
#include <QSettings>

QStringList TOSSelectWidget::lcdLinesFor(const QStringList &titles, int cursor)
{
    return OSSelectMenus::lcdLinesFor(titles, cursor);
}

void TOSSelectWidget::updateUSBLCDDisplay()
{
    menus->postLCDView();
}

void TOSSelectWidget::updateConsoldIrozovo()
{
    menus->postConsoleMainMenu();
}

// The cases are tried in order of weight: an unrecognized flash hides the question of what it
// holds, and an incomplete system comes next. With neither, the caption is touched only to take
// back an earlier incomplete-system warning. The scan sets its own caption first and then calls
// this, so a warning overrides "Select an OS:".
void TOSSelectWidget::updateFlashCaption()
{
    if (!boardHasOnboardFlash()) {
        captionLabel->setStyleSheet("color:red");
        captionLabel->setText(QString("Error: %1 not recognized").arg(onboardFlashKindText()));
        return;
    }
    const TMainWidget *mw = mainWidget();
    if (mw && mw->onboardFlashIncomplete) {
        captionLabel->setStyleSheet("color:red");
        captionLabel->setText(incompleteFlashText());
        captionLabel->show();
        return;
    }
    // The caption's own text is the record of whether the warning is up, so no flag is kept. Any
    // other text was set elsewhere and stays.
    if (captionLabel->text() != incompleteFlashText())
        return;
    // The warning goes once the flash holds a whole system again.
    captionLabel->setStyleSheet(QString());
    // Restores what the scan leaves: no caption beside the help text when the list is empty, the
    // prompt otherwise.
    if (osButtons.isEmpty()) {
        captionLabel->clear();
        captionLabel->hide();
    } else {
        captionLabel->setText("Select an OS:");
    }
}

void TOSSelectWidget::usblcdKeyPressed(int key)
{
    menus->lcdKeyPressed(key);
}

void TOSSelectWidget::consoldIrozovoMessageReceived(QString text)
{
    menus->consoleAnswer(text);
}

// All marks are cleared before the setting is read, so an emptied setting, or one that now names
// another set, leaves no old mark behind.
void TOSSelectWidget::updateAutoFlashingFlag()
{
    for (OSButton *b : osButtons)
        b->setAutoStart(false);
    const QString path = TMainWidget::readAutoFlashingImagePathOrRawFile();
    if (path.isEmpty())
        return;
    // osIdOf() returns simplified text, so the setting must be simplified too: "/a/My  OS " and
    // "/a/My OS" then compare equal.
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

// The scan sets autoTask to 1 when it finds a marked button, and starts this timer unless the user
// asked for the rescan.
void TOSSelectWidget::autoTaskTimerTimeout()
{
    if (autoTask == 1)
        autoFlashing();
}

// The marks are read when the timer fires, not when it was started. Turning the automatic
// installation off in between clears them, and then nothing starts even though autoTask is still
// 1. If several buttons are marked, the first in list order wins.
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
    // Without the card mounted there is no setting to turn off, and none is
    // written into its bare mount point.
    if (const QString conf = writableVellixConfFileName(); !conf.isEmpty()) {
        // The settings object ends with this block, and its destructor writes the file before the
        // marks are worked out again below.
        QSettings settings(conf, QSettings::IniFormat);
        settings.setValue("autoStart", QString());
    }
    updateAutoFlashingFlag();
    TMessageBox::inform(this, "Message", "Operation completed.");
}

// After a mount this runs before the rescan is requested, because the scan creates its buttons
// with the viewType set here.
void TOSSelectWidget::reinitUIByVellixConfig()
{
    const QString file = getVellixConfFileName();
    log2file("Using config file: %s\n", file.toLocal8Bit().constData());
    log2file("%s\n", QByteArray(55, '-').constData());
    if (QFileInfo::exists(file)) {
        QSettings settings(file, QSettings::IniFormat);
        settings.beginGroup("UI");
        welcomeMessage = vellixConfText(settings, "welcomeMessage");
        // An absent key means shown, although the members start out as hidden until the settings
        // are first read.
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
        // Without a file the texts and flags fall back to the same defaults, but viewType and the
        // screen size percentage keep their present values.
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

// A result of 0 is success, any other shows the error. Without board information the CPU name is
// passed empty.
void TOSSelectWidget::debugGenDtboImg(bool mainline)
{
    const QString soc = gCurrentBoardInfo ? gCurrentBoardInfo->CPUName : QString();
    const QMap<QString, QString> args{{"rootfstype", "auto"}};
    if (build_dtbo_img(soc, "/tmp/dtbo.img", mainline, QString(), QString(), args, QStringList(), false) == 0)
        TMessageBox::inform(this, "Message", "/tmp/dtbo.img saved.");
    else
        TMessageBox::error(this, "Error", "Fail to gen dtbo.img.");
}

void TOSSelectWidget::reGenDtboImgMainlineMenuItem()
{
    debugGenDtboImg(true);
}

void TOSSelectWidget::reGenDtboImgMenuItem()
{
    debugGenDtboImg(false);
}
