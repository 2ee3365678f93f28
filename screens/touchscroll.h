// Scrolling for a touch panel without mouse or keyboard: a finger drags the
// content (kinetic scrolling), and the scroll bars are wide enough to hit.
#pragma once

class QAbstractScrollArea;

// Width in pixels of the scroll bars of a scrolling area on the panel.
constexpr int kTouchScrollBarWidth = 40;

// Lets the area scroll by dragging a finger (a held left button) on its
// content, and widens its scroll bars for a finger.
void makeTouchScrollable(QAbstractScrollArea *area);
