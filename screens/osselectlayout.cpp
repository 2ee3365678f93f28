#include "screens/osselectlayout.h"

#include "screens/textfit.h"
#include "screens/touchscroll.h"

#include <QtGlobal>

namespace
{
// Rows of the OS list stay this high for a finger; more rows than the
// screen holds scroll.
constexpr int kSmallestRowHeight = 50;

// A tile keeps at least this side, at which its icon and a title of two
// readable lines still fit; tiles that do not fit one row wrap into rows.
constexpr int kSmallestTileSide = 120;
constexpr int kLargestTileSide = 190;

constexpr int kIconStyle = 1;
} // namespace

OSListPlaces placeOSList(int viewType, int n, const OSListRoom &room)
{
    const int w = room.width;
    const int h = room.height;
    const auto px = [&room](int pixels) { return scaledPixels(pixels, room.scale); };
    const int captionH = px(40);
    // Entries are placed in screen coordinates first; the panel that holds
    // them starts at the list's top.
    const int listTop = px(130);
    int top = listTop;
    int bottom = room.bottom;
    OSListPlaces out;
    QList<QRect> places;
    int panelWidth = w;
    const int largestTile = px(kLargestTileSide);
    const int smallestTile = px(kSmallestTileSide);
    const int smallestRow = px(kSmallestRowHeight);
    const int oneRowSide = qMin((w - 5 * (n + 1)) / n, largestTile);
    if (viewType == kIconStyle && oneRowSide >= smallestTile) {
        const int s = oneRowSide;
        const int y = (h - s) / 2;
        out.caption = QRect(5, y - captionH, w - 10, captionH);
        const int x0 = (w - s * n - 5 * (n - 1)) / 2;
        for (int i = 0; i < n; ++i)
            places << QRect(x0 + i * (s + 5), y, s, s);
        top = y;
        bottom = qMax(bottom, y + s);
    } else if (viewType == kIconStyle) {
        // Too many for one row of readable tiles: rows of them below the
        // caption, as the list has, the largest that all fit the screen, or
        // the smallest readable ones scrolling by drag.
        out.caption = QRect(5, px(85), w - 10, captionH);
        const auto side = [largestTile](int width, int columns) {
            return qMin(largestTile, (width - 5 * (columns + 1)) / columns);
        };
        const auto rowsHeight = [n](int s, int columns) { return ((n + columns - 1) / columns) * (s + 5) - 5; };
        int columns = 0;
        int s = 0;
        for (int c = n; c >= 1; --c) {
            const int cs = side(w, c);
            if (cs >= smallestTile && cs > s && listTop + rowsHeight(cs, c) <= bottom) {
                columns = c;
                s = cs;
            }
        }
        int lw = w;
        if (columns == 0) {
            lw = w - kTouchScrollBarWidth;
            columns = qMax(1, (lw - 5) / (smallestTile + 5));
            s = qMax(smallestTile, side(lw, columns));
        }
        panelWidth = lw;
        const int x0 = qMax(0, (lw - s * columns - 5 * (columns - 1)) / 2);
        for (int i = 0; i < n; ++i)
            places << QRect(x0 + (i % columns) * (s + 5), listTop + (i / columns) * (s + 5), s, s);
    } else {
        out.caption = QRect(5, px(85), w - 10, captionH);
        const int rows = room.oneColumn ? n : (n + 1) / 2;
        int r = (h - listTop >= px(85) * rows) ? px(80) : ((h - listTop) - 5 * rows) / rows - 5;
        r = qMax(r, smallestRow);
        // Rows that overflow make room for the scroll bar at the right.
        const int lw = listTop + rows * (r + 5) - 5 > bottom ? w - kTouchScrollBarWidth : w;
        panelWidth = lw;
        if (room.oneColumn) {
            for (int i = 0; i < n; ++i)
                places << QRect(5, listTop + i * (r + 5), lw - 10, r);
        } else {
            const int c = (lw - 15) / 2;
            const int x0 = (lw - 2 * c - 5) / 2;
            int x = x0;
            int y = listTop;
            for (int i = 0; i < n; ++i) {
                places << QRect(x, y, c, r);
                x += c + 5;
                if (x > 2 * (c + 5)) {
                    x = x0;
                    y += r + 5;
                }
            }
        }
    }
    int contentBottom = top;
    for (const QRect &g : std::as_const(places)) {
        out.entries << g.translated(0, -top);
        contentBottom = qMax(contentBottom, g.bottom() + 1);
    }
    out.panel = QSize(panelWidth, contentBottom - top);
    out.view = QRect(0, top, w, qMax(smallestRow, qMin(bottom, contentBottom) - top));
    return out;
}
