/*
 * Finds buttons in a grabbed screen by exact pixel colour. Some finders measure runs of a colour
 * from a corner; others box the matching pixels, either all together or one connected patch at a
 * time. The finders keep no state between calls. The two waiting functions grab the screen
 * repeatedly, run a finder on each grab and stop at a deadline, so their result can be empty.
 */
#include "tests/screens/screen_shapes.h"

#include <QDeadlineTimer>
#include <QThread>

#include <algorithm>
#include <vector>

namespace boardtest
{

QList<QRect> greyButtons(const QImage &shot, bool onBackground, int top)
{
    const int w = shot.width(), h = shot.height();
    // A point off the image matches no colour, which ends the run loops at the edge. A button in
    // column 0 therefore fails the background test but passes the other one.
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
            // A run reaching the right edge is dropped: at a width of 800, one from 730 measures
            // 70, and 730 + 70 < 800 fails.
            if (across >= 60 && down >= 40 && x + across < w)
                found << QRect(x, y, across, down);
        }
    std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    return found;
}

QList<QRect> osButtons(const QImage &shot)
{
    return greyButtons(shot, true);
}

QRect areaOf(const QImage &shot, QRgb colour)
{
    QRect box;
    int count = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            if (shot.pixel(x, y) == colour) {
                box |= QRect(x, y, 1, 1);
                ++count;
            }
    // Patches that lie apart share one box: columns 10 to 59 and 200 to 249 give a width of 240.
    return count >= 200 ? box : QRect();
}

namespace
{
// The areas of the pixels of an image of size that in holds, each the
// bounding box of pixels that touch each other, in reading order; those of
// fewer pixels than a button has are left out.
QList<QRect> areasWhere(QSize size, const std::function<bool(int x, int y)> &in)
{
    const int w = size.width(), h = size.height();
    std::vector<bool> seen(size_t(w) * size_t(h));
    const auto take = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= w || y >= h || seen[size_t(y) * w + x] || !in(x, y))
            return false;
        // Marked before it is pushed, so no pixel is queued twice or counted in two areas.
        seen[size_t(y) * w + x] = true;
        return true;
    };
    QList<QRect> found;
    std::vector<QPoint> todo;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!take(x, y))
                continue;
            QRect box;
            int count = 0;
            todo.push_back(QPoint(x, y));
            while (!todo.empty()) {
                const QPoint p = todo.back();
                todo.pop_back();
                box |= QRect(p, QSize(1, 1));
                ++count;
                for (const QPoint n : {p + QPoint(1, 0), p - QPoint(1, 0), p + QPoint(0, 1), p - QPoint(0, 1)})
                    if (take(n.x(), n.y()))
                        todo.push_back(n);
            }
            if (count >= 200)
                found << box;
        }
    // An area's first pixel found need not lie in its box's left column, so areas with equal tops
    // can arrive out of order.
    std::sort(found.begin(), found.end(), [](const QRect &a, const QRect &b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    return found;
}
} // namespace

QList<QRect> areasOf(const QImage &shot, QRgb colour)
{
    return areasWhere(shot.size(), [&](int x, int y) { return shot.pixel(x, y) == colour; });
}

QRect changedArea(const QImage &before, const QImage &after)
{
    if (before.size() != after.size())
        return QRect(QPoint(0, 0), after.size());
    QRect largest;
    // The strict comparison keeps the first of equally large areas; without any area the result
    // stays empty.
    for (const QRect &r :
         areasWhere(after.size(), [&](int x, int y) { return before.pixel(x, y) != after.pixel(x, y); }))
        if (qint64(r.width()) * r.height() > qint64(largest.width()) * largest.height())
            largest = r;
    return largest;
}

QRect defaultButton(const QImage &shot)
{
    for (int y = 0; y + 12 < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x) {
            if (shot.pixel(x, y) != kDefaultFrame)
                continue;
            int across = 0;
            while (x + across < shot.width() && shot.pixel(x + across, y) == kDefaultFrame)
                ++across;
            // A solid patch still has the frame's colour 12 rows below the middle of its top run,
            // and is passed over.
            if (across >= 80 && shot.pixel(x + across / 2, y + 12) != kDefaultFrame) {
                int down = 0;
                while (y + down < shot.height() && shot.pixel(x, y + down) == kDefaultFrame)
                    ++down;
                // The left column may be short: 3 rows under a run of 100 give 100 by 24.
                return QRect(x, y, across, qMax(down, 24));
            }
            // The loop's own increment then skips the pixel that ended the run, already known to
            // be of another colour.
            x += across;
        }
    return {};
}

QRect answerBesideDefault(const QImage &shot, QRect defaultAnswer)
{
    QRect beside;
    // With several grey buttons on the row, the last in reading order wins.
    for (const QRect &b : greyButtons(shot, false))
        if (!b.intersects(defaultAnswer) && b.center().y() >= defaultAnswer.top() &&
            b.center().y() <= defaultAnswer.bottom())
            beside = b;
    return beside;
}

QImage stillButtons(const testsupport::XScreen &x, const std::function<QList<QRect>(const QImage &)> &find,
                    QList<QRect> *buttons)
{
    QList<QRect> last;
    QImage shot;
    QDeadlineTimer deadline(60000);
    for (;;) {
        shot = x.grab();
        const QList<QRect> now = find(shot);
        if (!now.isEmpty() && now == last)
            break;
        // Stored before the deadline check, so that on a timeout the buttons still belong to the
        // returned screen.
        last = now;
        if (deadline.hasExpired())
            break;
        QThread::msleep(150);
    }
    *buttons = last;
    return shot;
}

QRect tapCancelUntilAsked(testsupport::XScreen &x, QImage *shot, const std::function<bool()> &alive)
{
    QRect no;
    QDeadlineTimer asked(60000);
    while (no.isEmpty() && !asked.hasExpired() && alive()) {
        const QRect cancel = areaOf(x.grab(), kRed);
        if (!cancel.isEmpty())
            x.tap(cancel.center());
        // Each tap gets up to 3 seconds to bring the question before Cancel is looked for again.
        // alive() is asked only between these rounds.
        QDeadlineTimer answer(3000);
        while (no.isEmpty() && !answer.hasExpired()) {
            *shot = x.grab();
            no = defaultButton(*shot);
        }
    }
    return no;
}

} // namespace boardtest
