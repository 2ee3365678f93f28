// The console bridge against the outside console client, a separate
// process that uses only the local socket and the shared memory.
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "shell/globals.h"
#include "shell/tlocalserver.h"
#include "tests/shell/shell_support.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSharedMemory>

#include <gtest/gtest.h>
#include <memory>
#include <sys/stat.h>

using shelltest::ConsoleClient;

namespace
{

const QString Rule(70, QLatin1Char('-'));

// "mem-updated" as a data-stream string: byte count, then UTF-16 big endian.
const QByteArray MemUpdatedRecord = QByteArray::fromHex("00000016"
                                                        "006d0065006d002d007500700064006100740065"
                                                        "0064");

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
    EXPECT_EQ(cut, segmentOf("  " + QByteArray(4093, 'x')));
    EXPECT_EQ(cut.at(4095), '\0');
}

TEST(ConsoleScreenLayout, NoticeRecordIsTwentySixBytes)
{
    EXPECT_EQ(TLocalServer::serialise(QStringLiteral("mem-updated")), MemUpdatedRecord);
    EXPECT_EQ(MemUpdatedRecord.size(), 26);
}

class ConsoleBridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.probe = [this](QEvent *e) {
            if (e->type() == ConsoldIrozovoMessageEvent::CONSOLDIROZOVO_MESSAGE_EVENT_TYPE)
                messages << static_cast<ConsoldIrozovoMessageEvent *>(e)->text;
        };
        gMainWidget = &window;
    }
    void TearDown() override
    {
        bridge.reset();
        gMainWidget = nullptr;
    }
    void start()
    {
        bridge = std::make_unique<ConsoldIrozovo>();
        ASSERT_TRUE(bridge->isReady());
        ASSERT_TRUE(bridge->server()->isListening());
    }
    void show(const QStringList &lines) { bridge->displayTextToConsoldIrozovo(lines); }

    shelltest::ScopedTmpdir tmp;
    shelltest::EventRecorder window;
    std::unique_ptr<ConsoldIrozovo> bridge;
    QStringList messages;
};

TEST_F(ConsoleBridge, ClientReadsScreenAtAttachThenOneRecordPerChange)
{
    start();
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
    EXPECT_EQ(client.command("records 300"), "records 2");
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
        const qsizetype before = messages.size();
        client.command(QByteArray("send ") + c.sent);
        ASSERT_TRUE(shelltest::waitUntil([&] { return messages.size() == before + 1; })) << c.sent;
        EXPECT_EQ(messages.last(), QString::fromLatin1(c.message)) << c.sent;
    }

    // An oversized message is cut at 4 KiB; its rest is not a message of its own.
    const qsizetype before = messages.size();
    client.command("send " + QByteArray(5000, 'a'));
    ASSERT_TRUE(shelltest::waitUntil([&] { return messages.size() == before + 1; }));
    shelltest::waitUntil([] { return false; }, 300);
    EXPECT_EQ(messages.size(), before + 1);
    EXPECT_EQ(messages.last(), QString(4096, QLatin1Char('a')));
}

TEST_F(ConsoleBridge, ScreenIsWrittenUnderTheSegmentLock)
{
    start();
    ConsoleClient client;
    ASSERT_EQ(client.command("hold 1000"), "holding");
    QElapsedTimer clock;
    clock.start();
    show({"after the lock"});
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
    show({"one"});
    show({"two"});
    for (ConsoleClient *client : {&first, &second}) {
        EXPECT_EQ(ConsoleClient::payload(client->command("wait")), MemUpdatedRecord);
        EXPECT_EQ(ConsoleClient::payload(client->command("wait")), MemUpdatedRecord);
        EXPECT_EQ(client->command("records 200"), "records 2");
    }

    first.quit();
    shelltest::waitUntil([] { return false; }, 300);
    show({"three"});
    EXPECT_EQ(ConsoleClient::payload(second.command("wait")), MemUpdatedRecord);
    EXPECT_EQ(second.command("records 200"), "records 3");
    EXPECT_EQ(ConsoleClient::payload(second.command("screen")), ConsoldIrozovo::screenBytes({"three"}));
}

TEST_F(ConsoleBridge, SocketOfAKilledRunAndItsSegmentAreTakenOver)
{
    QProcess earlier;
    earlier.setProgram(shelltest::binary("vellix_shell_host"));
    earlier.setArguments({"--screen", "left by the killed run"});
    earlier.start();
    ASSERT_TRUE(earlier.waitForReadyRead(10000));
    ASSERT_EQ(earlier.readLine(), "ready\n");
    earlier.kill(); // as a crash ends it: no clean-up of its socket or segment
    earlier.waitForFinished(5000);
    const std::string socketPath = tmp.path() + "/vellix-gui";
    struct stat st;
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0) << "the killed run left no socket";

    start();
    // Only the owner may connect.
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);

    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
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
    running.setProgram(shelltest::binary("vellix_shell_host"));
    running.setArguments({"--screen", "still running"});
    running.start();
    ASSERT_TRUE(running.waitForReadyRead(10000));
    ASSERT_EQ(running.readLine(), "ready\n");

    bridge = std::make_unique<ConsoldIrozovo>();
    EXPECT_FALSE(bridge->server()->isListening());
    // A client reaches the running one, not this one: it hears nothing of
    // this bridge's screens.
    {
        ConsoleClient client;
        ASSERT_TRUE(client.attachReply().startsWith("attached ")) << client.attachReply().constData();
        EXPECT_EQ(ConsoleClient::payload(client.attachReply()), ConsoldIrozovo::screenBytes({"still running"}));
        show({"from the second"});
        EXPECT_EQ(client.command("records 300"), "records 0");
    }
    bridge.reset();
    running.closeWriteChannel();
    EXPECT_TRUE(running.waitForFinished(5000));
    EXPECT_EQ(running.exitCode(), 0);
}

TEST_F(ConsoleBridge, SegmentOfAnotherSizeLeavesTheBridgeNotReady)
{
    QSharedMemory other(ConsoldIrozovo::SHARED_MEMORY_KEY);
    ASSERT_TRUE(other.create(100));
    memset(other.data(), 'z', 100);
    bridge = std::make_unique<ConsoldIrozovo>();
    EXPECT_FALSE(bridge->isReady());

    ConsoleClient client;
    ASSERT_TRUE(client.attachReply().startsWith("attached "));
    show({"dropped"});
    EXPECT_EQ(client.command("records 300"), "records 0");
    EXPECT_EQ(QByteArray(static_cast<const char *>(other.constData()), 100), QByteArray(100, 'z'));
    // Typed text still reaches the window.
    client.command("send c\\n");
    ASSERT_TRUE(shelltest::waitUntil([&] { return !messages.isEmpty(); }));
    EXPECT_EQ(messages.last(), "c");
}

} // namespace
