/*
 * Works out which lines of the text fit the label and paints just those. drawnTexts() does the
 * layout: it takes the font from drawingFont() and the lines from linesAt(), cuts them to the
 * height, shortens each to the width and gives every piece its rectangle. paintEvent() draws
 * exactly these pieces, so the list and the screen agree. text() itself is not changed.
 */
#include "screens/fittedlabel.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QPainter>
#include <QStyle>

FittedLabel::FittedLabel(QWidget *parent, Shortening shortening) : FittedLabel(QString(), parent, shortening) {}

FittedLabel::FittedLabel(const QString &text, QWidget *parent, Shortening shortening)
    : QLabel(text, parent), shortening(shortening)
{
    // Texts come from the media and from users: never markup.
    setTextFormat(Qt::PlainText);
}

FittedLabel::~FittedLabel() = default;

QRect FittedLabel::textArea() const
{
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QStringList FittedLabel::linesAt(const QFont &font, int width) const
{
    return wordWrap() ? wrapLines(font, text(), width) : ordinaryText(text()).split(QLatin1Char('\n'));
}

// Goes down one point at a time until the whole text fits or the next step would pass the readable
// limit. The text may still be too large then, and drawnTexts() shortens it.
QFont FittedLabel::drawingFont() const
{
    QFont f = font();
    if (shortening != ShrinkThenElide)
        return f;
    const QRect area = textArea();
    auto fits = [&] {
        const QFontMetrics fm(f);
        const QStringList lines = linesAt(f, area.width());
        // The last line needs no spacing below it: three lines with spacing 20 and height 18 take
        // 2 * 20 + 18 = 58 pixels.
        if ((int(lines.size()) - 1) * fm.lineSpacing() + fm.height() > area.height())
            return false;
        for (const QString &line : lines)
            if (fm.horizontalAdvance(line) > area.width())
                return false;
        return true;
    };
    // QFontInfo gives a size in points even for a font set in pixels, where the font's own point
    // size is -1.
    qreal size = QFontInfo(f).pointSizeF();
    f.setPointSizeF(size);
    while (!fits() && size - 1 >= kSmallestReadablePointSize) {
        size -= 1;
        f.setPointSizeF(size);
    }
    return f;
}

QString FittedLabel::shorten(const QFontMetrics &fm, const QString &line, int width) const
{
    if (shortening == ElideInPath)
        return elidePath(fm, line, width);
    return elideText(fm, line, Qt::ElideRight, width);
}

QList<DrawnText> FittedLabel::drawnTexts() const
{
    if (text().isEmpty())
        return {};
    const QRect area = textArea();
    const QFont f = drawingFont();
    const QFontMetrics fm(f);
    const int step = fm.lineSpacing();
    // The same sum turned round: with spacing 20 and height 18, 58 pixels hold 3 lines and 57 hold
    // 2. An area lower than one line still counts as 1, so that something is drawn.
    const int fitting = qMax(1, (area.height() - fm.height()) / step + 1);
    const QStringList paragraphs = text().split(QLatin1Char('\n'));
    QStringList lines = linesAt(f, area.width());
    // Wrapped too long for the height: one line per paragraph, shortened,
    // keeps the start and (in a path) the file name of each.
    if (lines.size() > fitting)
        lines = paragraphs;
    if (lines.size() > fitting) {
        // The rest joins the last line that fits; shortening it marks what
        // is left out with an ellipsis.
        const QString last = QStringList(lines.mid(fitting - 1)).join(QLatin1Char(' '));
        // With room for 2 of 5 paragraphs, the first stays and the other four become the second
        // line.
        lines = lines.mid(0, fitting);
        lines.last() = last;
    }
    for (QString &line : lines)
        line = shorten(fm, line, area.width());

    const int blockHeight = (int(lines.size()) - 1) * step + fm.height();
    int y = area.top();
    // QRect::bottom() is the last row inside, hence the + 1: an area of rows 0 to 49 and a block
    // 18 high give y = 32.
    if (alignment() & Qt::AlignBottom)
        y = area.bottom() + 1 - blockHeight;
    else if (alignment() & Qt::AlignVCenter)
        y = area.top() + (area.height() - blockHeight) / 2;
    const int flags = int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter;
    QList<DrawnText> pieces;
    for (const QString &line : std::as_const(lines)) {
        // An empty line yields no piece but still moves y on, so blank paragraphs keep their
        // space.
        if (!line.isEmpty())
            pieces << DrawnText{QRect(area.left(), y, area.width(), fm.height()), flags, f, line};
        y += step;
    }
    return pieces;
}

int FittedLabel::heightForWidth(int width) const
{
    if (!wordWrap())
        return QLabel::heightForWidth(width);
    // The margins narrow the width available for wrapping and are added back to the height. The
    // label's own font is measured here, not the smaller one of drawingFont().
    const QMargins m = contentsMargins() + QMargins(margin(), margin(), margin(), margin());
    const QFontMetrics fm(font());
    const int lines = int(wrapLines(font(), text(), width - m.left() - m.right()).size());
    return (lines - 1) * fm.lineSpacing() + fm.height() + m.top() + m.bottom();
}

// Room for one line holding just an ellipsis.
QSize FittedLabel::minimumSizeHint() const
{
    const QFontMetrics fm(font());
    const QMargins m = contentsMargins() + QMargins(margin(), margin(), margin(), margin());
    return QSize(fm.horizontalAdvance(QStringLiteral("\u2026")) + m.left() + m.right(),
                 fm.height() + m.top() + m.bottom());
}

// Set the font first, since the top margin is computed from it: a box of 40 and a font height of
// 18 give 11. Aligning to the top keeps the first line in place however many follow. With y 100
// and bottom 220 the label is 120 high, and never lower than the line box.
void FittedLabel::placeGrowingDown(int x, int y, int width, int lineBoxHeight, int bottom)
{
    const int top = qMax(0, (lineBoxHeight - QFontMetrics(font()).height()) / 2);
    setContentsMargins(0, top, 0, 0);
    setAlignment((alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignTop);
    setGeometry(x, y, width, qMax(lineBoxHeight, bottom - y));
}

void FittedLabel::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    drawFrame(&painter);
    for (const DrawnText &piece : drawnTexts()) {
        painter.setFont(piece.font);
        style()->drawItemText(&painter, piece.rect, piece.flags, palette(), isEnabled(), piece.text, foregroundRole());
    }
}
