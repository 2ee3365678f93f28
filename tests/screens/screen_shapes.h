// Where the buttons are on a screen read back from the X server: the
// colours of the program's buttons, and the rectangles they fill.
#pragma once

#include "tests/support/x_display.h"

#include <QImage>
#include <QList>
#include <QRect>

#include <functional>

namespace boardtest
{

const QRgb kBackground = qRgb(238, 238, 238);
const QRgb kButtonGrey = qRgb(220, 220, 220);  // an OS button or a dialog's answer at rest
const QRgb kBlue = qRgb(46, 110, 180);         // "Next", "Finish"
const QRgb kRed = qRgb(210, 60, 50);           // "Cancel", "Shutdown"
const QRgb kDefaultFrame = qRgb(34, 151, 92);  // the frame of a dialog's default answer
const QRgb kOptionBlue = qRgb(60, 130, 210);   // the backup page's chosen medium, its backup and format buttons
const QRgb kMediumWhite = qRgb(250, 250, 250); // the backup page's medium not chosen
const QRgb kGreen = qRgb(60, 150, 80);         // the backup page's "Finish"
const QRgb kLogBlack = qRgb(0, 0, 0);          // the script dialog's log

// Grey rectangles of buttons in reading order, each with a whole top row
// and left column, below the title line (above row top: a screen with
// buttons beside its title passes less) and clear of the scroll bar at the
// right edge. On the background, the pixels left of and above a corner are
// the background's, so that no stretch of grey below a text is taken for
// one; elsewhere they are of any other colour.
QList<QRect> greyButtons(const QImage &shot, bool onBackground, int top = 100);

// The OS buttons on the screen, on the screen's background. A button cut
// by the top of the list is as high as its visible part.
QList<QRect> osButtons(const QImage &shot);

// The bounding box of the pixels of one colour; empty when there are too
// few of them for a button.
QRect areaOf(const QImage &shot, QRgb colour);

// The areas of one colour, each the bounding box of pixels that touch
// each other, in reading order; those of fewer pixels than a button has
// are left out.
QList<QRect> areasOf(const QImage &shot, QRgb colour);

// What came up between two screens of one size: the largest area of
// pixels that differ (a figure of the status bar that changed meanwhile
// is left out).
QRect changedArea(const QImage &before, const QImage &after);

// The frame of a dialog's default button: a run of its colour at least a
// button wide whose inside is of another colour.
QRect defaultButton(const QImage &shot);

// The answer of a dialog beside its default one, on the same row; empty
// when there is none.
QRect answerBesideDefault(const QImage &shot, QRect defaultAnswer);

// The screen once the buttons that find sees stand still (a drag's fling
// has ended, a pressed button is drawn released again), those buttons in
// *buttons; the last screen when they do not within a minute.
QImage stillButtons(const testsupport::XScreen &x, const std::function<QList<QRect>(const QImage &)> &find,
                    QList<QRect> *buttons);

// Taps the red "Cancel" of a running page until the question whether to
// cancel stands (a tap on a page still on its way is lost), for a minute
// at the most and while alive() holds. The question's default answer,
// empty when none came; the last screen in *shot.
QRect tapCancelUntilAsked(testsupport::XScreen &x, QImage *shot, const std::function<bool()> &alive);

} // namespace boardtest
