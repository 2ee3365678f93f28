// A set installed by a finger (XTest, on a 480 by 800 panel) with the USB
// drive as its system device, then a double tap on Finish: the OS list
// holds what the drive holds now (its old set is gone with what was
// written over it), and the second tap, which lands on the list where
// Finish was, opens nothing. Pictures of the states go to <build>/pictures/.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace boardtest;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::XScreen;

namespace
{
const QRgb kDialogCancel = qRgb(255, 65, 7); // the device dialog's "Cancel"

void picture(const QImage &shot, const std::string &name)
{
    QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
    shot.save(QString::fromStdString(VELLIX_BINARY_DIR "/pictures/xtest-usb-system-" + name + ".png"));
}

// A small set of one raw image, enough for the list.
void laySmallSet(const std::string &dir, const std::string &title)
{
    put(dir, "partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n");
    put(dir, "boot.img", std::string(4096, 'b'));
    put(dir, "info.conf", "title=" + title + "\n");
}

template <typename Found> bool waitForShot(const XScreen &x, Found found, QImage *shot, int ms = 60000)
{
    QDeadlineTimer deadline(ms);
    do {
        *shot = x.grab();
        if (found(*shot))
            return true;
    } while (!deadline.hasExpired());
    return false;
}
} // namespace

TEST(InstallOntoUsbDriveByTouch, FinishShowsWhatTheDriveHoldsNowAndADoubleTapOpensNothing)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    laySplitSet(media / "card/split", "Split Debian");
    QStringList cardSets{"Split Debian"};
    for (int i = 1; i <= 6; ++i) {
        const std::string title = "Card Set " + std::to_string(i);
        laySmallSet(media / ("card/set" + std::to_string(i)), title);
        cardSets << QString::fromStdString(title);
    }
    laySmallSet(media / "udisk/old", "Old Drive Set");
    // The split rebuilds the overlay image with our own mkdtimg.
    testsupport::TempDir launcher("launcher");
    ASSERT_EQ(symlink(VELLIX_BINARY_DIR "/bin/mkdtimg", (launcher / "mkdtimg").c_str()), 0);
    testsupport::write_file(launcher / "run", "#!/bin/sh\nPATH=" + testsupport::shq(launcher.path()) + ":$PATH exec " +
                                                  testsupport::shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.program = launcher / "run";
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    options.flashMiB = 200;
    options.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
    std::unique_ptr<XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> consoleClient;
    ASSERT_NO_FATAL_FAILURE(startOnScreen(QSize(480, 800), options, &x, &board, &consoleClient));
    if (IsSkipped())
        return;
    BoardConsole &console = *consoleClient;
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(console, *board, &screen, [](const QStringList &s) {
        return isMainMenu(s) && menuEntries(s).contains("Old Drive Set") && menuEntries(s).size() == 8;
    }));
    QStringList entries = menuEntries(screen);
    QList<QRect> buttons;
    picture(stillButtons(*x, osButtons, &buttons), "list-before");
    ASSERT_EQ(buttons.size(), entries.size()) << joined(screen);
    x->tap(buttons[entries.indexOf("Split Debian")].center());
    ASSERT_TRUE(console.waitForScreen(isSummary, 60000, &screen)) << joined(screen) << board->output();

    // The system device: the USB drive, the second of the dialog's
    // devices (the flash, the drives, the skip).
    QImage shot;
    QRect next;
    ASSERT_TRUE(waitForShot(
        *x, [&](const QImage &s) { return !(next = areaOf(s, kBlue)).isEmpty(); }, &shot));
    const auto anyGrey = [](const QImage &s) { return greyButtons(s, false, 50); };
    const QList<QRect> summary = anyGrey(shot);
    ASSERT_GE(summary.size(), 2) << "no device buttons on the summary";
    x->tap(summary[1].center());
    ASSERT_TRUE(waitForShot(
        *x, [](const QImage &s) { return !areaOf(s, kDialogCancel).isEmpty(); }, &shot))
        << board->output();
    QList<QRect> offered;
    ASSERT_TRUE(waitForShot(
        *x,
        [&](const QImage &s) {
            offered.clear();
            for (const QRect &r : anyGrey(s))
                if (!summary.contains(r))
                    offered << r;
            return offered.size() == 3;
        },
        &shot))
        << "the flash, the USB drive and the skip";
    picture(shot, "dialog");
    x->tap(offered[1].center());
    ASSERT_TRUE(waitForShot(
        *x, [](const QImage &s) { return areaOf(s, kDialogCancel).isEmpty(); }, &shot));
    picture(shot, "summary");
    x->tap(areaOf(shot, kBlue).center());

    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                      240000, &screen))
        << joined(screen) << board->output();
    std::string partitions;
    board->runInside("sfdisk -d /dev/sda", &partitions);
    EXPECT_NE(partitions.find("label: gpt"), std::string::npos) << "the drive was not written\n" << partitions;
    QRect finish;
    ASSERT_TRUE(waitForShot(
        *x, [&](const QImage &s) { return !(finish = areaOf(s, kBlue)).isEmpty(); }, &shot));
    picture(shot, "finish");

    // Low in Finish: where a row of the list lies, with or without the
    // drive's old set.
    const QPoint tapped(finish.center().x(), finish.bottom() - 6);
    x->doubleTap(tapped);
    ASSERT_TRUE(console.waitForScreen(isMainMenu, 60000, &screen)) << joined(screen) << board->output();
    ASSERT_TRUE(console.settled(&screen)) << joined(screen);
    EXPECT_TRUE(isMainMenu(screen)) << "the second tap opened a set\n" << joined(screen);
    entries = menuEntries(screen);
    QStringList sorted = entries, expected = cardSets;
    sorted.sort();
    expected.sort();
    EXPECT_EQ(sorted, expected) << joined(screen);
    shot = stillButtons(*x, osButtons, &buttons);
    picture(shot, "list-after");
    EXPECT_EQ(buttons.size(), entries.size());
    EXPECT_TRUE(areaOf(shot, kBlue).isEmpty()) << "a summary stands";
    bool underFinish = false;
    for (const QRect &b : buttons)
        underFinish = underFinish || b.contains(tapped);
    EXPECT_TRUE(underFinish) << "no set lies where Finish was: the double tap shows nothing";
}
