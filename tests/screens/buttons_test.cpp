// The owner-drawn buttons: state colours, the two OS-list layouts, title
// fitting and the click behaviour that differs from a plain push button.
#include "screens/checkboxbutton.h"
#include "screens/clicklabel.h"
#include "screens/iconbutton.h"
#include "screens/mybutton.h"
#include "screens/osbutton.h"
#include "screens/ttoolbarbutton.h"

#include <QApplication>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

namespace
{

// Renders the widget into an image through grab(), which needs no shown window and paints anew on
// each call, so a state set just before is what gets sampled.
QColor pixelAt(QWidget &w, int x, int y)
{
    return w.grab().toImage().pixelColor(x, y);
}

OSConfig setNamed(const QString &title, const QString &version = QString(), const QString &icon = QString())
{
    OSConfig oc;
    oc.title = title;
    oc.version = version;
    oc.icon = icon;
    return oc;
}

} // namespace

// Only eight digits with a plausible month and day are rewritten; the rest must come back
// untouched. 20241301 fails on month 13, 20240132 on day 32, the next two on a zero month or day,
// then come seven digits, a trailing letter, free text and an empty string.
TEST(OSButton, VersionOfEightDigitsThatReadsAsADateIsShownWithSlashes)
{
    const struct {
        const char *version;
        const char *shown;
    } cases[] = {
        {"20240131", "2024/01/31"}, {"20241201", "2024/12/01"},
        {"20241301", "20241301"},   {"20240132", "20240132"},
        {"20240001", "20240001"},   {"20240100", "20240100"},
        {"2024013", "2024013"},     {"2024013a", "2024013a"},
        {"v1.2", "v1.2"},           {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(OSButton::displayVersion(c.version), QString(c.shown)) << c.version;
}

TEST(OSButton, OnlyStyleTwoIsDrawnAsARow)
{
    // Each call builds a fresh button of the same set and size, so two images can differ only
    // through the style.
    auto draw = [](int style) {
        OSButton b(setNamed("Debian", "20240131"), style, nullptr);
        b.resize(300, 80);
        return b.grab().toImage();
    };
    const QImage tile = draw(OSButton::ICON_STYLE);
    EXPECT_EQ(draw(0), tile);
    EXPECT_EQ(draw(3), tile);
    EXPECT_NE(draw(OSButton::LIST_STYLE), tile);
}

TEST(OSButton, RowWithoutIconStartsItsTitleTenPixelsFromTheLeft)
{
    OSButton b(setNamed("WWWW"), OSButton::LIST_STYLE, nullptr);
    b.resize(300, 60);
    const QImage img = b.grab().toImage();
    const QColor fill(220, 220, 220);
    // Columns are scanned from the left. The break leaves only the inner loop; the outer one ends
    // because firstInk is no longer negative. If nothing is drawn it stays -1 and the lower bound
    // below fails.
    int firstInk = -1;
    for (int x = 0; x < img.width() && firstInk < 0; ++x)
        for (int y = 0; y < img.height(); ++y)
            if (img.pixelColor(x, y) != fill) {
                firstInk = x;
                break;
            }
    EXPECT_GE(firstInk, 10);
    EXPECT_LE(firstInk, 13);
}

TEST(OSButton, ATitleThatNeverFitsStillPaints)
{
    // Painting such a tile returns.
    OSButton b(setNamed(QString(200, 'W')), OSButton::ICON_STYLE, nullptr);
    // No title of 200 letters fits into 4 by 4 pixels, so a search for a fitting size that has no
    // end would hang here instead of failing an expectation.
    b.resize(4, 4);
    EXPECT_FALSE(b.grab().isNull());
}

TEST(OSButton, AnIconThatDoesNotLoadLeavesTheTextLayout)
{
    OSButton missing(setNamed("Set", "", "/nonexistent/icon.png"), OSButton::ICON_STYLE, nullptr);
    OSButton none(setNamed("Set"), OSButton::ICON_STYLE, nullptr);
    missing.resize(160, 160);
    none.resize(160, 160);
    EXPECT_EQ(missing.grab().toImage(), none.grab().toImage());

    // The counter-check: an icon that does load changes the picture, so the equality above can't
    // come from icons never being drawn.
    OSButton withIcon(setNamed("Set", "", ":/debianos.png"), OSButton::ICON_STYLE, nullptr);
    withIcon.resize(160, 160);
    EXPECT_NE(withIcon.grab().toImage(), none.grab().toImage());
}

TEST(Buttons, StateColours)
{
    const QColor green(34, 151, 92), grey(220, 220, 220);
    MyButton b("Next", nullptr);
    b.resize(100, 40);
    EXPECT_EQ(pixelAt(b, 1, 1), grey);
    b.setDown(true);
    EXPECT_EQ(pixelAt(b, 1, 1), green);
    // Released first, so that the green seen next comes from the disabled state alone.
    b.setDown(false);
    b.setEnabled(false);
    EXPECT_EQ(pixelAt(b, 1, 1), green) << "a disabled button looks pressed";

    // The back button: pressed is a grey square; disabled is not pressed,
    // but the page's background with the icon greyed.
    TToolBarButton back("", nullptr);
    back.setPixmap(QPixmap(":/backicon.png"));
    back.resize(100, 58);
    const QImage enabled = back.grab().toImage();
    EXPECT_EQ(enabled.pixelColor(1, 1), QColor(238, 238, 238));
    back.setDown(true);
    EXPECT_EQ(pixelAt(back, 1, 1), QColor(200, 200, 200));
    back.setDown(false);
    back.setEnabled(false);
    const QImage disabled = back.grab().toImage();
    EXPECT_EQ(disabled.pixelColor(1, 1), QColor(238, 238, 238)) << "a disabled back button does not look pressed";
    int colourful = 0, greyed = 0;
    for (int y = 5; y < 53; ++y)
        for (int x = 5; x < 53; ++x) {
            // Each comparison adds 0 or 1. A pixel counts as greyed only if disabling changed it
            // and its neighbouring channels are at most 12 apart: (120, 128, 125) would count,
            // (34, 151, 92) would not. Unchanged background adds to neither count.
            const QColor a = enabled.pixelColor(x, y), b = disabled.pixelColor(x, y);
            colourful += a != QColor(238, 238, 238);
            greyed += b != a && qAbs(b.red() - b.green()) <= 12 && qAbs(b.green() - b.blue()) <= 12;
        }
    ASSERT_GT(colourful, 0) << "the icon was drawn";
    EXPECT_GT(greyed, colourful / 2) << "the disabled icon is greyed";

    IconButton menu("", nullptr);
    menu.resize(40, 40);
    menu.setEnabled(false);
    EXPECT_EQ(pixelAt(menu, 1, 1), green);
}

TEST(IconButton, ReleaseOpensTheMenuOfItsActionsAndNeverClicks)
{
    QWidget window;
    window.resize(200, 200);
    IconButton button(":/icon_menu.png", &window);
    button.setGeometry(10, 10, 48, 48);
    // Declared after its parent, the action is destroyed first and leaves the button's children,
    // so the button never deletes an object on the stack.
    QAction refresh("Refresh", &button);
    button.addAction(&refresh);
    window.show();
    QSignalSpy clicks(&button, &QAbstractButton::clicked);

    QStringList shown;
    // Has to be set before the click: the menu's entries are checked as soon as mouseClick
    // returns, so the timer must fire while the click is still being handled. Without an open
    // popup the list stays empty and the test fails.
    QTimer::singleShot(100, [&] {
        if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget())) {
            for (QAction *a : menu->actions())
                shown << a->text();
            menu->close();
        }
    });
    QTest::mouseClick(&button, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(shown, QStringList{"Refresh"});
    EXPECT_EQ(clicks.count(), 0);
}

TEST(SmallWidgets, CheckBoxTogglesOnPressAndLabelClicksOnlyAfterAPress)
{
    CheckBoxButton box;
    box.resize(100, 30);
    QSignalSpy changed(&box, &CheckBoxButton::selectStatusChanged);
    QTest::mousePress(&box, Qt::LeftButton);
    EXPECT_TRUE(box.checked);
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(pixelAt(box, 50, 15), QColor(238, 0, 0));

    ClickLabel label("x", nullptr);
    QSignalSpy clicked(&label, &ClickLabel::clicked);
    // A release counts only when a press came before it, and it uses that press up: the lone
    // release here gives 0, the pair gives 1, and the extra release at the end leaves it at 1.
    QTest::mouseRelease(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 0);
    QTest::mousePress(&label, Qt::LeftButton);
    QTest::mouseRelease(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
    QTest::mouseRelease(&label, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
}
