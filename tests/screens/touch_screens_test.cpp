// The screens on the panel sizes in use, for a finger: two image sets whose
// titles differ only at their ends read differently in the list and in the
// tiles, the menu shows its entries whole, the target-device buttons are high
// enough to hit and show role, device and size whole, the title stops before
// the USB drive's icon and the status bar keeps the flash size; and the
// scrolling areas scroll by dragging. Pictures of every state go to
// <build>/pictures/.
#include "board/udiskstatus.h"
#include "board/util.h"
#include "engine/install/sdupdatethreadevent.h"
#include "engine/install/sdupdatethread.h"
#include "screens/installationrun.h"
#include "screens/deviceselectdialog.h"
#include "screens/iconbutton.h"
#include "screens/osbutton.h"
#include "screens/targetdevicebutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "screens/ttoolbarbutton.h"
#include "tests/screens/install_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QMap>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextEdit>
#include <QtMath>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

using screentest::Board;

namespace
{
const QString kStem = QStringLiteral("Debian 12 Bookworm Desktop with every package of the release for this board ");
const QString kFull = kStem + QStringLiteral("(full)");
const QString kMinimal = kStem + QStringLiteral("(minimal)");

QString sizeName(QSize size)
{
    return QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
}

QString joined(const QList<DrawnText> &pieces)
{
    QStringList texts;
    for (const DrawnText &piece : pieces)
        texts << piece.text;
    return texts.join(QLatin1Char(' '));
}

// Every piece lies whole in its rectangle.
void expectInside(const QList<DrawnText> &pieces, const QString &what)
{
    for (const DrawnText &piece : pieces) {
        const QFontMetrics fm(piece.font);
        EXPECT_LE(fm.horizontalAdvance(piece.text), piece.rect.width())
            << what.toStdString() << ": \"" << piece.text.toStdString() << "\" is cut";
    }
}

template <typename T> T *childOfType(QWidget *root)
{
    for (QWidget *w : root->findChildren<QWidget *>())
        if (auto *t = dynamic_cast<T *>(w))
            return t;
    return nullptr;
}

OSButton *buttonTitled(TOSSelectWidget &screen, const QString &title)
{
    for (OSButton *b : screen.buttons())
        if (b->text() == title)
            return b;
    return nullptr;
}

// The rightmost column of the menu item in which a pixel differs from the
// item's background (its commonest shade), -1 when there is none.
int inkRight(const QImage &image, const QRect &item)
{
    const QRect r = item & image.rect().adjusted(0, 0, -3, 0); // not the menu's frame
    QMap<int, int> shades;
    for (int x = r.left(); x <= r.right(); ++x)
        ++shades[image.pixelColor(x, r.center().y()).lightness()];
    int background = 0;
    for (auto it = shades.cbegin(); it != shades.cend(); ++it)
        if (it.value() > shades.value(background))
            background = it.key();
    for (int x = r.right(); x >= r.left(); --x)
        for (int y = r.top() + 2; y < r.bottom() - 1; ++y)
            if (qAbs(image.pixelColor(x, y).lightness() - background) > 60)
                return x;
    return -1;
}

// The board, its flash with a known model and the two sets; the OS
// selection screen in the chosen view, the summary and the device dialog.
struct Panel {
    Panel(int viewType)
    {
        installtest::partitions(board.root, {{"mmcblk2", 30 << 20}, {"sda", 15 << 20}});
        board.root.write("/sys/class/block/mmcblk2/device/name", "8GME4R\n");
        gCurrentBoardInfo->resetEMMCModelCache();
        savedFlashSize = gOnboardFlashSize;
        gOnboardFlashSize = 30 << 20;
        for (const auto &[dir, title] : {std::pair{"full", kFull}, std::pair{"minimal", kMinimal}}) {
            Board::put(board.card(std::string("sets/") + dir + "/partmap.txt"));
            Board::put(board.card(std::string("sets/") + dir + "/info.conf"),
                       "title=" + title.toStdString() + "\nversion=20240131\n");
        }
        Board::put(board.confFile(),
                   std::string("[UI]\nosListViewType=") + (viewType == OSButton::ICON_STYLE ? "icon" : "list") + "\n");
        window = &board.start();
        window->show();
        // The USB drive is there and usable: its icon is drawn.
        gUdiskStatus.exists = gUdiskStatus.mounted = gUdiskStatus.hasPartition1 = true;
    }
    ~Panel()
    {
        gOnboardFlashSize = savedFlashSize;
        gUdiskStatus.reCalcUdiskStatus();
        gCurrentBoardInfo->resetEMMCModelCache();
    }
    TOSSelectWidget &show(QSize size)
    {
        window->resize(size);
        Board::settle(50);
        window->grab(); // delivers the pending resizes
        return board.screen();
    }

    Board board;
    TMainWidget *window = nullptr;
    qint64 savedFlashSize = 0;
};

// A split set (parameter.txt with dtbo.img), so that the summary offers the
// device buttons; the system target is a USB drive with a model text.
OSConfig splitSet(const Board &board)
{
    OSConfig set = installtest::makeSet(board.udisk("split"), {{"parameter.txt", "CMDLINE: x"},
                                                               {"dtbo.img", "d"},
                                                               {"idbloader.img", "i"},
                                                               {"uboot.img", "u"},
                                                               {"misc.img", "m"},
                                                               {"resource.img", "r"},
                                                               {"kernel.img", "k"},
                                                               {"boot.img", "b"},
                                                               {"rootfs.img", "r"},
                                                               {"userdata.img", "d"}});
    set.os_partmap_txt = QStringLiteral("parameter.txt");
    set.osType = OSConfig::Debian;
    set.title = kFull;
    return set;
}

// A device button shows its role, its device, the type word and the size,
// none of them shortened, and is high enough for a finger.
void expectWholeDeviceButton(TargetDeviceButton *button, const QString &what)
{
    const QString text = joined(button->drawnTexts());
    const QString device = button->dev.model.isEmpty() ? button->dev.devName : button->dev.model.left(11);
    const QString size = Util::size_human(BoardHardwareInfo::getDiskSize(button->dev.devName) * 1024);
    SCOPED_TRACE((what + ": " + text).toStdString());
    EXPECT_GE(button->height(), 40);
    EXPECT_TRUE(text.startsWith(button->title));
    EXPECT_TRUE(text.contains(device));
    EXPECT_TRUE(text.contains(QStringLiteral("(%1)").arg(TargetDeviceButton::typeWord(button->dev.type))));
    EXPECT_TRUE(text.contains(size));
    EXPECT_FALSE(text.contains(QChar(0x2026)));
    expectInside(button->drawnTexts(), what);
}
} // namespace

inline void PrintTo(const QSize &size, std::ostream *os)
{
    *os << size.width() << "x" << size.height();
}

class PanelSizes : public ::testing::TestWithParam<QSize>
{
};

TEST_P(PanelSizes, ListTitlesMenuTitleAndStatusBar)
{
    const QSize size = GetParam();
    Panel panel(OSButton::LIST_STYLE);
    TOSSelectWidget &screen = panel.show(size);
    ASSERT_EQ(screen.buttons().size(), 2);
    testsupport::savePicture(panel.window, "touch-osselect-list-" + sizeName(size));

    // The two titles read differently, each keeping its end.
    OSButton *full = buttonTitled(screen, kFull);
    OSButton *minimal = buttonTitled(screen, kMinimal);
    ASSERT_TRUE(full && minimal);
    const QString fullText = joined(full->drawnTexts());
    const QString minimalText = joined(minimal->drawnTexts());
    EXPECT_NE(fullText, minimalText);
    EXPECT_TRUE(fullText.contains("(full)")) << fullText.toStdString();
    EXPECT_TRUE(minimalText.contains("(minimal)")) << minimalText.toStdString();
    expectInside(full->drawnTexts(), "list row");

    // The title line ends before the USB drive's icon.
    const QRect icon = screen.udiskIconRect();
    auto *title = childOfType<AutoZoomLabel>(&screen);
    ASSERT_NE(title, nullptr);
    for (const DrawnText &piece : title->drawnTexts()) {
        const QRect ink = QFontMetrics(piece.font).boundingRect(piece.rect, piece.flags, piece.text);
        EXPECT_LT(ink.right() + title->x(), icon.left()) << piece.text.toStdString();
    }

    // The status bar keeps the flash's size; the model gives way.
    ASSERT_FALSE(screen.isStatusBarHidden());
    const QList<DrawnText> bar = screen.statusBarTexts();
    ASSERT_FALSE(bar.isEmpty());
    EXPECT_TRUE(bar.first().text.startsWith("eMMC Flash: ")) << bar.first().text.toStdString();
    EXPECT_TRUE(bar.first().text.endsWith(" / " + Util::size_human(gOnboardFlashSize * 1024)))
        << bar.first().text.toStdString();
    expectInside(bar, "status bar");
    // On a larger panel the bar's texts grow with it.
    EXPECT_GE(QFontInfo(bar.first().font).pixelSize(), qFloor(10 * panelScale(size.width(), size.height())));

    // Every menu entry is drawn whole: the text that a menu with ample room
    // draws ends inside the item of the menu as it opens, which fits the screen.
    IconButton *menuButton = nullptr;
    for (MyButton *b : screen.findChildren<MyButton *>())
        if (auto *i = dynamic_cast<IconButton *>(b))
            menuButton = i;
    ASSERT_NE(menuButton, nullptr);
    QMenu menu(menuButton);
    menuButton->prepareMenu(menu);
    menu.adjustSize();
    const QImage shown = menu.grab().toImage();
    QMenu roomy(menuButton);
    menuButton->prepareMenu(roomy);
    roomy.setStyleSheet(IconButton::menuStyleSheet(600));
    roomy.adjustSize();
    const QImage ample = roomy.grab().toImage();
    ASSERT_GE(menu.actions().size(), 5);
    EXPECT_LE(menu.width(), size.width());
    for (QAction *a : menu.actions()) {
        const int end = inkRight(ample, roomy.actionGeometry(a));
        const QRect item = menu.actionGeometry(a);
        EXPECT_GT(end, item.left()) << a->text().toStdString();
        EXPECT_LE(end, item.right() - 25) << a->text().toStdString() << " is cut";
        EXPECT_EQ(inkRight(shown, item), end) << a->text().toStdString();
    }
    menu.show();
    testsupport::savePicture(&menu, "touch-osselect-menu-" + sizeName(size));
}

TEST_P(PanelSizes, TileTitles)
{
    const QSize size = GetParam();
    Panel panel(OSButton::ICON_STYLE);
    TOSSelectWidget &screen = panel.show(size);
    ASSERT_EQ(screen.buttons().size(), 2);
    testsupport::savePicture(panel.window, "touch-osselect-icon-" + sizeName(size));
    const QString fullText = joined(buttonTitled(screen, kFull)->drawnTexts());
    const QString minimalText = joined(buttonTitled(screen, kMinimal)->drawnTexts());
    EXPECT_NE(fullText, minimalText);
    EXPECT_TRUE(fullText.contains("full)")) << fullText.toStdString();
    EXPECT_TRUE(minimalText.contains("minimal)")) << minimalText.toStdString();
}

TEST_P(PanelSizes, DeviceButtonsOnTheSummaryAndInTheDialog)
{
    const QSize size = GetParam();
    Board board;
    installtest::partitions(board.root, {{"mmcblk2", 30 << 20}, {"sdb", 15 << 20}});
    installtest::usbDisk(board.root, "sdb", "/dev/null", 2, "Ultra Flash Drive 3.2 Gen 1");
    TDownloadDetailWidget detail;
    detail.resize(size);
    detail.loadUIForOS(splitSet(board), false);
    TPreviewWidget &page = *detail.previewWidget;
    page.systemDeviceButton->setDev(TargetDevice{4, "sdb", QStringLiteral("Ultra Flash Drive 3.2 Gen 1")});
    detail.show();
    Board::settle(30);
    detail.grab();
    testsupport::savePicture(&detail, "touch-summary-" + sizeName(size));
    expectWholeDeviceButton(page.bootDeviceButton, "summary boot");
    expectWholeDeviceButton(page.systemDeviceButton, "summary system");
    EXPECT_FALSE(page.bootDeviceButton->geometry().intersects(page.systemDeviceButton->geometry()));
    // Both break their texts alike, and each icon stands centred on its text.
    EXPECT_EQ(page.bootDeviceButton->drawnTexts().size(), page.systemDeviceButton->drawnTexts().size());
    for (TargetDeviceButton *b : {page.bootDeviceButton, page.systemDeviceButton}) {
        const QList<DrawnText> pieces = b->drawnTexts();
        ASSERT_FALSE(pieces.isEmpty());
        const int textCentre = (pieces.first().rect.top() + pieces.last().rect.bottom() + 1) / 2;
        EXPECT_LE(qAbs(b->iconRect().center().y() - textCentre), 1) << b->title.toStdString();
    }
    EXPECT_GE(page.logView->y(), page.systemDeviceButton->geometry().bottom());

    // The dialog opened over the detail screen's body.
    QWidget parent;
    parent.resize(size.width() - 10, size.height() - 73);
    DeviceSelectDialog dialog(&parent, 2, TargetDevice{1, "mmcblk2", QString()}, QString());
    dialog.adjustSize();
    dialog.grab();
    testsupport::savePicture(&dialog, "touch-devicedialog-" + sizeName(size));
    const auto buttons = dialog.findChildren<TargetDeviceButton *>();
    ASSERT_GE(buttons.size(), 3);
    for (TargetDeviceButton *b : buttons)
        if (b->dev.type != 7)
            expectWholeDeviceButton(b, "dialog " + b->dev.devName);
    EXPECT_LE(dialog.height(), size.height());
}

namespace
{
// One text of a screen as it stands: the font its widget gives it, what is
// drawn of it, and the widget's rectangle in the screen.
struct ScreenText {
    QFont font;
    QString drawn;
    // The title line fits itself to its place: it is held neither to the
    // others' size nor to being whole.
    bool fitsItself = false;
};

// The visible texts of the screen by what they say in whole, and its
// targets for a finger (buttons, check boxes) in the screen's coordinates.
struct ScreenState {
    std::map<QString, ScreenText> texts;
    std::map<QString, QRect> targets;
};

QString drawnOf(const QList<DrawnText> &pieces)
{
    return joined(pieces);
}

ScreenState stateOf(QWidget *root)
{
    ScreenState state;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : std::as_const(widgets)) {
        if (w != root && !w->isVisibleTo(root))
            continue;
        const QRect place(w->mapTo(root, QPoint(0, 0)), w->size());
        if (auto *device = qobject_cast<TargetDeviceButton *>(w)) {
            state.texts[device->title] = {device->font(), drawnOf(device->drawnTexts())};
            state.targets[device->title] = place;
        } else if (auto *label = qobject_cast<QLabel *>(w)) {
            if (label->text().isEmpty())
                continue;
            auto *own = dynamic_cast<TextDrawing *>(w);
            state.texts[label->text()] = {label->font(), own ? drawnOf(own->drawnTexts()) : label->text(),
                                          dynamic_cast<AutoZoomLabel *>(w) != nullptr};
        } else if (qobject_cast<TToolBarButton *>(w)) {
            state.targets[QStringLiteral("back button")] = place;
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            // A set's title among look-alikes is shortened by design; its
            // size is held to the others'.
            if (!button->text().isEmpty())
                state.texts[button->text()] = {button->font(), button->text()};
            state.targets[button->text().isEmpty() ? QLatin1String(w->metaObject()->className()) : button->text()] =
                place;
        } else if (auto *view = qobject_cast<QTextEdit *>(w)) {
            state.texts[QStringLiteral("summary view")] = {view->font(), QString()};
        }
    }
    if (auto *screen = qobject_cast<TOSSelectWidget *>(root)) {
        const QList<DrawnText> bar = screen->statusBarTexts();
        const char *const names[] = {"bar flash", "bar memory", "bar address", "version"};
        for (int i = 0; i < bar.size() && i < 4; ++i)
            state.texts[QLatin1String(names[i])] = {bar[i].font, bar[i].text};
    }
    return state;
}

// The completion of an installation onto the onboard flash of a Rockchip
// board, whose text is the longest the page shows.
struct Completion {
    explicit Completion(QSize size)
    {
        tools.add("resize2fs");
        tools.add("fw_setenv");
        installtest::partitions(board.root, {{"mmcblk2", 30 << 20}});
        OSConfig set = installtest::makeSet(board.udisk("done"), {{"boot.img", "b"}, {"rootfs.img", "r"}});
        set.osType = OSConfig::Android;
        set.noResizeFs = true;
        detail.resize(size);
        detail.loadUIForOS(set, false);
        // Not shown: showing the progress page starts the writing.
        detail.nextButtonClicked();
        // Started onto no device, so that the finish is taken as from a run
        // that wrote.
        const TargetDevice none{TargetDevice::NullDevice, "null", ""};
        detail.progressWidget->targetDeviceChanged(none, none);
        EXPECT_TRUE(detail.progressWidget->run()->start(false, false, {}));
        detail.progressWidget->run()->thread()->wait();
        SDUpdateFinishThreadEvent finish;
        finish.bootDevice = finish.systemDevice = TargetDevice{TargetDevice::OnboardEMMC, "mmcblk2", QString()};
        detail.handleFinishEvent(&finish);
        EXPECT_TRUE(QTest::qWaitFor([this] { return detail.progressWidget->run()->hasEnded(); }, 20000));
        detail.grab(); // delivers the pending resizes and polishes the style sheets
    }
    Board board;
    testsupport::FakeTools tools;
    TDownloadDetailWidget detail;
};
} // namespace

// Every text of the completion, the summary and the OS selection with its
// status bar grows with the panel as the 800 by 480 one draws it, stays
// whole, and every target takes a finger.
TEST_P(PanelSizes, EverythingScalesAlikeAndEveryTargetTakesAFinger)
{
    const QSize size = GetParam();
    const QSize reference(800, 480);
    const struct {
        const char *name;
        std::function<ScreenState(QSize, bool)> show;
    } screens[] = {
        {"completion",
         [](QSize z, bool picture) {
             Completion done(z);
             EXPECT_TRUE(done.detail.progressWidget->finishButton->isVisibleTo(&done.detail));
             EXPECT_TRUE(done.detail.progressWidget->statusLabel->text().startsWith("All done, please eject"));
             if (picture)
                 testsupport::savePicture(&done.detail, "scale-completion-" + sizeName(z));
             return stateOf(&done.detail);
         }},
        {"summary",
         [](QSize z, bool picture) {
             Board board;
             installtest::partitions(board.root, {{"mmcblk2", 30 << 20}, {"sdb", 15 << 20}});
             TDownloadDetailWidget detail;
             detail.resize(z);
             detail.loadUIForOS(splitSet(board), false);
             detail.previewWidget->systemDeviceButton->setDev(TargetDevice{4, "sdb", QStringLiteral("Flash Drive")});
             detail.show();
             Board::settle(30);
             detail.grab();
             if (picture)
                 testsupport::savePicture(&detail, "scale-summary-" + sizeName(z));
             return stateOf(&detail);
         }},
        {"osselect",
         [](QSize z, bool picture) {
             Panel panel(OSButton::LIST_STYLE);
             // A model as long as flash chips name themselves.
             panel.board.root.write("/sys/class/block/mmcblk2/device/name", "VX8G2MQ-B041\n");
             gCurrentBoardInfo->resetEMMCModelCache();
             TOSSelectWidget &screen = panel.show(z);
             // The figures as the screen's keep-alive reads them.
             EXPECT_TRUE(QTest::qWaitFor([&] { return screen.statusBarTexts().value(1).text != "Mem: "; }, 5000));
             screen.update();
             if (picture)
                 testsupport::savePicture(panel.window, "scale-osselect-" + sizeName(z));
             // The bar's fields lie apart, inside the panel's margins.
             const QList<DrawnText> bar = screen.statusBarTexts();
             for (int i = 0; i < 3; ++i) {
                 const QFontMetrics fm(bar[i].font);
                 const QRect ink = fm.boundingRect(bar[i].rect, bar[i].flags, bar[i].text);
                 EXPECT_GE(ink.left(), 3) << bar[i].text.toStdString();
                 EXPECT_LE(ink.right(), z.width() - 4) << bar[i].text.toStdString() << " touches the edge";
                 for (int j = i + 1; j < 3; ++j)
                     EXPECT_FALSE(ink.intersects(fm.boundingRect(bar[j].rect, bar[j].flags, bar[j].text)))
                         << bar[i].text.toStdString() << " meets " << bar[j].text.toStdString();
             }
             EXPECT_TRUE(bar[0].text.contains("VX8G2MQ-B041")) << bar[0].text.toStdString();
             ScreenState state = stateOf(&screen);
             return state;
         }},
    };
    const qreal scale = panelScale(size.width(), size.height());
    for (const auto &screen : screens) {
        SCOPED_TRACE(screen.name);
        const ScreenState base = screen.show(reference, false);
        const ScreenState shown = screen.show(size, true);
        ASSERT_FALSE(shown.texts.empty());
        for (const auto &[key, text] : shown.texts) {
            SCOPED_TRACE(key.toStdString());
            if (text.fitsItself)
                continue;
            EXPECT_FALSE(text.drawn.contains(QChar(0x2026))) << "shortened: " << text.drawn.toStdString();
            const auto it = base.texts.find(key);
            if (it == base.texts.end())
                continue;
            const qreal expected = QFontInfo(it->second.font).pixelSize() * scale;
            EXPECT_NEAR(QFontInfo(text.font).pixelSize(), expected, 1.5 + expected * 0.05)
                << "drawn at another size than the rest of the screen";
        }
        for (const auto &[key, place] : shown.targets) {
            EXPECT_GE(place.width(), 40) << key.toStdString();
            EXPECT_GE(place.height(), 40) << key.toStdString();
            for (const auto &[other, otherPlace] : shown.targets) {
                if (other != key) {
                    EXPECT_FALSE(place.intersects(otherPlace)) << key.toStdString() << " on " << other.toStdString();
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, PanelSizes,
                         ::testing::Values(QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize> &info) {
                             return sizeName(info.param).replace('x', '_').toStdString();
                         });

namespace
{
// A finger laid on the area's content and drawn upwards, in steps with the
// time between them that a hand takes.
void dragUp(QAbstractScrollArea *area)
{
    QWidget *target = area->viewport();
    const QPoint start(target->width() / 2, target->height() * 3 / 4);
    auto send = [&](QEvent::Type type, QPoint at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, target->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(target, &e);
    };
    send(QEvent::MouseButtonPress, start, Qt::LeftButton);
    for (int step = 1; step <= 10; ++step) {
        QTest::qWait(15);
        send(QEvent::MouseMove, start - QPoint(0, step * target->height() / 20), Qt::LeftButton);
    }
    QTest::qWait(15);
    send(QEvent::MouseButtonRelease, start - QPoint(0, target->height() / 2), Qt::NoButton);
}
} // namespace

TEST(TouchScrolling, ADragScrollsTheSummaryTheHelpAndTheOSList)
{
    const QSize size(800, 480);
    struct Case {
        const char *name;
        int sets;
    } cases[] = {{"help", 0}, {"oslist", 20}, {"summary", -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board board;
        installtest::partitions(board.root, {{"mmcblk2", 30 << 20}});
        for (int i = 0; i < c.sets; ++i)
            Board::put(board.card("sets/debian-" + std::to_string(i) + "/partmap.txt"));
        std::unique_ptr<TDownloadDetailWidget> detail;
        QAbstractScrollArea *area = nullptr;
        QWidget *shown = nullptr;
        if (c.sets < 0) {
            detail = std::make_unique<TDownloadDetailWidget>();
            detail->resize(size);
            detail->loadUIForOS(splitSet(board), false);
            detail->show();
            area = detail->previewWidget->logView;
            shown = detail.get();
        } else {
            TMainWidget &window = board.start();
            window.resize(size);
            window.show();
            Board::settle(50);
            if (c.sets == 0)
                area = window.osSelectWidget->findChild<QTextEdit *>();
            else
                area = window.osSelectWidget->findChild<QScrollArea *>();
            shown = &window;
        }
        ASSERT_NE(area, nullptr);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(shown));
        Board::settle(50);
        testsupport::savePicture(shown, QStringLiteral("touch-scroll-%1-top").arg(c.name));
        QScrollBar *bar = area->verticalScrollBar();
        ASSERT_GT(bar->maximum(), 0) << "the content overflows its area";
        EXPECT_GE(bar->width(), 40) << "a finger hits the scroll bar";
        EXPECT_EQ(bar->value(), 0);
        dragUp(area);
        // The scroller moves the content on its own timer, later on a busy machine.
        EXPECT_TRUE(QTest::qWaitFor([bar] { return bar->value() > 0; }, 60000)) << "the drag scrolled the content";
        testsupport::savePicture(shown, QStringLiteral("touch-scroll-%1-dragged").arg(c.name));
    }
}
