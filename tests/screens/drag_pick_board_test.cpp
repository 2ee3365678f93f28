// The real program on the simulated board on a real X server, driven by a
// finger through XTest: the OS list (rows and tiles, 16 image sets) dragged
// to its end, its last set picked, back, another picked, back, a third
// picked; then the same after an installation that ended and after one that
// was cancelled. The program lives through all of it and ends with its
// normal status. Where the finger goes is read from the screen; what the
// screen shows is read from the console client. A picture of every state
// goes to <build>/pictures/.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/qt_support.h"
#include "tests/support/write_throttle.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>
#include <QRegularExpression>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>

using namespace boardtest;
using testsupport::MiB;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::XScreen;

namespace
{

constexpr int kSets = 16;
// Each set writes this much, so that a held-back flash keeps a run going
// long enough to be cancelled.
constexpr long long kImageBytes = 2 * MiB;

struct Case {
    QSize size;
    const char *view; // osListViewType
};

std::string sizeName(QSize s)
{
    return std::to_string(s.width()) + "x" + std::to_string(s.height());
}

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.view << " " << sizeName(c.size);
}

std::string setDir(int i)
{
    return "debian-set-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
}

// Sets "Debian set NN" in folders debian-set-NN: one raw image each.
void laySets(const std::string &card, const char *view)
{
    for (int i = 1; i <= kSets; ++i) {
        const std::string d = card + "/" + setDir(i);
        testsupport::put_file(d + "/boot.img", std::string(size_t(kImageBytes), char(i)));
        testsupport::put_file(d + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n");
        testsupport::put_file(d + "/info.conf", "title=Debian set " + setDir(i).substr(11) + "\n");
    }
    testsupport::put_file(card + "/vellix.conf", std::string("[UI]\nosListViewType=") + view + "\n");
}

// The set folder the console summary names.
QString summaryPath(const QStringList &s)
{
    const qsizetype at = s.indexOf("  Path:");
    if (at < 0 || at + 1 >= s.size())
        return {};
    return s[at + 1].trimmed().section('/', -1);
}

class DragAndPick : public ::testing::TestWithParam<Case>
{
protected:
    void SetUp() override
    {
        VELLIX_BOARD_TEST_OR_SKIP();
        const Case c = GetParam();
        laySets(media / "card", c.view);
        SimBoardOptions options;
        options.cardDir = media / "card";
        options.noUdisk = true;
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        ASSERT_NO_FATAL_FAILURE(startOnScreen(c.size, options, &x, &board, &console));
        if (IsSkipped())
            return;
        QStringList screen;
        ASSERT_TRUE(console->waitForScreen(
            [](const QStringList &s) { return boardtest::isMainMenu(s) && boardtest::menuEntries(s).size() == kSets; },
            120000, &screen))
            << joined(screen) << board->output();
        entries = boardtest::menuEntries(screen);
        prefix = std::string("xtest-%1-") + c.view + "-" + sizeName(c.size) + "-";
    }

    // The screen once the OS buttons stand still.
    QImage settled(QList<QRect> *buttons) { return stillButtons(*x, osButtons, buttons); }

    void picture(const QImage &shot, const char *screen, const std::string &state)
    {
        QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
        QString name = QString::fromStdString(prefix).arg(screen) + QString::fromStdString(state);
        shot.save(VELLIX_BINARY_DIR "/pictures/" + name + ".png");
    }

    bool waitFor(const std::function<bool(const QStringList &)> &test, QStringList *screen, int ms = 60000)
    {
        return console->waitForScreen([&](const QStringList &s) { return test(s) || !board->running(); }, ms, screen) &&
               board->running();
    }

    // Drags the list up until a drag moves it no more.
    void dragToTheEnd(const std::string &round)
    {
        QList<QRect> before;
        picture(settled(&before), "osselect", round + "-before-drag");
        ASSERT_FALSE(before.isEmpty()) << "no OS button on the screen";
        for (int drag = 0; drag < 12; ++drag) {
            // Straight up, from the lowest button to the highest.
            const int across = before.last().center().x();
            x->drag(QPoint(across, before.last().center().y()), QPoint(across, before.first().center().y()));
            QList<QRect> after;
            const QImage shot = settled(&after);
            ASSERT_TRUE(board->running()) << "the drag ended the program\n" << board->output();
            if (after == before) {
                picture(shot, "osselect", round + "-at-end");
                return;
            }
            before = after;
        }
        FAIL() << "the list never came to its end";
    }

    // Taps the button at index from the end of the visible ones and checks
    // that the summary of the set it shows opens; returns the set's folder.
    QString pick(int fromEnd, const std::string &state)
    {
        QList<QRect> buttons;
        settled(&buttons);
        EXPECT_GT(buttons.size(), fromEnd);
        EXPECT_GT(entries.size(), fromEnd) << "more buttons seen than there are sets";
        if (buttons.size() <= fromEnd || entries.size() <= fromEnd)
            return {};
        const QRect target = buttons[buttons.size() - 1 - fromEnd];
        const QString expected =
            QString::fromStdString(setDir(entries[entries.size() - 1 - fromEnd].section(' ', -1).toInt()));
        x->tap(target.center());
        QStringList screen;
        if (!waitFor(isSummary, &screen)) {
            ADD_FAILURE() << "tapped " << fromEnd << " from the end\n" << joined(screen) << board->output();
            return {};
        }
        EXPECT_EQ(summaryPath(screen), expected) << joined(screen);
        picture(x->grab(), "summary", state);
        return summaryPath(screen);
    }

    void back(const std::string &state)
    {
        // The detail screen's back button, at its top left corner.
        x->tap(QPoint(34, 34));
        QStringList screen;
        ASSERT_TRUE(waitFor(boardtest::isMainMenu, &screen)) << joined(screen) << board->output();
        QList<QRect> buttons;
        picture(settled(&buttons), "osselect", state);
    }

    // Drag to the end, the last set, back, another, back, a third: its
    // summary stays shown.
    void round(const std::string &name)
    {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(dragToTheEnd(name));
        const QString last = pick(0, name + "-last-set");
        ASSERT_EQ(last, QString::fromStdString(setDir(entries.last().section(' ', -1).toInt())));
        ASSERT_NO_FATAL_FAILURE(back(name + "-back-from-last"));
        QList<QRect> buttons;
        settled(&buttons);
        ASSERT_GE(buttons.size(), 3);
        // The topmost button shown whole, and one between it and the last.
        int top = 0;
        while (top + 1 < buttons.size() && buttons[top].height() < buttons.last().height())
            ++top;
        const int another = int(buttons.size()) - 1 - top;
        ASSERT_GT(another, 1);
        const QString second = pick(another, name + "-another-set");
        ASSERT_FALSE(second.isEmpty());
        ASSERT_NE(second, last);
        ASSERT_NO_FATAL_FAILURE(back(name + "-back-from-another"));
        const QString third = pick(another / 2, name + "-third-set");
        ASSERT_FALSE(third.isEmpty());
        ASSERT_NE(third, last);
        ASSERT_NE(third, second);
    }

    // Next on the summary shown: the installation starts.
    void next(const std::string &state)
    {
        const QRect button = areaOf(x->grab(), kBlue);
        ASSERT_FALSE(button.isEmpty()) << "no Next button";
        x->tap(button.center());
        QStringList screen;
        // A short run may be over before the console is read.
        ASSERT_TRUE(waitFor(
            [](const QStringList &s) { return s.join('\n').contains(" ...") || s.contains("  Installation Complete"); },
            &screen))
            << joined(screen) << board->output();
        picture(x->grab(), "progress", state);
    }

    std::unique_ptr<XScreen> x;
    testsupport::TempDir media{"media"};
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
    QStringList entries;
    std::string prefix;
};

TEST_P(DragAndPick, PicksAfterADragBeforeAndAfterAnInstallationEndedOrCancelled)
{
    ASSERT_NO_FATAL_FAILURE(round("first"));

    // An installation to its end, and back through "Finish".
    ASSERT_NO_FATAL_FAILURE(next("installing"));
    QStringList screen;
    ASSERT_TRUE(waitFor([](const QStringList &s) { return s.contains("  Installation Complete"); }, &screen, 180000))
        << joined(screen) << board->output();
    QImage shot;
    QRect finish;
    QDeadlineTimer shown(30000);
    while (finish.isEmpty() && !shown.hasExpired()) {
        shot = x->grab();
        finish = areaOf(shot, kBlue);
    }
    picture(shot, "progress", "complete");
    ASSERT_FALSE(finish.isEmpty()) << "no Finish button";
    x->tap(finish.center());
    ASSERT_TRUE(waitFor(boardtest::isMainMenu, &screen)) << joined(screen) << board->output();
    ASSERT_NO_FATAL_FAILURE(round("after-install"));

    // An installation cancelled while it writes (the flash held back), and
    // back through "Cancel".
    std::string why;
    const auto throttle = testsupport::WriteThrottle::make(board->flashLoop(), 256 * 1024, &why);
    if (!throttle)
        GTEST_SKIP() << why;
    ASSERT_TRUE(throttle->add(board->programPid()));
    ASSERT_NO_FATAL_FAILURE(next("cancelling"));
    // "Cancel" is on while the run writes: tapped until it asks.
    const QRect no = tapCancelUntilAsked(*x, &shot, [&] { return board->running(); });
    picture(shot, "progress", "cancel-question");
    ASSERT_FALSE(no.isEmpty()) << "no question whether to cancel\n" << board->output();
    // The question's harmless answer is its default; the other one, beside
    // it, cancels.
    const QRect yes = answerBesideDefault(shot, no);
    ASSERT_FALSE(yes.isEmpty()) << "no second answer beside the default one";
    x->tap(yes.center());
    // The cancelled run leaves its page by itself.
    ASSERT_TRUE(waitFor(boardtest::isMainMenu, &screen)) << joined(screen) << board->output();
    ASSERT_NO_FATAL_FAILURE(round("after-cancel"));

    // Alive to the end, and it ends as a stop signal asks: through its
    // normal way out, with the status that names the signal.
    ASSERT_TRUE(board->running()) << board->output();
    ASSERT_EQ(kill(pid_t(board->programPid()), SIGTERM), 0);
    EXPECT_EQ(board->waitForExit(60000), 128 + SIGTERM) << board->output();
}

const Case kCases[] = {
    {{480, 800}, "list"}, {{800, 480}, "list"}, {{1024, 600}, "list"}, {{1920, 1080}, "list"},
    {{480, 800}, "icon"}, {{800, 480}, "icon"}, {{1024, 600}, "icon"}, {{1920, 1080}, "icon"},
};

INSTANTIATE_TEST_SUITE_P(Screens, DragAndPick, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return std::string(info.param.view) + "_" + sizeName(info.param.size);
                         });

} // namespace
