// The installation run's moves: every event in every state, with the state
// that follows and what the touch page, the panel and the console show;
// a refused event changes nothing anywhere.
#include "board/targetclaim.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/installationrun.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "tests/screens/install_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <gtest/gtest.h>

using installtest::Recorder;
using screentest::Board;
using testsupport::MiB;
using S = InstallationRun::State;
using E = InstallationRun::Event;

namespace
{
// The events a caller can bring about. ClaimRefused is a Start while another
// job holds the disk; CompletionAfterFailure is the end of the steps after
// a failed one.
const E kEvents[] = {
    E::Start,     E::ClaimRefused, E::Progress, E::Speed,   E::LowFormat,   E::Error,      E::Finish,
    E::ThreadEnd, E::CancelYes,    E::CancelNo, E::StepEnd, E::StepFailure, E::Completion, E::CompletionAfterFailure,
    E::AutoExit,  E::Leave};
// The test crosses these ten states with the sixteen events above, 160 pairs in all. A state or
// event left out of its list is not tested, and nothing here reports the gap.
const S kStates[] = {S::Ready,    S::Writing, S::Cancelling, S::Failing, S::Finishing,
                     S::Stopping, S::Done,    S::Incomplete, S::Failed,  S::Cancelled};

// What a taken event leads to, as a user of each front-end sees it; every
// event not listed is refused in that state.
struct Expected {
    S from;
    E event;
    S to;
    const char *title = nullptr;   // the detail screen's title; null: not checked
    const char *lcdHead = nullptr; // the panel's first line; null: nothing posted
    // Compared with the second line of the last console post, the one at index 1; null means that
    // the console must have received nothing.
    const char *consoleTitle = nullptr;
    // Compared only while the Cancel button is not hidden, so in a row whose state hides the
    // button this value has no effect.
    bool cancelEnabled = true;
    bool leaves = false; // back to the main menu
    int exitStatus = -1; // what the automatic exit ends with; -1: none
};
const char *const kFailed = "Installation Failed";
// Rows give only what differs from the defaults in Expected, in the order of its fields. The 35
// rows here are the taken pairs, and the other 125 of the 160 are refusals. The automatic exit
// ends with 0 from Done, 3 from Incomplete and 1 from Failed or Cancelled.
const Expected kTaken[] = {
    {S::Ready, E::Start, S::Writing},
    {S::Ready, E::ClaimRefused, S::Failed, kFailed, kFailed, kFailed, true},
    {S::Ready, E::Leave, S::Ready, nullptr, nullptr, nullptr, true, true},
    {S::Writing, E::Progress, S::Writing},
    {S::Writing, E::Speed, S::Writing, nullptr, "Setup Debian", "Installing Debian"},
    {S::Writing, E::LowFormat, S::Writing, nullptr, "Setup Debian", "Installing Debian"},
    // Nothing may leave until the thread has ended.
    {S::Writing, E::Error, S::Failing, kFailed, kFailed, kFailed, false},
    // The environment's command runs: Cancel may end it.
    {S::Writing, E::Finish, S::Finishing, nullptr, "Setup Debian", "Installing Debian", true},
    // A thread that ended without a result: an error like any other.
    {S::Writing, E::ThreadEnd, S::Failed, kFailed, kFailed, kFailed, true},
    {S::Writing, E::CancelYes, S::Cancelling, nullptr, "Setup Debian", "Installing Debian", false},
    {S::Writing, E::CancelNo, S::Writing},
    {S::Cancelling, E::ThreadEnd, S::Cancelled, nullptr, nullptr, nullptr, false, true},
    {S::Failing, E::ThreadEnd, S::Failed, kFailed, kFailed, kFailed, true},
    {S::Finishing, E::ThreadEnd, S::Finishing, nullptr, nullptr, nullptr, true},
    {S::Finishing, E::CancelYes, S::Stopping, nullptr, "Setup Debian", "Installing Debian", false},
    {S::Finishing, E::CancelNo, S::Finishing},
    {S::Finishing, E::StepEnd, S::Finishing, nullptr, nullptr, nullptr, false},
    {S::Finishing, E::StepFailure, S::Finishing, nullptr, nullptr, nullptr, false},
    {S::Finishing, E::Completion, S::Done, "Installation Complete", "Finish!", "Installation Complete"},
    {S::Finishing, E::CompletionAfterFailure, S::Incomplete, "Installation Incomplete", "Incomplete!",
     "Installation Incomplete"},
    {S::Stopping, E::ThreadEnd, S::Stopping, nullptr, nullptr, nullptr, false},
    {S::Stopping, E::StepEnd, S::Stopping, nullptr, nullptr, nullptr, false},
    {S::Stopping, E::StepFailure, S::Stopping, nullptr, nullptr, nullptr, false},
    {S::Stopping, E::Completion, S::Done, "Installation Complete", "Finish!", "Installation Complete"},
    {S::Stopping, E::CompletionAfterFailure, S::Incomplete, "Installation Incomplete", "Incomplete!",
     "Installation Incomplete"},
    {S::Done, E::ThreadEnd, S::Done},
    {S::Done, E::AutoExit, S::Done, nullptr, nullptr, nullptr, true, false, 0},
    {S::Done, E::Leave, S::Done, nullptr, nullptr, nullptr, true, true},
    {S::Incomplete, E::ThreadEnd, S::Incomplete},
    {S::Incomplete, E::AutoExit, S::Incomplete, nullptr, nullptr, nullptr, true, false, 3},
    {S::Incomplete, E::Leave, S::Incomplete, nullptr, nullptr, nullptr, true, true},
    {S::Failed, E::AutoExit, S::Failed, nullptr, nullptr, nullptr, true, false, 1},
    {S::Failed, E::Leave, S::Failed, nullptr, nullptr, nullptr, true, true},
    // An unattended run ends by itself however it ended.
    {S::Cancelled, E::AutoExit, S::Cancelled, nullptr, nullptr, nullptr, false, false, 1},
    {S::Cancelled, E::Leave, S::Cancelled, nullptr, nullptr, nullptr, false, true},
};

// Null is an answer of its own: the pair must be refused. The first matching row wins, so a second
// row for the same pair would never be looked at. The pointer leads into the static table and
// stays valid for the whole test.
const Expected *taken(S from, E event)
{
    for (const Expected &e : kTaken)
        if (e.from == from && e.event == event)
            return &e;
    return nullptr;
}

// These values come back in the checks of the Progress event: step 1 of 2 and the file give the
// status "(Step 1/2) Writing /set/boot.img ...", and 30 is the value of the bar.
SDUpdateThreadEvent progressEvent()
{
    SDUpdateThreadEvent e;
    e.percent = 30;
    e.stepIndex = 1;
    e.stepCount = 2;
    e.imageFile = "/set/boot.img";
    return e;
}

// Taken before an event and compared after a refused one. The defaulted comparison covers every
// field, so a field added here is compared without further work, but faceOf() has to fill it.
struct Face {
    QString status, error, speed, time;
    int bar;
    bool cancelEnabled, cancelShown, finishShown;
    bool operator==(const Face &) const = default;
};

// The values are listed in the order of Face's fields; the three booleans at the end could change
// places without a compile error. isHidden() reads the button's own hidden flag, so the result
// does not depend on the window being on screen.
Face faceOf(const TProgressWidget &page)
{
    return {page.statusLabel->text(),       page.errorLabel->text(),       page.speedLabel->text(),
            page.timeLabel->text(),         page.progressBar->value(),     page.cancelButton->isEnabled(),
            !page.cancelButton->isHidden(), !page.finishButton->isHidden()};
}

// A board whose installations end with a boot-loader environment step; the
// step's tool waits for the test.
struct Fixture {
    Board board{"Kelvra-DAVU"};
    testsupport::FakeTools tools;
    // Built from tools.dir(), so it must stay declared after tools: members are initialised in the
    // order of their declaration.
    std::string release = tools.dir() + "/release";
    testsupport::TempDir setDir;
    // The run's clock reads this value, so time stands still for the run until the test adds to
    // it.
    qint64 now = 1000000;
    // Both saved values are read before the constructor's body replaces the static hooks, and the
    // destructor puts them back.
    std::function<qint64()> realClock = InstallationRun::clock;
    int realGraceMs = CommandStep::stopGraceMs;

    Fixture()
    {
        // The hook is static but reads a member of this fixture, so it must not outlive it; the
        // destructor replaces it.
        InstallationRun::clock = [this] { return now; };
        // Deaf to a stop's SIGTERM, and its SIGKILL far off: a stopped run
        // stays stopping until the test ends the step.
        tools.add("fw_setenv",
                  "trap '' TERM\nwhile [ ! -e " + testsupport::shq(release) + " ]; do sleep 0.02; done\nexit 0");
        CommandStep::stopGraceMs = 600000;
        // mmcblk1 is the one disk listed. The test relies on it twice: it expects the summary to
        // have chosen it, and ClaimRefused takes the claim on /dev/mmcblk1.
        board.root.write("/dev/mmcblk1boot0", "");
        board.root.write("/dev/mmcblk1", "");
        installtest::partitions(board.root, {{"mmcblk1", 1 << 20}});
        testsupport::write_file(setDir / "env.conf", "bootargs=x\n");
    }
    ~Fixture()
    {
        // Ends a tool that is still looping. This body runs before the members are destroyed, so
        // the directory that holds the file is still there.
        testsupport::write_file(release, "");
        InstallationRun::clock = realClock;
        CommandStep::stopGraceMs = realGraceMs;
    }

    // Only env.conf exists in the directory; the two images are names and sizes alone, which is
    // enough because the test's thread has no device to write to. os_env_conf is what gives the
    // run an environment step after the writing.
    OSConfig set() const
    {
        OSConfig oc;
        oc.osType = OSConfig::Debian;
        oc.imagePath = QString::fromStdString(setDir.path());
        oc.imageFiles = {"boot.img", "rootfs.img"};
        oc.imageSizes = {100 * MiB, 300 * MiB};
        oc.os_env_conf = "env.conf";
        return oc;
    }
};

// kFlash goes into the finish event, and its name appears in the step's error text as
// /dev/mmcblk1. kNone is what the real thread is started with.
const TargetDevice kFlash{TargetDevice::OnboardEMMC, "mmcblk1", ""};
const TargetDevice kNone{TargetDevice::NullDevice, "null", ""};
} // namespace

// Each pair gets a new fixture and page. The run is led into the state, the recorder is cleared
// and the page's face is kept; then one event is applied and "allowed" notes whether the run took
// it. A refused pair must leave everything as it was, a taken one must match its row in kTaken. A
// failed ASSERT returns from the whole test, so the pairs after it do not run.
TEST(InstallationRunMoves, EveryEventInEveryStateAndWhatEachFrontEndShows)
{
    for (const S from : kStates) {
        for (const E event : kEvents) {
            const Expected *want = taken(from, event);
            SCOPED_TRACE(std::string(InstallationRun::stateName(from)) + " + " + InstallationRun::eventName(event));
            Fixture fx;
            // The tool loops until this file exists. Were it there already, the step could end by
            // itself and Finishing would not hold still.
            std::remove(fx.release.c_str());
            Recorder rec;
            TDownloadDetailWidget detail;
            detail.resize(800, 480);
            detail.loadUIForOS(fx.set(), false);
            // The waiting tool is let go before the run, which waits for it, goes.
            const auto letGo = qScopeGuard([&] { testsupport::write_file(fx.release, ""); });
            TProgressWidget &page = *detail.progressWidget;
            // The summary chose the flash; a thread that starts writes nothing.
            ASSERT_EQ(detail.previewWidget->bootDevice.devName, "mmcblk1");
            InstallationRun &run = *page.run();
            SDUpdateFinishThreadEvent fin;
            fin.bootDevice = kFlash;
            fin.systemDevice = kFlash;
            auto progress = progressEvent();
            // One event for two uses: it leads the run into Failing and Failed, and it is the
            // event under test for E::Error.
            SDUpdateThreadEvent error;
            error.isError = true;
            error.errorMessage = "boom";

            // Into the state the way the thread and the steps lead there. The
            // thread has nothing to write and has ended before the test goes
            // on; its end reaches the run where the test says so.
            if (from != S::Ready || event == E::Start) {
                // Replaces the chosen flash before the start, so the thread finds nothing to
                // write. A pair that begins in Ready skips this block unless the event is Start
                // itself, because start() would already leave Ready.
                page.targetDeviceChanged(kNone, kNone);
                ASSERT_TRUE(run.start(false, false, {}));
                // Its end reaches the run only where the test says so.
                QObject::disconnect(run.thread(), &QThread::finished, &run, nullptr);
                // Must come after the disconnect and before the removal: with the connection gone
                // and the thread ended, no new end can be queued. The removal then drops every
                // queued call to the run, not just the thread's end.
                run.thread()->wait();
                // A thread that ended before the line above had posted its
                // end to the run already.
                QCoreApplication::removePostedEvents(&run, QEvent::MetaCall);
            }
            // Stands in for the disconnected signal by calling the slot directly, so the end
            // arrives at a chosen moment.
            const auto threadEnds = [&] { run.sdUpdateThreadFinishedSlot(); };
            // Ready and Writing need nothing more and fall to the default; the start above has
            // already led to Writing.
            switch (from) {
            case S::Cancelling:
                run.cancel();
                break;
            case S::Failing:
                run.takeProgress(error);
                break;
            case S::Finishing:
                run.takeFinish(fin);
                break;
            case S::Stopping:
                // The cancel reaches a running step whose tool ignores SIGTERM, so the run stays
                // in Stopping instead of moving on to its end.
                run.takeFinish(fin);
                run.cancel();
                break;
            case S::Done:
                run.takeFinish(fin);
                // Lets the real tool exit with 0. The wait runs the event loop, through which the
                // end of the process reaches the run.
                testsupport::write_file(fx.release, "");
                EXPECT_TRUE(QTest::qWaitFor([&] { return run.state() == S::Done; }, 60000));
                break;
            case S::Incomplete:
                run.takeFinish(fin);
                // The failure is reported by hand while the tool itself is still waiting.
                // stepEnded() alone leaves the run in Finishing; the completion follows while the
                // event loop runs, hence the wait.
                run.stepEnded(1);
                EXPECT_TRUE(QTest::qWaitFor([&] { return run.state() == S::Incomplete; }, 10000));
                break;
            case S::Failed:
                // Two moves: the error leads to Failing, and only the thread's end leads on to
                // Failed.
                run.takeProgress(error);
                threadEnds();
                break;
            case S::Cancelled:
                run.cancel(), threadEnds();
                break;
            default:
                break;
            }
            // For Ready with Start the event has already happened above, so the run is in Writing;
            // in every other pair it must be in the state the pair names.
            ASSERT_EQ(run.state(), event == E::Start && from == S::Ready ? S::Writing : from);
            // Part of the set-up, so it comes before the face is kept. The event itself is the
            // takeStepsEnded() call below, which finds the failed step recorded and ends in
            // Incomplete instead of Done.
            if (event == E::CompletionAfterFailure && (from == S::Finishing || from == S::Stopping))
                run.stepEnded(1);
            rec.clear();
            const Face before = faceOf(page);
            const QString titleBefore = detail.titleLabel->text();
            QSignalSpy leaving(&page, &TProgressWidget::cancelButtonClicked);
            QSignalSpy exiting(&run, &InstallationRun::exitRequested);

            // Declared outside the switch so that it lives until the pair's checks are done, not
            // just during the start.
            TargetClaim other;
            bool allowed = false;
            // Not always the same as "from": for Ready with Start it is Writing.
            const S at = run.state();
            // Moves the clock from 1000000 to 1006000, so the event comes later than everything in
            // the set-up.
            fx.now += 6000;
            switch (event) {
            case E::Start:
                // Taken by the start above; a second start is refused.
                allowed = from == S::Ready;
                // For any state but Ready this call is the event under test. No row takes it, so a
                // run that has ended cannot be started again.
                EXPECT_FALSE(run.start(false, false, {}));
                break;
            case E::ClaimRefused: {
                if (from == S::Ready) {
                    ASSERT_EQ(other.take({"/dev/mmcblk1"}, TargetClaim::Installation), 0);
                }
                run.start(false, false, {});
                // Being taken shows as a change of state, here from Ready to Failed. In the other
                // states nothing else holds the claim, and the start is refused with the state
                // unchanged.
                allowed = run.state() != at;
                break;
            }
            case E::Progress:
                allowed = run.takeProgress(progress);
                break;
            case E::Speed: {
                SDUpdateThreadSpeedEvent e;
                e.imageFile = "/set/boot.img";
                // 50 MiB in 1000 ms is what the checks below expect to read as "Speed: 50 MB/s".
                e.bytesDone = 50 * MiB;
                e.bytesTotal = 100 * MiB;
                e.elapsedMs = 1000;
                allowed = run.takeSpeed(e);
                break;
            }
            case E::LowFormat:
                allowed = run.takeLowFormat(true, 40);
                break;
            case E::Error:
                allowed = run.takeProgress(error);
                break;
            case E::Finish:
                allowed = run.takeFinish(fin);
                break;
            case E::ThreadEnd: {
                // Taken: the run lets its ended thread go.
                const bool had = run.thread() != nullptr;
                threadEnds();
                allowed = had && !run.thread();
                break;
            }
            case E::CancelYes:
                allowed = run.answerCancel(true);
                break;
            case E::CancelNo:
                allowed = run.answerCancel(false);
                break;
            case E::StepEnd:
                allowed = run.stepEnded(0);
                break;
            case E::StepFailure:
                allowed = run.stepEnded(1);
                break;
            case E::Completion:
            case E::CompletionAfterFailure:
                // The same call serves both events; whether stepEnded(1) was reported before it
                // decides between Done and Incomplete.
                allowed = run.takeStepsEnded();
                break;
            case E::AutoExit:
                run.autoExitTimeout();
                allowed = exiting.count() > 0;
                break;
            case E::Leave:
                allowed = run.leave();
                break;
            default:
                break;
            }
            // Has to come before the first look at rec.lcd and rec.console, or the checks for an
            // empty recorder would prove nothing.
            rec.deliver();
            EXPECT_EQ(allowed, want != nullptr);
            if (!want) {
                // Refused: the same state, the same face, nothing posted.
                EXPECT_EQ(run.state(), at);
                EXPECT_TRUE(faceOf(page) == before);
                EXPECT_EQ(detail.titleLabel->text(), titleBefore);
                // The streamed text is evaluated only when the check fails, so front() is not
                // called on an empty list.
                EXPECT_TRUE(rec.lcd.empty()) << rec.lcd.front().join('|').toStdString();
                EXPECT_TRUE(rec.console.empty());
                EXPECT_EQ(leaving.count(), 0);
                EXPECT_EQ(exiting.count(), 0);
                continue;
            }
            EXPECT_EQ(run.state(), want->to) << InstallationRun::stateName(run.state());
            if (want->title) {
                EXPECT_EQ(detail.titleLabel->text(), want->title);
            }
            // The start took place in the set-up, before the recorder was cleared, so what it
            // posted can no longer be checked here.
            if (event != E::Start) {
                if (want->lcdHead) {
                    // ASSERT, because back() on an empty list is undefined. If the event caused
                    // several posts, the last one counts.
                    ASSERT_FALSE(rec.lcd.empty());
                    EXPECT_EQ(rec.lcd.back().value(0), want->lcdHead);
                } else {
                    EXPECT_TRUE(rec.lcd.empty()) << rec.lcd.front().join('|').toStdString();
                }
                if (want->consoleTitle) {
                    ASSERT_FALSE(rec.console.empty());
                    EXPECT_EQ(rec.console.back().lines.value(1), want->consoleTitle);
                } else {
                    EXPECT_TRUE(rec.console.empty());
                }
            }
            if (!page.cancelButton->isHidden()) {
                EXPECT_EQ(page.cancelButton->isEnabled(), want->cancelEnabled);
            }
            EXPECT_EQ(leaving.count(), want->leaves ? 1 : 0);
            if (want->exitStatus >= 0) {
                ASSERT_EQ(exiting.count(), 1);
                EXPECT_EQ(exiting.at(0).at(0).toInt(), want->exitStatus);
            } else {
                EXPECT_EQ(exiting.count(), 0);
            }
            // An empty list stands in when nothing was posted; value() and mid() accept it, so the
            // checks below fail instead of crashing.
            const QStringList lcd = rec.lcd.empty() ? QStringList() : rec.lcd.back();
            switch (event) {
            case E::ClaimRefused:
            case E::Error:
            case E::ThreadEnd:
                // ThreadEnd is also taken in states such as Cancelling and Done, where no error
                // text is due.
                if (want->to == S::Failed || want->to == S::Failing) {
                    EXPECT_TRUE(page.errorLabel->text().startsWith("Error: ")) << page.errorLabel->text().toStdString();
                }
                break;
            case E::Progress:
                EXPECT_EQ(page.statusLabel->text(), "(Step 1/2) Writing /set/boot.img ...");
                EXPECT_EQ(page.progressBar->value(), 30);
                break;
            case E::Speed:
                EXPECT_EQ(lcd.mid(0, 2), (QStringList{"Setup Debian", "Speed: 50 MB/s"}));
                EXPECT_EQ(page.speedLabel->text(), "Speed: 50 MB/s");
                break;
            case E::LowFormat:
                EXPECT_EQ(lcd, (QStringList{"Setup Debian", " ", "Formatting ...", "40%"}));
                EXPECT_EQ(page.statusLabel->text(), "Low formatting ...");
                break;
            case E::Finish:
                EXPECT_EQ(lcd, (QStringList{"Setup Debian", " ", "Setting env ...", ""}));
                EXPECT_EQ(page.statusLabel->text(), "Setting env ...");
                break;
            case E::CancelYes:
                // Holds for both ways of cancelling, Writing to Cancelling and Finishing to
                // Stopping: a second cancel is not offered.
                EXPECT_EQ(run.mayCancel(), false);
                EXPECT_EQ(lcd.value(2), "Canceling ...");
                EXPECT_EQ(rec.console.back().lines.value(3), "Canceling process operation. Please wait ...");
                break;
            case E::StepFailure:
            case E::CompletionAfterFailure:
                // A stopped command is named as stopped, whatever its status.
                EXPECT_EQ(page.errorLabel->text(),
                          from == S::Stopping
                              ? "Error: fail to set the boot-loader environment of /dev/mmcblk1 (stopped)."
                              : "Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit status 1).");
                if (event == E::CompletionAfterFailure) {
                    EXPECT_EQ(lcd.value(1), from == S::Stopping ? "Set env stopped" : "Fail to set env");
                    EXPECT_EQ(page.statusLabel->text(), "");
                    EXPECT_TRUE(page.finishButton->isVisibleTo(&page));
                    EXPECT_TRUE(rec.console.back().lines.contains(page.errorLabel->text()));
                }
                break;
            case E::Completion:
                EXPECT_EQ(page.statusLabel->text(), "All done.");
                EXPECT_TRUE(page.finishButton->isVisibleTo(&page));
                break;
            default:
                break;
            }
            // What every front-end asks, from the state alone.
            const S now = run.state();
            // Finishing is left out because the state alone does not decide there: Cancel is
            // enabled while the step's command runs and disabled once the step has ended, as the
            // rows for Finish and StepEnd say.
            if (now != S::Finishing) {
                EXPECT_EQ(run.mayCancel(), now == S::Writing);
            }
            EXPECT_EQ(run.isWorking(), now == S::Writing || now == S::Cancelling || now == S::Failing ||
                                           now == S::Finishing || now == S::Stopping);
            // Nothing of a run that goes on may be left.
            if (run.isWorking()) {
                EXPECT_FALSE(run.mayLeave());
            }
            // In Failing the label already carries the error, but the page does not count as
            // showing it until the thread has ended and the run is in Failed.
            EXPECT_EQ(page.isShowingError(), now == S::Failed && !page.errorLabel->text().isEmpty());
            // Never the done texts on a run that failed or was cancelled.
            if (now == S::Failed || now == S::Failing || now == S::Cancelled || now == S::Cancelling ||
                now == S::Incomplete) {
                EXPECT_FALSE(page.statusLabel->text().startsWith("All done"));
            }
        }
    }
}
