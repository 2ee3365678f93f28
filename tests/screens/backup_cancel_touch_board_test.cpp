// A backup of the onboard flash by the real program on the simulated board,
// its flash read back at 1 MB/s, cancelled by a finger on a real X server
// (XTest): the window answers at once, a tap made on the question's place
// while the backup stops does nothing, the menu is back within three
// seconds, and nothing of the backup is left on the drive. Pictures of the
// states go to <build>/pictures/.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/write_throttle.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>

#include <gtest/gtest.h>

using namespace boardtest;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
constexpr int kSets = 6;
const std::string kTitle = "Backing up eMMC Flash to /mnt/udisk/kelvra-w8l-emmc.raw";

// Sets on the card, so that a tap that reached the OS list would open one.
void laySets(const std::string &card)
{
    for (int i = 1; i <= kSets; ++i) {
        const std::string d = card + "/touch-set-" + std::to_string(i);
        testsupport::put_file(d + "/boot.img", std::string(size_t(64 * 1024), char(i)));
        testsupport::put_file(d + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n");
        testsupport::put_file(d + "/info.conf", "title=Touch set " + std::to_string(i) + "\n");
    }
}

void picture(const QImage &shot, const std::string &state)
{
    QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
    shot.save(QString::fromStdString(VELLIX_BINARY_DIR "/pictures/backuppage-xtest-" + state + ".png"));
}

} // namespace

TEST(BackupCancelByTouch, TheWindowAnswersAndTheMenuIsBackWithinThreeSecondsAtOneMegabyteASecond)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media{"media"};
    laySets(media / "card");
    SimBoardOptions options = backupBoardOptions(256);
    options.cardDir = media / "card";
    std::unique_ptr<testsupport::XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
    ASSERT_NO_FATAL_FAILURE(startOnScreen(QSize(800, 480), options, &x, &board, &console));
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(*console, *board, &screen,
                                               [](const QStringList &s) { return menuEntries(s).size() >= kSets; }));
    std::string before;
    ASSERT_EQ(board->runInside("ls -A /mnt/udisk", &before), 0);

    // The flash gives the program 1 MB a second, read from the device
    // itself, not from what the set-up left in its page cache.
    std::string why;
    const auto throttle = testsupport::WriteThrottle::make(board->flashLoop(), 1LL << 30, &why, 1 << 20);
    if (!throttle)
        GTEST_SKIP() << why;
    ASSERT_TRUE(throttle->add(board->programPid()));
    ASSERT_EQ(testsupport::sh("blockdev --flushbufs " + shq(board->flashLoop())), 0);

    ASSERT_NO_FATAL_FAILURE(chooseUsbBackupTarget(*console, "/mnt/udisk/kelvra-w8l-emmc.raw", &screen));
    console->send("bk");
    // Under way: the speed is shown once five seconds have passed.
    ASSERT_TRUE(board->waitForOutput(kTitle + ",Speed: ", 120000)) << board->output();
    const size_t cancelFrom = board->output().size();

    // "Cancel" tapped until it asks.
    QImage shot;
    const QRect no = tapCancelUntilAsked(*x, &shot, [&] { return board->running(); });
    picture(shot, "cancel-question");
    ASSERT_FALSE(no.isEmpty()) << "no question whether to cancel\n" << board->output();
    const QRect yes = answerBesideDefault(shot, no);
    ASSERT_FALSE(yes.isEmpty()) << "no second answer beside the default one";
    const long long readAtYes = throttle->read();

    QElapsedTimer sinceYes;
    x->tap(yes.center());
    sinceYes.start();
    // A second tap where the question was, while the backup stops: the
    // page is still shown, and nothing of it may act on the menu that follows.
    x->tap(yes.center());

    // The window answers: the question goes at once, while the backup stops.
    qint64 answeredMs = -1;
    while (sinceYes.elapsed() < 10000) {
        shot = x->grab();
        if (defaultButton(shot).isEmpty()) {
            answeredMs = sinceYes.elapsed();
            break;
        }
    }
    picture(shot, "cancelling");
    ASSERT_GE(answeredMs, 0) << "the question stayed on the screen";
    EXPECT_LT(answeredMs, 3000);

    ASSERT_TRUE(console->waitForScreen(isMainMenu, 60000, &screen)) << joined(screen) << board->output();
    const qint64 menuMs = sinceYes.elapsed();
    EXPECT_LE(menuMs, 3000) << "the menu came back " << menuMs << " ms after Yes";
    // The copy was far from its end when it was cancelled.
    EXPECT_LT(readAtYes, 200LL << 20);

    // The taps of that time did not open a set: the menu stays.
    ASSERT_TRUE(console->settled(&screen)) << joined(screen);
    EXPECT_TRUE(isMainMenu(screen)) << joined(screen);
    EXPECT_FALSE(isSummary(screen)) << joined(screen);
    QDeadlineTimer drawn(10000);
    do
        shot = x->grab();
    while (areaOf(shot, kRed).isValid() && !drawn.hasExpired());
    picture(shot, "menu-after-cancel");

    // The panel and standard output said so, and the backup finished nothing.
    const std::string out = board->output().substr(cancelFrom);
    EXPECT_NE(out.find(kTitle + ", ,Canceling ...,"), std::string::npos) << out;
    EXPECT_EQ(out.find(kTitle + ", ,Finish!,"), std::string::npos) << out;
    std::string after;
    ASSERT_EQ(board->runInside("ls -A /mnt/udisk", &after), 0);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(board->running()) << board->output();
}
