// Forty image sets with long titles, titles that share their start and
// differ in a number at the end, and titles of one long word, on the panel
// sizes in use, as a list and as tiles: every entry shows its title, whole
// or its start with an ellipsis, never another text, in one readable font
// for all entries; every entry is large enough for a finger and keeps its
// texts inside; what overflows the screen scrolls by drag; and the summary
// of a set names it by its whole title. Pictures of every state go to
// <build>/pictures/.
#include "screens/osbutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "screens/tpreviewwidget.h"
#include "tests/screens/install_support.h"

#include <QApplication>
#include <QFontInfo>
#include <QTextEdit>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

using screentest::Board;

namespace
{
QStringList fortyTitles()
{
    QStringList titles;
    // One word, the number at its end.
    for (int n = 10; n < 24; ++n)
        titles << QStringLiteral("ubuntu_24.04_server_arm64_kelvra_w8l_build_all_%1").arg(n);
    // Long, with blanks, the number at the end.
    for (int n = 1; n <= 13; ++n)
        titles << QStringLiteral("Debian 12 Bookworm Desktop with every package for Kelvra-W8L LTS build %1").arg(n);
    // Short ones and ones that differ at their start.
    for (int n = 1; n <= 7; ++n)
        titles << QStringLiteral("OpenWrt 23.05 r%1").arg(n);
    for (const char *start : {"A1", "A2", "B1", "B2", "C1", "C2"})
        titles << QStringLiteral("%1 OpenWrt 23.05 router image with every package for Kelvra-W8L").arg(start);
    return titles;
}

// Whether the lines show the title: its pieces in order, broken at its
// blanks or inside a word and nothing added, or its start with an ellipsis
// at the end of the last line.
bool showsTitle(const QStringList &lines, const QString &title)
{
    const QChar ellipsis(0x2026);
    qsizetype at = 0;
    bool cut = false;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (i == lines.size() - 1 && line.endsWith(ellipsis)) {
            line.chop(1);
            cut = true;
        }
        while (at < title.size() && title[at] == QLatin1Char(' '))
            ++at;
        if (line.isEmpty() || title.mid(at, line.size()) != line)
            return false;
        at += line.size();
    }
    return cut ? at < title.size() : at == title.size();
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
        const QStringList titles = fortyTitles();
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

TEST_P(ManySetsOnPanels, EveryEntryShowsItsTitleReadablyAndTakesAFinger)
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
        ASSERT_EQ(buttons.size(), 40);

        QFont titleFont;
        for (OSButton *b : buttons) {
            const QList<DrawnText> pieces = b->drawnTexts();
            SCOPED_TRACE(b->text().toStdString() + " drawn as " + joined(pieces).toStdString());
            EXPECT_GE(b->width(), 40);
            EXPECT_GE(b->height(), 40);
            if (view == OSButton::ICON_STYLE) {
                EXPECT_EQ(b->width(), b->height());
            }
            QStringList lines;
            for (const DrawnText &piece : pieces) {
                EXPECT_LE(QFontMetrics(piece.font).horizontalAdvance(piece.text), piece.rect.width());
                EXPECT_TRUE(b->rect().contains(piece.rect)) << "outside its entry";
                EXPECT_GE(QFontInfo(piece.font).pointSizeF(), kSmallestReadablePointSize - 0.01);
                lines << piece.text;
            }
            EXPECT_TRUE(showsTitle(lines, b->text())) << lines.join('|').toStdString();
            // Every title in the one font of the list.
            if (b == buttons.first())
                titleFont = pieces.first().font;
            EXPECT_EQ(pieces.first().font, titleFont);
        }

        // What does not fit the screen scrolls by drag; on the landscape
        // panels of 800 and the portrait one the tiles do not fit.
        auto *area = screen.findChild<QScrollArea *>();
        ASSERT_NE(area, nullptr);
        const bool overflows = area->verticalScrollBar()->maximum() > 0;
        EXPECT_TRUE(overflows);
        if (overflows) {
            EXPECT_TRUE(dragUp(area)) << "the drag did not scroll the entries";
            testsupport::savePicture(sets.window, name + "-dragged");
        }

        // A set whose title is cut in the list is named whole by its summary.
        OSButton *cut = nullptr;
        for (OSButton *b : buttons)
            if (joined(b->drawnTexts()).contains(QChar(0x2026)))
                cut = b;
        if (!cut)
            cut = buttons.first();
        const QString title = cut->text();
        cut->click();
        TDownloadDetailWidget *detail = sets.window->downloadDetailWidget;
        ASSERT_TRUE(QTest::qWaitFor([&] { return detail->isVisible() && detail->previewWidget; }, 20000));
        testsupport::savePicture(sets.window, name + "-summary");
        EXPECT_TRUE(detail->previewWidget->logView->toPlainText().contains(title))
            << detail->previewWidget->logView->toPlainText().toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, ManySetsOnPanels,
                         ::testing::Values(QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize> &info) {
                             return std::to_string(info.param.width()) + "_" + std::to_string(info.param.height());
                         });
