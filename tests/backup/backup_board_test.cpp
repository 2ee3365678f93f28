// A backup of the whole onboard flash by the real program on the simulated
// board, driven from outside through the console client as a user at the
// serial console would: the screens it posts, the status lines it prints
// and the raw file it leaves, compared byte for byte with the flash.
#include "shell/consoldirozovo.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <unistd.h>

using namespace testsupport;

namespace
{
// The outside console client, attached to the board's program through its /tmp.
class BoardConsole
{
public:
    explicit BoardConsole(const SimBoard &board)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(board.tmpDir()));
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QStringLiteral(VELLIX_BINARY_DIR "/bin/vellix_console_client"), {});
        attach = line();
    }
    ~BoardConsole()
    {
        process.write("quit\n");
        process.closeWriteChannel();
        if (!process.waitForFinished(3000))
            process.kill();
        process.waitForFinished(1000);
    }
    QByteArray attach;

    QByteArray command(const QByteArray &text, int ms = 10000)
    {
        process.write(text + "\n");
        return line(ms);
    }
    // The screen shown now, as the client reads it from the segment.
    QByteArray screen() { return QByteArray::fromHex(command("screen").mid(7)); }
    // Types an answer as a user would, with its line end.
    void type(const QByteArray &answer) { command("send " + answer + "\\n"); }
    // Reads the screen after each notice until one contains the text; every
    // distinct screen seen on the way is kept, in order.
    bool waitForScreen(const QByteArray &text, int ms = 60000)
    {
        return sampleUntil([&] { return screenHas(text); }, ms);
    }
    bool sampleUntil(const std::function<bool()> &done, int ms)
    {
        for (int waited = 0; waited < ms; waited += 250) {
            const QByteArray now = screen();
            if (seen.empty() || seen.back() != now)
                seen.push_back(now);
            if (done())
                return true;
            command("wait 250", 5000);
        }
        return false;
    }
    // Waits until the screen has stayed the same for a while: the scans of
    // the start-up post the main menu again, and a screen an answer brings
    // would be replaced before it is read.
    bool settle(int quietMs = 2000, int ms = 60000)
    {
        QElapsedTimer clock, quiet;
        clock.start();
        quiet.start();
        QByteArray last = screen();
        while (clock.elapsed() < ms) {
            command("wait 250", 5000);
            const QByteArray now = screen();
            if (now != last) {
                last = now;
                quiet.restart();
            } else if (quiet.elapsed() >= quietMs) {
                return true;
            }
        }
        return false;
    }
    std::vector<QByteArray> seen;
    bool screenHas(const QByteArray &text) const { return !seen.empty() && seen.back().contains(text); }

private:
    QByteArray line(int ms = 10000)
    {
        while (!process.canReadLine() && process.state() != QProcess::NotRunning)
            if (!process.waitForReadyRead(ms))
                break;
        QByteArray l = process.readLine();
        return l.endsWith('\n') ? l.chopped(1) : l;
    }
    QProcess process;
};

QByteArray screenOf(const QStringList &lines)
{
    return ConsoldIrozovo::screenBytes(lines);
}

// Read when used: the console's own texts are set up in another unit.
QString rule()
{
    return ConsoldIrozovo::console_Title_SplitText;
}
QString tail()
{
    return ConsoldIrozovo::console_Tail_SplitText;
}
QString back()
{
    return ConsoldIrozovo::console_UseChoose_PrefixText + QStringLiteral("Enter \"c\" to return.");
}

// The percents of the console bars in the status lines, in the order printed.
std::vector<int> barPercents(const std::string &out, const std::string &title)
{
    std::vector<int> percents;
    static const QRegularExpression bar(QStringLiteral("\\[[=_]{20}\\]  (\\d+)%"));
    for (const QString &l : QString::fromStdString(out).split(QRegularExpression(QStringLiteral("[\r\n]")))) {
        if (!l.startsWith(QString::fromStdString(title) + ","))
            continue;
        const QRegularExpressionMatch m = bar.match(l);
        if (m.hasMatch())
            percents.push_back(m.captured(1).toInt());
    }
    return percents;
}
} // namespace

TEST(BackupOnTheBoard, ConsoleBackupToTheUsbDriveCopiesTheWholeFlash)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    SimBoardOptions options;
    options.flashMiB = 256;
    options.udiskMiB = 400; // ext4 room for one copy of the flash, not two
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    // Something to find in the copy beyond the file systems' own blocks.
    ASSERT_EQ(sh("head -c 4M /dev/urandom | dd of=" + shq(board->flashLoop()) +
                 " bs=1M seek=200 conv=notrunc,fsync status=none"),
              0);

    // The client attaches once the program's console is up.
    for (int i = 0; i < 600 && sh("test -S " + shq(board->tmpDir() + "/vellix-gui")) != 0; ++i)
        usleep(100 * 1000);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach.startsWith("attached ")) << console.attach.constData() << board->output();
    const QByteArray target = "/mnt/udisk/kelvra-w8l-emmc.raw";
    ASSERT_TRUE(console.waitForScreen("usb) [ ] USB disk  (sda - ")) << console.screen().constData() << board->output();
    ASSERT_TRUE(console.settle());

    console.type("usb");
    ASSERT_TRUE(console.waitForScreen("Information")) << console.screen().constData() << board->output();
    EXPECT_EQ(console.screen(),
              screenOf({rule(), "Information", rule(), "The backup target device have been changed to \"USB disk\".",
                        tail(), back()}));
    console.type("c");
    ASSERT_TRUE(console.waitForScreen("  bk) Start backup, use \"" + target + "\" as the file name"))
        << console.screen().constData();
    EXPECT_TRUE(console.screen().contains("  usb) [*] USB disk  (sda - ")) << console.screen().constData();

    console.seen.clear();
    console.type("bk");
    const QString title = "Backing up eMMC Flash to " + QString::fromLatin1(target);
    // The run ends with the finish status line and screen; the rescan of the
    // media that follows a backup renews the list under the backup screen,
    // whose finish screen stays on the console.
    ASSERT_TRUE(
        console.sampleUntil([&] { return board->waitForOutput(title.toStdString() + ", ,Finish!,", 20); }, 240000))
        << board->output();
    const QByteArray titleScreen = screenOf({rule(), title, rule()});
    const QByteArray finishScreen = screenOf({rule(), title, rule(), "Finish.", tail(), back()});
    ASSERT_TRUE(console.sampleUntil([&] { return console.screen() == finishScreen; }, 20000))
        << console.screen().constData();
    ASSERT_TRUE(console.settle());
    EXPECT_EQ(console.screen(), finishScreen);
    // The screens of the run: the title first, then progress bars that only grow.
    ASSERT_GE(console.seen.size(), 2u);
    auto first = std::find(console.seen.begin(), console.seen.end(), titleScreen);
    EXPECT_NE(first, console.seen.end()) << "no title screen";
    int last = -1;
    static const QRegularExpression bar(QStringLiteral("\\[[=_]{20}\\]  (\\d+)%"));
    for (auto it = first; it != console.seen.end() && *it != finishScreen; ++it) {
        if (*it == titleScreen)
            continue;
        const QRegularExpressionMatch m = bar.match(QString::fromLatin1(*it));
        if (!m.hasMatch())
            continue; // a main menu from a rescan of the media meanwhile
        EXPECT_TRUE(it->contains("Speed: ") && it->contains("Remaining Time: ")) << it->constData();
        EXPECT_GE(m.captured(1).toInt(), last);
        last = m.captured(1).toInt();
    }

    // The status lines: the start, the bars in order, then the finish.
    const std::string out = board->standardOutput();
    const std::string titleText = title.toStdString();
    const size_t start = out.find("Backing up eMMC Flash to USB disk ...");
    EXPECT_NE(start, std::string::npos) << out;
    const std::vector<int> percents = barPercents(out, titleText);
    EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
    const size_t finish = out.find(titleText + ", ,Finish!,");
    EXPECT_NE(finish, std::string::npos) << out;
    EXPECT_LT(start, finish);

    // The raw file is the whole flash, byte for byte.
    std::string cmp;
    EXPECT_EQ(board->runInside("stat -c %s " + target.toStdString() + " && cmp " + target.toStdString() +
                                   " /dev/mmcblk2 && echo same",
                               &cmp),
              0)
        << cmp;
    EXPECT_EQ(cmp, "268435456\nsame\n");
    // Its companion folder for scripts run after a restore of a Linux flash.
    EXPECT_EQ(board->runInside("test -f " + target.toStdString() + ".d/cleanup.sh && test -f " + target.toStdString() +
                               ".d/README.txt"),
              0);

    // Back to the main menu, which lists the new file (found by that rescan)
    // as an image to install and, with the drive now too full, offers no
    // second backup.
    console.type("c");
    EXPECT_TRUE(console.waitForScreen("3) kelvra-w8l-emmc.raw\n")) << console.screen().constData();
    EXPECT_TRUE(console.screen().contains("There is not enough free disk space on your removable disk"));
}

// The screens that follow the main menu's answers on the real program, read
// through the outside client, and what the automatic-install answers write.
TEST(BackupOnTheBoard, ConsoleScreensOfTheMainMenuAnswers)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    SimBoardOptions options;
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    for (int i = 0; i < 600 && sh("test -S " + shq(board->tmpDir() + "/vellix-gui")) != 0; ++i)
        usleep(100 * 1000);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach.startsWith("attached ")) << console.attach.constData() << board->output();
    ASSERT_TRUE(console.waitForScreen("  # Configure automatic job:")) << console.screen().constData();
    ASSERT_TRUE(console.settle());
    const QByteArray mainMenu = console.screen();
    const auto message = [](const QString &title, const QString &text) {
        return screenOf({rule(), title, rule(), text, tail(), back()});
    };
    const QString formatPrompt = ConsoldIrozovo::console_UseChoose_PrefixText +
                                 "Input \"format\" then press <Enter> key to continue, or \"c\" to back.";
    // Each answer, the text that tells its screen has come, and the screen.
    const struct Step {
        const char *answer;
        const char *awaited;
        QByteArray screen;
    } steps[] = {
        {"fud", "Format your drive as ext4.",
         screenOf({rule(), "Format USB Drive", rule(),
                   "Format your drive as ext4. All data on the drive will be lost during formatting.", tail(),
                   formatPrompt})},
        {"c", "  # Configure automatic job:", mainMenu},
        {"ftf", "Format your TF card to its original size.",
         screenOf({rule(), "Format TF card", rule(),
                   "Format your TF card to its original size. All data on the exFAT partition will be lost.", tail(),
                   formatPrompt})},
        {"c", "  # Configure automatic job:", mainMenu},
        {"tf", "The backup target device have been changed",
         message("Information", "The backup target device have been changed to \"TF card\".")},
        {"c", "  # Configure automatic job:", {}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.answer);
        console.type(s.answer);
        ASSERT_TRUE(console.waitForScreen(s.awaited, 60000)) << console.screen().constData();
        if (!s.screen.isEmpty()) {
            EXPECT_EQ(console.screen(), s.screen) << console.screen().constData();
        }
    }

    // The automatic-install menu lists the OS list's entries; the first one
    // chosen is written to the card's configuration file and marked.
    console.type("aui");
    ASSERT_TRUE(console.waitForScreen("# Configure automatic installing:", 60000)) << console.screen().constData();
    const QStringList menu = QString::fromLatin1(console.screen()).split('\n');
    ASSERT_GE(menu.size(), 6) << console.screen().constData();
    ASSERT_TRUE(menu[2].startsWith("    af1) [ ] ")) << console.screen().constData();
    const QString firstName = menu[2].mid(13);
    std::string conf;
    QStringList entries;
    for (const QString &line : menu)
        if (line.startsWith("    af"))
            entries << line.mid(2);
    QStringList keys;
    for (qsizetype i = 1; i <= entries.size(); ++i)
        keys << QStringLiteral("af%1").arg(i);
    QStringList expected{" ", "# Configure automatic installing:"};
    expected << entries << tail() << ">>> Enter an option (" + keys.join('/') + ") , or \"c\" to return:";
    EXPECT_EQ(console.screen(), screenOf(expected));

    console.type("af1");
    ASSERT_TRUE(console.waitForScreen("has been turned ON", 60000)) << console.screen().constData();
    ASSERT_EQ(board->runInside("sed -n 's/^autoStart=//p' /mnt/sdcard/vellix.conf", &conf), 0);
    ASSERT_FALSE(conf.empty());
    const QString id = QString::fromStdString(conf).trimmed();
    EXPECT_EQ(console.screen(), message("Information", "\"Automatic installing\" has been turned ON (" + id + ")."));
    console.type("c");
    ASSERT_TRUE(console.waitForScreen("  # Configure automatic job:", 60000));
    console.type("aui");
    ASSERT_TRUE(console.waitForScreen("ioff) [ ] turn off", 60000)) << console.screen().constData();
    expected = QStringList{" ", "# Configure automatic installing:", "  af1) [*] " + firstName};
    expected << entries.mid(1) << "  ioff) [ ] turn off" << tail()
             << ">>> Enter an option (" + keys.join('/') + "/ioff) , or \"c\" to return:";
    EXPECT_EQ(console.screen(), screenOf(expected));

    console.type("ioff");
    ASSERT_TRUE(console.waitForScreen("has been turned off", 60000)) << console.screen().constData();
    EXPECT_EQ(console.screen(), message("Information", "\"Automatic installing\" has been turned off."));
    ASSERT_EQ(board->runInside("grep '^autoStart' /mnt/sdcard/vellix.conf", &conf), 0);
    EXPECT_EQ(conf, "autoStart=\n");
}
