// The backup page on the panels the program runs on, from 480 by 800
// portrait to 1920 by 1080: the file-name dialog, the on-screen keyboard
// over it and the page's message boxes must all be usable by a finger.
// The page stands for the whole screen here, as it is the window the
// keyboard lies over. A picture of each state goes to <build>/pictures/.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "board/globals.h"
#include "board/udiskstatus.h"
#include "screens/tdetailwidgetbase.h"
#include "screens/textfit.h"
#include "screens/ttoolbarbutton.h"
#include "shell/im.h"
#include "shell/key.h"
#include "shell/keyboard.h"
#include "tests/backup/backup_support.h"
#include "tests/support/boards.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QImage>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

using namespace backuptest;
using namespace testsupport;

namespace
{
// In pixels and not scaled, so it is the floor on the smallest panel; the selector test also asks
// for this times the panel's scale.
constexpr int kFinger = 40; // the least a control measures in each direction

struct PanelSize {
    int width, height;
};

// Gives "480x800" for a 480 by 800 panel. It ends both the test names and the picture names, so it
// keeps to letters and digits, which is what googletest accepts in a parameter's name.
std::string sizeName(const PanelSize &s)
{
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// googletest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of PanelSize.
void PrintTo(const PanelSize &s, std::ostream *os)
{
    *os << sizeName(s);
}

// What a message box showed while it was open.
struct BoxSeen {
    // Stays false when no box came up, and then every other field is empty. Once true, later boxes
    // are neither noted nor answered.
    bool shown = false;
    QString title, text, defaultLabel, escapeLabel, titleShown;
    // The box's geometry is that of a top-level window, while titleRect is in the box's own
    // coordinates, like the buttons.
    QRect geometry, titleRect;
    QList<QRect> buttons; // in the box's coordinates
    // Filled together with buttons, so the same index gives the label of a rectangle.
    QStringList labels;
    bool titleAboveText = false;
    bool framed = false; // a dark line round the box, on every side
};

// Runs an action that opens a modal message box, notes the box and closes
// it with the button of the given label.
BoxSeen answerBox(const std::function<void()> &open, const QString &answer, const QString &picture)
{
    BoxSeen seen;
    // The action blocks in the modal box's own event loop, so the box can only be inspected from a
    // timer that fires inside that loop. The timer is therefore started before the action is
    // called.
    QTimer poll;
    poll.setInterval(20);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(w);
            if (!box || !box->isVisible() || seen.shown)
                continue;
            // Set before anything else is noted, so that a later tick of the timer, which keeps
            // running until this function returns, cannot overwrite the record.
            seen.shown = true;
            seen.title = box->windowTitle();
            seen.text = box->text();
            seen.geometry = box->geometry();
            seen.defaultLabel = box->defaultButton() ? box->defaultButton()->text() : QString();
            seen.escapeLabel = box->escapeButton() ? box->escapeButton()->text() : QString();
            // The title is shown inside the box, above the message.
            for (QLabel *label : box->findChildren<QLabel *>()) {
                if (label->isVisible() && label->text() == box->windowTitle()) {
                    seen.titleShown = label->text();
                    seen.titleRect = QRect(label->mapTo(box, QPoint(0, 0)), label->size());
                }
            }
            // A second pass, because the title's rectangle must be known first, whatever order the
            // labels come in. Without a visible title the rectangle is empty and the result is
            // false. A title from y 10 with height 20 has its bottom at 29, so a message starting
            // at 30 counts as below it.
            for (QLabel *label : box->findChildren<QLabel *>()) {
                if (label->text() == box->text())
                    seen.titleAboveText =
                        !seen.titleRect.isEmpty() && seen.titleRect.bottom() < label->mapTo(box, QPoint(0, 0)).y();
            }
            QAbstractButton *chosen = nullptr;
            for (QAbstractButton *b : box->buttons()) {
                seen.buttons << QRect(b->mapTo(box, QPoint(0, 0)), b->size());
                seen.labels << b->text();
                if (b->text() == answer)
                    chosen = b;
            }
            // Samples the middle of each edge: for a 400 by 200 image the points (0,100),
            // (399,100), (200,0) and (200,199). Each must be darker than half of the 0 to 255 grey
            // range. The width check comes first so that an empty image is never read.
            const QImage image = box->grab().toImage();
            const int iw = image.width(), ih = image.height();
            seen.framed = iw > 0 && qGray(image.pixel(0, ih / 2)) < 128 && qGray(image.pixel(iw - 1, ih / 2)) < 128 &&
                          qGray(image.pixel(iw / 2, 0)) < 128 && qGray(image.pixel(iw / 2, ih - 1)) < 128;
            // Taken before the button is clicked, as the click closes the box. If no button has
            // the asked label, the box is rejected instead, so the action can still return.
            EXPECT_TRUE(savePicture(box, picture));
            if (chosen)
                chosen->click();
            else
                box->reject();
            // Leaves the loop at once, since closing the box may have destroyed widgets that the
            // list being walked still points to.
            return;
        }
    });
    poll.start();
    open();
    return seen;
}

// Runs each test on a fresh page sized to one panel. The page depends on global state, so SetUp
// saves the globals and sets them before building the page, and TearDown destroys the page before
// putting them back. The keyboard frame is a member and so outlives the page.
class TouchSizes : public ::testing::TestWithParam<PanelSize>
{
protected:
    void SetUp() override
    {
        savedFlash = gOnboardFlashSize;
        savedUDisk = gUDiskPath;
        savedSDCard = gSDCardPath;
        savedExists = gUdiskStatus.exists;
        setTestBoard(board, "Kelvra-T1");
        gOnboardFlashSize = 15 * 1024 * 1024;
        gUDiskPath = QString::fromStdString(dir / "udisk");
        gSDCardPath = QString::fromStdString(dir / "sdcard");
        gUdiskStatus.exists = false;
        // An empty mount table, so the page starts with nothing mounted whatever the machine
        // running the test has.
        sys.write("/proc/mounts", "");
        page = std::make_unique<BackupRestoreModeMainWidget>();
        // Placed at the origin so that screen coordinates and page coordinates are the same; the
        // dialog's geometry is later compared directly with the page's rectangle.
        page->setGeometry(QRect(QPoint(0, 0), QSize(GetParam().width, GetParam().height)));
        page->show();
        page->activateWindow();
        // Keyboard focus needs an active window. A failure here skips the test body, but TearDown
        // still runs and restores the globals.
        ASSERT_TRUE(QTest::qWaitForWindowActive(page.get()));
    }
    void TearDown() override
    {
        page.reset();
        gOnboardFlashSize = savedFlash;
        gUDiskPath = savedUDisk;
        gSDCardPath = savedSDCard;
        gUdiskStatus.exists = savedExists;
    }
    QString picture(const QString &state) const
    {
        return state + QLatin1Char('-') + QString::fromStdString(sizeName(GetParam()));
    }
    // Asks for a backup and waits for the file-name dialog and its keyboard.
    QInputDialog *openNameDialog()
    {
        // The offscreen platform leaves no window active after a box has
        // closed; the panel's window server activates the one below.
        page->activateWindow();
        // EXPECT rather than ASSERT in this method, because ASSERT can only be used in a function
        // returning void. After a timeout the result may be null, so callers check it before use.
        EXPECT_TRUE(QTest::qWaitForWindowActive(page.get()));
        page->backupButtonClicked();
        QInputDialog *dialog = nullptr;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // Looked up again on each round, as the dialog may not exist yet on the first
                // ones. The keyboard is awaited too, because the callers measure and tap it.
                dialog = page->findChild<QInputDialog *>();
                return dialog && dialog->isVisible() && im.keyboard()->isVisible();
            },
            3000));
        return dialog;
    }

    IMFrame im;
    TempDir dir{"sizes"};
    FakeSysRoot sys;
    BoardHardwareInfo board;
    std::unique_ptr<BackupRestoreModeMainWidget> page;
    EventRecorder recorder;

private:
    // Keeps a pointer to board, so it is declared after it: members are destroyed in reverse
    // order, and this one goes first.
    RunningBoard running{&board};
    qint64 savedFlash = 0;
    QString savedUDisk, savedSDCard;
    bool savedExists = false;
};

TEST_P(TouchSizes, PageKeepsTheDetailScreensFrame)
{
    // The same title line and back button as the install screen.
    // On a larger panel it is the frame of the 800 by 480 one, drawn larger.
    auto *frame = qobject_cast<TDetailWidgetBase *>(page.get());
    ASSERT_NE(frame, nullptr);
    const qreal scale = panelScale(page->width(), page->height());
    const int button = qRound(58 * scale);
    const int title = qRound(68 * scale);
    EXPECT_EQ(frame->backButton->geometry(), QRect(5, 5, button, button));
    // Built from two corner points, which QRect takes as inclusive. At scale 1 on a panel 800 wide
    // they are (68,0) and (736,67), a title 669 wide and 68 high.
    EXPECT_EQ(frame->titleLabel->geometry(),
              QRect(QPoint(button + 10, 0), QPoint(page->width() - button - 6, title - 1)));
    EXPECT_NEAR(QFontInfo(frame->titleLabel->font()).pointSizeF(), 24 * scale, 0.5);
    EXPECT_EQ(frame->titleLabel->text(), "eMMC Flash backup and restore");
    // Fills the page below the title with a margin of 5 on the other sides: at scale 1 on 800 by
    // 480 it starts at (5,68), measures 790 by 407 and ends 5 short of the bottom.
    EXPECT_EQ(page->selectorWidget->geometry(), QRect(5, title, page->width() - 10, page->height() - title - 5));
    QCoreApplication::processEvents();
    EXPECT_TRUE(savePicture(page.get(), picture("backuppage-selecting")));
}

TEST_P(TouchSizes, SelectorRowsTakeAFingerAndGrowWithThePanel)
{
    const qreal scale = panelScale(page->width(), page->height());
    BRSelectorWidget *selector = page->selectorWidget;
    for (int target : {1, 2}) {
        SCOPED_TRACE(target);
        // Set before the slot is called, so that the rows are laid out for this target with its
        // format button.
        gUdiskStatus.exists = target == 2; // the USB drive's format button shows
        if (target == 1)
            selector->tfCardButtonClickedSlot();
        else
            selector->usbDiskButtonClickedSlot();
        QCoreApplication::processEvents();
        QList<QRect> rows;
        for (QPushButton *b : selector->findChildren<QPushButton *>()) {
            if (!b->isVisibleTo(selector))
                continue;
            SCOPED_TRACE(b->text().toStdString());
            EXPECT_GE(b->width(), kFinger);
            EXPECT_GE(b->height(), kFinger);
            // One pixel is allowed for rounding in the layout. At scale 1.5 the target is 60 and
            // 59 still passes; at scale 1 the stricter check above decides.
            EXPECT_GE(b->height(), qRound(kFinger * scale) - 1) << "smaller than a larger panel's finger target";
            const int base = (b == selector->tfCardButton || b == selector->usbDiskButton) ? 16 : 18;
            EXPECT_NEAR(QFontInfo(b->font()).pixelSize(), base * scale, 1.5) << "drawn at another size";
            for (const QRect &other : std::as_const(rows))
                EXPECT_FALSE(b->geometry().intersects(other));
            // Added after the comparison, so each button is checked against the earlier ones and
            // never against itself.
            rows << b->geometry();
        }
        // Keeps the loop from passing merely because few or no buttons were visible.
        EXPECT_GE(rows.size(), 4);
        EXPECT_NEAR(selector->headLabel->font().pixelSize(), 20 * scale, 1);
        EXPECT_TRUE(savePicture(page.get(), picture(QStringLiteral("backuppage-selecting-target%1").arg(target))));
    }
}

TEST_P(TouchSizes, FileNameDialogCoversThePageAndTheKeyboardFitsTheScreen)
{
    QInputDialog *dialog = openNameDialog();
    ASSERT_NE(dialog, nullptr);
    Keyboard *kb = im.keyboard();
    const QRect screen = page->rect();

    EXPECT_EQ(dialog->geometry(), screen) << "the dialog covers the page, title and back button included";
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    ASSERT_NE(buttons, nullptr);
    ASSERT_EQ(buttons->buttons().size(), 2);
    for (QAbstractButton *b : buttons->buttons()) {
        EXPECT_GE(b->height(), kFinger) << b->text().toStdString();
        EXPECT_GE(b->width(), kFinger) << b->text().toStdString();
    }

    // The suggestion is there to be edited: a key adds to its end.
    auto *field = dialog->findChild<QLineEdit *>();
    ASSERT_NE(field, nullptr);
    ASSERT_TRUE(field->hasFocus());
    // A selection would be replaced by the first key typed, and the suggested name would be lost.
    EXPECT_FALSE(field->hasSelectedText());
    EXPECT_EQ(field->cursorPosition(), field->text().size());

    // Every key on the screen and big enough for a finger, in both modes,
    // and the field stays in sight.
    ASSERT_EQ(kb->parentWidget(), page.get());
    // In page coordinates, to match the keyboard's geometry, which is relative to its parent; the
    // check above makes sure that parent is the page.
    const QRect fieldRect(field->mapTo(page.get(), QPoint(0, 0)), field->size());
    EXPECT_FALSE(kb->geometry().intersects(fieldRect)) << "the keyboard covers the field";
    // Above the keyboard, not far away at the top of a tall panel.
    if (kb->geometry().top() >= fieldRect.bottom()) {
        EXPECT_LE(kb->geometry().top() - fieldRect.bottom(), 200) << "the field stands far above the keyboard";
    }
    for (const char *mode : {"letters", "symbols"}) {
        SCOPED_TRACE(mode);
        QCoreApplication::processEvents();
        const QList<Key *> keys = kb->findChildren<Key *>();
        ASSERT_EQ(keys.size(), 33);
        for (Key *key : keys) {
            const QRect r(key->mapTo(page.get(), QPoint(0, 0)), key->size());
            EXPECT_TRUE(screen.contains(r)) << key->text().toStdString() << " at " << r.x() << "," << r.y() << " "
                                            << r.width() << "x" << r.height();
            EXPECT_GE(r.width(), kFinger) << key->text().toStdString();
            EXPECT_GE(r.height(), kFinger) << key->text().toStdString();
        }
        EXPECT_TRUE(savePicture(page.get(), picture(QStringLiteral("backuppage-naming-keyboard-") + mode)));
        // Tapped after both passes: the first tap brings up the symbols, the second returns to the
        // letters, so the typing below starts in the mode the loop began with.
        QTest::mouseClick(kb->chaNumKey, Qt::LeftButton);
    }

    // Typing adds to the suggested name.
    const QString suggested = field->text();
    QTest::mouseClick(kb->commaKey, Qt::LeftButton);
    EXPECT_EQ(field->text(), suggested + ",");
    dialog->reject();
}

// Each case opens one box and closes it with its harmless answer, so nothing is formatted or
// cancelled. That same answer must be both the default and the escape button, so a stray Enter or
// Escape does no harm either.
TEST_P(TouchSizes, MessageBoxesHaveAFrameATitleAndFingerSizedButtons)
{
    gUdiskStatus.exists = true;
    struct Case {
        const char *name;
        std::function<void()> open;
        QString title, harmless;
        int buttons;
    } cases[] = {
        {"format-usb", [this] { page->formatUDiskButtonClicked(); }, "Format USB Drive", "No", 2},
        {"format-card", [this] { page->formatTFCardButtonClicked(); }, "Format TF card", "No", 2},
        {"cancel", [this] { page->cancel(true); }, "Question", "No", 2},
        {"cannot-write",
         [this] {
             // Runs while answerBox is already polling. The ticks during the wait for the dialog
             // find no message box, and the one raised by accepting the name is the first to be
             // noted.
             QInputDialog *dialog = openNameDialog();
             ASSERT_NE(dialog, nullptr);
             // The folder does not exist, so the file cannot be created there and accepting the
             // name leads to the error box.
             dialog->setTextValue(gUDiskPath + "/missing/folder/x.raw");
             dialog->accept();
         },
         "Error", "OK", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const BoxSeen seen = answerBox(c.open, c.harmless, picture(QStringLiteral("messagebox-") + c.name));
        ASSERT_TRUE(seen.shown);
        EXPECT_EQ(seen.title, c.title);
        EXPECT_EQ(seen.titleShown, c.title) << "no window manager shows the title";
        EXPECT_TRUE(seen.titleAboveText);
        EXPECT_TRUE(seen.framed);
        EXPECT_EQ(seen.defaultLabel, c.harmless);
        EXPECT_EQ(seen.escapeLabel, c.harmless);
        ASSERT_EQ(seen.buttons.size(), c.buttons) << seen.labels.join(',').toStdString();
        for (int i = 0; i < seen.buttons.size(); ++i) {
            EXPECT_GE(seen.buttons[i].height(), kFinger) << seen.labels[i].toStdString();
            EXPECT_TRUE(QRect(QPoint(0, 0), seen.geometry.size()).contains(seen.buttons[i]));
        }
        EXPECT_LE(seen.geometry.width(), GetParam().width) << "wider than the panel";
        QCoreApplication::processEvents();
    }
}

TEST_P(TouchSizes, AfterTheEndTheTitleSaysSoAndTheBackButtonLooksDisabled)
{
    // The panel as a backup leaves it when its thread has posted the end.
    page->selectorWidget->hide();
    page->progressWidget->show();
    page->backButton->setEnabled(false);
    page->titleLabel->setText(QStringLiteral("Backing up eMMC Flash to TF card ..."));
    page->progressWidget->prepareUIToTransfer(QStringLiteral("Backing up eMMC Flash to x.raw"), 1 << 30);
    // Lives on the stack and goes straight to the handler. Posting it would hand it to the event
    // queue, which deletes its events.
    OnboardFlashBackupAndRestoreFinishThreadEvent finish;
    page->handleBackupEvent(&finish);
    QCoreApplication::processEvents();
    EXPECT_EQ(page->progressWidget->messageLabel->text(), QStringLiteral("All done."));
    EXPECT_TRUE(page->titleLabel->text().startsWith(QStringLiteral("Backed up eMMC Flash to ")))
        << page->titleLabel->text().toStdString();
    // A point near the corner shows the button's background, not its icon.
    EXPECT_EQ(page->backButton->grab().toImage().pixelColor(1, 1), QColor(238, 238, 238)) << "drawn as pressed";
    // Finish is the 800 by 480 panel's button at the panel's scale, its text too.
    const qreal scale = panelScale(page->width(), page->height());
    QPushButton *finishButton = page->progressWidget->actionButton;
    EXPECT_EQ(finishButton->text(), "Finish");
    EXPECT_EQ(finishButton->size(), QSize(qRound(200 * scale), qRound(48 * scale)));
    EXPECT_NEAR(QFontInfo(finishButton->font()).pixelSize(), 18 * scale, 1.5);
    EXPECT_TRUE(savePicture(page.get(), picture("backuppage-done")));
}

// Runs each of the five tests on each of the four panels, 20 in all, under names that end in the
// size, such as 1024x600.
INSTANTIATE_TEST_SUITE_P(Panels, TouchSizes,
                         ::testing::Values(PanelSize{480, 800}, PanelSize{800, 480}, PanelSize{1024, 600},
                                           PanelSize{1920, 1080}),
                         [](const ::testing::TestParamInfo<PanelSize> &info) { return sizeName(info.param); });

} // namespace
