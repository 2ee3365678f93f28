#include "shell/tapguard.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>

TapGuard::TapGuard(QObject *parent) : QObject(parent)
{
    qApp->installEventFilter(this);
}

TapGuard::~TapGuard()
{
    qApp->removeEventFilter(this);
}

bool TapGuard::eventFilter(QObject *watched, QEvent *event)
{
    // Every input event comes to its window first, once, before the widget
    // it is meant for; the copies sent on to widgets are not looked at.
    if (!watched->isWindowType())
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
        if (dropping)
            return true;
        if (event->type() == QEvent::MouseButtonDblClick)
            return false;
        const auto *mouse = static_cast<QMouseEvent *>(event);
        // A tap within a double tap's interval of one that took away what
        // it hit is that double tap's second half: it began on the screen
        // the first one left. The times are the input's own, so however
        // late the program gets to them, they say when the finger came.
        // A finger's second tap lands within a control's size of its first;
        // a tap elsewhere is one of its own, however soon it comes.
        const QPoint at = mouse->globalPosition().toPoint();
        const quint64 since = mouse->timestamp() - lastReleaseTime;
        if (haveLastTap && mouse->timestamp() >= lastReleaseTime &&
            since <= quint64(QGuiApplication::styleHints()->mouseDoubleClickInterval()) &&
            (at - lastReleaseAt).manhattanLength() <= kFingerSlack && (!lastTapped || !lastTapped->isVisible())) {
            dropping = true;
            return true;
        }
        pressed = QApplication::widgetAt(at);
        return false;
    }
    case QEvent::MouseMove:
        return dropping;
    case QEvent::MouseButtonRelease: {
        const auto *mouse = static_cast<QMouseEvent *>(event);
        if (dropping) {
            dropping = mouse->buttons() != Qt::NoButton;
            return true;
        }
        if (mouse->buttons() == Qt::NoButton) {
            lastTapped = pressed;
            lastReleaseTime = mouse->timestamp();
            lastReleaseAt = mouse->globalPosition().toPoint();
            haveLastTap = true;
        }
        return false;
    }
    default:
        return false;
    }
}
