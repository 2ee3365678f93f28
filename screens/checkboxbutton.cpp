/*
 * Draws a two-state button and flips its state on the press itself, so the new pixmap shows and
 * selectStatusChanged() goes out before the release.
 */
#include "screens/checkboxbutton.h"

#include <QPainter>

CheckBoxButton::CheckBoxButton(QWidget *parent) : QAbstractButton(parent) {}

CheckBoxButton::~CheckBoxButton() = default;

void CheckBoxButton::mousePressEvent(QMouseEvent *event)
{
    QAbstractButton::mousePressEvent(event);
    checked = !checked;
    update();
    emit selectStatusChanged();
}

void CheckBoxButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(238, 0, 0));
    painter.setPen(Qt::black);
    const QPixmap &pm = checked ? checkedPixmap : uncheckedPixmap;
    painter.drawPixmap(QRect(0, 0, pm.width(), height()), pm);
    // With a 40 pixel wide pixmap in a 200 pixel wide button, the text spans x 45 to 194, which
    // leaves 5 pixels free on each side.
    painter.drawText(QRect(QPoint(pm.width() + 5, 0), QPoint(width() - 6, height() - 1)), Qt::AlignCenter, text());
}
