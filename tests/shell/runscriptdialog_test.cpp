#include "shell/runscriptdialog.h"
#include "board/globals.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

using testsupport::TempDir;

namespace
{
QString titleOf(RunScriptDialog &d)
{
    return d.findChild<QLabel *>()->text();
}

QString logOf(RunScriptDialog &d)
{
    return d.findChild<QPlainTextEdit *>()->toPlainText();
}

std::string writeScript(const TempDir &dir, const std::string &body)
{
    const std::string path = dir / "script.sh";
    testsupport::write_file(path, body);
    return path;
}

struct Outcome {
    qint64 took = 0;     // how long exec() took
    bool tapped = false; // closed by a tap on its close button
};

// Runs the dialog the way its callers do. A dialog that stays open after
// its script has ended (a failure) is closed by a tap on its close button
// once it has stood for tapAfterMs.
Outcome runModal(RunScriptDialog &d, int tapAfterMs = 0)
{
    Outcome run;
    d.setWindowState(Qt::WindowFullScreen);
    d.coverPanel();
    QElapsedTimer clock;
    QElapsedTimer ended;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &d, [&] {
        if (!d.isVisible() || d.isScriptRunning() || !d.closeButton()->isVisible())
            return;
        if (!ended.isValid())
            ended.start();
        if (ended.elapsed() >= tapAfterMs) {
            run.tapped = true;
            QTest::mouseClick(d.closeButton(), Qt::LeftButton);
        }
    });
    poll.start(50);
    clock.start();
    d.exec();
    run.took = clock.elapsed();
    return run;
}
} // namespace

TEST(RunScriptDialog, ShowsOutputAndResult)
{
    const struct {
        const char *what;
        std::string body;
        QString interpreter;
        QString log;
        int code;
    } cases[] = {
        {"blank lines only", "echo; echo '   '; printf '\\t\\n'; exit 0\n", "/bin/bash", "", 0},
        {"white space simplified", "printf '  a \\t  b  \\n\\tc\\n'\n", "/bin/bash", "a b\nc", 0},
        // mkfs draws its counters over themselves with backspaces.
        {"a counter drawn over itself", "printf 'tables:  0/44\\b\\b\\b\\b\\b     \\b\\b\\b\\b\\bdone\\n\\a\\n'\n",
         "/bin/bash", "tables: done", 0},
        {"a counter over itself with returns, colours",
         "printf 'Copying: 10%%\\rCopying: 55%%\\rCopying: 100%%\\n\\033[1;32mdone\\033[0m\\n'\n", "/bin/bash",
         "Copying: 100%\ndone", 0},
        {"exit status 2", "echo out; echo err >&2; exit 2\n", "/bin/bash", "out\nerr", 2},
        {"markup shown as text", "echo '<b>bold</b> &amp; <a href=\"x\">link</a>'\n", "/bin/bash",
         "<b>bold</b> &amp; <a href=\"x\">link</a>", 0},
        {"interpreter missing", "echo never\n", "/no/such/interpreter", "", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        RunScriptDialog d(QStringLiteral("Executing script"), QString::fromStdString(writeScript(dir, c.body)),
                          c.interpreter);
        const Outcome run = runModal(d);
        EXPECT_EQ(d.retCode, c.code);
        EXPECT_EQ(logOf(d), c.log);
        const QString result = c.code == 0 ? QStringLiteral("Operation Successfully Completed")
                                           : QStringLiteral("An Error Occurred (RetCode: %1)").arg(c.code);
        EXPECT_EQ(titleOf(d), result);
        // A success closes by itself half a second after the script has
        // ended; a failure waits for the user's tap.
        if (c.code == 0) {
            EXPECT_GE(run.took, 500);
        }
        EXPECT_EQ(run.tapped, c.code != 0);
        EXPECT_FALSE(d.isVisible());
    }
}

// A counter drawn over itself with carriage returns on standard output,
// each state in a read of its own: the log holds its one line, drawn over,
// whatever the command thread brings beside it (the empty standard error of
// each batch). The read after the last state begins with the line feed that
// ends the counter: the next line is a line of its own.
TEST(RunScriptDialog, ACounterFromTheCommandThreadStaysOneLine)
{
    TempDir dir;
    const std::string gate = dir / "shown";
    const std::string waitForGate = "while [ ! -e " + testsupport::shq(gate) + ".$i ]; do sleep 0.01; done\n";
    const std::string script = writeScript(dir, "echo '[tick]'\nfor i in 1 2 3 4 5; do\n"
                                                "  printf '\\rprogress %d%%' $((i * 20))\n  " +
                                                    waitForGate + "done\nprintf '\\n[done]\\n'\necho warning >&2\n");
    RunScriptDialog d(QStringLiteral("Executing script"), QString::fromStdString(script), QStringLiteral("/bin/bash"));
    // Each state is let go on once the log shows it; what the log held then
    // is kept.
    QStringList seen;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &d, [&] {
        const int step = int(seen.size()) + 1;
        if (step > 5)
            return;
        const QString log = logOf(d);
        if (!log.endsWith(QStringLiteral("progress %1%").arg(step * 20)))
            return;
        seen << log;
        testsupport::write_file(gate + "." + std::to_string(step), "");
    });
    poll.start(10);
    runModal(d);
    EXPECT_EQ(d.retCode, 0);
    EXPECT_EQ(seen, (QStringList{"[tick]\nprogress 20%", "[tick]\nprogress 40%", "[tick]\nprogress 60%",
                                 "[tick]\nprogress 80%", "[tick]\nprogress 100%"}));
    EXPECT_EQ(logOf(d), "[tick]\nprogress 100%\n[done]\nwarning");
}

namespace
{
qint64 residentKiB()
{
    const std::string status = testsupport::read_file("/proc/self/status");
    const size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6);
}
} // namespace

// Sixteen bytes of cursor moves with huge counts cost no more than a line
// can show: the program's memory stays where it was.
TEST(RunScriptDialog, HugeCursorMovesCostNoMemory)
{
    TempDir dir;
    const std::string calm = writeScript(dir, "printf 'start|\\n'\n");
    {
        // The first dialog's own allocations (fonts, styles) are not the script's.
        RunScriptDialog warm(QStringLiteral("Executing script"), QString::fromStdString(calm),
                             QStringLiteral("/bin/bash"));
        runModal(warm);
    }
    const qint64 before = residentKiB();
    ASSERT_GT(before, 0);
    const std::string path = dir / "moves.sh";
    testsupport::write_file(path, "printf 'start\\033[999999999C\\033[2147483647G|'\n"
                                  "printf '\\033[99999999999999999999C\\033[999999999D.'\n");
    RunScriptDialog d(QStringLiteral("Executing script"), QString::fromStdString(path), QStringLiteral("/bin/bash"));
    runModal(d);
    EXPECT_EQ(d.retCode, 0);
    // The line, still open, is held as the dialog shows it.
    EXPECT_EQ(logOf(d), ".tart |") << logOf(d).size();
    EXPECT_LT(residentKiB() - before, 8 * 1024) << "KiB before: " << before;
}

TEST(RunScriptDialog, ScriptThatCannotBeRead)
{
    RunScriptDialog d(QStringLiteral("Executing script"), QStringLiteral("/no/such/dir/script.sh"),
                      QStringLiteral("/bin/bash"));
    runModal(d);
    EXPECT_EQ(d.retCode, 127);
    EXPECT_EQ(titleOf(d), QStringLiteral("An Error Occurred (RetCode: 127)"));
    EXPECT_TRUE(logOf(d).contains(QStringLiteral("No such file"))) << logOf(d).toStdString();
}

// Output arrives while the script runs, the dialog refuses to close until it
// has ended, and the pictures show both states.
TEST(RunScriptDialog, StreamsOutputAndStaysOpenWhileRunning)
{
    TempDir dir;
    const std::string script = writeScript(dir, "for i in 1 2 3 4; do echo \"step $i <i>of</i> 4\"; sleep 1; done\n"
                                                "echo failing >&2\nexit 3\n");
    RunScriptDialog d(QStringLiteral("Executing script"), QString::fromStdString(script), QStringLiteral("/bin/bash"));
    d.resize(800, 480);

    QString midLog;
    bool midVisible = false;
    bool midTitle = false;
    QTimer::singleShot(1500, &d, [&] {
        midLog = logOf(d);
        midTitle = titleOf(d) == QStringLiteral("Executing script");
        EXPECT_TRUE(testsupport::savePicture(&d, QStringLiteral("runscriptdialog-running")));
        // Neither a close request nor Escape ends it while the script runs.
        d.close();
        d.reject();
        midVisible = d.isVisible() && d.isScriptRunning();
    });
    bool pictured = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &d, [&] {
        if (!pictured && !d.isScriptRunning() && d.isVisible()) {
            pictured = testsupport::savePicture(&d, QStringLiteral("runscriptdialog-finished"));
        }
    });
    poll.start(50);

    // The tap comes a while after the end, so that the picture of the
    // failed dialog is taken before it closes.
    const qint64 took = runModal(d, 500).took;
    EXPECT_TRUE(midTitle);
    EXPECT_TRUE(midVisible);
    EXPECT_TRUE(midLog.startsWith(QStringLiteral("step 1 <i>of</i> 4"))) << midLog.toStdString();
    EXPECT_FALSE(midLog.contains(QStringLiteral("step 4"))) << midLog.toStdString();
    EXPECT_GE(took, 4000);
    EXPECT_TRUE(pictured);
    EXPECT_EQ(d.retCode, 3);
    EXPECT_EQ(titleOf(d), QStringLiteral("An Error Occurred (RetCode: 3)"));
    EXPECT_EQ(logOf(d), QStringLiteral("step 1 <i>of</i> 4\nstep 2 <i>of</i> 4\nstep 3 <i>of</i> 4\n"
                                       "step 4 <i>of</i> 4\nfailing"));
}

// A dialog destroyed while its script still runs waits for the thread
// instead of leaving it to post into freed memory.
TEST(RunScriptDialog, DestroyedWhileRunningWaitsForTheScript)
{
    TempDir dir;
    const std::string mark = dir / "ended";
    const std::string script =
        writeScript(dir, "echo start; sleep 1; echo late; touch " + testsupport::shq(mark) + "\n");
    {
        auto *d = new RunScriptDialog(QStringLiteral("t"), QString::fromStdString(script), QStringLiteral("/bin/bash"));
        d->show();
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 300)
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        ASSERT_TRUE(d->isScriptRunning());
        delete d;
    }
    EXPECT_EQ(access(mark.c_str(), F_OK), 0);
    QApplication::processEvents();
}

// A failed script leaves its error readable: the dialog covers the panel
// with its frame and title, is still open 5 s after the end, and a tap on
// its close button closes it.
TEST(RunScriptDialog, AFailureStaysUntilTapped)
{
    TempDir dir;
    const std::string script = writeScript(dir, "echo 'mkfs.exfat: cannot open /dev/sda1'; exit 1\n");
    for (const QSize size : {QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)}) {
        const QString name = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
        SCOPED_TRACE(name.toStdString());
        QWidget panel;
        panel.setGeometry(0, 0, size.width(), size.height());
        panel.show();
        QObject *saved = gMainWidget;
        gMainWidget = &panel;
        RunScriptDialog d(QStringLiteral("Formatting USB Drive"), QString::fromStdString(script),
                          QStringLiteral("/bin/bash"));
        // The long wait once; the other sizes only for their pictures.
        const bool wait = size == QSize(800, 480);
        bool openAfterFiveSeconds = false;
        QTimer::singleShot(wait ? 5500 : 500, &d, [&] {
            openAfterFiveSeconds = d.isVisible() && !d.isScriptRunning();
            EXPECT_TRUE(testsupport::savePicture(&d, "runscriptdialog-failed-" + name));
            EXPECT_EQ(d.geometry(), panel.geometry()) << "it covers the page";
            EXPECT_TRUE(d.closeButton()->isVisible());
            EXPECT_GE(d.closeButton()->height(), 40);
            EXPECT_TRUE(d.rect().contains(d.closeButton()->geometry()));
        });
        const Outcome run = runModal(d, wait ? 5800 : 800);
        gMainWidget = saved;
        EXPECT_TRUE(openAfterFiveSeconds);
        EXPECT_TRUE(run.tapped);
        EXPECT_GE(run.took, wait ? 5800 : 800);
        EXPECT_EQ(d.retCode, 1);
        EXPECT_EQ(titleOf(d), QStringLiteral("An Error Occurred (RetCode: 1)"));
        EXPECT_EQ(logOf(d), QStringLiteral("mkfs.exfat: cannot open /dev/sda1"));
    }
}

// A stop of the program ends every event loop, the dialog's too, while the
// script still runs. The result is still the script's own once it has
// ended, and a script killed on the way (a stop signal to the whole group)
// is an error, never a success.
TEST(RunScriptDialog, ALoopEndedEarlyWaitsForTheScriptsOwnResult)
{
    const struct {
        const char *what;
        bool kill;
        int code;
    } cases[] = {{"script killed", true, RunCmdThread::kNoExitCode}, {"script ends by itself", false, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string pidFile = dir / "pid";
        const std::string go = dir / "go";
        const std::string script =
            writeScript(dir, "echo $$ > " + testsupport::shq(pidFile) + ".new && mv " + testsupport::shq(pidFile) +
                                 ".new " + testsupport::shq(pidFile) + "\nwhile [ ! -e " + testsupport::shq(go) +
                                 " ]; do sleep 0.05; done\nexit 3\n");
        // Once the script runs, the loop is ended under it; then the script
        // is killed or let go on.
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto *d = qobject_cast<RunScriptDialog *>(QApplication::activeModalWidget());
            if (!d || !d->isScriptRunning() || access(pidFile.c_str(), F_OK) != 0)
                return;
            poll.stop();
            d->done(QDialog::Rejected);
            if (c.kill)
                ::kill(std::stoi(testsupport::read_file(pidFile)), SIGKILL);
            else
                testsupport::write_file(go, "");
        });
        poll.start(20);
        EXPECT_EQ(
            RunScriptDialog::runFullScreen(QStringLiteral("Formatting USB Drive"), QString::fromStdString(script)),
            c.code);
        EXPECT_FALSE(poll.isActive()) << "the script never ran";
    }
}

// A script that never ends, in the dialog that may stop it: Cancel is
// offered while it runs and, answered Yes, tells the caller, which stops
// it; a stop without Cancel (a stop signal) ends it as well. Either way
// its whole process group goes, even when it is deaf to SIGTERM, the
// dialog closes by itself and the result is a failure.
TEST(RunScriptDialog, AStoppableScriptThatNeverEndsIsStopped)
{
    for (const bool byCancel : {true, false}) {
        SCOPED_TRACE(byCancel ? "Cancel answered Yes" : "stopped by the caller");
        TempDir dir;
        const std::string pidFile = dir / "pid";
        const std::string script =
            writeScript(dir, "trap '' TERM\n(sleep 1000) &\necho $$ >" + testsupport::shq(pidFile + ".new") +
                                 " && mv " + testsupport::shq(pidFile + ".new") + " " + testsupport::shq(pidFile) +
                                 "\nwhile :; do sleep 1; done\n");
        RunScriptDialog *open = nullptr;
        int asked = 0;
        RunScriptDialog::Stoppable stoppable;
        stoppable.opened = [&open](RunScriptDialog *d) { open = d; };
        stoppable.cancelAsked = [&] {
            ++asked;
            open->stopScript(200);
        };
        bool cancelShown = false;
        QTimer user;
        QObject::connect(&user, &QTimer::timeout, [&] {
            if (!open || testsupport::read_file(pidFile).empty())
                return;
            cancelShown = cancelShown || open->cancelButton()->isVisible();
            if (!byCancel) {
                open->stopScript(200);
                return;
            }
            // "Yes" once the question stands.
            if (QWidget *box = QApplication::activeModalWidget(); box && box != open) {
                for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
                    if (b->text() == "Yes")
                        b->click();
                return;
            }
            if (open->cancelButton()->isVisible() && open->cancelButton()->isEnabled())
                QTimer::singleShot(0, open->cancelButton(), &QPushButton::click);
        });
        user.start(50);
        const int code = RunScriptDialog::runStoppable(QStringLiteral("Executing script"),
                                                       QString::fromStdString(script), stoppable);
        user.stop();
        EXPECT_NE(code, 0);
        EXPECT_EQ(open, nullptr) << "the caller was not told the dialog closed";
        EXPECT_TRUE(cancelShown);
        EXPECT_EQ(asked, byCancel ? 1 : 0);
        const pid_t pid = pid_t(std::atoll(testsupport::read_file(pidFile).c_str()));
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(QTest::qWaitFor([&] { return kill(-pid, 0) == -1 && errno == ESRCH; }, 20000))
            << "the script's process group outlived the stop";
    }
}
