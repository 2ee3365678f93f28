// Whole installations by the real program on the simulated board: started
// unattended from the command line, and driven from outside through the
// console client as a user at the serial console would. Each written flash
// is checked afterwards with outside tools against the images of the set.
#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"

#include <QDeadlineTimer>

#include <gtest/gtest.h>

using boardtest::BoardConsole;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
const char *const kTitle = "Partmap Debian";

std::string joined(const QStringList &lines)
{
    return lines.join("\n").toStdString();
}

// The flash as the board's loop device left it: the board is taken down
// when the program ends, its disk files stay until the board object goes.
std::string flashImage(const SimBoard &board)
{
    return board.work() + "/disks/flash.img";
}
} // namespace

TEST(InstallOnBoard, UnattendedFromTheCommandLineEndsByItself)
{
    testsupport::TempDir media("media");
    installboard::layPartmapSet(media / "card/debian-partmap", media / "expanded", kTitle);
    // A launcher starts the program once the system has mounted the card;
    // the board itself mounts nothing.
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nexec " +
                                                  shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.program = launcher / "run";
    options.args = {"-i", "/mnt/sdcard/debian-partmap", "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp", "debug_vellix=1"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    EXPECT_EQ(board->waitForExit(120000), 0) << board->output();
    const std::string out = board->standardOutput();
    EXPECT_NE(out.find("Finish!,"), std::string::npos) << out;
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;
    installboard::expectPartmapWritten(flashImage(*board), media / "expanded");
    // The run's own configuration went with it.
    std::string leftovers;
    sh("ls -A " + shq(board->tmpDir()) + " | grep vellix-conf", &leftovers);
    EXPECT_EQ(leftovers, "");
}

TEST(InstallOnBoard, ConsoleChoosesConfirmsAndWatchesTheInstallation)
{
    testsupport::TempDir media("media");
    installboard::layPartmapSet(media / "udisk/debian-partmap", media / "expanded", kTitle);
    boardtest::put(media / "card", "halverinwrt24/parameter.txt");
    SimBoardOptions options;
    options.cardDir = media / "card";
    options.udiskDir = media / "udisk";
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return boardtest::isMainMenu(s) && boardtest::menuEntries(s).contains(kTitle); },
        60000, &screen))
        << joined(screen);
    const qsizetype entry = boardtest::menuEntries(screen).indexOf(kTitle);
    console.send(QByteArray::number(entry + 1));

    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last().endsWith("Do you wish to continue? (yes/no) :"); },
        20000, &screen))
        << joined(screen);
    EXPECT_TRUE(screen.contains("  Ready to Go with Debian")) << joined(screen);
    EXPECT_TRUE(screen.contains("  Path:")) << joined(screen);
    for (const char *image : {"boot.img", "rootfs.img", "opt.img"})
        EXPECT_TRUE(screen.join('\n').contains(QString("\t\t%1 ").arg(image))) << image << "\n" << joined(screen);

    // The screens of the installation as they arrive: a notice for each,
    // the screen read at once (a later one may already stand in its place).
    const int before = console.notices();
    console.send("yes");
    QStringList seen;
    QDeadlineTimer deadline(120000);
    for (;;) {
        screen = console.screen();
        if (seen.isEmpty() || seen.last() != screen.join('\n'))
            seen << screen.join('\n');
        if (screen.contains("  Installation Complete") || deadline.hasExpired())
            break;
        console.waitForNotice(1000);
    }
    ASSERT_TRUE(screen.contains("  Installation Complete")) << seen.join("\n=====\n").toStdString() << board->output();
    // The title screen, the low-format screens and the final one at least.
    EXPECT_GE(console.notices() - before, 4) << seen.join("\n=====\n").toStdString();
    EXPECT_EQ(screen.last(), ">>> Enter an option (poweroff/reboot) , or \"c\" to return:") << joined(screen);
    EXPECT_TRUE(
        screen.join('\n').contains("Please eject the SD card, the device will reboot and startup from eMMC Flash."))
        << joined(screen);

    // The status lines follow the same run: the low format the console's
    // yes asks for, then the finish.
    EXPECT_TRUE(board->waitForOutput("Finish!,", 10000));
    const std::string out = board->standardOutput();
    const size_t format = out.find("Installing Debian, ,Formatting,Done");
    const size_t finish = out.find("Finish!,");
    EXPECT_NE(format, std::string::npos) << out;
    EXPECT_NE(finish, std::string::npos) << out;
    EXPECT_LT(format, finish);

    // "c" leads back to the main menu; the flash is checked from outside.
    console.send("c");
    EXPECT_TRUE(console.waitForScreen(boardtest::isMainMenu, 20000, &screen)) << joined(screen);
    installboard::expectPartmapWritten(board->flashLoop(), media / "expanded");
}
