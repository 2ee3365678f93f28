// Finds the installer's controls in a picture of the real screen (as
// XScreen::grab gives it), by the colours the screens paint them in, so that
// a test of the whole program knows where a finger goes.
#pragma once

#include <QImage>
#include <QList>
#include <QRect>

#include <algorithm>

namespace xfind
{

const QRgb kBackground = qRgb(238, 238, 238);
const QRgb kButtonGrey = qRgb(220, 220, 220); // an OS or device button, or a dialog's answer, at rest
const QRgb kBlue = qRgb(46, 110, 180);        // "Next", "Finish"
const QRgb kRed = qRgb(210, 60, 50);          // "Cancel", "Shutdown"
const QRgb kDefaultFrame = qRgb(34, 151, 92); // the frame of a dialog's default answer

// Grey rectangles of buttons in reading order, each with a whole top row
// and left column, below the title line (above row top, 100 by default: a
// screen with buttons beside its title passes less) and clear of the scroll bar at the
// right edge. On the background, the pixels left of and above a corner are
// the background's, so that no stretch of grey below a text is taken for
// one; elsewhere they are of any other colour.
inline QList<QRect> greyButtons(const QImage &shot, bool onBackground, int top = 100)
{
    const int w = shot.width(), h = shot.height();
    const auto is = [&](int x, int y, QRgb c) { return x >= 0 && y >= 0 && x < w && y < h && shot.pixel(x, y) == c; };
    QList<QRect> found;
    for (int y = top; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto outside = [&](int ox, int oy) {
                return onBackground ? is(ox, oy, kBackground) : !is(ox, oy, kButtonGrey);
            };
            if (!is(x, y, kButtonGrey) || !outside(x - 1, y) || !outside(x, y - 1))
                continue;
            int across = 0, down = 0;
            while (is(x + across, y, kButtonGrey))
                ++across;
            while (is(x, y + down, kButtonGrey))
                ++down;
            if (across >= 60 && down >= 40 && x + across < w)
                found << QRect(x, y, across, down);
        }
    std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    return found;
}

// The OS buttons on the screen, on the screen's background. A button cut
// by the top of the list is as high as its visible part.
inline QList<QRect> osButtons(const QImage &shot)
{
    return greyButtons(shot, true);
}

// The bounding box of the pixels of one colour; empty when there are too
// few of them for a button.
inline QRect areaOf(const QImage &shot, QRgb colour)
{
    QRect box;
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) == colour) {
                box |= QRect(x, y, 1, 1);
                ++count;
            }
    return count >= 200 ? box : QRect();
}

// The frame of a dialog's default button: a run of its colour at least a
// button wide whose inside is of another colour.
inline QRect defaultButton(const QImage &shot)
{
    for (int y = 0; y + 12 < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            if (shot.pixel(x, y) != kDefaultFrame)
                continue;
            int across = 0;
            while (x + across < shot.width() && shot.pixel(x + across, y) == kDefaultFrame)
                ++across;
            if (across >= 80 && shot.pixel(x + across / 2, y + 12) != kDefaultFrame) {
                int down = 0;
                while (y + down < shot.height() && shot.pixel(x, y + down) == kDefaultFrame)
                    ++down;
                return QRect(x, y, across, qMax(down, 24));
            }
            x += across;
        }
    return {};
}

} // namespace xfind
