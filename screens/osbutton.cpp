#include "screens/osbutton.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>

OSButton::OSButton(const OSConfig &oc, int style, QWidget *parent) : MyButton(oc.title, parent)
{
    osConfig = oc;
    autoStartPixmap = QPixmap(":/autostart.png");
    autoStartMarked = false;
    this->style = style;
    pixmap = QPixmap(oc.icon); // a path that does not load leaves a null icon
    update();
}

OSButton::~OSButton() = default;

QString OSButton::displayVersion(const QString &version)
{
    static const QRegularExpression eightDigits("^\\d{8}$");
    if (!eightDigits.match(version).hasMatch())
        return version;
    const int month = version.mid(4, 2).toInt();
    const int day = version.mid(6, 2).toInt();
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return version;
    return QString("%1/%2/%3").arg(version.left(4), version.mid(4, 2), version.mid(6, 2));
}

QFont OSButton::fittedFont(const QFont &font, const QString &title, int width)
{
    QFont f = font;
    while (QFontMetrics(f).horizontalAdvance(title) > width && f.pointSize() > 1)
        f.setPointSize(f.pointSize() - 1);
    return f;
}

void OSButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintButtonState(painter, *this);
    if (style == LIST_STYLE)
        paintForListStyle(painter);
    else
        paintForIconStyle(painter);
}

QRect OSButton::listTextRect() const
{
    const int w = width();
    const int h = height();
    if (pixmap.isNull())
        return QRect(QPoint(10, 0), QPoint(w - 11, h - 1));
    return QRect(QPoint(h, 10), QPoint(w - 11, h - 11));
}

namespace
{
// The lines stacked and centred as one block in the rectangle, each as wide
// as the rectangle.
QList<DrawnText> centredBlock(const QRect &r, int flags, const QFont &font, const QStringList &lines)
{
    const QFontMetrics fm(font);
    const int blockHeight = (int(lines.size()) - 1) * fm.lineSpacing() + fm.height();
    int y = r.top() + (r.height() - blockHeight) / 2;
    QList<DrawnText> pieces;
    for (const QString &line : lines) {
        pieces << DrawnText{QRect(r.left(), y, r.width(), fm.height()), flags | Qt::AlignVCenter, font, line};
        y += fm.lineSpacing();
    }
    return pieces;
}
} // namespace

QList<DrawnText> OSButton::rowTexts() const
{
    const QRect r = listTextRect();
    const QFont f = font();
    const QFontMetrics fm(f);
    const int left = Qt::AlignLeft;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    // The title takes the lines the row has room for before it is shortened,
    // and keeps what tells it from the other titles of the list.
    const int lines = linesFitting(f, r.height());
    QFont titleFont = f;
    if (osConfig.version.isEmpty()) {
        const QStringList shown = fitDistinct(titleFont, text(), otherTitles, r.width(), r.height());
        return centredBlock(r, left, titleFont, shown);
    }
    const QString version = displayVersion(osConfig.version);
    const int gap = fm.horizontalAdvance(QStringLiteral("    "));
    const int versionWidth = fm.horizontalAdvance(version);
    // The title gives way to the version, which stays whole while it takes
    // at most half the row.
    if (versionWidth <= r.width() / 2 || fm.horizontalAdvance(text()) + gap + versionWidth <= r.width()) {
        const QRect titleRect(r.left(), r.top(), r.width() - gap - versionWidth, r.height());
        const QStringList shown = fitDistinct(titleFont, text(), otherTitles, titleRect.width(), r.height());
        return centredBlock(titleRect, left, titleFont, shown) << DrawnText{r, right, f, version};
    }
    // A version longer than that: on the last line below the title when
    // the row has room for two lines, else both share the line.
    if (lines >= 2) {
        const QStringList shown = fitDistinct(titleFont, text(), otherTitles, r.width(), r.height(), 1);
        QList<DrawnText> pieces = centredBlock(r, left, titleFont, QStringList(shown) << QString());
        pieces.last().flags = right;
        pieces.last().font = f;
        pieces.last().text = fm.elidedText(version, Qt::ElideRight, r.width());
        return pieces;
    }
    const int half = r.width() / 2;
    const QRect titleRect(r.left(), r.top(), r.width() - half - gap, r.height());
    const QStringList shown = fitDistinct(titleFont, text(), otherTitles, titleRect.width(), fm.height());
    return centredBlock(titleRect, left, titleFont, shown)
           << DrawnText{r, right, f, fm.elidedText(version, Qt::ElideRight, half)};
}

QList<DrawnText> OSButton::tileTexts(bool *stretched) const
{
    *stretched = false;
    const QRect band = textRect();
    const QString title = ordinaryText(text());
    if (fontMetrics().horizontalAdvance(title) <= band.width())
        return {{band, Qt::AlignCenter, font(), title}};
    // What reads on the 800 by 480 panel reads at its scale on a larger one.
    const qreal smallest = kSmallestReadablePointSize * panelScale(this);
    const QFont smaller = fittedFont(font(), title, band.width());
    if (smaller.pointSizeF() >= smallest) {
        *stretched = true;
        return {{band, Qt::AlignCenter, smaller, title}};
    }
    // Too long for one readable line: the band grows into the margin below
    // it and the title takes the lines that fit there.
    QFont readable = font();
    readable.setPointSizeF(smallest);
    const QRect room = pixmap.isNull() ? band : QRect(band.left(), band.top(), band.width(), height() - 5 - band.top());
    const QStringList lines =
        distinctLines(readable, title, otherTitles, band.width(), linesFitting(readable, room.height()));
    if (lines.size() == 1)
        return centredBlock(band, Qt::AlignHCenter, readable, lines);
    if (!pixmap.isNull()) {
        // Below the icon the block starts at the band, so that it never
        // reaches up into the icon.
        const QFontMetrics fm(readable);
        const int blockHeight = (int(lines.size()) - 1) * fm.lineSpacing() + fm.height();
        return centredBlock(QRect(room.left(), room.top(), room.width(), blockHeight), Qt::AlignHCenter, readable,
                            lines);
    }
    return centredBlock(room, Qt::AlignHCenter, readable, lines);
}

QList<DrawnText> OSButton::drawnTexts() const
{
    if (style == LIST_STYLE)
        return rowTexts();
    bool stretched;
    return tileTexts(&stretched);
}

void OSButton::paintForIconStyle(QPainter &painter)
{
    if (!pixmap.isNull())
        painter.drawPixmap(iconRect(), pixmap);
    bool stretched;
    const QList<DrawnText> pieces = tileTexts(&stretched);
    for (const DrawnText &piece : pieces) {
        painter.save();
        painter.setFont(piece.font);
        if (stretched) {
            // Smaller until it fits, then stretched to fill the band exactly.
            const QRect &r = piece.rect;
            const QFontMetrics fm(piece.font);
            const qreal sx = qreal(r.width()) / qMax(1, fm.horizontalAdvance(piece.text));
            const qreal sy = qreal(r.height()) / qMax(1, fm.height());
            const QPointF centre((r.left() + r.right()) / 2, (r.top() + r.bottom()) / 2);
            painter.translate(centre);
            painter.scale(sx, sy);
            painter.translate(-centre);
        }
        painter.drawText(piece.rect, piece.flags, piece.text);
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 5, 5, autoStartPixmap);
}

void OSButton::paintForListStyle(QPainter &painter)
{
    const int h = height();
    if (!pixmap.isNull())
        painter.drawPixmap(QRect(10, 10, h - 20, h - 20), pixmap);
    const QList<DrawnText> pieces = rowTexts();
    // The version, when there is one, is the last piece.
    const int versionPiece = osConfig.version.isEmpty() ? -1 : int(pieces.size()) - 1;
    for (int i = 0; i < pieces.size(); ++i) {
        painter.save();
        if (i == versionPiece)
            painter.setPen(QColor(75, 75, 75));
        painter.setFont(pieces[i].font);
        painter.drawText(pieces[i].rect, pieces[i].flags, pieces[i].text);
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 10, 10, autoStartPixmap);
}
