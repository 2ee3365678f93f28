// Fitting texts into the rectangles of the screens: where a widget draws
// its texts (so that painting and checking read the same layout), and the
// ways a text too long for its place is shortened.
#pragma once

#include <QFont>
#include <QList>
#include <QRect>
#include <QString>

class QFontMetrics;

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

// How many lines of the font fit the height; at least one.
int linesFitting(const QFont &font, int height);
