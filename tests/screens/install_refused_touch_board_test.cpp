// A sound set installed by a finger on a real X server (XTest) onto a
// simulated board whose flash has a partition mounted read-write elsewhere,
// a file held open in it: the set is opened from the OS list and its "Next"
// taken; the run refuses before its first byte, on the panel as on the
// console and standard output, and its page leads back to the list. The
// flash is byte for byte as before and the mount as it was, while the
// program runs and after it has ended. Pictures of the states go to
// <build>/pictures/.
#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>
#include <algorithm>
#include <csignal>
#include <sys/stat.h>

using namespace boardtest;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::XScreen;

namespace
{
const std::string kRefusal = "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /mnt/flash root.";
const QRgb kErrorRed = qRgb(255, 0, 0);      // the progress page's error text
const QRgb kDialogCancel = qRgb(255, 65, 7); // the device dialog's "Cancel"

void picture(const QImage &shot, const std::string &name)
{
    QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
    shot.save(QString::fromStdString(VELLIX_BINARY_DIR "/pictures/xtest-refused-" + name + ".png"));
}

// A shell function of the board: the md5 sum of the flash but its third
// partition, the one mounted read-write, whose file system writes by itself
// (journal commits, lazy initialisation, access times), whatever the
// program does. The tables and every other partition only a writer of the
// flash could change.
const std::string kUnmountedMd5 =
    "unmounted_md5() { set -- $(partx -g -o START,END -n 3 /dev/mmcblk2) &&"
    " { dd if=/dev/mmcblk2 bs=512 count=$1 && dd if=/dev/mmcblk2 bs=512 skip=$(($2 + 1)); } 2>/dev/null |"
    " md5sum | cut -c1-32; }\n";

std::string unmountedMd5(const SimBoard &board)
{
    std::string sum;
    board.runInside(kUnmountedMd5 + "unmounted_md5", &sum);
    return sum;
}

int pixelsOf(const QImage &shot, QRgb colour)
{
    int n = 0;
    for (int y = 0; y < shot.height(); ++y)
        for (int x = 0; x < shot.width(); ++x)
            n += shot.pixel(x, y) == colour;
    return n;
}

// What the board's mount table says of the held mount, "OPTION\nFILE\n":
// its first option (rw or ro) and the content of the held file.
std::string heldMount(const SimBoard &board)
{
    std::string seen;
    board.runInside("grep ' /mnt/flash\\\\040root ' /proc/self/mountinfo | cut -d' ' -f6 | cut -d, -f1;"
                    " cat '/mnt/flash root/held'",
                    &seen);
    return seen;
}
// The two roads to the write: a set that goes to the flash alone, whose
// summary offers no device; and a set that may be split, whose summary
// offers the devices, the dialog of which leaves the flash out (the run
// would refuse it) while the summary keeps it as the default, so that
// "Next" still leads to the run's refusal.
struct Road {
    const char *name;
    bool choice; // the summary offers the devices
};

void PrintTo(const Road &r, std::ostream *os)
{
    *os << r.name;
}
} // namespace

class InstallRefusedByTouch : public ::testing::TestWithParam<Road>
{
};

TEST_P(InstallRefusedByTouch, AFlashWithAPartitionMountedReadWriteIsRefusedAndNothingIsWritten)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const Road road = GetParam();
    const std::string prefix = std::string(road.name) + "-";
    testsupport::TempDir media("media");
    if (road.choice)
        laySplitSet(media / "card/good", "Good Debian");
    else
        installboard::layPartmapSet(media / "card/good", media / "expanded", "Good Debian");
    // The partition mounted where nothing of the program looks, a file
    // held open in it; the flash copied once that is done, and what the
    // launcher still holds, and the flash, recorded after the program has
    // ended.
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "run",
                            "#!/bin/sh\n" + kUnmountedMd5 +
                                "mount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n"
                                "mkdir -p '/mnt/flash root' && mount /dev/mmcblk2p3 '/mnt/flash root' &&"
                                " echo kept >'/mnt/flash root/held' && sync || exit 91\n"
                                "(exec 3<'/mnt/flash root/held'; sleep 600) &\nholder=$!\n"
                                "unmounted_md5 >/tmp/flash-before.txt || exit 92\n" +
                                shq(SimBoard::vellix()) +
                                " \"$@\" &\necho $! >/tmp/vellix.pid\nwait $!\nstatus=$?\n"
                                "grep ' /mnt/flash\\\\040root ' /proc/self/mountinfo | cut -d' ' -f6 | cut -d, -f1"
                                " > /tmp/flash-mount.txt; cat '/mnt/flash root/held' >> /tmp/flash-mount.txt;"
                                " kill $holder; unmounted_md5 >/tmp/flash-after.txt\nexit $status\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.flashMiB = 200;
    options.program = launcher / "run";
    options.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
    std::unique_ptr<XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> consoleClient;
    ASSERT_NO_FATAL_FAILURE(startOnScreen(QSize(800, 480), options, &x, &board, &consoleClient));
    if (IsSkipped())
        return;
    BoardConsole &console = *consoleClient;
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return isMainMenu(s) && menuEntries(s) == QStringList{"Good Debian"}; }, 120000,
        &screen))
        << joined(screen) << board->output();
    const std::string before = testsupport::read_file(board->tmpDir() + "/flash-before.txt");
    ASSERT_EQ(before.size(), 33u) << before;
    ASSERT_EQ(heldMount(*board), "rw\nkept\n");

    // The set opened by its button.
    QList<QRect> buttons;
    stillButtons(*x, osButtons, &buttons);
    ASSERT_EQ(buttons.size(), 1) << "one button for the one set";
    x->tap(buttons.first().center());
    ASSERT_TRUE(console.waitForScreen(isSummary, 60000, &screen)) << joined(screen) << board->output();
    EXPECT_TRUE(screen.join('\n').contains("mmcblk2")) << "the summary names the flash\n" << joined(screen);

    QImage shot;
    QRect next;
    QDeadlineTimer shown(60000);
    while (next.isEmpty() && !shown.hasExpired()) {
        shot = x->grab();
        next = areaOf(shot, kBlue);
    }
    ASSERT_FALSE(next.isEmpty()) << "no Next button";
    // The summary's device buttons, just below its title; the first is the
    // boot device's.
    const auto anyGrey = [](const QImage &s) { return greyButtons(s, false, 50); };
    const QList<QRect> summary = anyGrey(shot);
    picture(shot, prefix + "summary");
    if (!road.choice) {
        EXPECT_TRUE(summary.isEmpty()) << "the summary offers a device to choose";
    } else {
        ASSERT_GE(summary.size(), 2) << "no device buttons on the summary";
        const size_t opened = board->output().size();
        x->tap(summary.first().center());
        // The dialog: its Cancel, and no device but the skip.
        QRect cancel;
        QDeadlineTimer up(60000);
        while (cancel.isEmpty() && !up.hasExpired()) {
            shot = x->grab();
            cancel = areaOf(shot, kDialogCancel);
        }
        ASSERT_FALSE(cancel.isEmpty()) << "no device dialog\n" << board->output();
        ASSERT_TRUE(board->waitForOutput(kRefusal, 60000, opened)) << board->output();
        EXPECT_NE(board->output().find("in use, not offered", opened), std::string::npos) << board->output();
        QList<QRect> offered;
        for (const QRect &r : anyGrey(shot))
            if (!summary.contains(r))
                offered << r;
        picture(shot, prefix + "dialog");
        EXPECT_EQ(offered.size(), 1) << "the flash is offered beside the skip";
        x->tap(cancel.center());
        QDeadlineTimer closed(60000);
        do
            shot = x->grab();
        while (!areaOf(shot, kDialogCancel).isEmpty() && !closed.hasExpired());
        ASSERT_TRUE(areaOf(shot, kDialogCancel).isEmpty()) << "the dialog did not close";
        ASSERT_EQ(areaOf(shot, kBlue), next) << "Next moved or went";
    }
    const size_t tapped = board->output().size();
    x->tap(next.center());

    // Refused by the run, on every face of the program.
    ASSERT_TRUE(board->waitForOutput(kRefusal, 60000, tapped)) << board->output();
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.join('\n').contains("Installation Failed"); },
                                      60000, &screen))
        << joined(screen) << board->output();
    EXPECT_TRUE(screen.join(' ').simplified().contains("mounted at /mnt/flash root.")) << joined(screen);
    QDeadlineTimer drawn(30000);
    do
        shot = x->grab();
    while (pixelsOf(shot, kErrorRed) < 50 && !drawn.hasExpired());
    picture(shot, prefix + "progress-failed");
    EXPECT_GE(pixelsOf(shot, kErrorRed), 50) << "no error on the panel";
    const std::string out = board->output().substr(tapped);
    EXPECT_EQ(out.find("Writing "), std::string::npos) << out;
    EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;

    // Nothing written, the mount as it was, while the program lives.
    EXPECT_EQ(unmountedMd5(*board), before) << "the flash was changed";
    // What it compares, it sees changed: a sector of the second partition
    // written over by hand, and put back.
    std::string planted;
    ASSERT_EQ(board->runInside(kUnmountedMd5 +
                                   "set -- $(partx -g -o START -n 2 /dev/mmcblk2) &&"
                                   " dd if=/dev/mmcblk2 of=/tmp/sector bs=512 skip=$1 count=1 status=none &&"
                                   " printf planted | dd of=/dev/mmcblk2 bs=512 seek=$1 conv=notrunc,fsync status=none"
                                   " && unmounted_md5 &&"
                                   " dd if=/tmp/sector of=/dev/mmcblk2 bs=512 seek=$1 conv=notrunc,fsync status=none",
                               &planted),
              0);
    EXPECT_NE(planted, before) << "a write into the second partition went unseen";
    EXPECT_EQ(unmountedMd5(*board), before) << "the planted write was not put back";
    EXPECT_EQ(heldMount(*board), "rw\nkept\n") << "the mount was touched";
    ASSERT_TRUE(board->running()) << board->output();

    // The page's "Cancel" leads back to the list, the set still offered.
    const QRect cancel = areaOf(shot, kRed);
    ASSERT_FALSE(cancel.isEmpty()) << "no Cancel on the failed page";
    x->tap(cancel.center());
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return isMainMenu(s) && menuEntries(s) == QStringList{"Good Debian"}; }, 60000,
        &screen))
        << joined(screen) << board->output();
    EXPECT_EQ(heldMount(*board), "rw\nkept\n") << "the mount was touched";

    // And once it has ended as a stop signal asks.
    ASSERT_EQ(board->runInside("kill -TERM $(cat /tmp/vellix.pid)"), 0);
    EXPECT_EQ(board->waitForExit(60000), 128 + SIGTERM) << board->output();
    EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/flash-mount.txt"), "rw\nkept\n") << "the mount was touched";
    EXPECT_EQ(testsupport::read_file(board->tmpDir() + "/flash-after.txt"), before) << "the flash was changed";
}

const Road kRoads[] = {{"flash-only", false}, {"device-choice", true}};

INSTANTIATE_TEST_SUITE_P(Sets, InstallRefusedByTouch, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road> &info) {
                             std::string name = info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                             return name;
                         });
