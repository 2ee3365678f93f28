#include "screens/textfit.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QStringList>
#include <QTextBoundaryFinder>
#include <QTextLayout>
#include <QTextOption>
#include <QVariant>
#include <QWidget>

namespace
{
const QChar kEllipsis(0x2026);
const QChar kLengthSeparator(0x9c);

// Where the characters of the text (as a reader counts them: a base with
// its marks, a surrogate pair) begin, and its end.
QList<qsizetype> characterBounds(const QString &text)
{
    QList<qsizetype> bounds;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype at = 0; at >= 0; at = finder.toNextBoundary())
        bounds << at;
    if (bounds.isEmpty() || bounds.last() != text.size())
        bounds << text.size();
    return bounds;
}

// The width of the text as a label draws it (drawText's own layout of it,
// which rounds up where the advance rounds to nearest). The first layout
// of characters that need a fallback font can come out short, the fallback
// being loaded on the way (a NUL or an ideographic space among CJK): the
// text is laid out again until two answers agree.
int drawnWidth(const QFontMetrics &fm, const QString &text)
{
    const QRect room(0, 0, QWIDGETSIZE_MAX, fm.height());
    const auto measure = [&] { return fm.boundingRect(room, Qt::AlignLeft | Qt::AlignVCenter, text).width(); };
    int width = measure();
    for (int again = measure(), tries = 0; again != width && tries < 4; again = measure(), ++tries)
        width = qMax(width, again);
    return width;
}

// The text with keep of its n characters left, the ellipsis where the mode
// says.
QString cutTo(const QString &text, const QList<qsizetype> &bounds, Qt::TextElideMode mode, qsizetype keep)
{
    const qsizetype n = bounds.size() - 1;
    switch (mode) {
    case Qt::ElideLeft:
        return kEllipsis + text.mid(bounds[n - keep]);
    case Qt::ElideMiddle: {
        const qsizetype head = (keep + 1) / 2;
        return text.left(bounds[head]) + kEllipsis + text.mid(bounds[n - (keep - head)]);
    }
    default:
        return text.left(bounds[keep]) + kEllipsis;
    }
}
} // namespace

QString ordinaryText(const QString &text)
{
    if (!text.contains(kLengthSeparator))
        return text;
    return QString(text).replace(kLengthSeparator, QChar(QChar::ReplacementCharacter));
}

QString elideText(const QFontMetrics &fm, const QString &text, Qt::TextElideMode mode, int width)
{
    const QString whole = ordinaryText(text);
    if (drawnWidth(fm, whole) <= width)
        return whole;
    // The toolkit gives an empty text where no more than the ellipsis
    // fits; the ellipsis alone still says that something is left out.
    const QString toolkit = fm.elidedText(whole, mode, width);
    if (!toolkit.isEmpty() && toolkit != whole && drawnWidth(fm, toolkit) <= width)
        return toolkit;
    // The most characters that still fit, found by halving: the width
    // grows with what is kept, give or take a pixel of shaping, and only a
    // measured result is given.
    const QList<qsizetype> bounds = characterBounds(whole);
    qsizetype fits = -1;
    for (qsizetype low = 0, high = bounds.size() - 2; low <= high;) {
        const qsizetype keep = (low + high) / 2;
        if (drawnWidth(fm, cutTo(whole, bounds, mode, keep)) <= width) {
            fits = keep;
            low = keep + 1;
        } else {
            high = keep - 1;
        }
    }
    return fits >= 0 ? cutTo(whole, bounds, mode, fits) : QString();
}

QString elidePath(const QFontMetrics &fm, const QString &original, int width)
{
    const QString text = ordinaryText(original);
    if (drawnWidth(fm, text) <= width)
        return text;
    // The longest word that starts with "/" is the path worth keeping whole
    // at its end.
    static const QRegularExpression pathWord(QStringLiteral("(?:^|(?<=\\s))/\\S*"));
    int pathStart = -1;
    int pathLength = 0;
    for (const QRegularExpressionMatch &m : pathWord.globalMatch(text)) {
        if (m.capturedLength() > pathLength) {
            pathStart = m.capturedStart();
            pathLength = m.capturedLength();
        }
    }
    if (pathStart >= 0) {
        const int lastSlash = text.lastIndexOf(QLatin1Char('/'), pathStart + pathLength - 1);
        const QString head = text.left(lastSlash);
        const QString tail = text.mid(lastSlash);
        const int room = width - drawnWidth(fm, tail);
        if (room > drawnWidth(fm, QStringLiteral("/\u2026"))) {
            // Head and tail are measured apart, but the joined text is what
            // is drawn: kerning and rounding can make it a pixel wider.
            const QString shortHead = elideText(fm, head, Qt::ElideRight, room);
            const QString joined = shortHead + tail;
            if (!shortHead.isEmpty() && drawnWidth(fm, joined) <= width)
                return joined;
        }
    }
    return elideText(fm, text, Qt::ElideMiddle, width);
}

namespace
{
// One line of a wrapped paragraph: where it starts in the paragraph, how
// many characters it takes (without the blanks at its break) and whether
// it had to be cut, as a character wider than the line is.
struct WrappedLine {
    qsizetype start = 0;
    qsizetype length = 0;
    QString text;
    bool cut = false;
};

QList<WrappedLine> wrapParagraph(const QFont &font, const QString &paragraph, int width)
{
    const QFontMetrics fm(font);
    QList<WrappedLine> lines;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    QTextLayout layout(paragraph, font);
    layout.setTextOption(option);
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(qMax(1, width));
        // The blank at a break belongs to neither line.
        qsizetype start = line.textStart();
        qsizetype end = start + line.textLength();
        while (start < end && paragraph.at(start).isSpace())
            ++start;
        while (end > start && paragraph.at(end - 1).isSpace())
            --end;
        const QString whole = paragraph.mid(start, end - start);
        // A line of one character wider than the width (a Telugu syllable
        // in a narrow room) is not broken by the layout: it is cut like
        // any text.
        const QString text = elideText(fm, whole, Qt::ElideRight, width);
        lines << WrappedLine{start, end - start, text, text != whole};
    }
    layout.endLayout();
    return lines;
}
} // namespace

QStringList wrapLines(const QFont &font, const QString &original, int width)
{
    const QString text = ordinaryText(original);
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        for (const WrappedLine &line : wrapParagraph(font, paragraph, width))
            lines << line.text;
    }
    return lines;
}

QStringList elideLines(const QFont &font, const QString &original, int width, int maxLines)
{
    const QFontMetrics fm(font);
    const QString text = ordinaryText(original);
    const QString flat = QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QList<WrappedLine> wrapped = wrapParagraph(font, flat, width);
    QStringList lines;
    for (const WrappedLine &line : wrapped)
        lines << line.text;
    if (lines.size() <= maxLines)
        return lines;
    if (maxLines <= 1)
        return {elideText(fm, text.simplified(), Qt::ElideMiddle, width)};
    // The last line is cut from the text itself, from where it starts: the
    // lines before it may be cut, or broken inside a word, and joining
    // them would add blanks and ellipses that the text does not hold.
    lines = lines.mid(0, maxLines - 1);
    lines << elideText(fm, flat.mid(wrapped.at(maxLines - 1).start).trimmed(), Qt::ElideLeft, width);
    return lines;
}

QStringList startLines(const QFont &font, const QString &original, int width, int maxLines)
{
    const QFontMetrics fm(font);
    // Line ends are blanks here; every other character is kept as it is
    // (simplifying would turn an ideographic space into a plain one).
    QString flat = ordinaryText(original);
    for (QChar &c : flat)
        if (c == QLatin1Char('\n') || c == QLatin1Char('\r') || c == QLatin1Char('\t'))
            c = QLatin1Char(' ');
    if (flat.trimmed().isEmpty())
        return {};
    const QList<WrappedLine> wrapped = wrapParagraph(font, flat, width);
    QStringList lines;
    for (const WrappedLine &line : wrapped) {
        // A line that had to be cut, or the last one there is room for
        // while more follow, ends the title with what fits of the rest.
        const bool last = lines.size() + 1 >= qMax(1, maxLines);
        if (line.cut || (last && &line != &wrapped.last())) {
            lines << elideText(fm, flat.mid(line.start), Qt::ElideRight, width);
            return lines;
        }
        lines << line.text;
    }
    return lines;
}

QFont largestFittingFont(const QFont &font, qreal smallestPointSize, const std::function<bool(const QFont &)> &fits)
{
    QFont f = font;
    for (qreal size = font.pointSizeF(); size > smallestPointSize; size -= 1) {
        f.setPointSizeF(size);
        if (fits(f))
            return f;
    }
    f.setPointSizeF(qMin(font.pointSizeF(), smallestPointSize));
    return f;
}

int linesFitting(const QFont &font, int height)
{
    const QFontMetrics fm(font);
    return qMax(1, (height - fm.height()) / qMax(1, fm.lineSpacing()) + 1);
}

qreal panelScale(int width, int height)
{
    return qMax<qreal>(1.0, qMin(width / 800.0, height / 480.0));
}

qreal panelScale(const QWidget *widget)
{
    const QWidget *panel = widget->window();
    return panelScale(panel->width(), panel->height());
}

void scaleStyleSheet(QWidget *widget, qreal scale)
{
    static const char *const kBaseSheet = "vellixBaseStyleSheet";
    static const char *const kScaledSheet = "vellixScaledStyleSheet";
    // A sheet that is not the one scaled here last was set by the widget's
    // owner since (a button that changes its look): it is the new base.
    QVariant base = widget->property(kBaseSheet);
    if (!base.isValid() || widget->property(kScaledSheet).toString() != widget->styleSheet()) {
        base = widget->styleSheet();
        widget->setProperty(kBaseSheet, base);
    }
    static const QRegularExpression size(QStringLiteral("(\\d+(?:\\.\\d+)?)(px|pt)\\b"));
    QString sheet = base.toString();
    QString out;
    qsizetype from = 0;
    for (QRegularExpressionMatchIterator it = size.globalMatch(sheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(sheet).mid(from, m.capturedStart() - from);
        // A hairline frame stays a line, however the scale rounds.
        const double value = m.captured(1).toDouble();
        out += QString::number(value > 0 ? qMax(1, qRound(value * scale)) : 0) + m.captured(2);
        from = m.capturedEnd();
    }
    out += QStringView(sheet).mid(from);
    widget->setProperty(kScaledSheet, out);
    if (widget->styleSheet() != out)
        widget->setStyleSheet(out);
}
