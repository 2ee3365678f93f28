// Where the OS-selection screen puts its list for a panel size and a number
// of image sets: the caption, every entry, the view that scrolls them and
// the panel inside it. Plain geometry: nothing here touches a widget.
#pragma once

#include <QList>
#include <QRect>
#include <QSize>

struct OSListPlaces {
    // The caption above the list, in screen coordinates.
    QRect caption;
    // Each entry in the coordinates of the scrolling panel.
    QList<QRect> entries;
    // The scrolling view, in screen coordinates, and the panel it shows.
    QRect view;
    QSize panel;
};

struct OSListRoom {
    int width = 0;
    int height = 0;
    // Where the view of the list must end: above the version line, or at
    // the bottom when there is no status bar.
    int bottom = 0;
    // Rows go in one column on a screen not wider than high (the screen's
    // own shape, which may differ from the size being laid out).
    bool oneColumn = false;
    // How much larger than the 800 by 480 panel lengths are drawn.
    qreal scale = 1;
};

// Tiles (viewType 1) or rows (any other) for count entries, count >= 1.
// Tiles stand in one centred row while they keep a readable side, else in
// rows below the caption; rows keep a finger's height. What overflows the
// view scrolls, and the panel then leaves room for the scroll bar.
OSListPlaces placeOSList(int viewType, int count, const OSListRoom &room);
