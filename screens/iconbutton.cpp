#include "screens/iconbutton.h"

#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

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
    prepareMenu(menu);
    menu.exec(event->globalPosition().toPoint());
}

QString IconButton::menuStyleSheet(int itemWidth)
{
    return QStringLiteral("QMenu::item { width: %1px; height: 42px; padding: 2px 25px 2px 20px;}").arg(itemWidth);
}

void IconButton::prepareMenu(QMenu &menu) const
{
    menu.addActions(actions());
    // Measured without a width, the menu makes each item as wide as the
    // longest text with its icon needs; the items are that wide, at least
    // 150 pixels, and no wider than the screen (the full-screen window).
    menu.setStyleSheet(QStringLiteral("QMenu::item { height: 42px; padding: 2px 25px 2px 20px;}"));
    menu.ensurePolished();
    int needed = 0;
    for (QAction *a : actions())
        needed = qMax(needed, menu.actionGeometry(a).width() - 45);
    int screenWidth = window()->width();
    if (const QScreen *s = screen())
        screenWidth = qMin(screenWidth, s->availableGeometry().width());
    const int screenRoom = screenWidth - 45 - 10;
    menu.setStyleSheet(menuStyleSheet(qMax(150, qMin(needed, screenRoom))));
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
