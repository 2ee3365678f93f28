// The OS-selection screen on the USB character panel, read back from what the
// panel driver sends over the wire, with the panel's keys pressed on the
// panel itself.
#include "tests/screens/screens_support.h"

#include "screens/osbutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "shell/usblcd.h"

#include <QSignalSpy>

#include <deque>
#include <mutex>

using screentest::Board;

namespace
{

// A panel of four rows of 20 characters behind the driver's transport: it
// follows the clear, row-address and data requests as the panel's
// controller would, and answers key reads from a queue of readings.
class PanelScreen : public UsbLcdTransport
{
public:
    std::vector<UsbLcdPanel> findPanels() override { return {{"001", "004"}}; }
    bool open(size_t, std::string *) override { return true; }
    void close() override {}
    int control(uint8_t, uint8_t request, uint16_t value, uint16_t index, unsigned char *data, uint16_t length,
                unsigned) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        int answer = 0;
        if (request == LCD_ECHO) {
            answer = value;
        } else if (request == LCD_GET_FWVER) {
            answer = 0x0201;
        } else if (request == LCD_GET_CTRL) {
            answer = 1;
        } else if (request == LCD_GET_KEYS) {
            if (!keys.empty()) {
                answer = keys.front();
                keys.pop_front();
            }
        } else {
            const int count = (request & 7) + 1;
            const unsigned char bytes[4] = {
                static_cast<unsigned char>(value & 0xff), static_cast<unsigned char>(value >> 8),
                static_cast<unsigned char>(index & 0xff), static_cast<unsigned char>(index >> 8)};
            for (int i = 0; i < count && i < 4; ++i) {
                if ((request & 0xE0) == LCD_DATA)
                    write(bytes[i]);
                else if ((request & 0xE0) == LCD_CMD)
                    command(bytes[i]);
            }
        }
        if (data && length >= 2) {
            data[0] = static_cast<unsigned char>(answer & 0xff);
            data[1] = static_cast<unsigned char>(answer >> 8);
        }
        return length;
    }

    QStringList shown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return rows;
    }
    // A press of key 1 or 2: down for one reading, then released.
    void press(int key)
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys.push_back(key);
        keys.push_back(0);
    }

private:
    void command(unsigned char c)
    {
        static const unsigned char rowAddress[4] = {0x80, 0xA8, 0x94, 0xD4};
        if (c == 0x01) {
            rows = QStringList(4, QString());
            row = 0;
        }
        for (int i = 0; i < 4; ++i)
            if (c == rowAddress[i])
                row = i;
    }
    void write(unsigned char c)
    {
        if (rows[row].size() < 20)
            rows[row] += QChar::fromLatin1(static_cast<char>(c));
    }

    std::mutex mutex;
    QStringList rows = QStringList(4, QString());
    int row = 0;
    std::deque<int> keys;
};

// Put in place before the main window opens the panel, taken away after it is gone.
struct ScopedPanel {
    ScopedPanel() { usblcd_set_transport(&panel); }
    ~ScopedPanel()
    {
        release_usblcd();
        usblcd_set_transport(nullptr);
    }
    PanelScreen panel;
};

} // namespace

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
            return QTest::qWaitFor([&] { return panel.panel.shown() == rows; }, 5000);
        };
        const auto cut = [](const QString &row) { return row.left(20); };

        if (!c.flash) {
            // The panel's rows are 20 characters wide.
            EXPECT_TRUE(panelShows({cut("No eMMC Flash detected"), " ", " ", " "}))
                << panel.panel.shown().join("|").toStdString();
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
        ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.count() == 1; }, 5000));
        EXPECT_EQ(window.downloadDetailWidget->osConfig.title, names[1]);
        EXPECT_TRUE(window.downloadDetailWidget->osConfig.unattendedStart);
    }
}
