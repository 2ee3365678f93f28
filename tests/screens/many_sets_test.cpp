// Sixteen image sets whose titles differ only in the middle, only at the end
// or only at the start, on the panel sizes in use, as a list and as tiles:
// every entry is drawn differently from every other, is large enough for a
// finger and keeps its texts inside, and tiles that overflow the screen
// scroll by drag. Pictures of every state go to <build>/pictures/.
#include "screens/osbutton.h"
#include "screens/tosselectwidget.h"
#include "tests/screens/install_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

using screentest::Board;

namespace
{
QStringList sixteenTitles()
{
    QStringList titles;
    // Only the middle differs.
    for (const char *build : {"01", "11", "02", "12", "21", "22"})
        titles << QStringLiteral("Debian 12 Bookworm Desktop build %1 for Kelvra-W8L").arg(build);
    // Only the end.
    for (const char *end : {"(full)", "(minimal)", "(lite)", "(full)-1", "(full)-2"})
        titles << QStringLiteral("Ubuntu 24.04 Noble Server image with every package for Kelvra-W8L %1").arg(end);
    // Only the start.
    for (const char *start : {"A1", "A2", "B1", "B2", "C1"})
        titles << QStringLiteral("%1 OpenWrt 23.05 router image with every package for Kelvra-W8L").arg(start);
    return titles;
}

QString joined(const QList<DrawnText> &pieces)
{
    QStringList texts;
    for (const DrawnText &piece : pieces)
        texts << piece.text;
    return texts.join(QLatin1Char(' '));
}

struct ManySets {
    explicit ManySets(int viewType)
    {
        installtest::partitions(board.root, {{"mmcblk2", 30 << 20}});
        const QStringList titles = sixteenTitles();
        for (int i = 0; i < titles.size(); ++i) {
            const std::string dir = "sets/set-" + std::to_string(100 + i) + "/";
            Board::put(board.card(dir + "partmap.txt"));
            Board::put(board.card(dir + "info.conf"), "title=" + titles[i].toStdString() + "\n");
        }
        Board::put(board.confFile(),
                   std::string("[UI]\nosListViewType=") + (viewType == OSButton::ICON_STYLE ? "icon" : "list") + "\n");
        window = &board.start();
        window->show();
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
};

// A finger laid on the area's content and drawn upwards; true when the
// content followed.
bool dragUp(QAbstractScrollArea *area)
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
    return QTest::qWaitFor([area] { return area->verticalScrollBar()->value() > 0; }, 60000);
}
} // namespace

class ManySetsOnPanels : public ::testing::TestWithParam<QSize>
{
};

TEST_P(ManySetsOnPanels, EveryEntryReadsDifferentlyAndTakesAFinger)
{
    const QSize size = GetParam();
    for (const int view : {OSButton::LIST_STYLE, OSButton::ICON_STYLE}) {
        const QString name = QStringLiteral("manysets-%1-%2x%3")
                                 .arg(view == OSButton::ICON_STYLE ? "icon" : "list")
                                 .arg(size.width())
                                 .arg(size.height());
        SCOPED_TRACE(name.toStdString());
        ManySets sets(view);
        TOSSelectWidget &screen = sets.show(size);
        testsupport::savePicture(sets.window, name);
        const QList<OSButton *> &buttons = screen.buttons();
        ASSERT_EQ(buttons.size(), 16);

        QStringList shown;
        for (OSButton *b : buttons) {
            const QString text = joined(b->drawnTexts());
            SCOPED_TRACE(b->text().toStdString() + " drawn as " + text.toStdString());
            shown << text;
            EXPECT_GE(b->width(), 40);
            EXPECT_GE(b->height(), 40);
            if (view == OSButton::ICON_STYLE) {
                EXPECT_EQ(b->width(), b->height());
            }
            for (const DrawnText &piece : b->drawnTexts()) {
                EXPECT_LE(QFontMetrics(piece.font).horizontalAdvance(piece.text), piece.rect.width());
                EXPECT_TRUE(b->rect().contains(piece.rect)) << "outside its entry";
                EXPECT_GE(piece.font.pointSize(), kSmallestReadablePointSize);
            }
        }
        for (int i = 0; i < shown.size(); ++i)
            for (int j = i + 1; j < shown.size(); ++j)
                EXPECT_NE(shown[i], shown[j]) << buttons[i]->text().toStdString() << " and "
                                              << buttons[j]->text().toStdString() << " look the same";

        // What does not fit the screen scrolls by drag; on the landscape
        // panels of 800 and the portrait one the tiles do not fit.
        auto *area = screen.findChild<QScrollArea *>();
        ASSERT_NE(area, nullptr);
        const bool overflows = area->verticalScrollBar()->maximum() > 0;
        if (view == OSButton::ICON_STYLE && size.width() <= 800) {
            EXPECT_TRUE(overflows);
        }
        if (overflows) {
            EXPECT_TRUE(dragUp(area)) << "the drag did not scroll the entries";
            testsupport::savePicture(sets.window, name + "-dragged");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ManySetsOnPanels,
                         ::testing::Values(QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize> &info) {
                             return std::to_string(info.param.width()) + "_" + std::to_string(info.param.height());
                         });
