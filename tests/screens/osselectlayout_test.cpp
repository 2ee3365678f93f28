// Where the OS list's entries go, worked out without a window: the panel
// sizes of the boards with one to forty sets, as tiles and as rows.
#include "screens/osselectlayout.h"
#include "screens/textfit.h"
#include "screens/touchscroll.h"

#include <gtest/gtest.h>

namespace
{
constexpr int kTiles = 1;
constexpr int kRows = 2;

// The room of a screen of the size with its status bar of one row.
OSListRoom roomOf(QSize size)
{
    OSListRoom room;
    room.width = size.width();
    room.height = size.height();
    room.scale = panelScale(size.width(), size.height());
    room.bottom = size.height() - scaledPixels(20, room.scale) - scaledPixels(35, room.scale);
    room.oneColumn = size.width() <= size.height();
    return room;
}
} // namespace

TEST(OSListLayout, PlacesOfTheBoardsPanel)
{
    const struct {
        const char *what;
        int view;
        QSize size;
        int count;
        QList<int> index;
        QList<QRect> expected; // in screen coordinates
    } cases[] = {
        {"one tile, centred", kTiles, {800, 480}, 1, {0}, {{305, 145, 190, 190}}},
        {"five tiles in a row", kTiles, {800, 480}, 5, {0, 4}, {{5, 163, 154, 154}, {641, 163, 154, 154}}},
        {"five rows in two columns",
         kRows,
         {800, 480},
         5,
         {0, 1, 2, 4},
         {{5, 130, 392, 80}, {402, 130, 392, 80}, {5, 215, 392, 80}, {5, 300, 392, 80}}},
        {"ten rows in one column", kRows, {480, 800}, 10, {0, 9}, {{5, 130, 470, 57}, {5, 688, 470, 57}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const OSListPlaces places = placeOSList(c.view, c.count, roomOf(c.size));
        ASSERT_EQ(places.entries.size(), c.count);
        for (int k = 0; k < c.index.size(); ++k)
            EXPECT_EQ(places.entries[c.index[k]].translated(0, places.view.top()), c.expected[k])
                << "entry " << c.index[k];
    }
}

// Every entry lies in the panel, apart from the others and a finger's size
// at least; what overflows the view scrolls beside a scroll bar's room.
TEST(OSListLayout, EveryEntryHasItsOwnPlaceAtEverySize)
{
    for (const QSize size : {QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)})
        for (const int view : {kTiles, kRows})
            for (const int count : {1, 2, 5, 16, 40}) {
                SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()) + ", " +
                             (view == kTiles ? "tiles" : "rows") + ", " + std::to_string(count));
                const OSListRoom room = roomOf(size);
                const OSListPlaces places = placeOSList(view, count, room);
                ASSERT_EQ(places.entries.size(), count);
                const QRect panel(QPoint(0, 0), places.panel);
                EXPECT_TRUE(QRect(0, 0, size.width(), size.height()).contains(places.view));
                EXPECT_GE(places.caption.bottom(), 0);
                EXPECT_LE(places.caption.bottom(), places.view.top());
                for (int i = 0; i < count; ++i) {
                    const QRect &e = places.entries[i];
                    EXPECT_TRUE(panel.contains(e)) << "entry " << i;
                    EXPECT_GE(e.width(), 40);
                    EXPECT_GE(e.height(), 40);
                    if (view == kTiles) {
                        EXPECT_EQ(e.width(), e.height());
                    }
                    for (int j = i + 1; j < count; ++j)
                        EXPECT_FALSE(e.intersects(places.entries[j])) << i << " and " << j;
                }
                if (places.panel.height() > places.view.height()) {
                    EXPECT_LE(places.panel.width(), size.width() - kTouchScrollBarWidth) << "no room for the bar";
                    EXPECT_LE(places.view.bottom(), room.bottom);
                }
            }
}
