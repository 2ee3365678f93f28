#include "shell/runscriptdialog.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <gtest/gtest.h>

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

// Runs the dialog the way its callers do and returns how long exec() took.
qint64 runModal(RunScriptDialog &d)
{
    d.setWindowState(Qt::WindowFullScreen);
    QElapsedTimer clock;
    clock.start();
    d.exec();
    return clock.elapsed();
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
        const qint64 took = runModal(d);
        EXPECT_EQ(d.retCode, c.code);
        EXPECT_EQ(logOf(d), c.log);
        const QString result = c.code == 0 ? QStringLiteral("Operation Successfully Completed")
                                           : QStringLiteral("An Error Occurred (RetCode: %1)").arg(c.code);
        EXPECT_EQ(titleOf(d), result);
        // It closes itself half a second after the script has ended.
        EXPECT_GE(took, 500);
        EXPECT_FALSE(d.isVisible());
    }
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

    const qint64 took = runModal(d);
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
