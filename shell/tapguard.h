// A finger that taps twice where a control was: the first tap's release
// takes the screen away, and the second one, which began while that screen
// was still there, would land on whatever the next screen has at the same
// place (the OS list under Finish opens a set nobody asked for). The rest
// of a double tap (soon after, at about the same place) whose first tap
// took away the control it hit is dropped, press to release, before any
// widget sees it.
#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>

class QWidget;

class TapGuard : public QObject
{
    Q_OBJECT
public:
    // Watches every input event of the application while it lives.
    explicit TapGuard(QObject *parent = nullptr);
    ~TapGuard() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The widget the last press hit, and the time of the release that ended
    // that tap (the input events' own clock).
    QPointer<QWidget> pressed;
    QPointer<QWidget> lastTapped;
    quint64 lastReleaseTime = 0;
    QPoint lastReleaseAt;
    static constexpr int kFingerSlack = 40; // pixels, the least size of a control
    bool haveLastTap = false;
    bool dropping = false; // within a dropped tap, until its last button is up
};
