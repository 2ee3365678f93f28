// The OS-selection screen on the USB character panel, read back from what the
// panel driver sends over the wire, with the panel's keys pressed on the
// panel itself.
#include "tests/screens/screens_support.h"

#include "screens/osbutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "tests/screens/panel_support.h"

#include <QSignalSpy>

using screentest::Board;

using screentest::PanelScreen;
using screentest::ScopedPanel;

TEST(OSSelectPanel, ListViewsAndKeysOnThePanel)
{
    const struct Case {
        const char *board;
        bool flash;
        QStringList titles;
    } cases[] = {
        {"Kelvra-W8L-LTS", true, {"Set A", "A title longer than twenty", "Set C"}},
        {"Kelvra-W8L-LTS", true, {"Set A", "Set B", "Set C", "Set D", "Set E"}},
        {"Kelvra-W8L-LTS", true, {}},
        {"Kelvra-W8L-LTS", false, {"Set A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.titles.join(",").toStdString() + (c.flash ? "" : " without onboard flash"));
        ScopedPanel panel;
        Board board(c.board, c.flash);
        for (int i = 0; i < c.titles.size(); ++i) {
            const std::string dir = "set" + std::to_string(i);
            Board::put(board.card(dir + "/partmap.txt"));
            Board::put(board.card(dir + "/info.conf"), "title=" + c.titles[i].toStdString() + "\n");
        }
        TMainWidget &window = board.start();
        TOSSelectWidget &screen = board.screen();
        const QStringList names = screen.enmuOSNames();
        ASSERT_EQ(names.size(), c.titles.size());
        const auto panelShows = [&](const QStringList &rows) {
            return QTest::qWaitFor([&] { return panel.panel.shown() == rows; }, 60000);
        };
        const auto cut = [](const QString &row) { return row.left(20); };

        if (!c.flash) {
            // The panel's rows are 20 characters wide.
            const QStringList missing{cut("No eMMC Flash detected"), " ", " ", " "};
            EXPECT_TRUE(panelShows(missing)) << panel.panel.shown().join("|").toStdString();
            // Key 2 starts nothing without a flash; the panel says so again.
            const size_t before = panel.panel.history().size();
            QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
            panel.panel.press(2);
            EXPECT_TRUE(QTest::qWaitFor([&] { return panel.panel.history().size() > before; }, 60000));
            Board::settle(300);
            EXPECT_EQ(chosen.count(), 0);
            EXPECT_FALSE(window.downloadDetailWidget->isVisible());
            EXPECT_EQ(panel.panel.shown(), missing) << panel.panel.shown().join("|").toStdString();
            continue;
        }
        if (names.isEmpty()) {
            EXPECT_TRUE(panelShows({"No image files!", " ", "Pls check SD card", "or plug USB disk."}))
                << panel.panel.shown().join("|").toStdString();
            QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
            panel.panel.press(1);
            panel.panel.press(2);
            Board::settle(500);
            EXPECT_EQ(chosen.count(), 0) << "key 2 with nothing to choose";
            EXPECT_EQ(screen.getCurrentIndex(), 0);
            continue;
        }
        // One row per set with the cursor on the first, or one set and its place.
        const auto rowsAt = [&](int cursor) {
            QStringList rows;
            if (names.size() <= 4) {
                for (int i = 0; i < names.size(); ++i)
                    rows << cut((i == cursor ? ">>" : "  ") + names[i]);
                while (rows.size() < 4)
                    rows << QString();
            } else {
                rows = QStringList{cut(">>" + names[cursor]), " ", " ",
                                   QString("[%1/%2]").arg(cursor + 1).arg(names.size())};
            }
            return rows;
        };
        EXPECT_TRUE(panelShows(rowsAt(0))) << panel.panel.shown().join("|").toStdString();
        // Key 1 walks the list and wraps after the last set.
        for (int step = 1; step <= names.size(); ++step) {
            panel.panel.press(1);
            EXPECT_TRUE(panelShows(rowsAt(step % names.size())))
                << step << ": " << panel.panel.shown().join("|").toStdString();
        }
        // Key 2 takes the set at the cursor to the install screen, to start unattended.
        panel.panel.press(1);
        ASSERT_TRUE(panelShows(rowsAt(1)));
        QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
        panel.panel.press(2);
        ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.count() == 1; }, 60000));
        EXPECT_EQ(window.downloadDetailWidget->osConfig.title, names[1]);
        EXPECT_TRUE(window.downloadDetailWidget->osConfig.unattendedStart);
    }
}

// A text of another screen on the panel over the list (the console's
// one-key backup that found no flash): a key brings the list back and acts
// on nothing; the next key acts on the entry the panel shows.
TEST(OSSelectPanel, AKeyActsOnlyOnTheListThePanelShows)
{
    ScopedPanel panel;
    Board board;
    for (const char *title : {"Set A", "Set B"}) {
        const std::string dir = std::string("set-") + title[4];
        Board::put(board.card(dir + "/partmap.txt"));
        Board::put(board.card(dir + "/info.conf"), std::string("title=") + title + "\n");
    }
    TMainWidget &window = board.start();
    TOSSelectWidget &screen = board.screen();
    // What key 2 chooses is recorded here; nothing is installed.
    QObject::disconnect(&screen, &TOSSelectWidget::osSelectedFromUSBLCD, &window, nullptr);
    QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
    const auto shows = [&](const QStringList &rows) {
        return QTest::qWaitFor([&] { return panel.panel.shown() == rows; }, 60000);
    };
    const QStringList list{">>Set A", "  Set B", QString(), QString()};
    ASSERT_TRUE(shows(list)) << panel.panel.shown().join("|").toStdString();
    const auto showError = [&] {
        const qint64 saved = gOnboardFlashSize;
        gOnboardFlashSize = 0;
        window.start1KeyBackup(false);
        gOnboardFlashSize = saved;
        return shows({"Error", "no onboard flash", QString(), QString()});
    };
    for (const int key : {2, 1}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(showError()) << panel.panel.shown().join("|").toStdString();
        panel.panel.press(key);
        EXPECT_TRUE(shows(list)) << panel.panel.shown().join("|").toStdString();
        EXPECT_EQ(screen.getCurrentIndex(), 0);
        EXPECT_EQ(chosen.count(), 0);
    }
    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.count() == 1; }, 60000));
    EXPECT_EQ(chosen.at(0).at(0).value<OSConfig>().title, "Set A");
}
