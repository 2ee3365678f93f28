// A split set installed by a finger (XTest, on a 480 by 800 panel) with the
// USB drive as its system device, on the board as the README starts it
// (the program's own PATH: the board's mkdtimg rebuilds the overlay image).
// To its end, then a double tap on Finish: the OS list holds what the media
// hold now, and the second tap, which lands on the list where Finish was,
// opens nothing. And cancelled while the drive is written. Either way the
// drive now holds the installed system: nothing of it is mounted as a
// medium, offered for a format or scanned for sets, and its new root stays
// as the run left it, until the drive is pulled out and plugged in again.
// A split that fails before it writes the drive leaves the drive a medium:
// mounted again, its set listed. Pictures of the states go to
// <build>/pictures/.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/host_tools.h"
#include "tests/support/write_throttle.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace boardtest;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::XScreen;

namespace
{
const QRgb kDialogCancel = qRgb(255, 65, 7); // the device dialog's "Cancel"
// Where the set's layout puts the root on the system device.
constexpr long long kRootOffset = 0x4000LL * 512;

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

class InstallOntoUsbDriveByTouch : public ::testing::Test
{
protected:
    // The media (a split set whose root is a real ext4, so that a mount of
    // it would show, six small sets on the card, one on the drive), the
    // board with its window, and the split set picked with the USB drive
    // as its system device, up to the summary's Next, which is tapped.
    void startTheSplitOntoTheDrive(const std::function<void(SimBoard &)> &beforeNext = {},
                                   const std::string &program = "")
    {
        laySplitSet(media / "card/split", "Split Debian");
        ASSERT_EQ(testsupport::sh("mkdir -p " + shq(media / "rootdir/etc") + " && echo installed > " +
                                  shq(media / "rootdir/etc/hostname") + " && rm -f " +
                                  shq(media / "card/split/rootfs.img") + " && " + testsupport::tool("mke2fs") +
                                  " -q -F -t ext4 -d " + shq(media / "rootdir") + " " +
                                  shq(media / "card/split/rootfs.img") + " 3M"),
                  0);
        cardSets = {"Split Debian"};
        for (int i = 1; i <= 6; ++i) {
            const std::string title = "Card Set " + std::to_string(i);
            laySmallSet(media / ("card/set" + std::to_string(i)), title);
            cardSets << QString::fromStdString(title);
        }
        laySmallSet(media / "udisk/old", "Old Drive Set");
        SimBoardOptions options;
        options.cardDir = media / "card";
        options.udiskDir = media / "udisk";
        options.flashMiB = 200;
        options.program = program;
        options.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
        options.privateNet = withUevents;
        ASSERT_NO_FATAL_FAILURE(startOnScreen(QSize(480, 800), options, &x, &board, &console));
        if (IsSkipped())
            return;
        // A USB network device whose removal later is a kernel uevent with
        // "usb" in its path, as the drive's own would be.
        if (withUevents) {
            ASSERT_EQ(board->runInside("ip link add usb0 type bridge"), 0);
        }
        QStringList screen;
        ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(*console, *board, &screen, [](const QStringList &s) {
            return isMainMenu(s) && menuEntries(s).contains("Old Drive Set") && menuEntries(s).size() == 8;
        }));
        QStringList entries = menuEntries(screen);
        QList<QRect> buttons;
        picture(stillButtons(*x, osButtons, &buttons), "list-before");
        ASSERT_EQ(buttons.size(), entries.size()) << joined(screen);
        x->tap(buttons[entries.indexOf("Split Debian")].center());
        ASSERT_TRUE(console->waitForScreen(isSummary, 60000, &screen)) << joined(screen) << board->output();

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
        if (beforeNext) {
            ASSERT_NO_FATAL_FAILURE(beforeNext(*board));
        }
        x->tap(areaOf(shot, kBlue).center());
    }

    // The drive holds the installed system: nothing of it is mounted, the
    // console offers no format of it, and the OS list, settled, holds the
    // card's sets alone. The settled menu in *screen.
    void expectNoMediumOfTheDrive(QStringList *screen)
    {
        ASSERT_TRUE(console->waitForScreen(isMainMenu, 60000, screen)) << joined(*screen) << board->output();
        ASSERT_TRUE(console->settled(screen)) << joined(*screen);
        EXPECT_TRUE(isMainMenu(*screen)) << joined(*screen);
        QStringList sorted = menuEntries(*screen), expected = cardSets;
        sorted.sort();
        expected.sort();
        EXPECT_EQ(sorted, expected) << joined(*screen);
        EXPECT_FALSE(screen->join('\n').contains("Re-layout and format USB Disk")) << joined(*screen);
        std::string mounts;
        board->runInside("grep '^/dev/sda' /proc/self/mounts; grep ' /mnt/udisk ' /proc/self/mounts", &mounts);
        EXPECT_EQ(mounts, "") << "mounted from the drive that holds the installed system";
    }

    // The drive pulled out and plugged in, and the kernel's event for it.
    void plug(bool in)
    {
        ASSERT_EQ(board->plugUdisk(in), 0);
        ASSERT_EQ(board->runInside(in ? "ip link add usb0 type bridge" : "ip link del usb0"), 0);
    }

    testsupport::TempDir media{"media"};
    bool withUevents = false; // a board of its own network, whose uevents a test may make
    QStringList cardSets;
    std::unique_ptr<XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
};
} // namespace

TEST_F(InstallOntoUsbDriveByTouch, FinishShowsWhatTheMediaHoldNowTheDriveStaysTheImageAndADoubleTapOpensNothing)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    withUevents = true;
    ASSERT_NO_FATAL_FAILURE(startTheSplitOntoTheDrive());
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_TRUE(console->waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                       240000, &screen))
        << joined(screen) << board->output();
    EXPECT_NE(board->standardOutput().find("Finish!,"), std::string::npos) << board->output();
    std::string partitions;
    board->runInside("sfdisk -d /dev/sda", &partitions);
    EXPECT_NE(partitions.find("label: gpt"), std::string::npos) << "the drive was not written\n" << partitions;
    QImage shot;
    QRect finish;
    ASSERT_TRUE(waitForShot(
        *x, [&](const QImage &s) { return !(finish = areaOf(s, kBlue)).isEmpty(); }, &shot));
    picture(shot, "finish");

    // Low in Finish: where a row of the list lies, with or without the
    // drive's old set.
    const QPoint tapped(finish.center().x(), finish.bottom() - 6);
    x->doubleTap(tapped);
    ASSERT_NO_FATAL_FAILURE(expectNoMediumOfTheDrive(&screen));
    QList<QRect> buttons;
    shot = stillButtons(*x, osButtons, &buttons);
    picture(shot, "list-after");
    EXPECT_EQ(buttons.size(), menuEntries(screen).size());
    EXPECT_TRUE(areaOf(shot, kBlue).isEmpty()) << "a summary stands";
    bool underFinish = false;
    for (const QRect &b : buttons)
        underFinish = underFinish || b.contains(tapped);
    EXPECT_TRUE(underFinish) << "no set lies where Finish was: the double tap shows nothing";

    // The new root byte for byte the image: no mount has touched it.
    const std::string image = media / "card/split/rootfs.img";
    EXPECT_TRUE(testsupport::same_range(board->work() + "/disks/udisk.img", kRootOffset, image, 0,
                                        testsupport::file_size_of(image)));

    // Pulled out and plugged in again, it is a medium as any other.
    size_t from = board->output().size();
    ASSERT_NO_FATAL_FAILURE(plug(false));
    EXPECT_TRUE(board->waitForOutput("newHasPluged  false", 60000, from)) << board->output().substr(from);
    from = board->output().size();
    ASSERT_NO_FATAL_FAILURE(plug(true));
    EXPECT_TRUE(board->waitForOutput("newHasPluged  true", 60000, from)) << board->output().substr(from);
    EXPECT_TRUE(board->waitForMount("/mnt/udisk", 60000)) << board->output().substr(from);
}

TEST_F(InstallOntoUsbDriveByTouch, CancelledWhileTheDriveIsWrittenLeavesNothingOfItMounted)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    std::unique_ptr<testsupport::WriteThrottle> throttle;
    std::string why;
    ASSERT_NO_FATAL_FAILURE(startTheSplitOntoTheDrive([&](SimBoard &b) {
        // The drive takes its writes slowly, so that Cancel comes while its
        // root is written.
        throttle = testsupport::WriteThrottle::make("/dev/" + b.info("UDISK_LOOP"), 128 * 1024, &why);
        if (throttle) {
            ASSERT_TRUE(throttle->add(b.programPid()));
        }
    }));
    if (IsSkipped())
        return;
    if (!throttle)
        GTEST_SKIP() << why;
    // The table and the root's first blocks are on the drive.
    QDeadlineTimer writing(120000);
    while (throttle->written() < 256 * 1024 && !writing.hasExpired() && board->running())
        QThread::msleep(100);
    ASSERT_GE(throttle->written(), 256 * 1024) << board->output();
    QImage shot;
    const QRect no = tapCancelUntilAsked(*x, &shot, [&] { return board->running(); });
    picture(shot, "cancel-question");
    ASSERT_FALSE(no.isEmpty()) << "no question whether to cancel\n" << board->output();
    const QRect yes = answerBesideDefault(shot, no);
    ASSERT_FALSE(yes.isEmpty()) << "no second answer beside the default one";
    x->tap(yes.center());

    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(expectNoMediumOfTheDrive(&screen));
    picture(x->grab(), "list-after-cancel");
    EXPECT_EQ(board->standardOutput().find("Finish!,"), std::string::npos) << board->output();
    // What the run wrote of the root stays as written: its superblock and
    // group descriptors, which a mount changes, are the image's.
    EXPECT_TRUE(testsupport::same_range(board->work() + "/disks/udisk.img", kRootOffset,
                                        media / "card/split/rootfs.img", 0, 64 * 1024));
}

TEST_F(InstallOntoUsbDriveByTouch, ASplitThatFailsBeforeWritingTheDriveListsItsSetsOnceItIsMountedAgain)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    // An overlay image that cannot be made: the run fails before its first
    // write, with the drive given up for it.
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "mkdtimg", "#!/bin/sh\necho 'mkdtimg: out of memory' >&2\nexit 1\n");
    testsupport::write_file(launcher / "run", "#!/bin/sh\nPATH=" + shq(launcher.path()) + ":$PATH exec " +
                                                  shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "mkdtimg").c_str(), 0755), 0);
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    ASSERT_NO_FATAL_FAILURE(startTheSplitOntoTheDrive({}, launcher / "run"));
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_TRUE(console->waitForScreen(
        [](const QStringList &s) { return s.join('\n').contains("Failed to create dtbo.img"); }, 120000, &screen))
        << joined(screen) << board->output();
    // Back to the list, which follows the media: the drive, left as it
    // was, is mounted again and its set listed.
    console->send("c");
    ASSERT_TRUE(console->waitForScreen(
        [](const QStringList &s) { return isMainMenu(s) && menuEntries(s).contains("Old Drive Set"); }, 60000, &screen))
        << joined(screen) << board->output();
    EXPECT_EQ(board->runInside("findmnt -n -o SOURCE --mountpoint /mnt/udisk | grep -x /dev/sda1"), 0);
    ASSERT_TRUE(console->settled(&screen)) << joined(screen);
    EXPECT_TRUE(menuEntries(screen).contains("Old Drive Set")) << joined(screen);
    EXPECT_EQ(menuEntries(screen).size(), cardSets.size() + 1) << joined(screen);
}
