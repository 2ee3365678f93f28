// The console of the real program on the simulated board, through the
// outside console client and as a hostile local client would use it: names
// that would forge lines, a second installer started beside the live one, a
// killed run's leftovers, a flood of clients under a low descriptor limit
// and lines far over the read cap.
#include "tests/screens/osselect_board_support.h"
#include "tests/shell/shell_support.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <vector>

using boardtest::BoardConsole;
using boardtest::joined;
using boardtest::put;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{

SimBoardOptions boardWith(const testsupport::TempDir &media)
{
    put(media / "card", "halverinwrt24/parameter.txt");
    put(media / "card", "halverinwrt24/info.conf", "title=HalverinWrt 24\n");
    put(media / "udisk", "ubuntu-focal/partmap.txt");
    SimBoardOptions o;
    o.cardDir = media / "card";
    o.udiskDir = media / "udisk";
    o.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
    return o;
}

// A launcher for the board: the shell lines, then the built program with the
// board's arguments.
std::string launcher(const testsupport::TempDir &dir, const std::string &lines)
{
    const std::string path = dir / "run";
    testsupport::write_file(path, "#!/bin/sh\n" + lines + "exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

int occurrences(const std::string &text, const std::string &part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// How often the program has printed text, once it has printed it n times
// or the time is up.
int printed(SimBoard &board, const std::string &text, int n)
{
    QDeadlineTimer deadline(60000);
    while (occurrences(board.output(), text) < n && !deadline.hasExpired())
        board.waitForOutput("\x01", 200); // reads on, finds nothing
    return occurrences(board.output(), text);
}

// Waits for the main menu; fails the test when it does not come.
void waitForMainMenu(BoardConsole &console, SimBoard &board, QStringList *screen)
{
    ASSERT_TRUE(console.attach()) << board.output();
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 60000, screen)) << joined(*screen);
}

// Whether an answer the screen takes brings a new screen.
bool answered(BoardConsole &console, const QByteArray &answer, int guardMs = 60000)
{
    const int before = console.notices();
    console.send(answer);
    QDeadlineTimer deadline(guardMs);
    while (console.notices() == before && !deadline.hasExpired())
        console.waitForNotice(500);
    return console.notices() > before;
}

} // namespace

TEST(ConsoleOnBoard, NamesWithControlCharactersAreOneLineEach)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    put(media / "udisk", "new\nline.img");
    put(media / "udisk", "esc\x1b[2Jred.img");
    VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media));
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));
    const QStringList entries = boardtest::menuEntries(screen);
    EXPECT_TRUE(entries.contains("new?line.img")) << joined(screen);
    EXPECT_TRUE(entries.contains("esc?[2Jred.img")) << joined(screen);
    EXPECT_EQ(entries.size(), 4) << joined(screen);
    EXPECT_FALSE(screen.join('\n').contains(QChar(0x1b))) << joined(screen);

    // The panel's status lines on standard output: the same, and no escape.
    EXPECT_TRUE(board->waitForOutput("  new?line.img", 60000)) << board->output();
    EXPECT_TRUE(board->waitForOutput("  esc?[2Jred.img", 60000)) << board->output();
    const std::string out = board->standardOutput();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find("new\nline"), std::string::npos) << out;
}

TEST(ConsoleOnBoard, SecondInstallerLeavesTheLiveConsoleAlone)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media));
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));
    // A screen other than the main menu the second would bring.
    ASSERT_TRUE(answered(console, "tf"));
    ASSERT_TRUE(console.screen().contains("  Information")) << joined(console.screen());
    const QByteArray before = console.segment();
    ASSERT_EQ(before.size(), 4096);

    // The second runs until it has shown its own main menu on its status
    // line (">>" marks the current entry) and has had that menu's console
    // screen to show, then is stopped.
    std::string second;
    board->runInside("TMPDIR=/tmp debug_vellix=1 XDG_RUNTIME_DIR=/tmp " + shq(SimBoard::vellix()) +
                         " >/tmp/second.out 2>&1 & pid=$!; "
                         "for i in $(seq 1200); do grep -q '>>' /tmp/second.out && "
                         "grep -q 'Console screen not shown' /tmp/second.out && break; "
                         "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; "
                         "kill $pid; wait $pid; cat /tmp/second.out",
                     &second);
    EXPECT_NE(second.find("Error: Local Server failed to start!"), std::string::npos) << second;
    EXPECT_NE(second.find(">>"), std::string::npos) << "the second never showed its menu:\n" << second;
    EXPECT_NE(second.find("Console screen not shown: the console is another installer's."), std::string::npos)
        << "the second never had a console screen to show:\n"
        << second;

    EXPECT_EQ(console.segment(), before);
    EXPECT_TRUE(answered(console, "c")) << "the live installer no longer answers\n" << board->output();
}

TEST(ConsoleOnBoard, KilledRunsSocketAndSegmentAreTakenOver)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // The board's program runs twice: the first run is killed.
    testsupport::TempDir media("media");
    testsupport::TempDir dir("launcher");
    SimBoardOptions options = boardWith(media);
    options.program = launcher(dir, shq(SimBoard::vellix()) + " \"$@\"\n");
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    {
        BoardConsole console(*board);
        QStringList screen;
        ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));
    }
    const std::string shellPid = std::to_string(board->programPid());
    const std::string children = testsupport::read_file("/proc/" + shellPid + "/task/" + shellPid + "/children");
    const long long first = std::atoll(children.c_str());
    ASSERT_GT(first, 0) << children;
    ASSERT_EQ(testsupport::read_file("/proc/" + std::to_string(first) + "/comm"), "vellix\n");
    ASSERT_EQ(kill(static_cast<pid_t>(first), SIGKILL), 0);

    struct stat st;
    ASSERT_EQ(stat((board->tmpDir() + "/vellix-gui").c_str(), &st), 0) << "the killed run left no socket";
    // The console is asked only once the second run has taken socket and
    // segment over. The segment may still show the killed run's menu, so an
    // answer that reaches the second run before its own menu stands is
    // asked again.
    EXPECT_EQ(printed(*board, "Ready: Local Server Ready!", 2), 2) << board->output();
    EXPECT_EQ(printed(*board, "Ready: shared memory ready.", 2), 2) << board->output();
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));
    bool live = false;
    for (int asked = 0; asked < 6 && !live; ++asked)
        live = answered(console, "c", 10000);
    EXPECT_TRUE(live) << board->output();
}

TEST(ConsoleOnBoard, NewClientIsServedAfterAFloodUnderALowDescriptorLimit)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    testsupport::TempDir dir("launcher");
    SimBoardOptions options = boardWith(media);
    options.program = launcher(dir, "ulimit -n 64 || exit 91\n");
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));

    const std::string socketPath = board->tmpDir() + "/vellix-gui";
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        const int fd = shelltest::connectTo(socketPath);
        if (fd >= 0)
            flood.push_back(fd);
    }
    EXPECT_EQ(flood.size(), 200u);
    // The client served before the flood still is.
    EXPECT_TRUE(answered(console, "c")) << board->output();
    for (int fd : flood)
        close(fd);

    struct stat st;
    EXPECT_EQ(stat(socketPath.c_str(), &st), 0) << "the socket went";
    BoardConsole later(*board);
    ASSERT_TRUE(later.attach()) << board->output();
    EXPECT_TRUE(answered(later, "c")) << board->output();
}

TEST(ConsoleOnBoard, LineOverTheReadCapEndingInYesIsNotTaken)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media));
    BoardConsole console(*board);
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForMainMenu(console, *board, &screen));
    console.send("1");
    const auto isSummary = [](const QStringList &s) {
        return !s.isEmpty() && s.last().endsWith("Do you wish to continue? (yes/no) :");
    };
    ASSERT_TRUE(console.waitForScreen(isSummary, 20000, &screen)) << joined(screen);
    const QByteArray summary = console.segment();

    for (int blanks : {4096, 65536, 1 << 20})
        console.send(QByteArray(blanks, ' ') + "yes");
    // An answer the summary does not take, read after the long lines: once
    // it is refused, whatever they did has been done.
    console.send("3");
    ASSERT_TRUE(board->waitForOutput("    3 is not allowed ", 30000)) << board->output();
    EXPECT_EQ(printed(*board, "console message over 4096 bytes dropped", 3), 3) << board->output();
    EXPECT_EQ(console.segment(), summary) << joined(console.screen());
    EXPECT_TRUE(answered(console, "no"));
    EXPECT_TRUE(console.waitForScreen(boardtest::isMainMenu, 20000, &screen)) << joined(screen);
}
