// Fitting texts into the rectangles of the screens: where a widget draws
// its texts (so that painting and checking read the same layout), and the
// ways a text too long for its place is shortened.
#pragma once

#include <QFont>
#include <QList>
#include <QRect>
#include <QString>

#include <functional>

class QFontMetrics;
class QWidget;

// One piece of text as a widget draws it: the rectangle (widget
// coordinates), the drawText flags, the font, and the text as drawn, which
// carries an ellipsis when the whole did not fit.
struct DrawnText {
    QRect rect;
    int flags = 0;
    QFont font;
    QString text;
};

// A widget that draws its texts itself tells where.
class TextDrawing
{
public:
    virtual ~TextDrawing() = default;
    virtual QList<DrawnText> drawnTexts() const = 0;
};

// Below this a text is no longer read at arm's length from the board's
// display; texts that shrink to fit stop here and are shortened instead.
constexpr int kSmallestReadablePointSize = 9;

// The text with U+009C, which the toolkit takes for the separator between
// alternative lengths of one text (measuring and drawing only what comes
// before it), in the form of an ordinary character that is drawn as one:
// U+FFFD. Every fitting below gives its results in this form.
QString ordinaryText(const QString &text);

// The toolkit's elision of the text to the width, measured, and cut further
// by whole characters where it is wider: for some scripts (CJK, Telugu,
// halfwidth forms, noncharacters) it gives more than the width, at times
// the whole text. Never wider than the width; empty when not even the
// ellipsis fits.
QString elideText(const QFontMetrics &fm, const QString &text, Qt::TextElideMode mode, int width);

// Shortens the text to the width at the last path in it, keeping the
// path's file name and what follows: "Writing /mnt/udisk/imag…/boot.img ...".
// Without a path, or when even the file name does not fit, in the middle.
QString elidePath(const QFontMetrics &fm, const QString &text, int width);

// The text broken into lines of at most the width: at word boundaries, and
// anywhere inside a word that is wider than the line. Line feeds end lines.
QStringList wrapLines(const QFont &font, const QString &text, int width);

// The text in at most maxLines lines of the width. When it needs more, the
// middle gives way: the first lines keep the start, the last line keeps
// the end behind an ellipsis, so that two texts that differ only at their
// ends still read differently. One line is shortened in its middle.
QStringList elideLines(const QFont &font, const QString &text, int width, int maxLines);

// The title in at most maxLines lines of the width: whole, wrapped at its
// blanks (or inside a word too long for a line), or its start with an
// ellipsis at the end of the last line. Nothing else of it is changed, so
// that what is drawn is always the title as far as it goes.
QStringList startLines(const QFont &font, const QString &title, int width, int maxLines);

// The font at its own size, or smaller in steps of a point, at which the
// texts fit (as fits says); the smallest size when none of them does.
// Never larger than the font.
QFont largestFittingFont(const QFont &font, qreal smallestPointSize, const std::function<bool(const QFont &)> &fits);

// How many lines of the font fit the height; at least one.
int linesFitting(const QFont &font, int height);

// How much larger than the 800 by 480 panel the screen's sizes and texts
// are drawn on a larger panel (1 on that panel and on smaller ones), so that
// a text keeps its size against the panel.
qreal panelScale(int width, int height);
// The scale of the panel the widget is shown on (its window's size).
qreal panelScale(const QWidget *widget);
// A length of the 800 by 480 panel as drawn at the scale.
inline int scaledPixels(int pixels, qreal scale)
{
    return qRound(pixels * scale);
}
// Gives the widget its style sheet, as it was set first, with every size in
// pixels or points in it drawn at the scale, so that a button's text,
// padding and frame grow with the panel as the button does.
void scaleStyleSheet(QWidget *widget, qreal scale);
