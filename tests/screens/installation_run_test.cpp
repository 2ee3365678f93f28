// The installation run's moves: every event in every state, with the state
// that follows and what the touch page, the panel and the console show;
// a refused event changes nothing anywhere.
#include "board/targetclaim.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/installationrun.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "tests/screens/install_support.h"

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
// The events a caller can bring about, in the order of the table below.
// ClaimRefused is a Start while another job holds the disk; Completion is
// what the last step's end leads to.
const E kEvents[] = {E::Start,   E::ClaimRefused, E::Progress,      E::Speed,     E::LowFormat,
                     E::Error,   E::Finish,       E::ThreadEnd,     E::CancelYes, E::CancelNo,
                     E::StepEnd, E::StepFailure,  E::ScriptFailure, E::AutoExit,  E::Leave};
const S kStates[] = {S::Ready, S::Writing, S::Cancelling, S::Failing, S::Finishing, S::Done, S::Failed, S::Cancelled};

// The state after each event, one row per state in the order of kStates,
// one letter per event in the order of kEvents; "-" is refused.
// R Ready, W Writing, C Cancelling, F Failing, N Finishing, D Done, L Failed, K Cancelled.
const char *const kExpected[] = {
    //  Start ClaimRef Progr Speed LowF Error Finish ThrEnd CnlYes CnlNo StepEnd StepFail Script AutoEx Leave
    "WLWWWLN-K----"
    "-R", // Ready
    "--WWWFNLCW---"
    "--", // Writing
    "-------K-----"
    "--", // Cancelling
    "-------L-----"
    "-F", // Failing
    "-------N--DDL"
    "-N", // Finishing (the environment step is the last: its end is the completion)
    "-------D-----"
    "DD", // Done
    "-------L-----"
    "LL", // Failed
    "-------------"
    "-K", // Cancelled
};

S stateOf(char c)
{
    switch (c) {
    case 'R':
        return S::Ready;
    case 'W':
        return S::Writing;
    case 'C':
        return S::Cancelling;
    case 'F':
        return S::Failing;
    case 'N':
        return S::Finishing;
    case 'D':
        return S::Done;
    case 'L':
        return S::Failed;
    default:
        return S::Cancelled;
    }
}

SDUpdateThreadEvent progressEvent()
{
    SDUpdateThreadEvent e;
    e.percent = 30;
    e.stepIndex = 1;
    e.stepCount = 2;
    e.imageFile = "/set/boot.img";
    return e;
}

struct Face {
    QString status, error, speed, time;
    int bar;
    bool cancelEnabled, cancelShown, finishShown;
    bool operator==(const Face &) const = default;
};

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
    std::string release = tools.dir() + "/release";
    testsupport::TempDir setDir;
    qint64 now = 1000000;
    std::function<qint64()> realClock = InstallationRun::clock;

    Fixture()
    {
        InstallationRun::clock = [this] { return now; };
        tools.add("fw_setenv", "while [ ! -e " + testsupport::shq(release) + " ]; do sleep 0.02; done\nexit 0");
        board.root.write("/dev/mmcblk1boot0", "");
        board.root.write("/dev/mmcblk1", "");
        installtest::partitions(board.root, {{"mmcblk1", 1 << 20}});
        testsupport::write_file(setDir / "env.conf", "bootargs=x\n");
    }
    ~Fixture()
    {
        testsupport::write_file(release, "");
        InstallationRun::clock = realClock;
    }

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

const TargetDevice kFlash{TargetDevice::OnboardEMMC, "mmcblk1", ""};
const TargetDevice kNone{TargetDevice::NullDevice, "null", ""};
} // namespace

TEST(InstallationRunMoves, EveryEventInEveryStateAndWhatEachFrontEndShows)
{
    for (int si = 0; si < InstallationRun::kStates; ++si) {
        for (int ei = 0; ei < int(std::size(kEvents)); ++ei) {
            const S from = kStates[si];
            const E event = kEvents[ei];
            const char want = kExpected[si][ei];
            SCOPED_TRACE(std::string(InstallationRun::stateName(from)) + " + " + InstallationRun::eventName(event));
            Fixture fx;
            std::remove(fx.release.c_str());
            Recorder rec;
            // A run whose thread can start (Start) writes nothing: no device.
            const bool startable = event == E::Start && from == S::Ready;
            TDownloadDetailWidget detail;
            detail.resize(800, 480);
            detail.loadUIForOS(fx.set(), false);
            // The waiting tool is let go before the run, which waits for it, goes.
            const auto letGo = qScopeGuard([&] { testsupport::write_file(fx.release, ""); });
            TProgressWidget &page = *detail.progressWidget;
            // The summary chose the flash; a thread that is to start writes nothing.
            ASSERT_EQ(detail.previewWidget->bootDevice.devName, "mmcblk1");
            if (startable)
                page.targetDeviceChanged(kNone, kNone);
            InstallationRun &run = *page.run();
            SDUpdateFinishThreadEvent fin;
            fin.bootDevice = kFlash;
            fin.systemDevice = kFlash;

            // Into the state.
            auto progress = progressEvent();
            SDUpdateThreadEvent error;
            error.isError = true;
            error.errorMessage = "boom";
            switch (from) {
            case S::Ready:
                break;
            case S::Writing:
                run.takeProgress(progress);
                break;
            case S::Cancelling:
                run.takeProgress(progress), run.cancel();
                break;
            case S::Failing:
                run.takeProgress(progress), run.takeProgress(error);
                break;
            case S::Finishing:
                run.takeProgress(progress), run.takeFinish(fin);
                break;
            case S::Done:
                run.takeProgress(progress), run.takeFinish(fin);
                testsupport::write_file(fx.release, "");
                EXPECT_TRUE(QTest::qWaitFor([&] { return run.state() == S::Done; }, 60000));
                break;
            case S::Failed:
                run.takeProgress(error);
                break;
            case S::Cancelled:
                run.takeProgress(progress), run.cancel(), run.sdUpdateThreadFinishedSlot();
                break;
            }
            ASSERT_EQ(run.state(), from);
            rec.clear();
            const Face before = faceOf(page);
            QSignalSpy leaving(&page, &TProgressWidget::cancelButtonClicked);
            QSignalSpy exiting(&run, &InstallationRun::exitRequested);

            TargetClaim other;
            bool allowed = false;
            fx.now += 6000;
            switch (event) {
            case E::Start:
                allowed = run.start(false, false, {});
                break;
            case E::ClaimRefused: {
                ASSERT_EQ(other.take({"/dev/mmcblk1"}, TargetClaim::Installation), 0);
                const bool started = run.start(false, false, {});
                allowed = !started && run.state() != from;
                break;
            }
            case E::Progress:
                allowed = run.takeProgress(progress);
                break;
            case E::Speed: {
                SDUpdateThreadSpeedEvent e;
                e.imageFile = "/set/boot.img";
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
                S after;
                allowed = InstallationRun::move(run.state(), E::ThreadEnd, &after);
                run.sdUpdateThreadFinishedSlot();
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
            case E::ScriptFailure:
                allowed = run.scriptsEnded(1);
                break;
            case E::AutoExit: {
                S after;
                allowed = InstallationRun::move(run.state(), E::AutoExit, &after);
                run.autoExitTimeout();
                break;
            }
            case E::Leave:
                allowed = run.leave();
                break;
            default:
                break;
            }
            rec.deliver();
            EXPECT_EQ(allowed, want != '-');
            if (want == '-') {
                // Refused: the same state, the same face, nothing posted.
                EXPECT_EQ(run.state(), from);
                EXPECT_TRUE(faceOf(page) == before);
                EXPECT_TRUE(rec.lcd.empty()) << rec.lcd.front().join('|').toStdString();
                EXPECT_TRUE(rec.console.empty());
                EXPECT_EQ(leaving.count(), 0);
                EXPECT_EQ(exiting.count(), 0);
                continue;
            }
            EXPECT_EQ(run.state(), stateOf(want)) << InstallationRun::stateName(run.state());
            const QStringList lcd = rec.lcd.empty() ? QStringList() : rec.lcd.back();
            const QString console = rec.console.empty() ? QString() : rec.console.back().lines.value(1);
            switch (event) {
            case E::Start:
                EXPECT_TRUE(rec.lcd.empty());
                EXPECT_TRUE(faceOf(page) == before);
                break;
            case E::ClaimRefused:
            case E::Error:
                EXPECT_EQ(lcd.value(0), "Error");
                EXPECT_EQ(console, "Error");
                EXPECT_TRUE(page.errorLabel->text().startsWith("Error: ")) << page.errorLabel->text().toStdString();
                EXPECT_TRUE(run.hasEnded() || run.state() == S::Failing);
                break;
            case E::Progress:
                EXPECT_TRUE(rec.lcd.empty());
                EXPECT_EQ(page.statusLabel->text(), "(Step 1/2) Writing /set/boot.img ...");
                EXPECT_EQ(page.progressBar->value(), 30);
                break;
            case E::Speed:
                EXPECT_EQ(lcd.mid(0, 2), (QStringList{"Setup Debian", "Speed: 50 MB/s"}));
                EXPECT_EQ(console, "Installing Debian");
                EXPECT_EQ(page.speedLabel->text(), "Speed: 50 MB/s");
                break;
            case E::LowFormat:
                EXPECT_EQ(lcd, (QStringList{"Setup Debian", " ", "Formatting ...", "40%"}));
                EXPECT_EQ(page.statusLabel->text(), "Low formatting ...");
                break;
            case E::Finish:
                EXPECT_EQ(lcd, (QStringList{"Setup Debian", " ", "Setting env ...", ""}));
                EXPECT_EQ(page.statusLabel->text(), "Setting env ...");
                EXPECT_FALSE(page.cancelButton->isEnabled());
                EXPECT_TRUE(run.isWorking());
                break;
            case E::CancelYes:
                if (from == S::Writing) {
                    EXPECT_EQ(lcd.value(2), "Canceling ...");
                    EXPECT_EQ(rec.console.back().lines.value(3), "Canceling process operation. Please wait ...");
                    EXPECT_FALSE(page.cancelButton->isEnabled());
                    EXPECT_TRUE(run.isWorking());
                } else {
                    EXPECT_EQ(leaving.count(), 1) << "nothing was started: back at once";
                }
                break;
            case E::StepEnd:
            case E::StepFailure:
                // The completion; a failed step is named on it, never "done".
                EXPECT_EQ(lcd.value(0), "Finish!");
                EXPECT_EQ(console, "Installation Complete");
                EXPECT_TRUE(page.finishButton->isVisibleTo(&page));
                if (event == E::StepEnd) {
                    EXPECT_EQ(page.statusLabel->text(), "All done.");
                } else {
                    EXPECT_EQ(lcd.value(1), "Fail to set env");
                    EXPECT_EQ(page.statusLabel->text(), "");
                    EXPECT_EQ(page.errorLabel->text(),
                              "Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit status 1).");
                }
                break;
            case E::ScriptFailure:
                EXPECT_EQ(lcd, (QStringList{"Error", "Fail to call script"}));
                EXPECT_EQ(console, "Error");
                EXPECT_FALSE(page.finishButton->isVisibleTo(&page));
                EXPECT_TRUE(page.cancelButton->isEnabled());
                break;
            case E::AutoExit:
                ASSERT_EQ(exiting.count(), 1);
                EXPECT_EQ(exiting.at(0).at(0).toInt(), from == S::Done ? 0 : 1);
                break;
            case E::Leave:
                EXPECT_EQ(leaving.count(), 1);
                EXPECT_TRUE(rec.lcd.empty());
                break;
            case E::ThreadEnd:
                EXPECT_EQ(leaving.count(), from == S::Cancelling ? 1 : 0);
                break;
            default:
                break;
            }
            // What every front-end asks, from the state alone.
            const S now = run.state();
            EXPECT_EQ(run.mayCancel(), now == S::Writing);
            EXPECT_EQ(run.isWorking(),
                      now == S::Writing || now == S::Cancelling || now == S::Failing || now == S::Finishing);
            EXPECT_EQ(page.isShowingError(), now == S::Failed && !page.errorLabel->text().isEmpty());
            // Never the done texts on a run that failed or was cancelled.
            if (now == S::Failed || now == S::Cancelled || now == S::Cancelling) {
                EXPECT_FALSE(page.statusLabel->text().startsWith("All done"));
            }
            if (startable) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return run.hasEnded(); }, 60000)) << "the thread never ended";
            }
        }
    }
}
