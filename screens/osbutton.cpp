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
    paintStateBackground(painter);
    if (style == LIST_STYLE)
        paintForListStyle(painter);
    else
        paintForIconStyle(painter);
}

void OSButton::paintForIconStyle(QPainter &painter)
{
    if (!pixmap.isNull())
        painter.drawPixmap(iconRect(), pixmap);
    const QRect r = textRect();
    const QString title = text();
    if (painter.fontMetrics().horizontalAdvance(title) <= r.width()) {
        painter.drawText(r, Qt::AlignCenter, title);
    } else {
        // Smaller until it fits, then stretched to fill the band exactly.
        const QFont f = fittedFont(painter.font(), title, r.width());
        const QFontMetrics fm(f);
        const int titleWidth = qMax(1, fm.horizontalAdvance(title));
        const qreal sx = qreal(r.width()) / titleWidth;
        const qreal sy = qreal(r.height()) / qMax(1, fm.height());
        const QPointF centre((r.left() + r.right()) / 2, (r.top() + r.bottom()) / 2);
        painter.save();
        painter.setFont(f);
        painter.translate(centre);
        painter.scale(sx, sy);
        painter.translate(-centre);
        painter.drawText(r, Qt::AlignCenter, title);
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 5, 5, autoStartPixmap);
}

void OSButton::paintForListStyle(QPainter &painter)
{
    const int w = width();
    const int h = height();
    QRect r;
    if (!pixmap.isNull()) {
        painter.drawPixmap(QRect(10, 10, h - 20, h - 20), pixmap);
        r = QRect(QPoint(h, 10), QPoint(w - 11, h - 11));
    } else {
        r = QRect(QPoint(10, 0), QPoint(w - 11, h - 1));
    }
    painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (!osConfig.version.isEmpty()) {
        painter.save();
        painter.setPen(QColor(75, 75, 75));
        painter.drawText(r, Qt::AlignRight | Qt::AlignVCenter, displayVersion(osConfig.version));
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(w - autoStartPixmap.width() - 10, 10, autoStartPixmap);
}
