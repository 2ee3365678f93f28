/*
 * Turns each state of an installation run into two results at once: the fields of the caller's
 * InstallationView are changed in place, and the panel and console text is returned as
 * InstallationTexts. Nothing appears on the panel or the console until the caller calls post() on
 * that result. The presenter keeps no record of the run, only the two titles, so a view field that
 * a method leaves alone still shows what an earlier call put there. That is why several methods
 * clear the transfer figures or the error before setting their own text.
 */
#include "screens/installpresenter.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/util.h"
#include "screens/onboardflash.h"
#include "screens/transferfigures.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "shell/terminaltext.h"
#include "shell/usblcdevent.h"

#include <algorithm>

const char *const InstallationPresenter::kFailedTitle = "Installation Failed";
const char *const InstallationPresenter::kIncompleteTitle = "Installation Incomplete";
const char *const InstallationPresenter::kCompleteTitle = "Installation Complete";
// The panel gets this 11-character form because "Installation Incomplete" has 23, more than the 20
// per line that error() cuts to.
const char *const InstallationPresenter::kIncompleteLcdTitle = "Incomplete!";

namespace
{
// Leaves title, status, error and bar alone, so callers must set those themselves where they
// change.
void clearFigures(InstallationView &v)
{
    v.time.clear();
    v.speed.clear();
    v.info.clear();
}

// Takes the long message of each failure, in order; the short lcdText is left for the panel lines
// in completion().
QStringList messagesOf(const QList<StepFailure> &notes)
{
    QStringList messages;
    for (const StepFailure &f : notes)
        messages << f.message;
    return messages;
}
} // namespace

// Both flags start false, so a default-built value posts nothing; step() relies on this for a step
// without status text.
void InstallationTexts::post() const
{
    if (panel)
        USBLCDEvent::showTextToUSBLCD(lcd, status, newline);
    if (console)
        ConsoldIrozovoEvent::showTextToConsoldIrozovo(screen, answers);
}

void InstallationPresenter::progress(InstallationView &v, int percent, int stepIndex, int stepCount,
                                     const QString &image) const
{
    // The three-argument arg() replaces all markers in one pass, so a "%1" inside the image name
    // stays as it is. Step 1 of 2 with boot.img gives "(Step 1/2) Writing boot.img ...".
    v.bar = percent;
    v.status = QStringLiteral("(Step %1/%2) Writing %3 ...")
                   .arg(QString::number(stepIndex), QString::number(stepCount), image);
}

InstallationTexts InstallationPresenter::speed(InstallationView &v, const TransferFigures &figures, bool known) const
{
    // Used only when known is true; otherwise the time and speed texts stay empty while the bars
    // are still drawn from the byte sums.
    const qint64 remaining = figures.remainingSeconds();
    QString timeText;
    QString speedText;
    v.time.clear();
    // Anything below two seconds, negative values included, shows as zero, which also keeps a
    // negative number out of the unsigned cast in the next branch.
    if (known && remaining < 2) {
        v.time = QStringLiteral("Remaining Time: 00:00:00");
        timeText = QStringLiteral("Time: 00:00:00");
    } else if (known) {
        const QString dhms = Util::seconds_to_DHMS_US2(static_cast<uint32_t>(remaining));
        v.time = QStringLiteral("Remaining Time: ") + dhms;
        timeText = QStringLiteral("Time: ") + dhms;
    }
    v.info.clear();
    // The cap of 9.0e18 lies just under the int64_t maximum of about 9.22e18; converting a larger
    // double would be undefined behaviour.
    if (known)
        speedText = QStringLiteral("Speed: %1/s")
                        .arg(Util::size_human(static_cast<int64_t>(std::min(figures.speed(), 9.0e18))));
    v.speed = speedText;
    const ProgressBars bars = progressBars(figures.sumTransferred(), figures.sumTotal());
    InstallationTexts t;
    t.panel = t.console = true;
    t.lcd = {lcdTitle, speedText, timeText, bars.lcd};
    t.status = {consoleTitle, speedText, timeText, bars.console};
    // Speed reports come repeatedly, so the newline is turned off here, as it is for the running
    // percentage in lowFormat().
    t.newline = false;
    t.screen = consoleScreen(consoleTitle, {speedText, v.time, bars.console}, QStringLiteral("Enter \"c\" to cancel."));
    t.answers = consoleStandardAnswers();
    return t;
}

InstallationTexts InstallationPresenter::lowFormat(InstallationView &v, bool active, int percent) const
{
    clearFigures(v);
    InstallationTexts t;
    t.panel = t.console = true;
    if (active) {
        // While active, 40 percent sets the bar to 40 and shows "40%" on panel and console.
        // Answers stay empty in both branches, so the console is given none to accept.
        v.bar = percent;
        v.status = QStringLiteral("Low formatting ...");
        const QString pc = QStringLiteral("%1%").arg(percent);
        t.lcd = {lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc};
        t.status = {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting ..."), pc};
        t.newline = false;
        t.screen = consoleScreen(consoleTitle, {QStringLiteral(" "), v.status, pc});
        return t;
    }
    // Back to zero, so the format's last percentage does not remain on the bar that progress()
    // fills next.
    v.bar = 0;
    v.status = QStringLiteral("Low format complete");
    t.lcd = {lcdTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")};
    t.status = {consoleTitle, QStringLiteral(" "), QStringLiteral("Formatting"), QStringLiteral("Done")};
    t.screen = consoleScreen(consoleTitle, {QStringLiteral(" "), v.status});
    return t;
}

InstallationTexts InstallationPresenter::cancelling(InstallationView &v) const
{
    // Once cancelling has begun the button must not be pressed again; the view keeps its title and
    // status.
    v.cancelEnabled = false;
    v.error.clear();
    InstallationTexts t;
    t.panel = t.console = true;
    t.lcd = {lcdTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()};
    t.status = {consoleTitle, QStringLiteral(" "), QStringLiteral("Canceling ..."), QString()};
    t.screen = consoleScreen(consoleTitle, {QStringLiteral("Canceling process operation. Please wait ...")});
    return t;
}

InstallationTexts InstallationPresenter::cancelQuestion() const
{
    // Takes no view, since the touch page asks the question itself. The screen's answers are the
    // typed words, while the panel names keys for the same choice.
    InstallationTexts t;
    t.panel = t.console = true;
    const QString question = QStringLiteral("Cancel?");
    const QString no = QStringLiteral("Key 1: No");
    const QString yes = QStringLiteral("Key 2: Yes");
    t.lcd = {lcdTitle, question, no, yes};
    t.status = {consoleTitle, question, no, yes};
    t.screen = consoleScreen(consoleTitle, {question}, QStringLiteral(" Enter an option (yes/no):"));
    t.answers = {QStringLiteral("yes"), QStringLiteral("no")};
    return t;
}

InstallationTexts InstallationPresenter::error(InstallationView &v, const QString &message, bool stillEnding) const
{
    const QString title = QString::fromLatin1(kFailedTitle);
    v.title = title;
    v.error = QStringLiteral("Error: ") + message;
    // Until the thread has ended nothing may leave the page.
    v.cancelEnabled = !stillEnding;
    InstallationTexts t;
    t.panel = t.console = true;
    t.lcd = {title};
    // The title fills the first of four panel lines, leaving three pieces of 20 characters. A
    // 50-character message gives 20, 20 and then the last 10 below; one of 70 fills all three and
    // its final 10 characters are dropped from the panel. The status list still carries the whole
    // message.
    qsizetype pos = 0;
    while (t.lcd.size() < 4 && pos + 20 <= message.size()) {
        t.lcd << message.mid(pos, 20);
        pos += 20;
    }
    // The second test avoids an empty line when the length is an exact multiple of 20, or when the
    // message is empty.
    if (t.lcd.size() < 4 && pos < message.size())
        t.lcd << message.mid(pos);
    t.status = {title, message};
    if (stillEnding) {
        // "c" is not taken yet: the screen says why.
        t.screen = consoleScreen(title, {terminalText(message), QStringLiteral(" "),
                                         QStringLiteral("Stopping the installation. Please wait ...")});
        t.answers = {QStringLiteral("reboot"), QStringLiteral("poweroff")};
    } else {
        t.screen = consoleReturnScreen(title, terminalText(message));
        t.answers = consoleStandardAnswers();
    }
    return t;
}

InstallationTexts InstallationPresenter::step(InstallationView &v, const InstallStep &step) const
{
    // A step begins: the transfer figures go; Cancel ends a command that
    // may never end by itself (a pulled target).
    clearFigures(v);
    v.cancelEnabled = step.canStop();
    InstallationTexts t;
    // The figures and the Cancel state are already updated, but the view's old status stays and
    // the returned texts post nothing.
    if (step.status.isEmpty())
        return t;
    v.status = step.status;
    t.panel = t.console = true;
    t.lcd = {lcdTitle, QStringLiteral(" "), step.lcdText, QString()};
    t.status = {consoleTitle, QStringLiteral(" "), step.lcdText, QString()};
    QStringList body;
    if (step.blankLineFirst)
        body << QStringLiteral(" ");
    body << step.status;
    // A command that may hang can be ended from the console too.
    if (step.offersCancel()) {
        t.screen = consoleScreen(consoleTitle, body, QStringLiteral(" Enter \"c\" to cancel."));
        t.answers = {QStringLiteral("c")};
    } else {
        t.screen = consoleScreen(consoleTitle, body);
    }
    return t;
}

InstallationTexts InstallationPresenter::completion(InstallationView &v, const TargetDevice &boot,
                                                    const TransferFigures &figures, const QList<StepFailure> &notes,
                                                    bool failed) const
{
    const bool rockchip = isRockchipBoard();
    QString status = QStringLiteral("All done.");
    if (rockchip && boot.type == TargetDevice::OnboardEMMC)
        status = QStringLiteral("All done, please eject the SD card, the device will reboot and startup from %1.")
                     .arg(onboardFlashKindText());
    else if (rockchip && (boot.type == TargetDevice::USBCardReader || boot.type == TargetDevice::USBDrive))
        status =
            QStringLiteral("All done, please power off the device and replace the current SD card with the new one.");
    // Notes are shown whether or not failed is set; that flag alone selects the titles and whether
    // the page has a success status.
    const QStringList messages = messagesOf(notes);
    // A failed step is never called done on any screen.
    v.title = QString::fromLatin1(failed ? kIncompleteTitle : kCompleteTitle);
    v.status = failed ? QString() : status;
    v.error = messages.join(QLatin1Char('\n'));
    v.cancelShown = false;
    v.finishShown = true;

    // Figures measured over the writing alone; none where nothing was measured.
    QString averageText;
    QString lcdSpeedText;
    const qint64 average = figures.averageSpeed();
    // A negative average means there is no measurement, so both texts stay empty; zero is still
    // shown as a speed.
    if (average >= 0) {
        averageText = QStringLiteral("Average speed: %1/s").arg(Util::size_human(average));
        lcdSpeedText = QStringLiteral("Speed: %1/s").arg(Util::size_human(average));
    }
    const qint64 ms = figures.writeMs();
    v.info.clear();
    v.speed = averageText;
    // Whole seconds, rounded down: 125999 ms counts as 125 seconds.
    v.time = ms >= 0 ? QStringLiteral("Total time: ") + Util::seconds_to_DHMS_US2(static_cast<uint32_t>(ms / 1000))
                     : QString();

    // The board info pointer may be null; then the flash is labelled eMMC and the model is empty.
    const bool ufs = gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS();
    const QString model = !gCurrentBoardInfo ? QString()
                          : ufs              ? gCurrentBoardInfo->getUFSModel()
                                             : gCurrentBoardInfo->getEMMCModel();
    InstallationTexts t;
    t.panel = t.console = true;
    const QString lcdHead = failed ? QString::fromLatin1(kIncompleteLcdTitle) : QStringLiteral("Finish!");
    t.lcd = {lcdHead};
    t.status = {failed ? QString::fromLatin1(kIncompleteTitle) : lcdHead};
    for (const StepFailure &f : notes) {
        t.lcd << f.lcdText;
        t.status << f.message;
    }
    // Failures take the place of the speed, on the panel and on the status line.
    if (notes.isEmpty()) {
        t.lcd << lcdSpeedText;
        t.status << lcdSpeedText;
    }
    t.lcd << QStringLiteral("%1: %2").arg(ufs ? QStringLiteral("UFS") : QStringLiteral("eMMC"),
                                          Util::size_human(gOnboardFlashSize * 1024))
          << model;
    // The order above decides what survives the cut to four lines. Without notes or with one,
    // head, that line, size and model just fit; with three notes, size and model are dropped.
    t.lcd = t.lcd.mid(0, 4);

    QStringList answers{QStringLiteral("poweroff"), QStringLiteral("reboot")};
    // Built before "c" joins the list, because the sentence names that key separately:
    // "(poweroff/reboot) , or "c" to return".
    const QString prompt =
        QStringLiteral(" Enter an option (%1) , or \"c\" to return:").arg(answers.join(QLatin1Char('/')));
    answers << QStringLiteral("c");
    const QString message =
        rockchip ? QStringLiteral("Please eject the SD card, the device will reboot and startup from %1.")
                       .arg(onboardFlashKindText())
                 : QStringLiteral("Please enter the poweroff command to shut down the device, then remove "
                                  "the SD card and restart it.");
    t.screen = consoleScreen(v.title, QStringList(messages) << message, prompt);
    t.answers = answers;
    return t;
}
