// The backup page in each of its states, with a picture of each under
// <build>/pictures/, and the console screens of the main window.
#include "backup/backuprestoremodemainwidget.h"
#include "board/targetclaim.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/udiskstatus.h"
#include "screens/ttoolbarbutton.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/messagebox.h"
#include "shell/usblcdevent.h"
#include "tests/backup/backup_support.h"
#include "tests/support/boards.h"

#include <QCoreApplication>
#include <QDir>
#include <QApplication>
#include <QInputDialog>
#include <QMessageBox>
#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <cstring>
#include <sys/mount.h>

using namespace backuptest;
using namespace testsupport;

namespace
{
// Console screens as they are posted, before the receiver takes them.
class ConsoleTap : public QObject
{
public:
    // The tap works on the target it is given and does not own it. The destructor calls back into
    // the target, so the target has to outlive the tap; ConsoleScreens::TearDown drops its tap
    // before the window for this reason.
    explicit ConsoleTap(QObject *target) : target(target) { target->installEventFilter(this); }
    ~ConsoleTap() override { target->removeEventFilter(this); }
    // Filled in step, one entry of each per console event, so lines[i] and answers[i] belong to
    // the same screen. Tests that clear one clear the other too or do not read it.
    std::vector<QStringList> lines, answers;
    std::vector<QStringList> lcd; // the panel's rows

protected:
    // A posted event gets here when it is delivered, not when it is queued. A test therefore has
    // to call sendPostedEvents on the target before it looks at the vectors, or it sees the state
    // of the screen before.
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Told apart by C++ class rather than by type number, so other events that pass through
        // the target are left out without a list of numbers.
        if (auto *e = dynamic_cast<ConsoldIrozovoEvent *>(event)) {
            lines.push_back(e->lines);
            answers.push_back(e->answers);
        }
        if (auto *e = dynamic_cast<USBLCDEvent *>(event))
            lcd.push_back(e->lines);
        // False lets the event go on to the target, so a recorder or a main window under the tap
        // still gets what it would get without it.
        return false;
    }

private:
    QObject *target;
};

// Compared as whole lines: a screen that draws its rule one dash shorter fails. The standard
// answers are those taken on a screen without an action of its own; the order counts as well,
// since the lists are compared with ==.
const QString rule = QString(70, QLatin1Char('-'));
const QStringList standard = {"reboot", "poweroff", "c"};

// The six lines of a plain message: the title between two rules, the text and a third rule, then
// the way back. The text is one line here, however long, because the events carry it unwrapped.
QStringList messageScreen(const QString &title, const QString &text)
{
    return {rule, title, rule, text, rule, ">>>Enter \"c\" to return."};
}

void savePagePicture(QWidget *w, const QString &state)
{
    // Pending layout and show events run first, so that the picture has the final geometry. This
    // also delivers what is queued for other objects, so a check that depends on events still
    // waiting must come before the picture.
    QCoreApplication::processEvents();
    EXPECT_TRUE(testsupport::savePicture(w, "backuppage-" + state)) << state.toStdString();
}

// The page on a board with a 15 GiB eMMC, with the USB drive state and the
// card's mounts under test control.
class BackupPage : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The page reads these globals, and they are shared by the whole test program. They are
        // saved before anything is changed, and TearDown puts them back for the tests that follow.
        savedFlash = gOnboardFlashSize;
        savedUDisk = gUDiskPath;
        savedSDCard = gSDCardPath;
        // The order here is the order of the indexes in TearDown; a flag added in one place needs
        // its place in the other.
        savedStatus = {gUdiskStatus.exists, gUdiskStatus.mounted, gUdiskStatus.readOnly, gUdiskStatus.hasPartition1};
        setTestBoard(board, "Kelvra-T1");
        // The flash size is in KiB: 15 * 1024 * 1024 KiB are 15 GiB, shown by the page as "15.0
        // GB".
        gOnboardFlashSize = 15 * 1024 * 1024;
        // Both media point into the temporary directory, so a path built from them cannot reach a
        // real drive or card. The directories are not made here; a test that needs the mount point
        // makes it itself.
        gUDiskPath = QString::fromStdString(dir / "udisk");
        gSDCardPath = QString::fromStdString(dir / "sdcard");
        sys.write("/proc/mounts", "");
        // Made last, once the board, the sizes, the paths and the empty mount table stand, so that
        // nothing the page reads while it is built comes from the machine the test runs on.
        page = std::make_unique<BackupRestoreModeMainWidget>();
        page->resize(800, 420);
        page->show();
    }
    void TearDown() override
    {
        // The page goes first, while the globals still hold the test's values; a late handler of
        // it cannot then run against the restored ones.
        page.reset();
        gOnboardFlashSize = savedFlash;
        gUDiskPath = savedUDisk;
        gSDCardPath = savedSDCard;
        gUdiskStatus.exists = savedStatus[0];
        gUdiskStatus.mounted = savedStatus[1];
        gUdiskStatus.readOnly = savedStatus[2];
        gUdiskStatus.hasPartition1 = savedStatus[3];
    }
    void setUdisk(bool exists, bool mounted, bool readOnly, const char *fs, qint64 sizeKiB, qint64 freeKiB)
    {
        // Sets the state as if the drive had just been examined. The partition follows the drive:
        // no case here has a drive without a first partition.
        gUdiskStatus.exists = exists;
        gUdiskStatus.hasPartition1 = exists;
        gUdiskStatus.mounted = mounted;
        gUdiskStatus.readOnly = readOnly;
        // strncpy fills the rest of the copied range with zeros, so nothing of a longer name from
        // the case before is left behind a shorter one. The last byte of the field is not written.
        strncpy(gUdiskStatus.fsType, fs, sizeof gUdiskStatus.fsType - 1);
        gUdiskStatus.diskSize = sizeKiB;
        gUdiskStatus.availableKB = freeKiB;
    }

    TempDir dir{"page"};
    FakeSysRoot sys;
    BoardHardwareInfo board;
    std::unique_ptr<BackupRestoreModeMainWidget> page;
    EventRecorder recorder; // no main window: the panels' screens land here

private:
    // Holds the address of board, so it has to be declared after it: it is then built later and
    // destroyed earlier. SetUp fills the board in afterwards through setTestBoard.
    RunningBoard running{&board};
    qint64 savedFlash = 0;
    QString savedUDisk, savedSDCard;
    std::array<bool, 4> savedStatus{};
};
} // namespace

// Runs one page through all the states of the medium, in the order of the table. Each case sets
// every input again, so a row does not depend on the one before it.
TEST_F(BackupPage, SelectorTellsWhetherTheMediumCanTakeTheBackup)
{
    // In KiB, and the measure for the whole table: a drive of 2 * flash reads as 30.0 GB, and free
    // space of exactly flash is enough for the backup.
    const qint64 flash = 15 * 1024 * 1024;
    struct Case {
        const char *state;
        int target;
        qint64 flashKiB;
        bool exists, mounted, readOnly;
        const char *fs;
        qint64 size, free;
        // %1 stands for the card's mount point, known only at run time. The options hold both "ro"
        // and "rw" on purpose: "ro,relatime,rw" must count as read-only and "rw,relatime,ro" as
        // writable, so it is the first option that decides, and a search for "ro" anywhere in the
        // line would fail the ready card.
        const char *cardMount; // a /proc/mounts line for the card, or ""
        QString status;
        bool backupEnabled;
        QString sizeLine;
    } cases[] = {
        {"noflash", 2, 0, true, true, false, "ext4", 2 * flash, flash, "", "Not found eMMC Flash.", false, ""},
        {"usb-none", 2, flash, false, false, false, "", 0, 0, "", "No removable disk were found!", false,
         "eMMC Flash Size: 15.0 GB"},
        {"usb-unmounted", 2, flash, true, false, false, "", 0, 0, "",
         "Can not mount your removable disk, it is recommended that you format the disk to ext4 format.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"usb-readonly", 2, flash, true, true, true, "ext4", 2 * flash, flash, "",
         "USB Disk's file system mounted as read-only, please repair your disk with fsck on a linux/windows pc.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"usb-fat", 2, flash, true, true, false, "VFAT", 2 * flash, flash, "",
         "USB Disk's file system is FAT, it dose not support that big files, please format it to exFAT or NTFS.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"usb-nosize", 2, flash, true, true, false, "ext4", 0, 0, "", "Unable to check removable disk size.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"usb-unmeasured", 2, flash, true, true, false, "ext4", 2 * flash, 0, "", "", true, "eMMC Flash Size: 15.0 GB"},
        {"usb-ready", 2, flash, true, true, false, "ext4", 2 * flash, flash, "", "", true,
         "eMMC Flash Size: 15.0 GB, Removable disk size: 30.0 GB (Total), 15.0 GB (Free), ext4"},
        {"card-unmounted", 1, flash, false, false, false, "", 0, 0, "",
         "Can not mount your TF card, try to re-format it or reboot device.", false, "eMMC Flash Size: 15.0 GB"},
        {"card-fat", 1, flash, false, false, false, "", 0, 0, "/dev/mmcblk0p1 %1 vfat rw 0 0\n",
         "TF card's file system is FAT, it dose not support that big files, please format it to exFAT or NTFS.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"card-readonly", 1, flash, false, false, false, "", 0, 0, "/dev/mmcblk0p1 %1 exfat ro,relatime,rw 0 0\n",
         "TF card's file system mounted as read-only, please repair your disk with fsck on a linux/windows pc.", false,
         "eMMC Flash Size: 15.0 GB"},
        {"card-ready", 1, flash, false, false, false, "", 0, 0, "/dev/mmcblk0p1 %1 exfat rw,relatime,ro 0 0\n", "",
         true, "eMMC Flash Size: 15.0 GB"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        gOnboardFlashSize = c.flashKiB;
        setUdisk(c.exists, c.mounted, c.readOnly, c.fs, c.size, c.free);
        const QString mountLine = QString::fromLatin1(c.cardMount);
        // An empty template is passed on as it is, because QString::arg prints a warning when
        // there is no place marker to fill.
        sys.write("/proc/mounts", (mountLine.isEmpty() ? mountLine : mountLine.arg(gSDCardPath)).toStdString());
        // The globals and the mount table must be in place before these two calls: the labels are
        // compared right after them, with no event loop in between that could bring a later
        // update.
        page->switchTargetDevice(c.target);
        page->resetView();
        BRSelectorWidget *s = page->selectorWidget;
        EXPECT_EQ(s->statusLabel->text(), c.status);
        EXPECT_EQ(s->backupButton->isEnabled(), c.backupEnabled);
        // Without a flash there is no size to speak of, so the "noflash" row's empty sizeLine is a
        // filler and is not compared.
        if (c.flashKiB) {
            EXPECT_EQ(s->sizeLabel->text(), c.sizeLine);
        }
        // The button of the chosen target is the disabled one, which shows the choice and makes a
        // second tap on it do nothing.
        EXPECT_EQ(s->tfCardButton->isEnabled(), c.target != 1);
        // isVisibleTo asks whether the button would show if the selector did, so the answer does
        // not hang on the state of the window around it.
        EXPECT_EQ(s->formatTFCardButton->isVisibleTo(s), c.target == 1);
        // The drive's format button needs a drive but not a mounted one: in "usb-unmounted" it has
        // to be there, as formatting is what the status text recommends.
        EXPECT_EQ(s->formatUDiskButton->isVisibleTo(s), c.target == 2 && c.exists);
        savePagePicture(page.get(), QStringLiteral("selecting-") + c.state);
    }

    // Not yet measured: the press itself refuses, once it knows.
    setUdisk(true, true, false, "ext4", 2 * flash, 0);
    // A free size of 0 means not known yet, not full, so the button stays enabled and the check is
    // put off to the press.
    page->switchTargetDevice(2);
    ASSERT_TRUE(page->selectorWidget->backupButton->isEnabled());
    // One KiB short of the flash, the smallest lack there is: 15728639 KiB free against 15728640
    // needed. The click must look at the size again instead of trusting what the page showed when
    // it was drawn.
    gUdiskStatus.availableKB = flash - 1;
    page->selectorWidget->backupButton->click();
    EXPECT_EQ(page->selectorWidget->statusLabel->text(),
              "There is not enough free disk space on your removable disk, it requires at least 15.0 GB of free disk "
              "space. ");
    // Once the lack is known the button goes too, so the same press cannot be repeated into the
    // same refusal.
    EXPECT_FALSE(page->selectorWidget->backupButton->isEnabled());
}

TEST_F(BackupPage, NamingOffersTheDefaultNameAndRejectingReturnsToTheSelector)
{
    // 20 GiB free for a 15 GiB flash: the press passes the room check and gets as far as the name.
    setUdisk(true, true, false, "ext4", 40 * 1024 * 1024, 20 * 1024 * 1024);
    page->switchTargetDevice(2);
    // The click returns while the dialog is still open, which is why the test can go on to look
    // for it as a child of the page and wait until it shows.
    page->selectorWidget->backupButton->click();
    auto dialogs = page->findChildren<QInputDialog *>();
    ASSERT_EQ(dialogs.size(), 1u);
    QInputDialog *dialog = dialogs.front();
    ASSERT_TRUE(QTest::qWaitFor([dialog] { return dialog->isVisible(); }, 60000));
    EXPECT_FALSE(page->selectorWidget->isVisible());
    // The default name is made from the board's name in lower case: "Kelvra-T1" gives
    // "kelvra-t1-emmc.raw", in the mount point of the chosen target.
    EXPECT_EQ(dialog->textValue(), gUDiskPath + "/kelvra-t1-emmc.raw");
    EXPECT_EQ(dialog->labelText(), "Please input full filename to save flash data");
    savePagePicture(page.get(), "naming");
    dialog->reject();
    // Lets whatever the rejected dialog left in the queue run before the page is looked at again.
    QCoreApplication::processEvents();
    EXPECT_TRUE(page->selectorWidget->isVisible());
    EXPECT_TRUE(page->backButton->isEnabled());
}

// No thread runs here. The events go straight into handleBackupEvent in the order of a run, and a
// failure and a finish follow each other on one page to see that each replaces the texts of the
// state before.
TEST_F(BackupPage, ProgressPanelFollowsTheEventsOfABackup)
{
    // The states of a run, fed as the thread posts them.
    page->setConsoldIrozovoTitle("Backing up eMMC Flash to /mnt/udisk/x.raw");
    page->setUSBLCDTitle("Backing up eMMC Flash");
    page->selectorWidget->hide();
    page->progressWidget->show();
    BRProgressWidget *p = page->progressWidget;
    qint64 now = 1000000;
    // The panel asks this function for the time, so the test moves time on by adding to now and
    // needs no sleep. It is set before prepareUIToTransfer, so the start of the transfer is taken
    // from it as well.
    p->clock = [&now] { return now; };
    p->prepareUIToTransfer("Backing up eMMC Flash to /mnt/udisk/x.raw", 1000);

    OnboardFlashBackupAndRestoreThreadEvent progress;
    progress.action = 1;
    progress.percent = 40;
    page->handleBackupEvent(&progress);
    EXPECT_EQ(p->progressBar->value(), 40);
    // Speed reports of the first five seconds only keep the counts.
    OnboardFlashBackupAndRestoreSpeedEvent speed;
    // 400 of 1000 GiB in 400 seconds is 1 GiB per second, and the 600 GiB left take 600 seconds:
    // "1.0 GB/s" and "00:10:00" below. The LL keeps the products in 64 bits; as int they would
    // overflow.
    speed.totalBytes = 1000LL * 1024 * 1024 * 1024;
    speed.doneBytes = 400LL * 1024 * 1024 * 1024;
    speed.elapsedMs = 400 * 1000;
    page->handleBackupEvent(&speed);
    EXPECT_EQ(p->speedLabel->text(), "");
    now += 5000;
    page->handleBackupEvent(&speed);
    EXPECT_EQ(p->speedLabel->text(), "") << "five seconds are still the first five";
    // 5001 ms after the start, the first moment past the limit. The same report that showed
    // nothing at 0 and at 5000 ms now fills both labels, so it is time on the clock that decides
    // and not the number of reports.
    now += 1;
    page->handleBackupEvent(&speed);
    EXPECT_EQ(p->speedLabel->text(), "Speed: 1.0 GB/s");
    EXPECT_EQ(p->timeLabel->text(), "Remaining Time: 00:10:00");
    // The panel posts its console screens; without this call they would still be waiting in the
    // queue and the recorder would be empty.
    QCoreApplication::sendPostedEvents(&recorder);
    ASSERT_FALSE(recorder.events.empty());
    savePagePicture(page.get(), "running");

    progress.percent = 100; // every byte copied: the flush
    page->handleBackupEvent(&progress);
    EXPECT_EQ(p->progressBar->value(), 100);
    // The text depends on the target, so the panel's own target is passed instead of a fixed
    // medium.
    EXPECT_EQ(p->messageLabel->text(), BRProgressWidget::flushText(p->target));

    OnboardFlashBackupAndRestoreThreadEvent error;
    error.isError = true;
    error.message = "Failed to write image file: /mnt/udisk/x.raw, retcode: -1.";
    page->handleBackupEvent(&error);
    EXPECT_EQ(p->timeLabel->text(), "Error");
    EXPECT_EQ(p->messageLabel->text(), error.message);
    // After a failure the button is a way out, not a "Finish": the page must not look as if the
    // copy were complete.
    EXPECT_EQ(p->actionButton->text(), "Cancel");
    // The title follows the state, and the back button, disabled while the
    // panel is shown, looks disabled, not pressed.
    EXPECT_TRUE(page->titleLabel->text().startsWith("Backup of eMMC Flash to "))
        << page->titleLabel->text().toStdString();
    EXPECT_TRUE(page->titleLabel->text().endsWith(" failed"));
    page->backButton->setEnabled(false);
    // A pixel just inside the corner tells the background colour: the light grey of the disabled
    // look, where a pressed button would be drawn in another.
    EXPECT_EQ(page->backButton->grab().toImage().pixelColor(1, 1), QColor(238, 238, 238));
    savePagePicture(page.get(), "failed");

    OnboardFlashBackupAndRestoreFinishThreadEvent finish;
    page->handleBackupEvent(&finish);
    EXPECT_EQ(p->progressBar->value(), 100);
    EXPECT_EQ(p->messageLabel->text(), "All done.");
    EXPECT_EQ(p->actionButton->text(), "Finish");
    EXPECT_TRUE(page->titleLabel->text().startsWith("Backed up eMMC Flash to "))
        << page->titleLabel->text().toStdString();
    // The failure before did not count: after one error and one finish the number is 1. The second
    // finish below must not raise it either.
    EXPECT_EQ(page->getBackupAndRestoreTimes(), 1);
    page->handleBackupEvent(&finish); // a second finish changes nothing
    EXPECT_EQ(page->getBackupAndRestoreTimes(), 1);
    savePagePicture(page.get(), "done");

    // Any other event of those numbers is dropped.
    QEvent stray(static_cast<QEvent::Type>(1200));
    page->handleBackupEvent(&stray);
}

namespace
{
// The percent at the end of a bar ("[====______]  40%", "\xff\xff____  40%").
int barPercent(const QString &bar)
{
    // Bound to the end of the line, so digits elsewhere do not count: "[====______]  40%" gives
    // 40. The expression is static and so compiled once.
    static const QRegularExpression tail(QStringLiteral("(\\d+)%$"));
    const QRegularExpressionMatch m = tail.match(bar);
    // -1 is no percent a bar can show, so a line without a bar, or an empty string for a missing
    // row, fails the comparison instead of passing as 0.
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

// The message box shown now, if any.
TMessageBox *shownBox()
{
    // A box that has been closed may stay among the top-level widgets until it is deleted, so
    // being visible is part of the condition.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<TMessageBox *>(w); box && box->isVisible())
            return box;
    return nullptr;
}
} // namespace

// Two rounds on one page, one that ends well and one that fails. Each goes from 75 percent through
// the flush to an end that arrives while the question is open.
TEST_F(BackupPage, OneFigureOnEveryFrontEndTheFlushSaidAndTheQuestionClosedAtTheEnd)
{
    const QString title = "Backing up eMMC Flash to /mnt/udisk/x.raw";
    page->setConsoldIrozovoTitle(title);
    page->setUSBLCDTitle("Backing up eMMC Flash");
    page->selectorWidget->hide();
    page->progressWidget->show();
    BRProgressWidget *p = page->progressWidget;
    // 2 is the USB disk, as in the selector's cases; the flush text checked below names the medium
    // from this.
    p->target = 2;
    qint64 now = 1000000;
    p->clock = [&now] { return now; };
    // With no main window the panel and the console both post to the recorder, so one tap there
    // sees both front ends.
    ConsoleTap fronts(&recorder);
    const qint64 total = 1000LL * 1024 * 1024;

    // What the thread posts, the copy's own percent before each count.
    const auto copied = [&](int percent, qint64 done) {
        // Percent first and bytes second, then the queue is emptied, so that fronts holds the
        // screens of both reports when the lambda returns.
        OnboardFlashBackupAndRestoreThreadEvent progress;
        progress.action = 1;
        progress.percent = percent;
        page->handleBackupEvent(&progress);
        OnboardFlashBackupAndRestoreSpeedEvent speed;
        speed.totalBytes = total;
        speed.doneBytes = done;
        speed.elapsedMs = 10000;
        page->handleBackupEvent(&speed);
        QCoreApplication::sendPostedEvents(&recorder);
    };
    // Each way the backup ends while "Cancel?" is open: the question goes
    // before the end is shown, and the page stays.
    struct End {
        const char *name;
        bool error;
        QString message;
        QString button;
    } ends[] = {
        {"finish", false, "All done.", "Finish"},
        {"error", true, "Failed to write image file: /mnt/udisk/x.raw, retcode: -5.", "Cancel"},
    };
    for (const End &end : ends) {
        SCOPED_TRACE(end.name);
        // The round before left the panel at its end, with "Finish" and "All done.". Reset and
        // prepare bring it back to the start of a copy, and take the new start from the clock.
        p->resetView();
        p->prepareUIToTransfer(title, total);
        // Past the first five seconds, in which speed reports are only kept; the reports below are
        // then shown at once.
        now += 6000;
        // A percent of the copy is the same figure on the screen, the panel and the console.
        copied(75, total * 3 / 4);
        EXPECT_EQ(p->progressBar->value(), 75);
        ASSERT_FALSE(fronts.lcd.empty());
        EXPECT_EQ(barPercent(fronts.lcd.back().value(3)), 75);
        ASSERT_FALSE(fronts.lines.empty());
        EXPECT_EQ(barPercent(fronts.lines.back().value(5)), 75) << fronts.lines.back().join('\n').toStdString();

        // Every byte read: the flush is shown for what it is, on all three,
        // and no remaining time of nothing.
        copied(100, total);
        const QString flush = BRProgressWidget::flushText(2);
        EXPECT_EQ(flush, "Writing the last data to the USB disk, please wait ...");
        EXPECT_EQ(p->progressBar->value(), 100);
        EXPECT_EQ(p->messageLabel->text(), flush);
        EXPECT_EQ(p->timeLabel->text(), "");
        // The row that held the bar is empty now: a full bar that stands still would look like a
        // program that hangs.
        EXPECT_EQ(fronts.lcd.back(), QStringList({"Backing up eMMC Flash", " ", "Writing last data", ""}));
        EXPECT_EQ(fronts.lines.back(), QStringList({rule, title, rule, flush, rule,
                                                    ">>>If you want to cancel, input \"c\" then press <Enter> key."}));
        // "c" stays among the answers, since the flush can still be cancelled from the console, as
        // the last line of the screen offers.
        EXPECT_EQ(fronts.answers.back(), standard);
        savePagePicture(page.get(), QStringLiteral("flushing-") + end.name);

        // The end comes while the question is open.
        bool left = false;
        // Kept so that it can be cut at the end of the round: the lambda holds a reference to
        // left, which is local to this round, while the page lives on into the next.
        const auto leaving =
            QObject::connect(page.get(), &BackupRestoreModeMainWidget::cancelButtonClicked, [&] { left = true; });
        bool boxSeen = false, closedBeforeEnd = false;
        QTimer ending;
        // page->cancel(true) below does not return while the question is open, so the end has to
        // come from inside its event loop. The timer looks every 10 ms until the box is up and
        // then plays the end of the backup.
        QObject::connect(&ending, &QTimer::timeout, [&] {
            if (!shownBox())
                return;
            // Stopped before the event is handled, so that the end is delivered once even if the
            // handler runs events itself.
            ending.stop();
            boxSeen = true;
            if (end.error) {
                OnboardFlashBackupAndRestoreThreadEvent error;
                error.isError = true;
                error.message = end.message;
                page->handleBackupEvent(&error);
            } else {
                OnboardFlashBackupAndRestoreFinishThreadEvent finish;
                page->handleBackupEvent(&finish);
            }
            // Looked at while cancel has not returned yet: the box must be gone because the event
            // closed it, not because cancel tidied up on its way out.
            closedBeforeEnd = shownBox() == nullptr;
        });
        ending.start(10);
        // The timer has to run before this call. Nobody presses a button here, so the call comes
        // back when the end of the backup takes the question away.
        page->cancel(true);
        QObject::disconnect(leaving);
        EXPECT_TRUE(boxSeen);
        EXPECT_TRUE(closedBeforeEnd);
        EXPECT_EQ(shownBox(), nullptr);
        // A question that is taken away counts as no answer. Were it taken as a yes, the page
        // would be left and the user would not see how the backup ended.
        EXPECT_FALSE(left) << "the question was answered for the user";
        EXPECT_EQ(p->messageLabel->text(), end.message);
        EXPECT_EQ(p->actionButton->text(), end.button);
        savePagePicture(page.get(), QStringLiteral("ended-under-question-") + end.name);
    }
}

TEST_F(BackupPage, CancelBeforeAnyBackupLeavesThePage)
{
    page->setConsoldIrozovoTitle("Backing up eMMC Flash to x");
    bool left = false;
    QObject::connect(page.get(), &BackupRestoreModeMainWidget::cancelButtonClicked, [&] { left = true; });
    // False skips the question. With no backup to stop there is nothing to wait for, so the signal
    // comes within the call and left can be checked on the next line.
    page->cancel(false);
    EXPECT_TRUE(left);
    QCoreApplication::sendPostedEvents(&recorder);
    // Leaving posts exactly one event for the console, and nothing about a cancelled copy beside
    // it.
    ASSERT_EQ(recorder.events.size(), 1u);
}

TEST_F(BackupPage, ABackupRunsUntilTheEndOfItsThreadHasBeenHandled)
{
    // No flash to read: the thread reports its error and ends at once.
    setUdisk(true, true, false, "ext4", 64 * 1024 * 1024, 64 * 1024 * 1024);
    page->switchTargetDevice(2);
    page->startBackupToFile(gUDiskPath + "/none.raw");
    // True from the call on, without waiting for the thread to report anything.
    EXPECT_TRUE(page->isBackupRunning());
    // wait() blocks without running an event loop, so when it returns the thread is over but what
    // it posted to the page has not been handled. This makes the gap between the two certain
    // instead of a matter of luck.
    ASSERT_TRUE(page->backupThread->wait(20000));
    // Its last events may still wait in the queue: the backup is not over.
    EXPECT_TRUE(page->isBackupRunning());
    // Delivers what is queued for the page and nothing else. The backup counts as over once the
    // page has handled its end, so a caller that leaves the page on isBackupRunning() does not
    // miss the last message.
    QCoreApplication::sendPostedEvents(page.get());
    EXPECT_FALSE(page->isBackupRunning());
}

// The console screens of the main window, as they are posted to it.
class ConsoleScreens : public ::testing::Test
{
protected:
    void SetUp() override
    {
        savedFlash = gOnboardFlashSize;
        setTestBoard(board, "Kelvra-T1");
        gOnboardFlashSize = 15 * 1024 * 1024;
        // Set before the window is made, so that settings read or written by it go to the
        // temporary directory from the start.
        setConfigFilePath(QString::fromStdString(dir / "vellix.conf"));
        sys.write("/proc/mounts", "");
        window = std::make_unique<TMainWidget>();
        tap = std::make_unique<ConsoleTap>(window.get());
    }
    void TearDown() override
    {
        // The tap takes its filter off the window in its destructor, so it must go while the
        // window is still there.
        tap.reset();
        window.reset();
        setConfigFilePath(QString());
        gOnboardFlashSize = savedFlash;
    }
    // Calls a console slot and returns the screens it posted.
    template <typename... Args> std::vector<QStringList> run(const char *slot, Args... args)
    {
        // Cleared first, so the result holds the screens of this call alone. The answers are
        // cleared with them and can be read from the tap after the call, until the next one.
        tap->lines.clear();
        tap->answers.clear();
        // The slot is found by its name and argument types at run time. A renamed slot or a wrong
        // type gives false here and not a compiler error, so the name is printed with the failure.
        EXPECT_TRUE(QMetaObject::invokeMethod(window.get(), slot, args...)) << slot;
        // The slots post their screens to the window; this delivers them through the tap, which is
        // what fills the lines returned below.
        QCoreApplication::sendPostedEvents(window.get());
        return tap->lines;
    }

    TempDir dir{"console"};
    FakeSysRoot sys;
    BoardHardwareInfo board;
    std::unique_ptr<TMainWidget> window;
    std::unique_ptr<ConsoleTap> tap;

private:
    RunningBoard running{&board};
    qint64 savedFlash = 0;
};

TEST_F(ConsoleScreens, AutomaticInstallingIsWrittenOnlyOntoTheMountedCard)
{
    // The card's file in its mount point, with the card not mounted (the
    // mount table is empty): nothing may go there.
    TempDir card("card");
    const QString oldCard = gSDCardPath;
    // A real, empty directory stands in for the mount point, so that a stray write would succeed
    // and be seen, instead of failing for want of a directory.
    gSDCardPath = QString::fromStdString(card.path());
    // Takes back the path from SetUp. The setting then belongs in vellix.conf on the card, where
    // the last check looks for it.
    setConfigFilePath(QString());
    EXPECT_EQ(run("userSetAutoInstallOSFromConsole", Q_ARG(QString, "/mnt/udisk/debian")),
              std::vector<QStringList>(
                  {messageScreen("Error", "Can not mount your TF card, try to re-format it or reboot device.")}));
    // Turning off succeeds without the card, since there is nothing to turn off; it must not
    // create the file just to store that.
    EXPECT_EQ(
        run("userOffAutoTaskFromConsole", Q_ARG(QString, "install")),
        std::vector<QStringList>({messageScreen("Information", "\"Automatic installing\" has been turned off.")}));
    // Hidden entries count too, so that a temporary or lock file left beside the settings is found
    // as well.
    EXPECT_TRUE(
        QDir(QString::fromStdString(card.path())).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // Mounted, the card takes it.
    sys.write("/proc/mounts", "/dev/mmcblk0p1 " + card.path() + " exfat rw 0 0\n");
    EXPECT_EQ(run("userSetAutoInstallOSFromConsole", Q_ARG(QString, "/mnt/udisk/debian")),
              std::vector<QStringList>(
                  {messageScreen("Information", "\"Automatic installing\" has been turned ON (/mnt/udisk/debian).")}));
    // A new QSettings object reads the file on the card itself, so this shows that the value was
    // written there and not just remembered.
    EXPECT_EQ(
        QSettings(QString::fromStdString(card / "vellix.conf"), QSettings::IniFormat).value("autoStart").toString(),
        "/mnt/udisk/debian");
    // The checks above do not end the test when they fail, so this line is reached either way.
    // TearDown of this fixture does not put the card's path back.
    gSDCardPath = oldCard;
}

TEST_F(ConsoleScreens, ScreensOfTheMainMenuAnswers)
{
    const QString formatPrompt = ">>>Input \"format\" then press <Enter> key to continue, or \"c\" to back.";
    EXPECT_EQ(run("userSayFormatDriveFromConsole", Q_ARG(int, 2)),
              std::vector<QStringList>({{rule, "Format USB Drive", rule,
                                         "Format your drive as ext4. All data on the drive will be lost during "
                                         "formatting.",
                                         rule, formatPrompt}}));
    // "format" is an answer on this screen and not on the standard ones, so the word does nothing
    // unless the warning has been shown first.
    EXPECT_EQ(tap->answers.front(), QStringList({"reboot", "poweroff", "c", "format"}));
    EXPECT_EQ(window->formatDriveTarget, 2);
    EXPECT_EQ(run("userSayFormatDriveFromConsole", Q_ARG(int, 1)),
              std::vector<QStringList>({{rule, "Format TF card", rule,
                                         "Format your TF card to its original size. All data on the exFAT partition "
                                         "will be lost.",
                                         rule, formatPrompt}}));
    // An unknown target posts no screen, though the number is stored all the same, as the next
    // line shows.
    EXPECT_TRUE(run("userSayFormatDriveFromConsole", Q_ARG(int, 5)).empty());
    EXPECT_EQ(window->formatDriveTarget, 5);

    EXPECT_EQ(run("userSwitchBackupTargetFromConsole", Q_ARG(int, 2)),
              std::vector<QStringList>(
                  {messageScreen("Information", "The backup target device have been changed to \"USB disk\".")}));
    EXPECT_EQ(tap->answers.front(), standard);
    // 9 is no target: the choice stays where the call before put it, and the screen names the USB
    // disk again.
    EXPECT_EQ(run("userSwitchBackupTargetFromConsole", Q_ARG(int, 9)),
              std::vector<QStringList>(
                  {messageScreen("Information", "The backup target device have been changed to \"USB disk\".")}));

    // A task name that is not known is passed over without a screen, so a typing error does not
    // claim that something was turned off.
    EXPECT_TRUE(run("userOffAutoTaskFromConsole", Q_ARG(QString, "restore")).empty());
    // Here the card is not mounted either, yet the setting is taken: SetUp has given the
    // configuration a path of its own, so the card is not needed.
    EXPECT_EQ(run("userSetAutoInstallOSFromConsole", Q_ARG(QString, "/mnt/udisk/debian")),
              std::vector<QStringList>(
                  {messageScreen("Information", "\"Automatic installing\" has been turned ON (/mnt/udisk/debian).")}));
    EXPECT_EQ(QSettings(configFilePath(), QSettings::IniFormat).value("autoStart").toString(), "/mnt/udisk/debian");
    // In capitals where the test before used small letters: the task name is matched without
    // regard to case.
    EXPECT_EQ(
        run("userOffAutoTaskFromConsole", Q_ARG(QString, "INSTALL")),
        std::vector<QStringList>({messageScreen("Information", "\"Automatic installing\" has been turned off.")}));
    EXPECT_EQ(QSettings(configFilePath(), QSettings::IniFormat).value("autoStart").toString(), "");

    EXPECT_EQ(run("userNeedShowAutoInstallOSMenuFromConsole"),
              std::vector<QStringList>({{" ", "# Configure automatic installing:", "  No image files found", rule,
                                         ">>>Enter \"c\" to return."}}));
    EXPECT_EQ(tap->answers.front(), standard);
}

TEST_F(ConsoleScreens, StatusTextsAndTheOneKeyBackupOnASmallCard)
{
    struct Case {
        bool exists, mounted, readOnly;
        qint64 size, free;
        QString text;
    } cases[] = {
        {false, false, false, 0, 0, " (<none>)"},
        {true, false, false, 0, 0, " (<failed to mount>)"},
        {true, true, false, 1000, 0, " (<unable to check removable disk size>)"},
        {true, true, true, 30 * 1024 * 1024, 1024 * 1024, " ( - 1.0 GB free - 30.0 GB total - ext4 - <readonly>)"},
    };
    // The rows follow the order of the checks: no drive, not mounted, not measured, and then the
    // full text. A state found earlier hides the later ones, so each row has just one more thing
    // in order than the one above.
    for (const Case &c : cases) {
        gUdiskStatus.exists = c.exists;
        gUdiskStatus.mounted = c.mounted;
        gUdiskStatus.readOnly = c.readOnly;
        strcpy(gUdiskStatus.fsType, "ext4");
        gUdiskStatus.diskSize = c.size;
        // Sizes are in KiB: 1024 * 1024 give "1.0 GB" and thirty times that "30.0 GB".
        gUdiskStatus.availableKB = c.free;
        EXPECT_EQ(window->getUSBStatusConsoleDisplayText(), c.text);
    }
    EXPECT_EQ(window->getTFStatusConsoleDisplayText(), " (<failed to mount>)");
    // "ro" at the end of the options does not make the card read-only, so the text below has no
    // "<readonly>" mark.
    sys.write("/proc/mounts", "/dev/mmcblk0p1 " + gSDCardPath.toStdString() + " exfat rw,relatime,ro 0 0\n");
    // 3880000 / 1048576 is 3.70 and 15518000 / 1048576 is 14.80, hence "3.7 GB free" and "14.8 GB
    // total". The values are set by hand so that no real card is measured.
    window->tfCardAvailableSize = 3880000;
    window->tfCardSize = 15518000;
    EXPECT_EQ(window->getTFStatusConsoleDisplayText(), " (/dev/mmcblk0p1 - 3.7 GB free - 14.8 GB total - exfat)");

    // 15,500,001 KiB of flash needs more than an 18,000,000 KiB card.
    gOnboardFlashSize = 15500001;
    window->tfCardSize = 18000000;
    // start1KeyBackup is called directly and not through run(), so the screens of earlier steps
    // have to be cleared here.
    tap->lines.clear();
    window->start1KeyBackup(false);
    QCoreApplication::sendPostedEvents(window.get());
    const QString tooSmall =
        "The capacity of this TF card is not enough to backup eMMC Flash, please use a larger TF card.";
    EXPECT_EQ(tap->lines, std::vector<QStringList>({messageScreen("Error", tooSmall)}));
    // The refusal comes before the backup page is opened: the user stays on the main menu with the
    // message.
    EXPECT_FALSE(window->backupRestoreWidget->isVisible());
}

TEST_F(ConsoleScreens, TheBackupPageShowsATargetTooSmallInItsFirstPicture)
{
    // A 256 MiB flash: the card with 197 MiB free, the drive with a KiB too
    // few; each beside one with room enough.
    gOnboardFlashSize = 256 * 1024;
    sys.write("/proc/mounts", "/dev/mmcblk0p1 " + gSDCardPath.toStdString() + " exfat rw,relatime 0 0\n");
    // The refusal for the card names its partition, so the expected text takes the name from the
    // board and not from a fixed string.
    const QString node = board.getSDCardFatPartitionFullName();
    const struct Case {
        const char *state;
        int target;
        qint64 cardFree, usbFree;
        QString refusal;
    } cases[] = {
        {"card-too-small", 1, 197 * 1024, 0,
         "There is not enough free disk space on your TF card (" + node +
             "), it requires at least 256 MB of free disk space. "},
        {"card-room", 1, 256 * 1024, 0, ""},
        {"usb-too-small", 2, 0, 256 * 1024 - 1,
         "There is not enough free disk space on your removable disk, it requires at least 256 MB of free disk "
         "space. "},
        {"usb-room", 2, 0, 256 * 1024, ""},
    };
    window->resize(800, 480);
    window->show();
    BackupRestoreModeMainWidget *page = window->backupRestoreWidget;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // Set again in each round, because the window may measure the card itself as soon as
        // events run and would then overwrite them.
        window->tfCardSize = 15 * 1024 * 1024;
        window->tfCardAvailableSize = c.cardFree;
        gUdiskStatus.exists = gUdiskStatus.hasPartition1 = gUdiskStatus.mounted = true;
        gUdiskStatus.readOnly = false;
        strcpy(gUdiskStatus.fsType, "ext4");
        gUdiskStatus.diskSize = 1024 * 1024;
        // 262143 KiB is one short of the 262144 that the flash takes, and 262144 is just enough:
        // the two drive cases stand on either side of the limit.
        gUdiskStatus.availableKB = c.usbFree;
        // Set directly on the selector and not through switchTargetDevice, so that it is the
        // opening of the page, and no earlier switch, that has to find the refusal.
        page->selectorWidget->target = c.target;
        // The page as the menu opens it, before any tap.
        ASSERT_TRUE(QMetaObject::invokeMethod(window.get(), "userClickBackupRestoreButton"));
        const BRSelectorWidget *s = page->selectorWidget;
        EXPECT_EQ(s->statusLabel->text(), c.refusal);
        EXPECT_EQ(s->backupButton->isEnabled(), c.refusal.isEmpty());
        // Red is checked in both directions: a target with room must also lose the red that the
        // refused case before it left on the labels.
        EXPECT_EQ(s->statusLabel->styleSheet().contains("red"), !c.refusal.isEmpty());
        EXPECT_EQ(s->sizeLabel->styleSheet().contains("red"), !c.refusal.isEmpty());
        // Taken before any event runs: the window measures the real card
        // again once the events come, and the picture must show what was
        // asserted above.
        EXPECT_TRUE(testsupport::savePicture(page, QStringLiteral("backuppage-first-") + c.state)) << c.state;
    }
}

namespace
{
// Opens the name dialog and accepts it with the text.
void acceptName(BackupRestoreModeMainWidget *page, const QString &text)
{
    // A failed ASSERT in here ends this helper and not the test that called it. A box that comes
    // up after accept() has to be answered, so the caller keeps a BoxAnswerer alive around the
    // call.
    page->backupButtonClicked();
    auto dialogs = page->findChildren<QInputDialog *>();
    ASSERT_FALSE(dialogs.isEmpty());
    // The last dialog is the one just opened; one from an earlier call may still be a child of the
    // page.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialogs.back()->isVisible(); }, 60000));
    dialogs.back()->setTextValue(text);
    dialogs.back()->accept();
    QCoreApplication::processEvents();
}
} // namespace

TEST_F(BackupPage, TypedNamesAreCheckedNotWrittenBeforeTheBackup)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const std::string medium = gUDiskPath.toStdString();
    sh("mkdir -p " + shq(medium));
    // A real mount, because the names are judged by whether they lie on the medium mounted at this
    // path; a plain directory would belong to the file system around it.
    ASSERT_EQ(sh("mount -t tmpfs -o size=64m tmpfs " + shq(medium)), 0);
    // 1 MiB of flash against 64 MiB free, so that no name below is refused for want of room.
    gOnboardFlashSize = 1024;
    setUdisk(true, true, false, "tmpfs", 65536, 65536);
    page->switchTargetDevice(2);
    write_file(medium + "/old.raw", "previous backup");
    // The link itself lies on the medium, so the check of the place alone would let it through and
    // the copy would go wherever it points.
    ASSERT_EQ(symlink("/dev/null", (medium + "/link.raw").c_str()), 0);

    {
        // Each block has its own answerer, so that its texts are those of the names in this block
        // and one answerer is gone before the next begins.
        BoxAnswerer ok("OK");
        acceptName(page.get(), "/dev/null");
        acceptName(page.get(), gUDiskPath + "/link.raw");
        EXPECT_EQ(ok.texts, QStringList({"Can't write file: /dev/null.\n/dev/null is not on the USB disk mounted at " +
                                             gUDiskPath + ".",
                                         "Can't write file: " + gUDiskPath + "/link.raw.\n" + gUDiskPath +
                                             "/link.raw is a symbolic link; a backup never follows links."}));
    }
    {
        // The file made would be the name cut at the NUL, not the one shown.
        BoxAnswerer ok("OK");
        // One from each kind: NUL, a control character below the space, DEL, and one from the
        // range above it at 0x9b, which a test for codes under 0x20 would miss.
        for (const QChar c : {QChar(0), QChar('\t'), QChar(0x7f), QChar(0x9b)}) {
            const QString name = gUDiskPath + "/cut" + c + "here.raw";
            acceptName(page.get(), name);
            EXPECT_EQ(ok.texts.value(ok.texts.size() - 1),
                      "Can't write file: " + name + ".\nA backup file name may not hold control characters.")
                << int(c.unicode());
        }
        // One box for each of the four names. The loop looks at the last text alone, so a box too
        // many would show here.
        EXPECT_EQ(ok.texts.size(), 4);
    }
    {
        // Refused before the copy, not after it: the companion folder's
        // name would not fit, or the installer would never list the file.
        BoxAnswerer ok("OK");
        // 251 letters and ".raw" make 255 bytes, as much as Linux allows for a name, so the file
        // alone would fit. Its folder adds ".d" and would need 257, which is why the limit is 253.
        const QString longName = gUDiskPath + "/" + QString(251, QLatin1Char('n')) + ".raw";
        acceptName(page.get(), longName);
        acceptName(page.get(), gUDiskPath + "/.backup.raw");
        EXPECT_EQ(ok.texts,
                  QStringList({"Can't write file: " + longName + ".\nThe name " + longName.mid(gUDiskPath.size() + 1) +
                                   " is too long for the USB disk: "
                                   "with its folder " +
                                   longName.mid(gUDiskPath.size() + 1) + ".d it may have at most 253 bytes.",
                               "Can't write file: " + gUDiskPath +
                                   "/.backup.raw.\nA backup file name may not begin with a dot."}));
    }
    // After a refusal the user is back at the selector and can try another name.
    EXPECT_TRUE(page->selectorWidget->isVisible());
    {
        BoxAnswerer no("No");
        acceptName(page.get(), gUDiskPath + "/old.raw");
        EXPECT_EQ(no.texts, QStringList({gUDiskPath + "/old.raw already exists. Do you want to replace it?"}));
    }
    EXPECT_FALSE(page->backupThread->isRunning());
    // Neither the question nor the answer "No" may touch the old file; opening it for writing as a
    // trial would already have emptied it.
    EXPECT_EQ(read_file(medium + "/old.raw"), "previous backup");
    EXPECT_TRUE(page->selectorWidget->isVisible());
    // Detached at once even if something still has a file open on it, so that the temporary
    // directory under it can be removed.
    umount2(medium.c_str(), MNT_DETACH);
}

TEST_F(BackupPage, ReplacingWhereTheMediumCannotHoldBothSaysFirstThatTheOldGoes)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const std::string medium = gUDiskPath.toStdString();
    sh("mkdir -p " + shq(medium));
    ASSERT_EQ(sh("mount -t tmpfs -o size=64m tmpfs " + shq(medium)), 0);
    setUdisk(true, true, false, "tmpfs", 65536, 65536);
    page->switchTargetDevice(2);
    // Real bytes and not a sparse file, so that the space is in fact used: 30 of the 64 MiB are
    // gone and about 34 are left.
    ASSERT_EQ(sh("head -c 30M /dev/zero > " + shq(medium + "/old.raw")), 0);
    const struct {
        qint64 flashKiB;
        QString text;
    } cases[] = {
        {20 * 1024, gUDiskPath + "/old.raw already exists. Do you want to replace it?"},
        {40 * 1024, gUDiskPath + "/old.raw already exists. There is not enough free disk space on your removable "
                                 "disk for both backups, so it will be deleted before the new backup starts. Do you "
                                 "want to continue?"},
    };
    // 20 MiB fit beside the old file into the 34 left, so the plain question is enough. 40 MiB do
    // not, but would fit into the 64 without the old file, so the question must say that the old
    // backup is lost before the new one exists.
    for (const auto &c : cases) {
        gOnboardFlashSize = c.flashKiB;
        BoxAnswerer no("No");
        acceptName(page.get(), gUDiskPath + "/old.raw");
        EXPECT_EQ(no.texts, QStringList({c.text}));
        EXPECT_FALSE(page->backupThread->isRunning());
        // The size is checked after "No" in both cases: even where the old file would have to go,
        // it goes after the consent and not while the question is open.
        EXPECT_EQ(QFileInfo(gUDiskPath + "/old.raw").size(), 30 * 1024 * 1024);
    }
    umount2(medium.c_str(), MNT_DETACH);
}

// The drive (or the card) went after the page was drawn: "Yes, Format"
// runs nothing, says so on the touch screen as on the console, and the page
// no longer shows the drive's sizes and format button.
TEST_F(BackupPage, FormattingWithoutADriveRunsNothing)
{
    int ran = 0, done = 0;
    // Takes the place of the format script. The comma counts the call and then returns 0, a
    // success, so a format that did start would show in ran and in done.
    page->formatRunner = [&](const QString &, const QString &) { return ++ran, 0; };
    QObject::connect(page.get(), &BackupRestoreModeMainWidget::formatDone, [&](int) { ++done; });
    setUdisk(true, true, false, "ext4", 64 * 1024 * 1024, 32 * 1024 * 1024);
    page->switchTargetDevice(2);
    // First the state with the drive, so that the checks at the end show a change and not a button
    // that was hidden from the start.
    ASSERT_TRUE(page->selectorWidget->formatUDiskButton->isVisible());
    ASSERT_TRUE(page->selectorWidget->sizeLabel->text().contains("Removable disk size"));
    // The header alone: neither the drive nor the card is listed any more, while gUdiskStatus
    // still describes the drive as it was when the page was drawn.
    sys.write("/proc/partitions", "major minor  #blocks  name\n");
    {
        BoxAnswerer yes("Yes, Format");
        page->formatUDiskButtonClicked();
        EXPECT_EQ(yes.texts.value(0),
                  "Format your drive as ext4. All data on the drive will be lost. Do you want to continue?");
    }
    // A value of its own, apart from the script's exit status, so that a caller can tell a format
    // that was not started from one that failed.
    EXPECT_EQ(page->formatTFCard(), kFormatNotRun);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(done, 0);
    QStringList shown;
    // The refusals do not wait for an answer, so both boxes are still open here. They are closed
    // as they are read, so that a later test does not find them.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
            shown << box->text();
            box->close();
        }
    // The order of the top-level widgets is not fixed, so the texts are sorted before they are
    // compared.
    shown.sort();
    EXPECT_EQ(shown, QStringList({"No TF card were found!", "No removable disk were found!"}));
    EXPECT_FALSE(page->selectorWidget->formatUDiskButton->isVisible());
    EXPECT_EQ(page->selectorWidget->statusLabel->text(), "No removable disk were found!");
    EXPECT_FALSE(page->selectorWidget->sizeLabel->text().contains("Removable disk size"));
    QCoreApplication::sendPostedEvents(&recorder);
    ASSERT_EQ(recorder.events.size(), 2u); // the two refusals on the console
}

TEST_F(BackupPage, FormattingADiskThatAnotherJobHoldsRunsNothing)
{
    int ran = 0, done = 0;
    page->formatRunner = [&](const QString &, const QString &) { return ++ran, 0; };
    QObject::connect(page.get(), &BackupRestoreModeMainWidget::formatDone, [&](int) { ++done; });
    // The card is there this time, with its partition, so the claim on it is the one thing that
    // can stop the format.
    sys.write("/proc/partitions", "major minor  #blocks  name\n 179 0 31000000 mmcblk0\n 179 1 30000000 mmcblk0p1\n");
    sys.write("/dev/mmcblk0", "");
    TargetClaim backup;
    // Taken the way a running backup takes it, and held until release() below; take() returns 0
    // when the disk is now ours.
    ASSERT_EQ(backup.take({"/dev/mmcblk0"}, TargetClaim::Backup), 0);
    EXPECT_EQ(page->formatTFCard(), kFormatNotRun);
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(done, 0);
    QStringList shown;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) {
            shown << box->text();
            // A refusal is an error, with the error icon as every other.
            EXPECT_EQ(box->icon(), QMessageBox::Critical);
            box->close();
        }
    EXPECT_EQ(shown, QStringList({"/dev/mmcblk0 is in use by a backup."}));
    // Once the other job has ended the format runs, and holds the disk as a
    // format while its script runs.
    backup.release();
    QString whileFormatting;
    // Runs in the place of the script, so it sees the claims as they are in the middle of a
    // format. It tries to take the disk for a backup and keeps the refusal it gets.
    page->formatRunner = [&](const QString &, const QString &) {
        TargetClaim other;
        QString busy;
        // Starts as something other than a format, so that "a format" in the text below can only
        // come from what take() reported.
        TargetClaim::Purpose holder = TargetClaim::Installation;
        const int rc = other.take({"/dev/mmcblk0"}, TargetClaim::Backup, &busy, &holder);
        whileFormatting = TargetClaim::refusal(busy, rc, holder);
        return ++ran, 0;
    };
    EXPECT_EQ(page->formatTFCard(), 0);
    // Still 1 after two attempts: the refused one did not reach the runner.
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(whileFormatting, "/dev/mmcblk0 is in use by a format.");
}

TEST_F(ConsoleScreens, OneKeyBackupStopsWhenTheFormatFails)
{
    sys.write("/proc/partitions", "major minor  #blocks  name\n 179 0 31000000 mmcblk0\n 179 1 30000000 mmcblk0p1\n");
    // The kernel counts this size in sectors of 512 bytes: 62000000 of them are the same 31000000
    // KiB as in the partition table above, so both sources agree on the card.
    sys.write("/sys/block/mmcblk0/size", "62000000\n");
    // About twice the flash of 15728640 KiB, so that the card passes the check of its capacity and
    // the run gets as far as the format.
    window->tfCardSize = 31000000;
    gOnboardFlashSize = 15 * 1024 * 1024;
    int ran = 0;
    // Counts the call and returns 3, an exit status that is neither success nor the mark of a
    // format not run; the message must carry this very number.
    window->backupRestoreWidget->formatRunner = [&](const QString &, const QString &) { return ++ran, 3; };
    tap->lines.clear();
    window->start1KeyBackup(false);
    QCoreApplication::sendPostedEvents(window.get());
    EXPECT_EQ(ran, 1);
    ASSERT_FALSE(tap->lines.empty());
    // The last screen is compared, since others may be posted on the way to the format.
    EXPECT_EQ(tap->lines.back(), messageScreen("Error", "Failed to format your TF card (exit status 3)."));
    EXPECT_FALSE(window->backupRestoreWidget->backupThread->isRunning());
    // No file name was handed to the thread either: the run stopped before the backup was
    // prepared, and not just before the thread was started.
    EXPECT_TRUE(window->backupRestoreWidget->backupThread->imageFile.isEmpty());
}
