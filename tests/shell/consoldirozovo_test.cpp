// The console bridge against the outside console client, a separate
// process that uses only the local socket and the shared memory.
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "board/seams.h"
#include "shell/tlocalserver.h"
#include "tests/shell/shell_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSharedMemory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using shelltest::ConsoleClient;

namespace
{

// Seventy hyphens. A line that begins with this text keeps its place at the left edge, while
// ordinary lines get a two-blank indent.
const QString Rule(70, QLatin1Char('-'));

// "mem-updated" as a data-stream string: byte count, then UTF-16 big endian.
const QByteArray MemUpdatedRecord = QByteArray::fromHex("00000016"
                                                        "006d0065006d002d007500700064006100740065"
                                                        "0064");

// Builds the expected segment: the text at the front, zeros up to 4096 bytes. Comparing against
// all of it also catches stray bytes behind the text. The text must not be longer than 4096 bytes,
// or replace() would make the array grow.
QByteArray segmentOf(const QByteArray &text)
{
    QByteArray bytes(4096, '\0');
    bytes.replace(0, text.size(), text);
    return bytes;
}

TEST(ConsoleScreenLayout, SegmentBytesForEachKindOfLine)
{
    struct Case {
        const char *what;
        QStringList lines;
        QByteArray text;
    };
    const QByteArray rule = Rule.toLatin1();
    // Lines are joined by line feeds with none after the last, so three lines hold two. In the
    // Latin-1 case the accented letter becomes the single byte e9 and the Chinese character one
    // question mark. In the zero case the later line "ef" is lost as well, not just the rest of
    // its own line.
    const std::vector<Case> cases = {
        {"empty screen", {}, ""},
        {"three lines, two line feeds", {"a", "b", "c"}, "  a\n  b\n  c"},
        {"prompt glued to the prefix gets the indent", {">>>Enter \"c\" to return."}, "  >>>Enter \"c\" to return."},
        {"menu prompt after the prefix and a blank stays",
         {">>> Enter an option (1/2), press ctrl+c to exit:"},
         ">>> Enter an option (1/2), press ctrl+c to exit:"},
        {"rules stay, a rule with a tail too",
         {Rule, "Information", Rule + "x"},
         rule + "\n  Information\n" + rule + "x"},
        {"separator line is three blanks", {"# Menu:", " ", "  1) Debian"}, "  # Menu:\n   \n    1) Debian"},
        {"outside Latin-1 becomes ?", {QString::fromUtf8("Caf\xc3\xa9 \xe4\xb8\xad")}, "  Caf\xe9 ?"},
        {"a zero character ends the text", {QString("ab") + QChar(0) + "cd", "ef"}, "  ab"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ConsoldIrozovo::screenBytes(c.lines), segmentOf(c.text)) << c.what;

    // Over 4095 bytes: cut, and the last byte stays zero.
    const QByteArray cut = ConsoldIrozovo::screenBytes({QString(5000, QLatin1Char('x'))});
    // The indent counts towards the limit: 2 blanks plus 4093 of the 5000 letters make 4095 bytes,
    // which leaves byte 4095 for the closing zero.
    EXPECT_EQ(cut, segmentOf("  " + QByteArray(4093, 'x')));
    EXPECT_EQ(cut.at(4095), '\0');
}

TEST(ConsoleScreenLayout, NoticeRecordIsTwentySixBytes)
{
    // The 11 characters take 2 bytes each, 22 in all (hex 16), and the 4-byte count in front
    // brings the record to 26.
    EXPECT_EQ(TLocalServer::serialise(QStringLiteral("mem-updated")), MemUpdatedRecord);
    EXPECT_EQ(MemUpdatedRecord.size(), 26);
}

// Runs the bridge inside the test process and collects the messages it posts, while clients and
// rival installers run as processes of their own. Because the server shares this process, the
// tests must keep giving it time through waits. Tests that expect a working console call start();
// those that expect a refused one construct the bridge themselves.
class ConsoleBridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The event type is checked before the cast, since other events pass through here too.
        // Texts are appended in order of arrival, which the tests rely on when they compare the
        // whole list.
        window.probe = [this](QEvent *e) {
            if (e->type() == ConsoldIrozovoMessageEvent::CONSOLDIROZOVO_MESSAGE_EVENT_TYPE)
                messages << static_cast<ConsoldIrozovoMessageEvent *>(e)->text;
        };
    }
    // The bridge has to go while messages, window and tmp still exist. Left to the member
    // destructors, messages would be destroyed before it.
    void TearDown() override { bridge.reset(); }
    void start()
    {
        // Both checks follow at once, so the constructor must have finished attaching the segment
        // and listening by the time it returns.
        bridge = std::make_unique<ConsoldIrozovo>();
        ASSERT_TRUE(bridge->isReady());
        ASSERT_TRUE(bridge->server()->isListening());
    }
    void show(const QStringList &lines) { bridge->displayTextToConsoldIrozovo(lines); }
    // Another installer process that holds the console, showing the screen.
    static void startOtherRun(QProcess &run, const QString &screen)
    {
        // The caller owns the process and decides how it ends. Waiting for the "ready" line
        // ensures that the other run already holds the console when this returns; without it the
        // test's own bridge could get there first.
        run.setProgram(shelltest::binary("vellix_shell_host"));
        run.setArguments({"--screen", screen});
        run.start();
        ASSERT_TRUE(run.waitForReadyRead(10000));
        ASSERT_EQ(run.readLine(), "ready\n");
    }

    // Declared first, so it is destroyed last of the members. The socket is expected in this
    // folder under the name vellix-gui.
    shelltest::ScopedTmpdir tmp;
    shelltest::EventRecorder window;
    std::unique_ptr<ConsoldIrozovo> bridge;
    QStringList messages;
};

TEST_F(ConsoleBridge, ClientReadsScreenAtAttachThenOneRecordPerChange)
{
    start();
    // Longer than the screens that follow, so that any of its bytes left behind by a shorter one
    // would show up. It is shown before the client attaches and therefore reaches it through the
    // segment alone, without a notice.
    const QStringList first = {
        Rule, "Information", Rule, "A long first screen with many words", Rule, ">>>Enter \"c\" to return."};
    show(first);
    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
    EXPECT_EQ(ConsoleClient::payload(client.attachReply()), ConsoldIrozovo::screenBytes(first));

    const QStringList second = {" ", "# Select:", "  1) Debian", "  2) Android"};
    const QStringList third = {"short"};
    for (const QStringList &screen : {second, third}) {
        show(screen);
        EXPECT_EQ(ConsoleClient::payload(client.command("wait")), MemUpdatedRecord);
        // The whole segment: nothing of a longer earlier screen is left.
        EXPECT_EQ(ConsoleClient::payload(client.command("screen")), ConsoldIrozovo::screenBytes(screen));
    }
    // The count covers records already taken by "wait": one each for the second and third screens.
    // The first came before the client attached and is not among them.
    EXPECT_EQ(client.command("records 300"), "records 2");
    // One blank belongs to the reply format, the other two are the indent of the line.
    EXPECT_EQ(client.command("text"), "text   short");

    // An empty screen zeroes the segment and is still announced.
    show({});
    EXPECT_EQ(ConsoleClient::payload(client.command("wait")), MemUpdatedRecord);
    EXPECT_EQ(ConsoleClient::payload(client.command("screen")), QByteArray(4096, '\0'));
}

TEST_F(ConsoleBridge, TypedTextBecomesOneSimplifiedMessagePerRead)
{
    start();
    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached "));
    struct Case {
        const char *sent;
        const char *message;
    };
    const Case cases[] = {
        {"af2\\n", "af2"},
        {"1\\n2\\n", "1 2"},
        {"\\n", ""},
        {"  yes \\t please\\n", "yes please"},
    };
    for (const Case &c : cases) {
        // The list is not cleared between cases, so each one is measured from its own starting
        // count. A bare line feed must still add a message, an empty one, and "1\n2\n" sent in one
        // go must add one message, not two.
        const qsizetype before = messages.size();
        // The doubled backslash puts a backslash and an n on the client's command line; the client
        // turns them into a real line feed before sending.
        client.command(QByteArray("send ") + c.sent);
        ASSERT_TRUE(shelltest::waitUntil([&] { return messages.size() == before + 1; })) << c.sent;
        EXPECT_EQ(messages.last(), QString::fromLatin1(c.message)) << c.sent;
    }
}

TEST_F(ConsoleBridge, MessageOverTheCapIsDroppedWholeUpToItsLineEnd)
{
    start();
    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached "));
    const qsizetype cap = TLocalServer::MAX_MESSAGE_BYTES;
    // Each case is followed by a line of its own: the first message after
    // the case's own (if it has one) must be that line.
    struct Case {
        const char *what;
        QList<QByteArray> writes;
        QString message; // empty: nothing of the case is a message
    };
    // The line feed counts towards the cap: cap - 1 letters plus the line feed just fit, while cap
    // letters plus the line feed are one byte too many. In the last case the "1" is dropped along
    // with the long line, and "no" is the first text to be heard.
    const Case cases[] = {
        {"exactly the cap, line feed included", {QByteArray(cap - 1, 'a') + "\\n"}, QString(cap - 1, 'a')},
        {"one byte over the cap", {QByteArray(cap, 'a') + "\\n"}, {}},
        {"4 KiB of blanks, then yes", {QByteArray(4096, ' ') + "yes\\n"}, {}},
        {"64 KiB of blanks, then poweroff", {QByteArray(65536, ' ') + "poweroff\\n"}, {}},
        {"1 MiB of blanks, then yes", {QByteArray(1 << 20, ' ') + "yes\\n"}, {}},
        // Only the line that crosses the cap goes, with what came before it.
        {"a line after the long one", {"1\\n" + QByteArray(5000, ' ') + "yes\\nno\\n"}, "no"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        for (const QByteArray &w : c.writes)
            ASSERT_TRUE(client.command("send " + w).startsWith("sent "));
        // This line shows where dropping stopped: if the server discarded too much, "next" would
        // be missing, and if it kept a tail of the long message, that tail would appear before it.
        client.command("send next\\n");
        const QStringList expected = c.message.isEmpty() ? QStringList{"next"} : QStringList{c.message, "next"};
        ASSERT_TRUE(shelltest::waitUntil([&] { return messages.size() >= expected.size(); }, 60000));
        // A condition that never holds makes this a plain pause. It gives a surplus message time
        // to arrive, which the wait above would not notice.
        shelltest::waitUntil([] { return false; }, 100);
        EXPECT_EQ(messages, expected);
    }
}

// A client that never ends its messages with a line feed: one over the cap
// is dropped and logged, and the next one is read.
TEST_F(ConsoleBridge, MessageOverTheCapWithoutALineEndLeavesTheClientHeard)
{
    start();
    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached "));
    const std::string log = seam_log_path();
    // Counts the drop entries in the log. The log keeps growing over both sizes, so a mere search
    // would be satisfied by the entry of the earlier one.
    const auto dropLines = [&] {
        const std::string text = testsupport::read_file(log);
        size_t count = 0;
        for (size_t at = text.find("console message of "); at != std::string::npos;
             at = text.find("console message of ", at + 1))
            ++count;
        return count;
    };
    for (const qsizetype size : {qsizetype(5000), qsizetype(200000)}) {
        SCOPED_TRACE(size);
        messages.clear();
        const size_t before = dropLines();
        // The three letters of "yes" are part of the size: 4997 letters and "yes" make 5000 bytes.
        // Should the tail escape the drop, it would look like a real answer.
        ASSERT_TRUE(client.command("send " + QByteArray(size - 3, 'a') + "yes").startsWith("sent "));
        // With no line feed to mark the end, the log entry is the only sign that the long message
        // is over. A "yes" sent before it could be taken for more of the same message.
        ASSERT_TRUE(shelltest::waitUntil([&] { return dropLines() == before + 1; }, 60000))
            << "the long message was not logged";
        // The logged number must be the full size sent, including the bytes discarded after the
        // cap was crossed.
        EXPECT_NE(testsupport::read_file(log).find("console message of " + std::to_string(size) + " bytes dropped"),
                  std::string::npos);
        client.command("send yes");
        ASSERT_TRUE(shelltest::waitUntil([&] { return !messages.isEmpty(); }, 60000)) << "the client is not heard";
        EXPECT_EQ(messages, QStringList{"yes"});
    }
}

// Whether the server has closed the client's connection within ms.
bool closedByServer(int fd, int ms)
{
    // recv() returns 0 once the peer has closed, and -1 while the connection is open with nothing
    // to read. If data is waiting, each try takes one byte of it and the polling goes on. A false
    // result means that the connection stayed open for the whole time.
    return shelltest::waitUntil(
        [fd] {
            char byte;
            return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
        },
        ms);
}

// Takes every descriptor this process may still open while it lives.
class DescriptorsUsedUp
{
public:
    // Lowers the soft limit to just above the descriptors in use and then fills what remains, so
    // that only a few opens are needed however high the normal limit is.
    DescriptorsUsedUp()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        int highest = 0;
        for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        rlimit low = saved;
        // With 20 as the highest open number the limit becomes 52, so numbers up to 51 can be
        // used. The minimum keeps this from raising the limit, and the untouched hard limit lets
        // the destructor restore the old value.
        low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, static_cast<rlim_t>(highest) + 32);
        setrlimit(RLIMIT_NOFILE, &low);
        // open() hands out the lowest free number, so gaps below the highest one are filled too.
        for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
            held.push_back(fd);
        // Must directly follow the failed open, before another call can change errno. EMFILE means
        // that this process reached its own limit; other failures leave the flag false and the
        // test stops.
        exhausted = errno == EMFILE;
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : held)
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    bool exhausted = false;

private:
    rlimit saved{};
    std::vector<int> held;
};

TEST_F(ConsoleBridge, KeepsListeningPastItsClientCapAndFailedAccepts)
{
    start();
    const std::string path = tmp.path() + "/vellix-gui";
    const int cap = TLocalServer::MAX_CLIENTS;
    std::vector<int> clients;
    // A connect to a local socket succeeds once it is queued, before the server accepts it, so the
    // three clients over the cap also get a valid descriptor here.
    for (int i = 0; i < cap + 3; ++i) {
        clients.push_back(shelltest::connectTo(path));
        ASSERT_GE(clients.back(), 0) << i;
    }
    // Those over the cap are closed at once; the served ones stay.
    ASSERT_TRUE(shelltest::waitUntil([&] { return bridge->server()->clientCount() == cap; }));
    for (int i = cap; i < cap + 3; ++i)
        EXPECT_TRUE(closedByServer(clients[i], 5000)) << i;
    // The same check turned round: the first client must still be connected after 200 ms.
    EXPECT_FALSE(closedByServer(clients[0], 200));
    for (int fd : clients)
        close(fd);
    // The server has to notice that all have left, or the counts of 0 and 3 below would mean
    // nothing.
    ASSERT_TRUE(shelltest::waitUntil([&] { return bridge->server()->clientCount() == 0; }));

    // Clients queue while accept finds no descriptor; the server goes on
    // listening and takes them once descriptors are free again.
    std::vector<int> queued;
    for (int i = 0; i < 3; ++i) {
        // These connect before the descriptors run out because the test needs one for its own end
        // of each. No wait stands between here and the exhaustion, so the server has not yet had
        // its turn to accept them.
        queued.push_back(shelltest::connectTo(path));
        ASSERT_GE(queued.back(), 0);
    }
    {
        // The server runs in this process, so its accept fails as well. The end of this block
        // frees the descriptors again.
        DescriptorsUsedUp full;
        ASSERT_TRUE(full.exhausted);
        shelltest::waitUntil([] { return false; }, 300);
        EXPECT_EQ(bridge->server()->clientCount(), 0);
        EXPECT_TRUE(bridge->server()->isListening());
    }
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0) << "the socket file went";
    // No new connection is made to wake the server; it must come back to the three waiting ones by
    // itself.
    EXPECT_TRUE(shelltest::waitUntil([&] { return bridge->server()->clientCount() == 3; }));
    for (int fd : queued)
        close(fd);

    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
    client.command("send yes\\n");
    ASSERT_TRUE(shelltest::waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "yes");
}

TEST_F(ConsoleBridge, ScreenIsWrittenUnderTheSegmentLock)
{
    start();
    ConsoleClient client;
    // The reply comes once the client has the lock, so the write below is certain to meet it.
    ASSERT_EQ(client.command("hold 1000"), "holding");
    QElapsedTimer clock;
    clock.start();
    show({"after the lock"});
    // Less than the 1000 ms of the hold, because part of it may have passed before the clock
    // started.
    EXPECT_GE(clock.elapsed(), 500);
    EXPECT_EQ(client.nextLine(), "released");
    EXPECT_EQ(ConsoleClient::payload(client.command("screen")), ConsoldIrozovo::screenBytes({"after the lock"}));
}

TEST_F(ConsoleBridge, TwoClientsEachGetEveryNoticeUntilTheyLeave)
{
    start();
    ConsoleClient first;
    ConsoleClient second;
    ASSERT_TRUE(first.attachReply().startsWith("attached "));
    ASSERT_TRUE(second.attachReply().startsWith("attached "));
    // Both screens are shown before either client reads, so the notices must queue up as two
    // records and not merge into one.
    show({"one"});
    show({"two"});
    for (ConsoleClient *client : {&first, &second}) {
        EXPECT_EQ(ConsoleClient::payload(client->command("wait")), MemUpdatedRecord);
        EXPECT_EQ(ConsoleClient::payload(client->command("wait")), MemUpdatedRecord);
        EXPECT_EQ(client->command("records 200"), "records 2");
    }

    first.quit();
    // Gives the server time to handle the departure before it announces the next screen.
    shelltest::waitUntil([] { return false; }, 300);
    show({"three"});
    EXPECT_EQ(ConsoleClient::payload(second.command("wait")), MemUpdatedRecord);
    // The total since attaching: two earlier notices and this one. A client's departure must
    // neither cost the other a notice nor double it.
    EXPECT_EQ(second.command("records 200"), "records 3");
    EXPECT_EQ(ConsoleClient::payload(second.command("screen")), ConsoldIrozovo::screenBytes({"three"}));
}

TEST_F(ConsoleBridge, SocketOfAKilledRunAndItsSegmentAreTakenOver)
{
    QProcess earlier;
    // A failed ASSERT inside the helper only leaves the helper; this wrapper makes it end the test
    // too.
    ASSERT_NO_FATAL_FAILURE(startOtherRun(earlier, "left by the killed run"));
    earlier.kill(); // as a crash ends it: no clean-up of its socket or segment
    earlier.waitForFinished(5000);
    const std::string socketPath = tmp.path() + "/vellix-gui";
    struct stat st;
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0) << "the killed run left no socket";

    start();
    // Only the owner may connect.
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
    // The mask 077 covers all permission bits of group and others.
    EXPECT_EQ(st.st_mode & 077, 0u);

    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
    // Taking over the segment does not clear it: the old screen stays readable until the first one
    // of the new run.
    EXPECT_EQ(ConsoleClient::payload(client.attachReply()), ConsoldIrozovo::screenBytes({"left by the killed run"}));
    show({"new run"});
    EXPECT_EQ(ConsoleClient::payload(client.command("wait")), MemUpdatedRecord);
    EXPECT_EQ(ConsoleClient::payload(client.command("screen")), ConsoldIrozovo::screenBytes({"new run"}));
    client.command("send yes\\n");
    ASSERT_TRUE(shelltest::waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "yes");
}

TEST_F(ConsoleBridge, SocketOfARunningInstallerIsLeftAlone)
{
    QProcess running;
    ASSERT_NO_FATAL_FAILURE(startOtherRun(running, "still running"));

    // Neither the socket nor the segment is taken: the console stays the
    // running one's, byte for byte.
    bridge = std::make_unique<ConsoldIrozovo>();
    // start() is not used here because it asserts the opposite of both these checks.
    EXPECT_FALSE(bridge->server()->isListening());
    EXPECT_FALSE(bridge->isReady());
    {
        ConsoleClient client;
        ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
        EXPECT_EQ(ConsoleClient::payload(client.attachReply()), ConsoldIrozovo::screenBytes({"still running"}));
        // On a bridge that is not ready this must do nothing at all: no notice to the client and
        // no byte in the other run's segment.
        show({"from the second"});
        EXPECT_EQ(client.command("records 300"), "records 0");
        EXPECT_EQ(ConsoleClient::payload(client.command("screen")), ConsoldIrozovo::screenBytes({"still running"}));
    }
    bridge.reset();
    // Closing its standard input tells the other run to finish. The exit status 0 shows that it
    // came through the rival's attempt unharmed.
    running.closeWriteChannel();
    EXPECT_TRUE(running.waitForFinished(5000));
    EXPECT_EQ(running.exitCode(), 0);
}

TEST_F(ConsoleBridge, SegmentOfAnotherSizeLeavesTheBridgeNotReady)
{
    // Takes the bridge's key first, with 100 bytes where the screen needs 4096. The object stays
    // alive for the whole test, so the segment remains in place to be compared.
    QSharedMemory other(ConsoldIrozovo::SHARED_MEMORY_KEY);
    ASSERT_TRUE(other.create(100));
    memset(other.data(), 'z', 100);
    bridge = std::make_unique<ConsoldIrozovo>();
    EXPECT_FALSE(bridge->isReady());

    ConsoleClient client;
    // The socket works independently of the segment, so a client can attach although the bridge
    // has no screen to show.
    ASSERT_TRUE(client.attachReply().startsWith("attached "));
    show({"dropped"});
    EXPECT_EQ(client.command("records 300"), "records 0");
    // The length is given explicitly because the block holds no closing zero. All 100 bytes must
    // still be the fill letter.
    EXPECT_EQ(QByteArray(static_cast<const char *>(other.constData()), 100), QByteArray(100, 'z'));
    // Typed text still reaches the window.
    client.command("send c\\n");
    ASSERT_TRUE(shelltest::waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "c");
}

} // namespace
