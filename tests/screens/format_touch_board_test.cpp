// Formatting the USB drive and the installer card by a finger on the real
// program on the simulated board, on a real X server (XTest): the OS list's
// menu opens the backup page, each medium is chosen there, its format
// asked for and confirmed, the script dialog runs it to its end and closes
// by itself; each new file system comes up mounted with its label and
// without the old contents. Then a backup of the flash onto the new drive
// by touch, and that backup installed back by touch through the OS list
// onto an emptied flash, byte for byte. Where the finger goes is read from
// the screen, what the screen says from the console client; a picture of
// every state goes to <build>/pictures/. And a USB drive whose second
// partition something else uses, whose format a finger asks for: refused in
// an "Error" box, nothing written. And a card whose format fails with the
// card left unmounted: the next format runs to its end and the card mounts,
// nothing having been written into its bare mount point meanwhile; so does
// a format right after one refused.
#include "tests/screens/drive_in_use_support.h"
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/host_tools.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QImage>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <sys/stat.h>

using namespace boardtest;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::XScreen;

namespace
{
constexpr int kFlashMiB = 200;
const QSize kPanel(800, 480);
const std::string kRaw = "/mnt/udisk/kelvra-w8l-emmc.raw";

// A medium as the backup page offers it.
struct Medium {
    const char *name; // in the names of the pictures
    bool leftButton;  // "TF card" stands left of "USB disk"
    const FormatMedium &medium;
};

const Medium kMedia[] = {{"udisk", false, kUsbDriveFormat}, {"tfcard", true, kCardFormat}};

void picture(const QImage &shot, const std::string &screen, const std::string &state)
{
    QDir().mkpath(VELLIX_BINARY_DIR "/pictures");
    shot.save(QString::fromStdString(VELLIX_BINARY_DIR "/pictures/xtest-" + screen + "-" + state + ".png"));
}

// The wide buttons of the backup page in its colour, top to bottom: the
// backup button while it is on, then the format button of the chosen
// medium.
QList<QRect> optionButtons(const QImage &shot)
{
    QList<QRect> wide;
    for (const QRect &r : areasOf(shot, kOptionBlue))
        if (r.width() >= shot.width() / 2)
            wide << r;
    return wide;
}

// The backup page's medium buttons, the chosen one in its colour and the
// other white, side by side on one row; empty when the page is not shown.
struct MediumButtons {
    QRect chosen, other;
};
MediumButtons mediumButtons(const QImage &shot)
{
    const QList<QRect> white = areasOf(shot, kMediumWhite);
    for (const QRect &c : areasOf(shot, kOptionBlue))
        for (const QRect &o : white)
            if (c.width() < shot.width() / 2 && qAbs(c.center().y() - o.center().y()) <= 2 &&
                qAbs(c.height() - o.height()) <= 2)
                return {c, o};
    return {};
}

// The script dialog's log: a black area that fills most of the screen.
bool scriptDialogShown(const QImage &shot)
{
    for (const QRect &r : areasOf(shot, kLogBlack))
        if (r.width() >= shot.width() / 2 && r.height() >= shot.height() / 3)
            return true;
    return false;
}

class FormatByTouch : public ::testing::Test
{
protected:
    // Waits until the screen holds what found finds; the last screen in *shot.
    template <typename Found> bool waitForShot(Found found, QImage *shot, int ms = 60000)
    {
        QDeadlineTimer deadline(ms);
        do {
            *shot = x->grab();
            if (found(*shot))
                return true;
        } while (!deadline.hasExpired() && board->running());
        return false;
    }

    // Waits until an "Error" box stands with its one answer, in *ok; the
    // last screen in *shot.
    void waitForErrorBox(QImage *shot, QRect *ok)
    {
        ASSERT_TRUE(waitForShot(
            [&](const QImage &s) {
                *ok = defaultButton(s);
                return !ok->isEmpty() && answerBesideDefault(s, *ok).isEmpty() && x->shownTitles().contains("Error");
            },
            shot))
            << "no Error box with one answer; shown: " << x->shownTitles().join(", ").toStdString() << "\n"
            << board->output();
    }

    // Taps the Error box's answer; true once the box has gone and the page
    // stands again, the last screen in *shot.
    bool closeErrorBox(const QRect &ok, QImage *shot)
    {
        x->tap(ok.center());
        return waitForShot(
            [&](const QImage &s) { return !x->shownTitles().contains("Error") && !optionButtons(s).isEmpty(); }, shot);
    }

    // The OS list's menu, and in it "Advanced Backup and Restore": the
    // backup page.
    void openBackupPage()
    {
        const QImage list = x->grab();
        // The menu button, at the top right corner of an 800 by 480 panel.
        x->tap(QPoint(kPanel.width() - 77 + 32, 13 + 32));
        QImage shot;
        QRect menu;
        ASSERT_TRUE(waitForShot(
            [&](const QImage &s) {
                menu = changedArea(list, s);
                return menu.height() >= 6 * 42;
            },
            &shot))
            << "no menu";
        picture(shot, "osselect", "menu");
        // Refresh, "1-Key Backup System to SD Card", "Advanced Backup and
        // Restore", the network, auto-flash and Poweroff: six items of one
        // height.
        x->tap(QPoint(menu.center().x(), menu.top() + menu.height() * 5 / 12));
        ASSERT_TRUE(waitForShot([](const QImage &s) { return !mediumButtons(s).chosen.isEmpty(); }, &shot))
            << "the backup page did not open\n"
            << board->output();
    }

    // Chooses the medium on the backup page; its format button in *format.
    void choose(const Medium &m, QImage *shot, QRect *format)
    {
        MediumButtons buttons = mediumButtons(x->grab());
        if ((buttons.chosen.left() < buttons.other.left()) != m.leftButton)
            x->tap(buttons.other.center());
        ASSERT_TRUE(waitForShot(
            [&](const QImage &s) {
                buttons = mediumButtons(s);
                const QList<QRect> options = optionButtons(s);
                if (buttons.chosen.isEmpty() || options.isEmpty() ||
                    (buttons.chosen.left() < buttons.other.left()) != m.leftButton)
                    return false;
                *format = options.last();
                return true;
            },
            shot))
            << m.name << " was not chosen";
    }

    // The medium chosen, its format asked for and the question answered
    // with its second answer, the one that formats.
    void askForFormat(const Medium &m, const std::string &screen)
    {
        QImage shot;
        QRect button;
        ASSERT_NO_FATAL_FAILURE(choose(m, &shot, &button));
        picture(shot, "backuppage", std::string("chosen-") + m.name);
        x->tap(button.center());

        // Asked first; the harmless answer is the default one.
        QRect no;
        ASSERT_TRUE(waitForShot([&](const QImage &s) { return !(no = defaultButton(s)).isEmpty(); }, &shot))
            << "no question before the format\n"
            << board->output();
        picture(shot, screen, "question");
        const QRect yes = answerBesideDefault(shot, no);
        ASSERT_FALSE(yes.isEmpty()) << "no second answer beside the default one";
        x->tap(yes.center());
    }

    // The format of a medium by touch, to the end of its script.
    void format(const Medium &m)
    {
        const std::string screen = std::string("format-") + m.name;
        ASSERT_NO_FATAL_FAILURE(askForFormat(m, screen));
        QImage shot;

        // The script dialog: its log black, its two scroll buttons blue.
        QList<QRect> scroll;
        ASSERT_TRUE(waitForShot(
            [&](const QImage &s) { return scriptDialogShown(s) && (scroll = areasOf(s, kBlue)).size() == 2; }, &shot))
            << "no script dialog\n"
            << board->output();
        picture(shot, screen, "running");
        QStringList console;
        EXPECT_TRUE(this->console->waitForScreen(
            [&](const QStringList &s) { return !formatSays(s, m.medium).isNull(); }, 60000, &console))
            << joined(console);

        // A success closes the dialog by itself after a moment; a failure
        // keeps it, with a Close button at the right. The last screen of
        // the whole dialog is the one with its result; those that follow
        // show the page being drawn again over it.
        QImage last = shot;
        QDeadlineTimer deadline(240000);
        for (;;) {
            shot = x->grab();
            if (!scriptDialogShown(shot))
                break;
            const QList<QRect> blue = areasOf(shot, kBlue);
            if (std::any_of(blue.begin(), blue.end(), [&](const QRect &r) { return r.left() >= shot.width() / 2; })) {
                picture(shot, screen, "failed");
                FAIL() << "the script failed (see the picture " << screen << "-failed)\n" << board->output();
            }
            if (blue == scroll)
                last = shot;
            ASSERT_FALSE(deadline.hasExpired()) << "the script never ended\n" << board->output();
        }
        picture(last, screen, "finish");
        if (waitForShot([](const QImage &s) { return !optionButtons(s).isEmpty(); }, &shot))
            picture(shot, "backuppage", std::string("formatted-") + m.name);
        // The console's end screen stays while the page is shown.
        EXPECT_TRUE(this->console->waitForScreen(
            [&](const QStringList &s) { return formatSays(s, m.medium) == "Finish"; }, 60000, &console))
            << joined(console);
    }

    // The format of a medium by touch whose script fails: the dialog keeps
    // its result and its Close button, which closes it.
    void formatThatFails(const Medium &m, const QString &result)
    {
        const std::string screen = std::string("format-") + m.name;
        ASSERT_NO_FATAL_FAILURE(askForFormat(m, screen));
        QImage shot;
        QRect close;
        ASSERT_TRUE(waitForShot(
            [&](const QImage &s) {
                if (!scriptDialogShown(s))
                    return false;
                for (const QRect &r : areasOf(s, kBlue))
                    if (r.left() >= s.width() / 2)
                        close = r;
                return !close.isEmpty();
            },
            &shot, 240000))
            << "no failed script dialog\n"
            << board->output();
        picture(shot, screen, "failed-on-purpose");
        x->tap(close.center());
        ASSERT_TRUE(
            waitForShot([](const QImage &s) { return !scriptDialogShown(s) && !optionButtons(s).isEmpty(); }, &shot))
            << "the dialog stays";
        // The console's end screen follows the dialog.
        QStringList console;
        EXPECT_TRUE(this->console->waitForScreen(
            [&](const QStringList &s) { return formatSays(s, m.medium) == result; }, 60000, &console))
            << joined(console);
    }

    // The backup of the flash onto the USB drive under the name the page
    // offers, to its end, and back at the OS list.
    void backUpToTheDrive()
    {
        QImage shot;
        QRect format;
        ASSERT_NO_FATAL_FAILURE(choose(kMedia[0], &shot, &format));
        QList<QRect> options;
        // The backup button is on once the new drive is measured.
        ASSERT_TRUE(waitForShot([&](const QImage &s) { return (options = optionButtons(s)).size() == 2; }, &shot))
            << "the backup button stays off\n"
            << board->output();
        x->tap(options.first().center());
        QRect ok;
        ASSERT_TRUE(waitForShot([&](const QImage &s) { return !(ok = defaultButton(s)).isEmpty(); }, &shot))
            << "no file name asked for";
        picture(shot, "backuppage", "naming");
        const size_t from = board->output().size();
        x->tap(ok.center());
        // Under way with its Cancel, or already done (a fast copy).
        ASSERT_TRUE(waitForShot(
            [](const QImage &s) { return !areaOf(s, kRed).isEmpty() || !areaOf(s, kGreen).isEmpty(); }, &shot))
            << "the backup did not start\n"
            << board->output();
        if (!areaOf(shot, kRed).isEmpty())
            picture(shot, "backuppage", "running");
        QRect finish;
        ASSERT_TRUE(
            waitForShot([&](const QImage &s) { return !(finish = areaOf(s, kGreen)).isEmpty(); }, &shot, 240000))
            << "no Finish after the backup\n"
            << board->output();
        picture(shot, "backuppage", "done");
        EXPECT_TRUE(board->waitForOutput("Backing up eMMC Flash to " + kRaw + ", ,Finish!,", 10000, from))
            << board->output();
        x->tap(finish.center());
    }

    // The set of the raw backup picked on the OS list, its summary's Next,
    // and Finish at the end of the installation: back at the OS list.
    void installBack()
    {
        QStringList screen;
        ASSERT_TRUE(console->waitForScreen(
            [](const QStringList &s) { return isMainMenu(s) && menuEntries(s).contains("kelvra-w8l-emmc.raw"); }, 60000,
            &screen))
            << joined(screen) << board->output();
        ASSERT_TRUE(console->settled(&screen)) << joined(screen);
        const QStringList entries = menuEntries(screen);
        QList<QRect> buttons;
        picture(stillButtons(*x, osButtons, &buttons), "osselect", "backup-listed");
        ASSERT_EQ(buttons.size(), entries.size()) << "one button a set\n" << joined(screen);
        x->tap(buttons[entries.indexOf("kelvra-w8l-emmc.raw")].center());
        ASSERT_TRUE(console->waitForScreen(isSummary, 60000, &screen)) << joined(screen) << board->output();
        EXPECT_TRUE(screen.contains("  \t\tkelvra-w8l-emmc.raw 200 MB")) << joined(screen);
        EXPECT_TRUE(screen.contains("  \t\t/mnt/udisk")) << joined(screen);

        QImage shot;
        QRect next;
        ASSERT_TRUE(waitForShot([&](const QImage &s) { return !(next = areaOf(s, kBlue)).isEmpty(); }, &shot))
            << "no Next on the summary";
        picture(shot, "summary", "backup");
        x->tap(next.center());
        ASSERT_TRUE(console->waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                           180000, &screen))
            << joined(screen) << board->output();
        QRect finish;
        ASSERT_TRUE(waitForShot([&](const QImage &s) { return !(finish = areaOf(s, kBlue)).isEmpty(); }, &shot))
            << "no Finish after the installation";
        picture(shot, "progress", "backup-installed");
        x->tap(finish.center());
        ASSERT_TRUE(console->waitForScreen(isMainMenu, 60000, &screen)) << joined(screen) << board->output();
    }

    std::unique_ptr<XScreen> x;
    std::unique_ptr<SimBoard> board;
    std::unique_ptr<BoardConsole> console;
};

TEST_F(FormatByTouch, UsbDriveAndCardFormattedThenABackupOntoTheNewDriveInstallsBack)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    ASSERT_NO_FATAL_FAILURE(startOnScreen(kPanel, backupBoardOptions(kFlashMiB), &x, &board, &console));
    if (IsSkipped())
        return;
    std::string original;
    ASSERT_NO_FATAL_FAILURE(markFlash(*board, 180, &original));
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(*console, *board, &screen));

    ASSERT_NO_FATAL_FAILURE(openBackupPage());
    for (const Medium &m : kMedia) {
        SCOPED_TRACE(m.name);
        const std::string before = uuidOf(*board, m.medium.node);
        ASSERT_NO_FATAL_FAILURE(format(m));
        expectFormatted(*board, m.medium, before);
    }

    ASSERT_NO_FATAL_FAILURE(backUpToTheDrive());
    std::string cmp;
    EXPECT_EQ(board->runInside("stat -c %s " + kRaw + " && cmp " + kRaw + " /dev/mmcblk2 && echo same", &cmp), 0)
        << cmp;
    EXPECT_EQ(cmp, std::to_string(kFlashMiB * 1048576LL) + "\nsame\n");

    ASSERT_NO_FATAL_FAILURE(emptyFlashForBackup(*board, kRaw, kFlashMiB));
    ASSERT_NO_FATAL_FAILURE(installBack());
    expectFlashIsBackup(*board, kRaw, original);
}

TEST_F(FormatByTouch, CardFormatThatFailedLeavesItsMountPointBareAndFormatsAfterItAndAfterARefusalRun)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    const std::string mkfs = testsupport::find_tool("mkfs.exfat");
    if (mkfs.empty())
        GTEST_SKIP() << "needs mkfs.exfat (run scripts/setup)";
    // The card's first mkfs fails, after the script has unmounted the card;
    // every later one is the real one.
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "mkfs.exfat",
                            "#!/bin/sh\nif [ ! -e /tmp/mkfs-failed-once ]; then : > /tmp/mkfs-failed-once;"
                            " echo 'mkfs.exfat: the card does not answer' >&2; exit 1; fi\nexec " +
                                shq(mkfs) + " \"$@\"\n");
    testsupport::write_file(launcher / "run", "#!/bin/sh\nPATH=" + shq(launcher.path()) + ":$PATH exec " +
                                                  shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "mkfs.exfat").c_str(), 0755), 0);
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    testsupport::SimBoardOptions options = backupBoardOptions(kFlashMiB);
    options.program = launcher / "run";
    ASSERT_NO_FATAL_FAILURE(startOnScreen(kPanel, options, &x, &board, &console));
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(*console, *board, &screen));
    ASSERT_NO_FATAL_FAILURE(openBackupPage());
    const Medium &card = kMedia[1];
    const std::string before = uuidOf(*board, card.medium.node);

    ASSERT_NO_FATAL_FAILURE(formatThatFails(card, "Failed, the script ended with exit status 1."));
    EXPECT_NE(board->runInside("mountpoint -q /mnt/sdcard"), 0) << "the card is mounted again";
    // The rescan after the format finds the card unmounted (and the USB
    // drive's set, so a new configuration would be written): the next
    // format mounts the card, also where the mount point must be empty.
    ASSERT_NO_FATAL_FAILURE(format(card));
    // Mounted, the card takes the configuration of the sets found.
    expectFormatted(*board, card.medium, before, "vellix.conf");
    // The mount point under the card's mount, seen through a bind mount of
    // its parent alone: nothing was written there.
    std::string bare;
    EXPECT_EQ(board->runInside("d=$(mktemp -d) && mount --bind /mnt \"$d\" && ls -A \"$d/sdcard\"; r=$?;"
                               " umount \"$d\"; rmdir \"$d\"; exit $r",
                               &bare),
              0);
    EXPECT_EQ(bare, "") << "written into the bare mount point";

    // Another program holds the card: the format is refused in a box.
    ASSERT_EQ(board->runInside("mkfifo /tmp/card-release && setsid flock -x /dev/mmcblk0 sh -c"
                               " ': > /tmp/card-held; read x < /tmp/card-release' </dev/null >/dev/null 2>&1 &"),
              0);
    QDeadlineTimer held(60000);
    while (board->runInside("test -e /tmp/card-held") != 0 && !held.hasExpired())
        QThread::msleep(100);
    ASSERT_EQ(board->runInside("test -e /tmp/card-held"), 0) << "the card was not held";
    ASSERT_NO_FATAL_FAILURE(askForFormat(card, "format-tfcard-held"));
    EXPECT_TRUE(console->waitForScreen(
        [&](const QStringList &s) {
            return formatSays(s, card.medium) == "/dev/mmcblk0 is in use by another program.";
        },
        60000, &screen))
        << joined(screen) << board->output();
    QImage shot;
    QRect ok;
    ASSERT_NO_FATAL_FAILURE(waitForErrorBox(&shot, &ok));
    picture(shot, "format-tfcard-held", "refused");
    ASSERT_TRUE(closeErrorBox(ok, &shot)) << "the box stays";
    ASSERT_EQ(board->runInside("echo go > /tmp/card-release"), 0);
    // Let go once its lock can be had.
    QDeadlineTimer gone(60000);
    while (board->runInside("flock -n /dev/mmcblk0 true") != 0 && !gone.hasExpired())
        QThread::msleep(100);

    // Right after the refusal, the format runs to its end.
    const std::string formatted = uuidOf(*board, card.medium.node);
    ASSERT_NO_FATAL_FAILURE(format(card));
    expectFormatted(*board, card.medium, formatted, "vellix.conf");
}

class FormatRefusedByTouch : public FormatByTouch, public ::testing::WithParamInterface<OtherUse>
{
};

TEST_P(FormatRefusedByTouch, UsbDriveWhoseSecondPartitionIsInUseIsRefusedInABoxAndNothingIsWritten)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const OtherUse &use = GetParam();
    std::string name = use.name;
    std::replace(name.begin(), name.end(), ' ', '-');
    // The program starts once the drive has its second partition and that
    // is in use; the swap goes off again before the board.
    testsupport::TempDir launcher("launcher");
    std::optional<DriveInUse> drive;
    ASSERT_NO_FATAL_FAILURE(startOnScreen(kPanel, heldProgram(launcher), &x, &board, &console, [&](SimBoard &b) {
        drive.emplace(use);
        ASSERT_NO_FATAL_FAILURE(drive->lay(b));
        ASSERT_EQ(releaseHeldProgram(b), 0);
    }));
    if (IsSkipped())
        return;
    QStringList screen;
    ASSERT_NO_FATAL_FAILURE(waitForSettledMenu(*console, *board, &screen));
    ASSERT_NO_FATAL_FAILURE(openBackupPage());
    ASSERT_NO_FATAL_FAILURE(askForFormat(kMedia[0], "format-udisk-" + name));

    // The refusal, in a box of its own with its one answer, and on the
    // console in the same words.
    EXPECT_TRUE(console->waitForScreen([&](const QStringList &s) { return drive->refusedOn(s); }, 60000, &screen))
        << joined(screen) << board->output();
    // The question's box may still be drawn a moment after it went: the
    // screen is read until it shows one answer alone.
    QImage shot;
    QRect ok;
    ASSERT_NO_FATAL_FAILURE(waitForErrorBox(&shot, &ok));
    picture(shot, "format-udisk-" + name, "refused");
    EXPECT_FALSE(scriptDialogShown(shot));

    EXPECT_EQ(board->output().find("mkfs.ext4"), std::string::npos) << board->output();
    drive->expectUntouched(*board);
    // The program's own mount of the drive stays: nothing was given up.
    EXPECT_EQ(board->runInside("mountpoint -q /mnt/udisk"), 0);

    // Its answer closes it, back on the page.
    EXPECT_TRUE(closeErrorBox(ok, &shot)) << "the box stays";
    EXPECT_FALSE(scriptDialogShown(shot));
    drive->expectUntouched(*board);
}

INSTANTIATE_TEST_SUITE_P(Uses, FormatRefusedByTouch, ::testing::ValuesIn(kOtherUses),
                         [](const ::testing::TestParamInfo<OtherUse> &info) {
                             std::string name = info.param.name;
                             name.erase(std::remove(name.begin(), name.end(), ' '), name.end());
                             return name;
                         });

} // namespace
