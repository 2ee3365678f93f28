#include "screens/textfit.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QStringList>
#include <QTextLayout>
#include <QTextOption>

QString elidePath(const QFontMetrics &fm, const QString &text, int width)
{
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
            const QString shortHead = fm.elidedText(head, Qt::ElideRight, room);
            if (!shortHead.isEmpty())
                return shortHead + tail;
        }
    }
    return fm.elidedText(text, Qt::ElideMiddle, width);
}

QStringList wrapLines(const QFont &font, const QString &text, int width)
{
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
            // The blank at a break belongs to neither line.
            lines << paragraph.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
    }
    return lines;
}

QStringList elideLines(const QFont &font, const QString &text, int width, int maxLines)
{
    const QFontMetrics fm(font);
    QStringList lines = wrapLines(font, QString(text).replace(QLatin1Char('\n'), QLatin1Char(' ')), width);
    if (lines.size() <= maxLines)
        return lines;
    if (maxLines <= 1)
        return {fm.elidedText(text.simplified(), Qt::ElideMiddle, width)};
    const QString rest = QStringList(lines.mid(maxLines - 1)).join(QLatin1Char(' '));
    lines = lines.mid(0, maxLines - 1);
    lines << fm.elidedText(rest, Qt::ElideLeft, width);
    return lines;
}

int linesFitting(const QFont &font, int height)
{
    const QFontMetrics fm(font);
    return qMax(1, (height - fm.height()) / qMax(1, fm.lineSpacing()) + 1);
}
