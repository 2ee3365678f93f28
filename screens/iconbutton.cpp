#include "screens/iconbutton.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>

IconButton::IconButton(const QString &iconFile, QWidget *parent) : MyButton(QString(), parent)
{
    pixmap = QPixmap(iconFile);
    update();
}

IconButton::~IconButton() = default;

void IconButton::mouseReleaseEvent(QMouseEvent *event)
{
    // The base handler is replaced on purpose: the button never emits
    // clicked(), the chosen action's trigger does the work.
    setDown(false);
    QMenu menu(this);
    menu.setStyleSheet("QMenu::item { width: 150px; height: 42px; padding: 2px 25px 2px 20px;}");
    menu.addActions(actions());
    menu.exec(event->globalPosition().toPoint());
}

void IconButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    if (!isEnabled()) {
        painter.fillRect(rect(), QColor(34, 151, 92));
        painter.setPen(Qt::white);
    } else if (isDown()) {
        painter.fillRect(rect(), QColor(220, 220, 220));
        painter.setPen(QColor(33, 33, 33));
    }
    if (!pixmap.isNull())
        painter.drawPixmap(rect(), pixmap);
}
