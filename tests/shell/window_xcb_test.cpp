// The real program on a real X server: vellix is started under Xvfb with
// the xcb platform, and the screen is taken with xwd, an X tool of its own,
// into a PNG under <build>/pictures/.
#include "board/util.h"
#include "tests/shell/shell_support.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sched.h>
#include <unistd.h>

namespace
{

class Stopper
{
public:
    explicit Stopper(QProcess &p) : process(p) {}
    ~Stopper()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(3000))
                process.kill();
            process.waitForFinished(1000);
        }
    }

private:
    QProcess &process;
};

TEST(MainWindowOnX, ShownFullScreenAndTakenWithXwd)
{
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    const QString xwd = QStandardPaths::findExecutable("xwd");
    if (xvfb.isEmpty() || xwd.isEmpty())
        GTEST_SKIP() << "needs Xvfb and xwd (packages xvfb, x11-apps)";
    shelltest::ScopedTmpdir tmp;
    // X clients reach a display first by its abstract socket, which lives in
    // the network namespace: a server of the same number that another test
    // started where this one's lock files are not seen (a private /tmp) would
    // take our clients. In a namespace of our own only our server is there.
    if (geteuid() == 0) {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "no private network namespace: " << strerror(errno);
    }

    // Xvfb picks a free display and tells its number on standard output.
    QProcess server;
    Stopper stopServer(server);
    server.start(xvfb, {"-displayfd", "1", "-screen", "0", "800x480x24", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForReadyRead(60000)) << "Xvfb did not start";
    const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", display);
    env.insert("QT_QPA_PLATFORM", "xcb");
    QProcess installer;
    Stopper stopInstaller(installer);
    installer.setProcessEnvironment(env);
    installer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // As root the program gets a private /mnt, so the mount points it makes
    // and the media it tries to mount never touch the machine's own.
    if (geteuid() == 0)
        installer.start("unshare",
                        {"-m", "--propagation", "private", "sh", "-c",
                         "mount -t tmpfs vellix-test /mnt && exec \"$0\" -platform xcb", shelltest::binary("vellix")});
    else
        installer.start(shelltest::binary("vellix"), {"-platform", "xcb"});
    ASSERT_TRUE(installer.waitForStarted(10000));

    // The window is mapped and painted a little after the program starts.
    const QColor background = Util::BG_COLOR;
    const QColor statusBar(33, 33, 33);
    std::optional<QImage> shot;
    QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        ASSERT_EQ(installer.state(), QProcess::Running) << "vellix ended, status " << installer.exitCode();
        QProcess dump;
        dump.setProcessEnvironment(env);
        dump.start(xwd, {"-root", "-silent", "-display", display});
        ASSERT_TRUE(dump.waitForFinished(60000));
        shot = testsupport::readXwd(dump.readAllStandardOutput());
        ASSERT_TRUE(shot) << "xwd wrote no true-colour dump";
        // Painted, and configured: with no configuration file the status bar shows.
        if (shot->pixelColor(0, 0) == background && shot->pixelColor(799, 479) == statusBar)
            break;
        QThread::msleep(100);
    }
    ASSERT_EQ(shot->size(), QSize(800, 480));
    QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
    EXPECT_TRUE(shot->save(VELLIX_BINARY_DIR "/pictures/mainwindow-start.png"));
    // The whole screen is the window: the background grey at the top, the
    // status bar of the first screen along the bottom.
    EXPECT_EQ(shot->pixelColor(0, 0), background);
    EXPECT_EQ(shot->pixelColor(799, 10), background);
    EXPECT_EQ(shot->pixelColor(0, 479), statusBar);
    EXPECT_EQ(shot->pixelColor(799, 479), statusBar);

    // Its console bridge takes an outside client.
    shelltest::ConsoleClient client;
    EXPECT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
}

} // namespace
