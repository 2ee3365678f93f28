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
    if (fm.horizontalAdvance(whole) <= width)
        return whole;
    const QString toolkit = fm.elidedText(whole, mode, width);
    if (toolkit != whole && fm.horizontalAdvance(toolkit) <= width)
        return toolkit;
    // The most characters that still fit, found by halving: the width
    // grows with what is kept, give or take a pixel of shaping, and only a
    // measured result is given.
    const QList<qsizetype> bounds = characterBounds(whole);
    qsizetype fits = -1;
    for (qsizetype low = 0, high = bounds.size() - 2; low <= high;) {
        const qsizetype keep = (low + high) / 2;
        if (fm.horizontalAdvance(cutTo(whole, bounds, mode, keep)) <= width) {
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
    if (fm.horizontalAdvance(text) <= width)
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
        const int room = width - fm.horizontalAdvance(tail);
        if (room > fm.horizontalAdvance(QStringLiteral("/\u2026"))) {
            // Head and tail are measured apart, but the joined text is what
            // is drawn: kerning and rounding can make it a pixel wider.
            const QString shortHead = elideText(fm, head, Qt::ElideRight, room);
            const QString joined = shortHead + tail;
            if (!shortHead.isEmpty() && fm.horizontalAdvance(joined) <= width)
                return joined;
        }
    }
    return elideText(fm, text, Qt::ElideMiddle, width);
}

QStringList wrapLines(const QFont &font, const QString &original, int width)
{
    const QString text = ordinaryText(original);
    const QFontMetrics fm(font);
    QStringList lines;
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        if (paragraph.isEmpty()) {
            lines << QString();
            continue;
        }
        QTextLayout layout(paragraph, font);
        layout.setTextOption(option);
        layout.beginLayout();
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            line.setLineWidth(qMax(1, width));
            // The blank at a break belongs to neither line. A line of one
            // character wider than the width (a Telugu syllable in a narrow
            // room) is not broken by the layout: it is cut like any text.
            lines << elideText(fm, paragraph.mid(line.textStart(), line.textLength()).trimmed(), Qt::ElideRight, width);
        }
        layout.endLayout();
    }
    return lines;
}

QStringList elideLines(const QFont &font, const QString &original, int width, int maxLines)
{
    const QFontMetrics fm(font);
    const QString text = ordinaryText(original);
    QStringList lines = wrapLines(font, QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')), width);
    if (lines.size() <= maxLines)
        return lines;
    if (maxLines <= 1)
        return {elideText(fm, text.simplified(), Qt::ElideMiddle, width)};
    const QString rest = QStringList(lines.mid(maxLines - 1)).join(QLatin1Char(' '));
    lines = lines.mid(0, maxLines - 1);
    lines << elideText(fm, rest, Qt::ElideLeft, width);
    return lines;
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

namespace
{
QString withoutBlanks(const QString &text)
{
    QString out;
    out.reserve(text.size());
    for (const QChar c : text)
        if (!c.isSpace())
            out += c;
    return out;
}

// The others that the lines could be taken for (equal titles cannot be
// told apart and are left out).
QStringList clashing(const QStringList &lines, const QString &title, const QStringList &others)
{
    QStringList found;
    for (const QString &other : others) {
        const QString o = ordinaryText(other).simplified();
        if (o != title && couldShow(lines, o))
            found << o;
    }
    return found;
}

bool fitsIn(const QFont &font, const QString &text, int width, int maxLines)
{
    return wrapLines(font, text, width).size() <= maxLines;
}
} // namespace

bool couldShow(const QStringList &lines, const QString &other)
{
    const QString shown = withoutBlanks(lines.join(QString()));
    const QString whole = withoutBlanks(other);
    if (!shown.contains(kEllipsis))
        return shown == whole;
    const QStringList pieces = shown.split(kEllipsis);
    const QString &first = pieces.first();
    const QString &last = pieces.last();
    if (!whole.startsWith(first) || !whole.endsWith(last))
        return false;
    qsizetype from = first.size();
    const qsizetype until = whole.size() - last.size();
    if (until < from)
        return false;
    for (qsizetype i = 1; i + 1 < pieces.size(); ++i) {
        const qsizetype at = whole.indexOf(pieces[i], from);
        if (at < 0 || at + pieces[i].size() > until)
            return false;
        from = at + pieces[i].size();
    }
    return true;
}

QStringList distinctLines(const QFont &font, const QString &title, const QStringList &others, int width, int maxLines)
{
    const QString text = ordinaryText(title).simplified();
    const qsizetype n = text.size();
    maxLines = qMax(1, maxLines);
    QStringList lines = elideLines(font, text, width, maxLines);
    // The part that must stay: from the first to the last character in
    // which the title differs from any title it could be taken for.
    qsizetype a = n;
    qsizetype b = 0;
    for (int round = 0; round < 4; ++round) {
        const QStringList taken = clashing(lines, text, others);
        if (taken.isEmpty())
            return lines;
        for (const QString &o : taken) {
            qsizetype p = 0;
            while (p < n && p < o.size() && text[p] == o[p])
                ++p;
            qsizetype q = 0;
            while (q < n - p && q < o.size() - p && text[n - 1 - q] == o[o.size() - 1 - q])
                ++q;
            qsizetype from = p;
            qsizetype to = n - q;
            // The title is the other's start or end: its own end or start,
            // the character next to where the other goes on, tells them apart.
            if (to <= from) {
                to = qMin(n, from + 1);
                from = qMax<qsizetype>(0, to - 1);
            }
            a = qMin(a, from);
            b = qMax(b, to);
        }
        // Head and tail of the title around the kept part, each behind an
        // ellipsis unless whole.
        const auto form = [&](qsizetype head, qsizetype tail) {
            QString s = text.left(head);
            if (head < a)
                s += kEllipsis;
            s += text.mid(a, b - a);
            if (tail < n - b)
                s += kEllipsis;
            return s + text.right(tail);
        };
        if (!fitsIn(font, form(0, 0), width, maxLines)) {
            // Even the differing part alone is too long: its start, where
            // the difference begins, is what is kept.
            qsizetype keep = b - a;
            QString s;
            do {
                --keep;
                s = (a > 0 ? QString(kEllipsis) : QString()) + text.mid(a, keep) + kEllipsis;
            } while (keep > 1 && !fitsIn(font, s, width, maxLines));
            return wrapLines(font, s, width);
        }
        qsizetype head = 0;
        qsizetype tail = 0;
        for (bool grew = true; grew;) {
            grew = false;
            if (head < a && fitsIn(font, form(head + 1, tail), width, maxLines)) {
                ++head;
                grew = true;
            }
            if (tail < n - b && fitsIn(font, form(head, tail + 1), width, maxLines)) {
                ++tail;
                grew = true;
            }
        }
        lines = wrapLines(font, form(head, tail), width);
    }
    return lines;
}

QStringList fitDistinct(QFont &font, const QString &title, const QStringList &others, int width, int height,
                        int spareLines)
{
    const auto room = [&](const QFont &f) { return qMax(1, linesFitting(f, height) - spareLines); };
    const QString text = ordinaryText(title).simplified();
    const QStringList plain = elideLines(font, text, width, room(font));
    if (clashing(plain, text, others).isEmpty())
        return plain;
    for (int size = font.pointSize() - 1; size >= kSmallestReadablePointSize; --size) {
        QFont smaller = font;
        smaller.setPointSize(size);
        const QStringList whole = wrapLines(smaller, text, width);
        if (whole.size() <= room(smaller)) {
            font = smaller;
            return whole;
        }
    }
    if (font.pointSize() > kSmallestReadablePointSize)
        font.setPointSize(kSmallestReadablePointSize);
    return distinctLines(font, text, others, width, room(font));
}
