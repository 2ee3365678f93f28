#include "screens/touchscroll.h"

#include <QAbstractScrollArea>
#include <QScrollBar>
#include <QScroller>
#include <QScrollerProperties>

void makeTouchScrollable(QAbstractScrollArea *area)
{
    QWidget *viewport = area->viewport();
    // One gesture per widget: the held left button, which is also what a
    // touch that no widget takes as such becomes.
    QScroller::grabGesture(viewport, QScroller::LeftMouseButtonGesture);
    QScroller *scroller = QScroller::scroller(viewport);
    QScrollerProperties properties = scroller->scrollerProperties();
    // Content that fits does not bounce, and a drag does not overshoot.
    properties.setScrollMetric(QScrollerProperties::VerticalOvershootPolicy,
                               QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
    properties.setScrollMetric(QScrollerProperties::HorizontalOvershootPolicy,
                               QVariant::fromValue(QScrollerProperties::OvershootAlwaysOff));
    scroller->setScrollerProperties(properties);
    // Drawn in full here, so that a style sheet of the area (a background
    // colour, say) cannot leave the bar without a visible handle.
    const QString bar =
        QStringLiteral("QScrollBar:vertical { width: %1px; background: rgb(220,220,220); margin: 0px; }"
                       "QScrollBar:horizontal { height: %1px; background: rgb(220,220,220); margin: 0px; }"
                       "QScrollBar::handle { background: rgb(130,130,130); border-radius: 6px; margin: 5px; }"
                       "QScrollBar::handle:vertical { min-height: %1px; }"
                       "QScrollBar::handle:horizontal { min-width: %1px; }"
                       "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
                       "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
            .arg(kTouchScrollBarWidth);
    area->verticalScrollBar()->setStyleSheet(bar);
    area->horizontalScrollBar()->setStyleSheet(bar);
}
