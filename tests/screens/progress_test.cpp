// The progress page fed with the installation thread's events: steps,
// speed and remaining time, the cases where neither can be known yet, low
// format, errors, and the end-of-install commands with their failures.
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/installationrun.h"
#include "screens/installsteps.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tprogresswidget.h"
#include "shell/consoldirozovo.h"
#include "tests/screens/install_board_support.h"
#include "tests/screens/install_support.h"
#include "tests/support/qt_support.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>

using installtest::Recorder;
using screentest::Board;
using testsupport::MiB;

namespace
{
const QString &split = ConsoldIrozovo::console_Title_SplitText;
const QString &tail = ConsoldIrozovo::console_Tail_SplitText;

OSConfig twoImages(const QString &dir)
{
    OSConfig oc;
    oc.osType = OSConfig::Debian;
    oc.imagePath = dir;
    oc.imageFiles = {"boot.img", "rootfs.img"};
    oc.imageSizesHuman = {"100 MB", "300 MB"};
    oc.imageSizes = {100 * MiB, 300 * MiB};
    return oc;
}

// The detail screen of the set moved on to its progress page, at the size of
// the board's screen.
// Its thread, given nothing to write, has run and ended; its end reaches
// the run with the next events delivered, as the thread's events before it
// do.
void openProgressPage(TDownloadDetailWidget &detail, const OSConfig &oc)
{
    const TargetDevice none{TargetDevice::NullDevice, "null", ""};
    detail.resize(800, 480);
    detail.loadUIForOS(oc, false);
    detail.progressWidget->targetDeviceChanged(none, none);
    detail.nextButtonClicked();
    InstallationRun *run = detail.progressWidget->run();
    ASSERT_TRUE(run->start(false, false, {}));
    run->thread()->wait();
}

SDUpdateThreadEvent progress(int percent, int index, int count, const QString &image)
{
    SDUpdateThreadEvent e;
    e.percent = percent;
    e.stepIndex = index;
    e.stepCount = count;
    e.imageFile = image;
    return e;
}

SDUpdateThreadSpeedEvent speed(const QString &image, qint64 done, qint64 total, double ms)
{
    SDUpdateThreadSpeedEvent e;
    e.imageFile = image;
    e.bytesDone = done;
    e.bytesTotal = total;
    e.elapsedMs = ms;
    return e;
}
} // namespace

TEST(InstallProgress, StepsSpeedRemainingTimeAndTheCasesWithoutASpeed)
{
    Board board;
    Recorder rec;
    qint64 now = 1000000;
    const auto realClock = InstallationRun::clock;
    InstallationRun::clock = [&now] { return now; };
    const auto restoreClock = qScopeGuard([&] { InstallationRun::clock = realClock; });
    TDownloadDetailWidget detail;
    openProgressPage(detail, twoImages("/media/set"));
    TProgressWidget &page = *detail.progressWidget;
    // The screen stays hidden, so the page's thread is never started.
    installtest::savePicture(detail, "progress-0");

    auto step = progress(30, 1, 2, "/media/set/boot.img");
    detail.handleProgressEvent(&step);
    EXPECT_EQ(page.statusLabel->text(), "(Step 1/2) Writing /media/set/boot.img ...");
    EXPECT_EQ(page.progressBar->value(), 30);

    // The speed shows only once the page has run five seconds.
    now += 5000;
    auto early = speed("/media/set/boot.img", 50 * MiB, 100 * MiB, 1000);
    detail.handleSpeedEvent(&early);
    EXPECT_EQ(page.speedLabel->text(), "") << "five seconds are still the first five";
    now += 1;
    rec.clear();
    struct NoSpeed {
        qint64 done;
        double ms;
    };
    for (NoSpeed c : {NoSpeed{0, 1000}, NoSpeed{50 * MiB, 0}, NoSpeed{50 * MiB, -3}}) {
        auto e = speed("/media/set/boot.img", c.done, 100 * MiB, c.ms);
        detail.handleSpeedEvent(&e);
        EXPECT_EQ(page.speedLabel->text(), "") << c.done << " " << c.ms;
        EXPECT_EQ(page.timeLabel->text(), "");
    }
    rec.deliver();
    EXPECT_TRUE(rec.lcd.empty());

    // 50 MiB in one second: 350 MiB left over both images take 7 s.
    auto e = speed("/media/set/boot.img", 50 * MiB, 100 * MiB, 1000);
    detail.handleSpeedEvent(&e);
    EXPECT_EQ(page.speedLabel->text(), "Speed: 50 MB/s");
    EXPECT_EQ(page.timeLabel->text(), "Remaining Time: 00:00:07");
    rec.deliver();
    ASSERT_FALSE(rec.lcd.empty());
    const QString full(1, QChar(0xFF));
    EXPECT_EQ(rec.lcd.back(),
              (QStringList{"Setup Debian", "Speed: 50 MB/s", "Time: 00:00:07", full + "_________      12%"}));
    ASSERT_FALSE(rec.console.empty());
    EXPECT_EQ(rec.console.back().lines,
              (QStringList{split, "Installing Debian", split, "Speed: 50 MB/s", "Remaining Time: 00:00:07",
                           "[==__________________]  12%", tail, ">>>Enter \"c\" to cancel."}));
    EXPECT_EQ(rec.console.back().answers, (QStringList{"reboot", "poweroff", "c"}));
    installtest::savePicture(detail, "progress-midway");

    // Nearly done: below two seconds shows zero.
    auto late = speed("/media/set/rootfs.img", 299 * MiB, 300 * MiB, 1000);
    auto bootDone = speed("/media/set/boot.img", 100 * MiB, 100 * MiB, 1000);
    detail.handleSpeedEvent(&bootDone);
    detail.handleSpeedEvent(&late);
    EXPECT_EQ(page.timeLabel->text(), "Remaining Time: 00:00:00");

    rec.clear();
    detail.handleLowFormating(true, 40);
    EXPECT_EQ(page.statusLabel->text(), "Low formatting ...");
    EXPECT_EQ(page.progressBar->value(), 40);
    EXPECT_EQ(page.speedLabel->text(), "");
    installtest::savePicture(detail, "progress-lowformat");
    detail.handleLowFormating(false, 0);
    rec.deliver();
    EXPECT_EQ(page.statusLabel->text(), "Low format complete");
    EXPECT_EQ(page.progressBar->value(), 0);
    ASSERT_EQ(rec.lcd.size(), 2u);
    EXPECT_EQ(rec.lcd[0], (QStringList{"Setup Debian", " ", "Formatting ...", "40%"}));
    EXPECT_EQ(rec.lcd[1], (QStringList{"Setup Debian", " ", "Formatting", "Done"}));
    EXPECT_EQ(rec.console[0].lines, (QStringList{split, "Installing Debian", split, " ", "Low formatting ...", "40%"}));
    EXPECT_TRUE(rec.console[0].answers.isEmpty());
}

TEST(InstallProgress, AnErrorOnTheScreenThePanelAndTheConsole)
{
    Board board;
    Recorder rec;
    TDownloadDetailWidget detail;
    openProgressPage(detail, twoImages("/media/set"));
    rec.clear();
    const QString message = QString("0123456789").repeated(7); // 70 characters
    SDUpdateThreadEvent e;
    e.isError = true;
    e.errorMessage = message;
    detail.handleProgressEvent(&e);
    rec.deliver();
    EXPECT_EQ(detail.progressWidget->errorLabel->text(), "Error: " + message);
    const QString failed = "Installation Failed";
    EXPECT_EQ(detail.titleLabel->text(), failed);
    ASSERT_EQ(rec.lcd.size(), 1u);
    EXPECT_EQ(rec.lcd[0], (QStringList{failed, message.mid(0, 20), message.mid(20, 20), message.mid(40, 20)}));
    // Until the thread has ended nothing leaves the page, and the console says why.
    EXPECT_EQ(rec.console[0].lines,
              (QStringList{split, failed, split, message, " ", "Stopping the installation. Please wait ..."}));
    EXPECT_EQ(rec.console[0].answers, (QStringList{"reboot", "poweroff"}));
    EXPECT_FALSE(detail.progressWidget->cancelButton->isEnabled());
    QSignalSpy back(&detail, &TDownloadDetailWidget::backButtonPressed);
    EXPECT_FALSE(detail.progressWidget->run()->leave());

    // The thread's end: the error screen that "c" leaves.
    rec.clear();
    QCoreApplication::sendPostedEvents(detail.progressWidget->run(), QEvent::MetaCall);
    rec.deliver();
    EXPECT_EQ(detail.progressWidget->run()->state(), InstallationRun::State::Failed);
    EXPECT_TRUE(detail.isShowingInstallError());
    ASSERT_EQ(rec.console.size(), 1u);
    EXPECT_EQ(rec.console[0].lines, (QStringList{split, failed, split, message, tail, ">>>Enter \"c\" to return."}));
    EXPECT_EQ(rec.console[0].answers, (QStringList{"reboot", "poweroff", "c"}));
    EXPECT_EQ(rec.lcd[0].value(0), failed);
    EXPECT_EQ(detail.titleLabel->text(), failed);
    installtest::savePicture(detail, "progress-error");

    // Cancel after the error asks nothing and leads back.
    ASSERT_TRUE(detail.progressWidget->cancelButton->isEnabled());
    detail.progressWidget->cancelButton->click();
    EXPECT_EQ(back.count(), 1);
}

TEST(InstallFinish, StepsByTypeWithTheirCommandsAndFailures)
{
    struct Case {
        const char *name;
        const char *board;
        int type;
        TargetDevice boot, system;
        bool env, noResize;
        const char *resize2fsBody, *setenvBody;
        const char *resize2fsCalls, *setenvCalls;
        const char *error;    // lines of the failed steps
        const char *lcdError; // their panel rows, "|" between them
    };
    const TargetDevice emmc1{1, "mmcblk1", ""}, usb{4, "sdb", "x"}, none{7, "null", ""};
    const Case cases[] = {
        // Android on a non-Rockchip board with an environment file: growth
        // of the written disk's last partition, then the environment.
        {"android-env", "Kelvra-DAVU", OSConfig::Android, emmc1, emmc1, true, false, "exit 0", "exit 0",
         "/dev/mmcblk1p7 -f\n", "/dev/mmcblk1 -s ENV\n", "", ""},
        // The marker turns growth into "true"; the environment still runs.
        {"noresize", "Kelvra-DAVU", OSConfig::Android, emmc1, emmc1, true, true, "exit 0", "exit 0", "",
         "/dev/mmcblk1 -s ENV\n", "", ""},
        // A failing resize2fs is named; the environment still follows.
        {"resize-fails", "Kelvra-DAVU", OSConfig::Android, emmc1, emmc1, true, false, "exit 3", "exit 0",
         "/dev/mmcblk1p7 -f\n", "/dev/mmcblk1 -s ENV\n",
         "Error: fail to resize the file system of /dev/mmcblk1p7 (exit status 3).", "Fail to resize fs"},
        // A Linux set whose last partition is mmcblk1p7 grows it too; then
        // fw_setenv fails.
        {"setenv-fails", "Kelvra-DAVU", OSConfig::Debian, emmc1, emmc1, true, false, "exit 0", "exit 1",
         "/dev/mmcblk1p7 -f\n", "/dev/mmcblk1 -s ENV\n",
         "Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit status 1).", "Fail to set env"},
        {"both-fail", "Kelvra-DAVU", OSConfig::Android, emmc1, emmc1, true, false, "exit 3", "exit 1",
         "/dev/mmcblk1p7 -f\n", "/dev/mmcblk1 -s ENV\n",
         "Error: fail to resize the file system of /dev/mmcblk1p7 (exit status 3).\n"
         "Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit status 1).",
         "Fail to resize fs|Fail to set env"},
        // Rockchip split onto a USB drive: growth on the drive written, never
        // the onboard flash.
        {"split-usb", "Kelvra-W8L-LTS", OSConfig::Android, usb, usb, false, false, "exit 0", "exit 0", "/dev/sdb3 -f\n",
         "", "", ""},
        // Nothing written that could be grown: the step is skipped.
        {"no-disk", "Kelvra-W8L-LTS", OSConfig::Android, none, none, false, false, "exit 0", "exit 0", "", "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board board(c.board);
        testsupport::FakeTools tools;
        tools.add("resize2fs", c.resize2fsBody);
        tools.add("fw_setenv", c.setenvBody);
        installtest::partitions(board.root, {{"mmcblk1", 1 << 20},
                                             {"mmcblk1p7", 1 << 19},
                                             {"sdb", 1 << 20},
                                             {"sdb3", 1 << 19},
                                             {"mmcblk1boot0", 4096}});
        Recorder rec;
        const std::string dir = board.udisk("set");
        testsupport::sh("mkdir -p " + testsupport::shq(dir));
        OSConfig oc = twoImages(QString::fromStdString(dir));
        oc.osType = c.type;
        oc.noResizeFs = c.noResize;
        if (c.env) {
            oc.os_env_conf = "env.conf";
            testsupport::write_file(dir + "/env.conf", "bootargs=x\n");
        }
        TDownloadDetailWidget detail;
        openProgressPage(detail, oc);
        TProgressWidget &page = *detail.progressWidget;
        SDUpdateFinishThreadEvent fin;
        fin.bootDevice = c.boot;
        fin.systemDevice = c.system;
        detail.handleFinishEvent(&fin);
        EXPECT_TRUE(detail.isInstallationRunning());
        // The installation lasts until its last command has ended.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !detail.isInstallationRunning(); }, 60000));
        QTest::qWait(50);
        std::string setenv = tools.calls("fw_setenv");
        const std::string envPath = dir + "/env.conf";
        for (size_t p; (p = setenv.find(envPath)) != std::string::npos;)
            setenv.replace(p, envPath.size(), "ENV");
        EXPECT_EQ(tools.calls("resize2fs"), c.resize2fsCalls);
        EXPECT_EQ(setenv, c.setenvCalls);
        // Every chain, failed steps and all, ends on the completion screens.
        EXPECT_EQ(detail.osDownloadedTimes, 1);
        EXPECT_EQ(page.errorLabel->text(), c.error);
        EXPECT_FALSE(page.finishButton->isHidden());
        EXPECT_FALSE(page.shutdownButton->isHidden());
        EXPECT_TRUE(page.cancelButton->isHidden());
        rec.deliver();
        ASSERT_FALSE(rec.console.empty());
        ASSERT_FALSE(rec.lcd.empty());
        const QStringList &screen = rec.console.back().lines;
        // A failed step leaves the installation incomplete on every screen.
        const bool failed = *c.error != 0;
        EXPECT_EQ(screen.value(1), failed ? "Installation Incomplete" : "Installation Complete");
        EXPECT_EQ(detail.titleLabel->text(), failed ? "Installation Incomplete" : "Installation Complete");
        EXPECT_EQ(rec.console.back().answers, (QStringList{"poweroff", "reboot", "c"}));
        EXPECT_EQ(rec.lcd.back().value(0), failed ? "Incomplete!" : "Finish!");
        EXPECT_EQ(page.run()->exitStatus(), failed ? 3 : 0);
        if (*c.error == 0) {
            EXPECT_TRUE(page.statusLabel->text().startsWith("All done"));
        } else {
            // Never "done" for a failed step: each one is named instead.
            EXPECT_FALSE(page.statusLabel->text().contains("done"));
            const QStringList errors = QString(c.error).split('\n');
            EXPECT_EQ(screen.mid(3, errors.size()), errors);
            const QStringList rows = QString(c.lcdError).split('|');
            EXPECT_EQ(rec.lcd.back().mid(1, rows.size()), rows);
        }
        if (std::string(c.name) == "android-env")
            installtest::savePicture(detail, "progress-finish");
    }
}

TEST(InstallFinish, CompletionTextsOnARockchipBoard)
{
    Board board("Kelvra-W8L-LTS");
    Recorder rec;
    gOnboardFlashSize = 8 * 1024 * 1024;
    TDownloadDetailWidget detail;
    openProgressPage(detail, twoImages("/media/set"));
    rec.clear();
    SDUpdateFinishThreadEvent fin;
    fin.bootDevice = TargetDevice{7, "null", ""};
    fin.systemDevice = TargetDevice{4, "sdb", "x"};
    detail.handleFinishEvent(&fin);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.progressWidget->run()->hasEnded(); }, 5000));
    rec.deliver();
    TProgressWidget &page = *detail.progressWidget;
    EXPECT_EQ(page.statusLabel->text(), "All done.");
    // No write was timed: no average speed or total time.
    EXPECT_EQ(page.speedLabel->text(), "");
    EXPECT_EQ(page.timeLabel->text(), "");
    ASSERT_FALSE(rec.lcd.empty());
    EXPECT_EQ(rec.lcd.back().mid(0, 3), (QStringList{"Finish!", "", "eMMC: 8.0 GB"}));
    EXPECT_EQ(rec.console.back().lines,
              (QStringList{split, "Installation Complete", split,
                           "Please eject the SD card, the device will reboot and startup from eMMC Flash.", tail,
                           ">>> Enter an option (poweroff/reboot) , or \"c\" to return:"}));
    EXPECT_EQ(rec.console.back().answers, (QStringList{"poweroff", "reboot", "c"}));
    gOnboardFlashSize = 0;
}

TEST(InstallProgress, SpeedAndTimesComeOnlyFromAMeasuredWindow)
{
    Board board;
    Recorder rec;
    qint64 now = 1000000;
    const auto realClock = InstallationRun::clock;
    InstallationRun::clock = [&now] { return now; };
    const auto restoreClock = qScopeGuard([&] { InstallationRun::clock = realClock; });
    TDownloadDetailWidget detail;
    openProgressPage(detail, twoImages("/media/set"));
    TProgressWidget &page = *detail.progressWidget;
    now += 6000;
    const auto report = [&](qint64 done, double ms) {
        auto e = speed("/media/set/boot.img", done, 100 * MiB, ms);
        detail.handleSpeedEvent(&e);
    };
    for (int s = 1; s <= 3; ++s)
        report(s * 10 * MiB, s * 1000.0);
    EXPECT_EQ(page.speedLabel->text(), "Speed: 10 MB/s");
    EXPECT_EQ(page.timeLabel->text(), "Remaining Time: 00:00:37");

    // The card stops answering for a minute: its next report has no recent
    // one to measure against, so neither a speed nor a time is shown.
    rec.clear();
    report(30 * MiB + 780, 63000);
    EXPECT_EQ(page.speedLabel->text(), "");
    EXPECT_EQ(page.timeLabel->text(), "");
    rec.deliver();
    ASSERT_EQ(rec.lcd.size(), 1u);
    EXPECT_EQ(rec.lcd[0].mid(0, 3), (QStringList{"Setup Debian", "", ""}));
    EXPECT_EQ(rec.console[0].lines.mid(3, 2), (QStringList{"", ""}));
    // Writes going on, but nothing taken over the window: still none.
    report(30 * MiB + 780, 64000);
    EXPECT_EQ(page.speedLabel->text(), "");
    // It answers again: measured from the report after the stall on.
    report(45 * MiB + 780, 64500);
    EXPECT_EQ(page.speedLabel->text(), "Speed: 10 MB/s");
}

// The total time runs from the first report of the writing to the finish,
// which the thread sends once every device it wrote is flushed; the average
// is taken over it, and only over a measured second.
TEST(InstallFinish, AverageSpeedOnlyOverAMeasuredSecond)
{
    struct Mark {
        qint64 afterMs; // since the report before
        int percent, index, count;
    };
    struct Case {
        const char *name;
        std::vector<Mark> marks; // after the first report, 1% of step 1/2
        qint64 finishMs;         // from the last report to the finish
        qint64 bootBytes;        // taken by the target; the rootfs image is never written
        const char *average, *lcdSpeed, *total;
        const char *picture = nullptr; // of the finished page, at the board's 480x800
    };
    const Case cases[] = {
        // A boot-only run over in 40 ms: the time is true, a speed would not be.
        {"instant", {{40, 100, 2, 2}}, 0, 30 * MiB, "", "", "Total time: 00:00:00"},
        // The average counts what was written, not the sizes of the set.
        {"boot-only",
         {{2000, 100, 2, 2}},
         0,
         100 * MiB,
         "Average speed: 50 MB/s",
         "Speed: 50 MB/s",
         "Total time: 00:00:02"},
        // What went through the page cache is written once flushed.
        {"flushed after the last step",
         {{1000, 100, 2, 2}},
         3000,
         100 * MiB,
         "Average speed: 25 MB/s",
         "Speed: 25 MB/s",
         "Total time: 00:00:04"},
        // The split road: the flash's steps, then the USB drive's.
        {"two devices",
         {{10, 100, 2, 2}, {0, 0, 1, 2}, {3990, 100, 2, 2}},
         0,
         100 * MiB,
         "Average speed: 25 MB/s",
         "Speed: 25 MB/s",
         "Total time: 00:00:04",
         "progress-finish-two-devices-480x800"},
        {"no final report", {}, 2000, 100 * MiB, "Average speed: 50 MB/s", "Speed: 50 MB/s", "Total time: 00:00:02"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Board board("Kelvra-W8L-LTS");
        Recorder rec;
        qint64 now = 1000000;
        const auto realClock = InstallationRun::clock;
        InstallationRun::clock = [&now] { return now; };
        const auto restoreClock = qScopeGuard([&] { InstallationRun::clock = realClock; });
        TDownloadDetailWidget detail;
        openProgressPage(detail, twoImages("/media/set"));
        TProgressWidget &page = *detail.progressWidget;
        auto first = progress(1, 1, 2, "/media/set/boot.img");
        detail.handleProgressEvent(&first);
        auto taken = speed("/media/set/boot.img", c.bootBytes, 100 * MiB, 500);
        detail.handleSpeedEvent(&taken);
        for (const Mark &m : c.marks) {
            now += m.afterMs;
            auto mark =
                progress(m.percent, m.index, m.count, m.index == 1 ? "/media/set/boot.img" : "/media/set/rootfs.img");
            detail.handleProgressEvent(&mark);
        }
        now += c.finishMs;
        rec.clear();
        SDUpdateFinishThreadEvent fin;
        fin.bootDevice = TargetDevice{7, "null", ""};
        fin.systemDevice = TargetDevice{7, "null", ""};
        detail.handleFinishEvent(&fin);
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.run()->hasEnded(); }, 5000));
        rec.deliver();
        EXPECT_EQ(page.speedLabel->text(), c.average);
        EXPECT_EQ(page.timeLabel->text(), c.total);
        ASSERT_FALSE(rec.lcd.empty());
        EXPECT_EQ(rec.lcd.back().mid(0, 2), (QStringList{"Finish!", c.lcdSpeed}));
        if (c.picture) {
            detail.resize(480, 800);
            detail.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&detail));
            EXPECT_TRUE(testsupport::savePicture(&detail, QString::fromLatin1(c.picture)));
        }
    }
}

// A command of the end-of-install steps that never ends (a pulled target):
// Cancel, answered Yes, ends it and its process group; the steps after it
// do not run and are named, and the run ends incomplete with the step
// named, as the automatic exit's status says too, also when the command
// makes a clean exit of the stop. One deaf to SIGTERM is killed.
TEST(InstallFinish, CancelEndsAHungCommandAndTheRunEndsIncomplete)
{
    const int realGrace = CommandStep::stopGraceMs;
    const auto restore = qScopeGuard([&] { CommandStep::stopGraceMs = realGrace; });
    CommandStep::stopGraceMs = 200;
    for (const auto &way : installboard::kStopWays) {
        SCOPED_TRACE(way.way);
        Board board("Kelvra-DAVU");
        testsupport::FakeTools tools;
        const std::string pidFile = tools.dir() + "/resize2fs.pid";
        tools.add("resize2fs", std::string(way.trap) + "echo $$ >" + testsupport::shq(pidFile) + ".new && mv " +
                                   testsupport::shq(pidFile) + ".new " + testsupport::shq(pidFile) +
                                   "\nwhile :; do sleep 1; done");
        tools.add("fw_setenv");
        installtest::partitions(board.root, {{"mmcblk1", 1 << 20}, {"mmcblk1p7", 1 << 19}, {"mmcblk1boot0", 4096}});
        Recorder rec;
        const std::string dir = board.udisk("set");
        testsupport::sh("mkdir -p " + testsupport::shq(dir));
        OSConfig oc = twoImages(QString::fromStdString(dir));
        oc.osType = OSConfig::Android;
        oc.os_env_conf = "env.conf";
        testsupport::write_file(dir + "/env.conf", "bootargs=x\n");
        TDownloadDetailWidget detail;
        openProgressPage(detail, oc);
        TProgressWidget &page = *detail.progressWidget;
        SDUpdateFinishThreadEvent fin;
        fin.bootDevice = fin.systemDevice = TargetDevice{1, "mmcblk1", ""};
        detail.handleFinishEvent(&fin);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !testsupport::read_file(pidFile).empty(); }, 60000));
        const pid_t resizePid = pid_t(std::atoll(testsupport::read_file(pidFile).c_str()));
        ASSERT_GT(resizePid, 0);

        // The command runs: Cancel is on, and asks first.
        ASSERT_TRUE(page.cancelButton->isEnabled());
        // "Yes" once the question stands, however late it comes.
        QTimer answer;
        QObject::connect(&answer, &QTimer::timeout, [&answer] {
            if (QWidget *box = QApplication::activeModalWidget())
                for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
                    if (b->text() == "Yes") {
                        answer.stop();
                        b->click();
                        return;
                    }
        });
        answer.start(20);
        page.cancelButton->click();
        answer.stop();
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.run()->hasEnded(); }, 60000));
        EXPECT_EQ(page.run()->state(), InstallationRun::State::Incomplete);
        EXPECT_EQ(page.run()->exitStatus(), 3);
        // Nothing of the command's group is left (what it started, once
        // the system has reaped it).
        EXPECT_TRUE(QTest::qWaitFor([&] { return kill(-resizePid, 0) == -1 && errno == ESRCH; }, 20000))
            << "the command's process group outlived the stop";
        EXPECT_EQ(tools.calls("fw_setenv"), "") << "a step after the stop ran";
        const QString named = "Error: fail to resize the file system of /dev/mmcblk1p7 (stopped).";
        EXPECT_EQ(page.errorLabel->text(),
                  named + "\nError: fail to set the boot-loader environment of /dev/mmcblk1 (stopped).");
        EXPECT_FALSE(page.finishButton->isHidden());
        rec.deliver();
        ASSERT_FALSE(rec.console.empty());
        ASSERT_FALSE(rec.lcd.empty());
        EXPECT_EQ(rec.console.back().lines.value(1), "Installation Incomplete");
        EXPECT_TRUE(rec.console.back().lines.contains(named));
        EXPECT_EQ(rec.lcd.back().value(0), "Incomplete!");
        EXPECT_TRUE(rec.lcd.back().contains("Resize fs stopped"));
    }
}

// The set's working folder (where the split road writes its parameter
// copies) goes with every end of the run, done or failed, as after Cancel.
TEST(InstallFinish, TheSetsWorkingFolderGoesWithEveryEnd)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "failed" : "done");
        Board board("Kelvra-W8L-LTS");
        Recorder rec;
        const std::string dir = board.udisk("split-set");
        testsupport::sh("mkdir -p " + testsupport::shq(dir));
        const OSConfig oc = twoImages(QString::fromStdString(dir));
        const QString work = oc.getTmpImagePath(true);
        ASSERT_FALSE(work.isEmpty());
        testsupport::write_file(work.toStdString() + "/parameter-sys.txt", "CMDLINE: mtdparts=rk29xxnand:-@0x4000\n");
        TDownloadDetailWidget detail;
        openProgressPage(detail, oc);
        TProgressWidget &page = *detail.progressWidget;
        if (fails) {
            SDUpdateThreadEvent error;
            error.isError = true;
            error.errorMessage = "boom";
            detail.handleProgressEvent(&error);
        } else {
            SDUpdateFinishThreadEvent fin;
            fin.bootDevice = fin.systemDevice = TargetDevice{7, "null", ""};
            detail.handleFinishEvent(&fin);
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.run()->hasEnded(); }, 10000));
        EXPECT_EQ(page.run()->state(), fails ? InstallationRun::State::Failed : InstallationRun::State::Done);
        EXPECT_FALSE(QFileInfo::exists(work)) << work.toStdString();
    }
}
