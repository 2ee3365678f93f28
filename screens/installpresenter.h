// What an installation shows: one place that turns the run's state and
// figures into the touch page's view, the USB panel's four lines with the
// status line on standard output, and the console's screen with the
// answers it takes. Nothing here decides a move; the run asks for the texts
// of the state it has entered and posts them.
#pragma once

#include "board/targetdevice.h"
#include "screens/installsteps.h"

#include <QList>
#include <QString>
#include <QStringList>

class TransferFigures;

// What the touch page shows; the page copies it into its widgets.
struct InstallationView {
    QString title; // the detail screen's title; empty: the screen keeps its own
    int bar = 0;
    QString status;
    QString error;
    QString time;
    QString speed;
    QString info;
    bool cancelEnabled = true;
    bool cancelShown = true;
    bool finishShown = false; // Finish and Shutdown
};

// The panel and console side of one screen.
struct InstallationTexts {
    bool panel = false; // lcd and status are to be posted
    QStringList lcd;
    QStringList status;
    bool newline = true;
    bool console = false; // screen and answers are to be posted
    QStringList screen;
    QStringList answers;
    void post() const;
};

class InstallationPresenter
{
public:
    // Titles of the detail screen, the panel and the console after the run's end.
    static const char *const kFailedTitle;
    static const char *const kIncompleteTitle;
    static const char *const kCompleteTitle;
    static const char *const kIncompleteLcdTitle;

    QString lcdTitle;     // "Setup ..."
    QString consoleTitle; // "Installing ..."

    // A write progress report (the touch page alone).
    void progress(InstallationView &v, int percent, int stepIndex, int stepCount, const QString &image) const;
    // The figures of a speed report; known: a speed was measured.
    InstallationTexts speed(InstallationView &v, const TransferFigures &figures, bool known) const;
    InstallationTexts lowFormat(InstallationView &v, bool active, int percent) const;
    InstallationTexts cancelling(InstallationView &v) const;
    // "Cancel?" on the panel and the console, as the touch page asks it.
    InstallationTexts cancelQuestion() const;
    // An error; stillEnding: the thread has not ended yet, nothing may be left.
    InstallationTexts error(InstallationView &v, const QString &message, bool stillEnding) const;
    InstallationTexts step(InstallationView &v, const InstallStep &step) const;
    // The completion; failed: the images are written but a step failed.
    // notes are the failures it names.
    InstallationTexts completion(InstallationView &v, const TargetDevice &boot, const TransferFigures &figures,
                                 const QList<StepFailure> &notes, bool failed) const;
};
