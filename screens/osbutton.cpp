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

QList<DrawnText> OSButton::rowTexts() const
{
    const QRect r = listTextRect();
    const QFontMetrics fm(font());
    const int left = Qt::AlignLeft | Qt::AlignVCenter;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    if (osConfig.version.isEmpty())
        return {{r, left, font(), fm.elidedText(text(), Qt::ElideRight, r.width())}};
    const QString version = displayVersion(osConfig.version);
    const int gap = fm.horizontalAdvance(QStringLiteral("    "));
    const int versionWidth = fm.horizontalAdvance(version);
    // The title gives way to the version, which stays whole while it takes
    // at most half the row.
    if (versionWidth <= r.width() / 2 || fm.horizontalAdvance(text()) + gap + versionWidth <= r.width())
        return {{r, left, font(), fm.elidedText(text(), Qt::ElideRight, r.width() - gap - versionWidth)},
                {r, right, font(), version}};
    // A version longer than that: below the title when the row has room
    // for two lines, else both share the line.
    if (2 * fm.lineSpacing() <= r.height()) {
        const int top = r.top() + (r.height() - fm.lineSpacing() - fm.height()) / 2;
        const QRect first(r.left(), top, r.width(), fm.height());
        const QRect second = first.translated(0, fm.lineSpacing());
        return {{first, left, font(), fm.elidedText(text(), Qt::ElideRight, r.width())},
                {second, right, font(), fm.elidedText(version, Qt::ElideRight, r.width())}};
    }
    const int half = r.width() / 2;
    return {{r, left, font(), fm.elidedText(text(), Qt::ElideRight, r.width() - half - gap)},
            {r, right, font(), fm.elidedText(version, Qt::ElideRight, half)}};
}

QList<DrawnText> OSButton::tileTexts(bool *stretched) const
{
    *stretched = false;
    const QRect band = textRect();
    const QString title = text();
    if (fontMetrics().horizontalAdvance(title) <= band.width())
        return {{band, Qt::AlignCenter, font(), title}};
    const QFont smaller = fittedFont(font(), title, band.width());
    if (smaller.pointSize() >= kSmallestReadablePointSize) {
        *stretched = true;
        return {{band, Qt::AlignCenter, smaller, title}};
    }
    // Too long for one readable line: two lines keep more of it, where the
    // band can grow into the margin below it.
    QFont readable = font();
    readable.setPointSize(kSmallestReadablePointSize);
    const QFontMetrics fm(readable);
    const QRect room = pixmap.isNull() ? band : QRect(band.left(), band.top(), band.width(), height() - 5 - band.top());
    const QStringList lines = wrapLines(readable, title, band.width());
    if (lines.size() < 2 || fm.lineSpacing() + fm.height() > room.height())
        return {{band, Qt::AlignCenter, readable, fm.elidedText(title, Qt::ElideRight, band.width())}};
    const int top = pixmap.isNull() ? room.top() + (room.height() - fm.lineSpacing() - fm.height()) / 2 : room.top();
    const QRect first(room.left(), top, room.width(), fm.height());
    const QString rest = QStringList(lines.mid(1)).join(QLatin1Char(' '));
    return {{first, Qt::AlignCenter, readable, lines.first()},
            {first.translated(0, fm.lineSpacing()), Qt::AlignCenter, readable,
             fm.elidedText(rest, Qt::ElideRight, room.width())}};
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
    for (int i = 0; i < pieces.size(); ++i) {
        painter.save();
        if (i == 1)
            painter.setPen(QColor(75, 75, 75)); // the version
        painter.drawText(pieces[i].rect, pieces[i].flags, pieces[i].text);
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 10, 10, autoStartPixmap);
}
