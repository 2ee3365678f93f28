#include "screens/ttoolbarbutton.h"

#include "board/util.h"

#include <QPainter>

TToolBarButton::TToolBarButton(const QString &text, QWidget *parent) : QAbstractButton(parent)
{
    QFont f = font();
    f.setPointSize(11);
    setFont(f);
    setText(text);
}

TToolBarButton::~TToolBarButton() = default;

void TToolBarButton::setPixmap(const QPixmap &pm)
{
    pixmap = pm;
    update();
}

void TToolBarButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!isEnabled() || isDown()) {
        painter.fillRect(rect(), QColor(200, 200, 200));
        painter.setPen(Qt::white);
    } else {
        painter.fillRect(rect(), Util::BG_COLOR);
        painter.setPen(QColor(33, 33, 33));
    }
    const int w = width();
    const int h = height();
    if (pixmap.isNull()) {
        painter.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    painter.drawPixmap(QRect(5, 5, h - 10, h - 10), pixmap);
    painter.drawText(QRect(QPoint(h, 5), QPoint(w - 6, h - 6)), Qt::AlignLeft | Qt::AlignTop, text());
}
