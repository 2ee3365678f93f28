// The real program on the simulated board on a real X server, a finger on
// it through XTest, and the USB drive pulled and plugged as a user does it,
// with the kernel's own uevents: while an installation from the drive runs
// (Finish then shows only the card's sets; plugged again, the drive is
// measured and a backup goes to it), and while the device-selection dialog
// is open (the drive leaves the dialog). Where the finger goes is read from
// the screen, what the screen says from the console client.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/write_throttle.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>

using boardtest::BoardConsole;
using boardtest::joined;
using boardtest::put;
using testsupport::MiB;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::XScreen;
using namespace boardtest;

namespace
{

const QSize kPanel(800, 480);

// The main menu's line of the USB drive, "usb) [ ] USB disk  (...)".
QString usbStatusLine(const QStringList &s)
{
    for (const QString &line : s)
        if (line.trimmed().startsWith("usb) "))
            return line.trimmed();
    return {};
}

class MediaOnTheBoard : public ::testing::Test
{
protected:
    // Starts Xvfb and the board with the console attached (the test
    // skipped or failed when either cannot be had).
    void startBoard(SimBoardOptions options)
    {
        options.privateNet = true;
        options.env.push_back("XDG_RUNTIME_DIR=/tmp");
        options.env.push_back("debug_vellix=1");
        ASSERT_NO_FATAL_FAILURE(startOnScreen(kPanel, options, &x, &board, &console));
        if (IsSkipped())
            return;
        // A USB network device whose removal later is a kernel uevent with
        // "usb" in its path, as the drive's own would be.
        ASSERT_EQ(board->runInside("ip link add usb0 type bridge"), 0);
    }

    // The drive pulled out or plugged in, and the kernel's event for it.
    void plug(bool in)
    {
        ASSERT_EQ(board->plugUdisk(in), 0);
        ASSERT_EQ(board->runInside(in ? "ip link add usb0 type bridge" : "ip link del usb0"), 0);
    }

    bool udiskMounted() const { return board->runInside("grep -q ' /mnt/udisk ' /proc/mounts") == 0; }

    bool waitFor(const std::function<bool(const QStringList &)> &test, QStringList *screen, int ms = 60000)
    {
        return console->waitForScreen([&](const QStringList &s) { return test(s) || !board->running(); }, ms, screen) &&
               board->running();
    }

    // The screen once the grey buttons found by find stand still.
    QImage settled(QList<QRect> *buttons, const std::function<QList<QRect>(const QImage &)> &find)
    {
        return stillButtons(*x, find, buttons);
    }

    void picture(const QImage &shot, const std::string &state)
    {
        QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
        shot.save(QString::fromStdString(VELLIX_BINARY_DIR "/pictures/xtest-media-" + state + ".png"));
    }

    // Taps the OS button of the entry titled so and waits for its summary.
    void pickSet(const QString &title, const QStringList &entries)
    {
        QList<QRect> buttons;
        const QImage shot = settled(&buttons, osButtons);
        ASSERT_EQ(buttons.size(), entries.size()) << "one button a set";
        const qsizetype at = entries.indexOf(title);
        ASSERT_GE(at, 0) << joined(entries);
        x->tap(buttons[at].center());
        QStringList screen;
        ASSERT_TRUE(waitFor(isSummary, &screen)) << joined(screen) << board->output();
    }

    // Taps the one blue button (Next, Finish) once it is on the screen.
    void tapBlue(const std::string &state)
    {
        QImage shot;
        QRect button;
        QDeadlineTimer shown(60000);
        while (button.isEmpty() && !shown.hasExpired()) {
            shot = x->grab();
            button = areaOf(shot, kBlue);
        }
        picture(shot, state);
        ASSERT_FALSE(button.isEmpty()) << state << ": no blue button";
        x->tap(button.center());
    }

    void endsAsAStopSignalAsks()
    {
        ASSERT_TRUE(board->running()) << board->output();
        ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
        EXPECT_EQ(board->waitForExit(60000), 128 + SIGTERM) << board->output();
    }

    std::unique_ptr<XScreen> x;
    testsupport::TempDir media{"media"};
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
};

TEST_F(MediaOnTheBoard, DrivePulledDuringAnInstallationLeavesTheListAndIsMeasuredWhenPluggedAgain)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // Sets whose image is written slowly enough for the drive to be pulled
    // while the installation still reads it.
    const auto laySet = [&](const std::string &dir, const std::string &title, char fill) {
        put(dir, "boot.img", std::string(size_t(2 * MiB), fill));
        put(dir, "partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n");
        put(dir, "info.conf", "title=" + title + "\n");
    };
    laySet(media / "card/card-set", "Card set", 'c');
    laySet(media / "udisk/drive-set-a", "Drive set A", 'a');
    laySet(media / "udisk/drive-set-b", "Drive set B", 'b');
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    // The drive takes a backup of the whole flash.
    options.flashMiB = 256;
    options.udiskMiB = 400;
    ASSERT_NO_FATAL_FAILURE(startBoard(options));
    if (IsSkipped())
        return;
    const QStringList all{"Card set", "Drive set A", "Drive set B"};
    QStringList screen;
    ASSERT_TRUE(waitFor(
        [&](const QStringList &s) {
            QStringList entries = boardtest::menuEntries(s);
            entries.sort();
            return boardtest::isMainMenu(s) && entries == all;
        },
        &screen, 120000))
        << joined(screen) << board->output();
    ASSERT_NO_FATAL_FAILURE(pickSet("Drive set A", boardtest::menuEntries(screen)));

    std::string why;
    const auto throttle = testsupport::WriteThrottle::make(board->flashLoop(), 128 * 1024, &why);
    if (!throttle)
        GTEST_SKIP() << why;
    ASSERT_TRUE(throttle->add(board->programPid()));
    ASSERT_NO_FATAL_FAILURE(tapBlue("install-next"));
    ASSERT_TRUE(waitFor([](const QStringList &s) { return s.join('\n').contains(" ..."); }, &screen))
        << joined(screen) << board->output();

    // Pulled while the image is being read: the job keeps its mount busy.
    const size_t beforePull = board->output().size();
    ASSERT_NO_FATAL_FAILURE(plug(false));
    ASSERT_TRUE(board->waitForOutput("\"umount /mnt/udisk\"", 60000, beforePull)) << board->output();
    ASSERT_TRUE(waitFor([](const QStringList &s) { return s.contains("  Installation Complete"); }, &screen, 180000))
        << joined(screen) << board->output();
    ASSERT_NO_FATAL_FAILURE(tapBlue("install-complete"));
    ASSERT_TRUE(waitFor(boardtest::isMainMenu, &screen)) << joined(screen) << board->output();

    // Only the card's set is offered, on the screen as on the console, and
    // the pulled drive's mount is gone.
    QDeadlineTimer unmounted(60000);
    while (udiskMounted() && !unmounted.hasExpired())
        QThread::msleep(200);
    EXPECT_FALSE(udiskMounted()) << "the pulled drive is still mounted\n" << board->output();
    ASSERT_TRUE(waitFor(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s) == QStringList{"Card set"};
        },
        &screen, 30000))
        << joined(screen) << board->output();
    QList<QRect> buttons;
    picture(settled(&buttons, osButtons), "after-finish");
    EXPECT_EQ(buttons.size(), 1) << "OS buttons on the screen";

    // Plugged again: mounted afresh, measured, and a backup goes to it.
    ASSERT_NO_FATAL_FAILURE(plug(true));
    ASSERT_TRUE(waitFor(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s).size() == 3 &&
                   usbStatusLine(s).contains(" free - ");
        },
        &screen))
        << joined(screen) << board->output();
    EXPECT_TRUE(udiskMounted());
    console->send("usb");
    ASSERT_TRUE(waitFor(
        [](const QStringList &s) {
            return s.contains("  The backup target device have been changed to \"USB disk\".");
        },
        &screen))
        << joined(screen);
    console->send("c");
    ASSERT_TRUE(waitFor(
        [](const QStringList &s) { return boardtest::isMainMenu(s) && usbStatusLine(s).startsWith("usb) [*] "); },
        &screen))
        << joined(screen) << board->output();
    const size_t beforeBackup = board->output().size();
    console->send("bk");
    ASSERT_TRUE(board->waitForOutput("Backing up eMMC Flash to /mnt/udisk/", 60000, beforeBackup)) << board->output();
    // To its end, and back to the menu.
    ASSERT_TRUE(waitFor([](const QStringList &s) { return s.contains("  Finish."); }, &screen, 300000))
        << joined(screen) << board->output();
    EXPECT_NE(board->output().find("Backing up eMMC Flash to /mnt/udisk/kelvra-w8l-emmc.raw, ,Finish!,", beforeBackup),
              std::string::npos)
        << board->output();
    console->send("c");
    ASSERT_TRUE(waitFor(boardtest::isMainMenu, &screen)) << joined(screen) << board->output();
    endsAsAStopSignalAsks();
}

TEST_F(MediaOnTheBoard, DrivePulledWhileTheDeviceDialogIsOpenLeavesTheDialog)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // A Rockchip set that may be split, so that the summary offers its
    // devices; it lies on the card, so the USB drive is offered.
    const std::string set = media / "card/split-debian";
    laySplitSet(set, "Split Debian");
    put(media / "udisk", "notes.txt", "no set here\n");
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    ASSERT_NO_FATAL_FAILURE(startBoard(options));
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_TRUE(waitFor(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s) == QStringList{"Split Debian"} &&
                   usbStatusLine(s).contains(" free - ");
        },
        &screen, 120000))
        << joined(screen) << board->output();
    ASSERT_NO_FATAL_FAILURE(pickSet("Split Debian", boardtest::menuEntries(screen)));

    // The summary's device buttons, just below its title; the first is the
    // boot device's.
    const auto anyGrey = [](const QImage &shot) { return greyButtons(shot, false, 50); };
    QList<QRect> summary;
    picture(settled(&summary, anyGrey), "dialog-summary");
    ASSERT_GE(summary.size(), 2) << "no device buttons on the summary";
    x->tap(summary.first().center());

    // The dialog's buttons are those the summary did not have: the onboard
    // flash, the USB drive and the skip.
    const auto dialogButtons = [&](const QImage &shot) {
        QList<QRect> added;
        for (const QRect &r : greyButtons(shot, false, 50))
            if (!summary.contains(r))
                added << r;
        return added;
    };
    QList<QRect> offered;
    QDeadlineTimer opened(60000);
    QImage shot;
    while (offered.size() != 3 && !opened.hasExpired())
        shot = settled(&offered, dialogButtons);
    picture(shot, "dialog-open");
    ASSERT_EQ(offered.size(), 3) << "onboard flash, USB drive and skip\n" << board->output();

    // Pulled with the dialog open: the dialog lists what is left.
    const size_t beforePull = board->output().size();
    ASSERT_NO_FATAL_FAILURE(plug(false));
    ASSERT_TRUE(board->waitForOutput("udiskStateChanged", 60000, beforePull)) << board->output();
    QList<QRect> left;
    QDeadlineTimer followed(60000);
    do
        shot = settled(&left, dialogButtons);
    while (left.size() != 2 && !followed.hasExpired());
    picture(shot, "dialog-after-pull");
    EXPECT_EQ(left.size(), 2) << "the pulled drive is still offered\n" << board->output();

    // The dialog is still live: its skip button (the last) is taken.
    ASSERT_FALSE(left.isEmpty());
    x->tap(left.last().center());
    QDeadlineTimer closed(60000);
    do
        shot = x->grab();
    while (!dialogButtons(shot).isEmpty() && !closed.hasExpired());
    picture(shot, "dialog-closed");
    EXPECT_TRUE(dialogButtons(shot).isEmpty()) << "the dialog did not close";
    endsAsAStopSignalAsks();
}

} // namespace
