/*
 * Paints a flat button with an optional icon on the left and its text beside it, choosing colours
 * by state. The disabled state is tested before the pressed one and so wins over it. A new pixmap
 * only schedules a repaint; paintEvent does all the drawing.
 */
#include "screens/ttoolbarbutton.h"

#include "board/util.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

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
    QPixmap icon = pixmap;
    if (!isEnabled()) {
        // Disabled is not pressed: the page's background with a greyed
        // icon, not the grey square of a finger on the button.
        painter.fillRect(rect(), Util::BG_COLOR);
        painter.setPen(QColor(160, 160, 160));
        if (!icon.isNull()) {
            QStyleOption option;
            option.initFrom(this);
            icon = style()->generatedIconPixmap(QIcon::Disabled, icon, &option);
        }
    } else if (isDown()) {
        painter.fillRect(rect(), QColor(200, 200, 200));
        painter.setPen(Qt::white);
    } else {
        painter.fillRect(rect(), Util::BG_COLOR);
        painter.setPen(QColor(33, 33, 33));
    }
    const int w = width();
    const int h = height();
    // Without an icon the text takes the whole button, centred.
    if (icon.isNull()) {
        painter.drawText(rect(), Qt::AlignCenter, text());
        return;
    }
    // The icon is scaled to a square set by the height: at a height of 48 it measures 38 by 38,
    // and the text starts at x = 48.
    painter.drawPixmap(QRect(5, 5, h - 10, h - 10), icon);
    painter.drawText(QRect(QPoint(h, 5), QPoint(w - 6, h - 6)), Qt::AlignLeft | Qt::AlignTop, text());
}
