// The OS-selection screen of the real program on the simulated board: what
// the card and the USB drive offer and in which order, the configuration
// written after the first scan, the automatic installation, the console main
// menu and its answers, and a USB drive coming and going while it runs.
#include "tests/screens/osselect_board_support.h"
#include "tests/screens/screens_support.h"

#include "board/util.h"
#include "board/globals.h"
#include "shell/vellixconf.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using boardtest::BoardConsole;
using boardtest::joined;
using boardtest::put;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{

// Commands hidden in names and titles; each would leave this file behind.
const char *const kMarker = "vellix-pwned";

// USB drive: four of the five folders of a root file system (so it is still
// scanned), single images at its top, a set for this board, one restricted
// to it, one for another board, a set at level 2 and one at level 3, hidden
// and linked entries.
void layUdisk(const std::string &d, bool rootFileSystem)
{
    for (const char *dir : {"bin", "dev", "usr", "root"})
        sh("mkdir -p " + shq(d + "/" + dir));
    if (rootFileSystem)
        sh("mkdir -p " + shq(d + "/home"));
    put(d, "whole.raw");
    put(d, "image.gz");
    put(d, "disk.img");
    put(d, ".hidden.raw");
    put(d, ".debian-hidden/partmap.txt");
    sh("ln -s whole.raw " + shq(d + "/link.raw") + " && ln -s ubuntu-focal " + shq(d + "/linkset"));
    put(d, "ubuntu-focal/partmap.txt");
    put(d, "ubuntu-focal/boot.img");
    put(d, "ubuntu-focal/rootfs.img");
    put(d, "ubuntu-focal/info.conf", "title=Ubuntu Focal\n");
    put(d, "debian-mine/partmap.txt");
    put(d, "debian-mine/info.conf", "title=Debian for W8L\nrequire-board=Kelvra-W8L\n");
    put(d, "ubuntu-other/partmap.txt");
    put(d, "ubuntu-other/info.conf", "title=Ubuntu for G8\nrequire-board=Kelvra-G8\n");
    put(d, "deep/buildroot-2024/partmap.txt");
    put(d, "deep/lvl2/alpine-edge/partmap.txt");
}

// Installer card: the board's recommended set (a parameter.txt layout), a
// set and single images whose names and titles a shell would run, and a
// folder of images without a layout file.
void layCard(const std::string &d)
{
    put(d, "halverinwrt24/parameter.txt");
    put(d, "halverinwrt24/boot.img");
    put(d, "halverinwrt24/uboot.img");
    put(d, "halverinwrt24/info.conf", "title=HalverinWrt 24\n");
    put(d, "openwrt it's \"x\"/partmap.txt");
    put(d, "openwrt it's \"x\"/info.conf",
        std::string("title=OpenWrt $(touch /tmp/") + kMarker + ") `touch /" + kMarker + "`\n");
    put(d, std::string("it's \"q\" $(touch ") + kMarker + ") `touch " + kMarker + "`.gz");
    put(d, std::string("$(touch /tmp/") + kMarker + ").raw");
    put(d, "split/boot.img");
    put(d, "split/rootfs.img");
    put(d, "split/idbloader.img");
}

bool markerLeft(const SimBoard &board)
{
    const std::string m = kMarker;
    const bool inside = board.runInside("test -e /" + m + " || test -e /tmp/" + m + " || test -e /mnt/sdcard/" + m +
                                        " || test -e /mnt/udisk/" + m) == 0;
    const bool outside = sh("test -e " + shq("/tmp/" + m) + " || test -e " + shq("/" + m)) == 0;
    return inside || outside;
}

SimBoardOptions boardWith(const testsupport::TempDir &media, std::vector<std::string> env = {})
{
    SimBoardOptions o;
    o.cardDir = media / "card";
    o.udiskDir = media / "udisk";
    o.env = std::move(env);
    o.env.push_back("XDG_RUNTIME_DIR=/tmp");
    return o;
}

} // namespace

TEST(OSSelectOnBoard, OrderOfTheListConfigurationWrittenAndNothingRunFromNames)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const QString pwnedGz = QString("it's \"q\" $(touch %1) `touch %1`.gz").arg(kMarker);
    const QString pwnedRaw = QString("%1).raw").arg(kMarker);
    const QString pwnedRawId = QString("$(touch /tmp/%1).raw").arg(kMarker);
    const QString openwrtTitle = QString("OpenWrt $(touch /tmp/%1) `touch /%1`").arg(kMarker);
    const struct Case {
        bool rootFileSystem;
        QStringList titles;
        QStringList ids;
    } cases[] = {
        // Ascending OS type; the single images (one type) in the order the
        // list's quicksort leaves them; the recommended set first.
        {false,
         {"HalverinWrt 24", "Ubuntu Focal", openwrtTitle, "Debian for W8L", "Buildroot", "rootfs.img", pwnedRaw,
          pwnedGz, "boot.img", "whole.raw", "disk.img", "image.gz"},
         {"halverinwrt24", "/mnt/udisk/ubuntu-focal", "openwrt it's \"x\"", "/mnt/udisk/debian-mine",
          "/mnt/udisk/deep/buildroot-2024", "split/rootfs.img", pwnedRawId, pwnedGz, "split/boot.img",
          "/mnt/udisk/whole.raw", "/mnt/udisk/disk.img", "/mnt/udisk/image.gz"}},
        // A USB drive that looks like a root file system offers nothing.
        {true,
         {"HalverinWrt 24", openwrtTitle, "rootfs.img", pwnedGz, pwnedRaw, "boot.img"},
         {"halverinwrt24", "openwrt it's \"x\"", "split/rootfs.img", pwnedGz, pwnedRawId, "split/boot.img"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.rootFileSystem ? "USB drive like a root file system" : "USB drive scanned");
        testsupport::TempDir media("media");
        layUdisk(media / "udisk", c.rootFileSystem);
        layCard(media / "card");
        VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media));
        BoardConsole console(*board);
        ASSERT_TRUE(console.attach()) << board->output();
        // The scan writes the configuration before it puts its list on the
        // console: a main menu of other entries (an earlier screen) comes
        // before the file.
        QStringList screen;
        ASSERT_TRUE(console.waitForScreen(
            [&](const QStringList &s) { return boardtest::isMainMenu(s) && boardtest::menuEntries(s) == c.titles; },
            60000, &screen))
            << joined(screen);

        // The configuration file the first scan wrote on the card, line for
        // line the template with every set's id in list order.
        std::string written;
        ASSERT_EQ(board->runInside("cat /mnt/sdcard/vellix.conf", &written), 0);
        testsupport::TempDir expected("conf");
        {
            const testsupport::RunningBoard templateBoard("Kelvra-W8L"); // the template depends on the board
            genVellixConf(QString::fromStdString(expected / "vellix.conf"), c.ids.join(", "), QString(), false, "auto",
                          QString(), false, false, false, false);
        }
        EXPECT_EQ(written, testsupport::read_file(expected / "vellix.conf"));
        EXPECT_NE(written.find("; Available values: " + c.ids.join(", ").toStdString() + "\n"), std::string::npos);

        EXPECT_FALSE(markerLeft(*board)) << "a name or a title was run by a shell";
    }
}

TEST(OSSelectOnBoard, ConsoleMainMenuAndTheAnswersItTakes)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    put(media / "card", "halverinwrt24/parameter.txt");
    put(media / "card", "halverinwrt24/info.conf", "title=HalverinWrt 24\n");
    put(media / "udisk", "ubuntu-focal/partmap.txt");
    VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media, {"debug_vellix=1"}));
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 60000, &screen)) << joined(screen);

    const QString split(70, '-');
    const QStringList head{split,
                           "  Vellix " + getVellixVersion() + " running on Kelvra-W8L",
                           "    Doc: " VELLIX_PRODUCT_DOC_URL,
                           "    eMMC Flash: " + Util::size_human(1048576LL * 1024),
                           split,
                           "  # Select an OS to install:",
                           "    1) HalverinWrt 24",
                           "    2) Ubuntu",
                           "   ",
                           "  # Select your backup target device:"};
    ASSERT_GE(screen.size(), head.size());
    EXPECT_EQ(screen.mid(0, head.size()), head) << joined(screen);
    // The backup lines depend on the backup screen; the menu from the
    // automatic job on is fixed.
    const qsizetype job = screen.indexOf("  # Configure automatic job:");
    ASSERT_GT(job, 0) << joined(screen);
    EXPECT_EQ(screen.at(job - 1), "   ");
    const QStringList tail{"  # Configure automatic job:",
                           "    aui) Automatic installing (Curr:Off)",
                           "   ",
                           "  # Format drive",
                           "    fud) Re-layout and format USB Disk",
                           "    ftf) Format TF card to its original size",
                           split};
    EXPECT_EQ(screen.mid(job, tail.size()), tail) << joined(screen);
    const QString prompt = screen.last();
    EXPECT_TRUE(prompt.startsWith(">>> Enter an option (1/2/tf/usb/")) << prompt.toStdString();
    EXPECT_TRUE(prompt.endsWith("/aui/fud/ftf), press ctrl+c to exit:")) << prompt.toStdString();
    EXPECT_EQ(screen.size(), job + tail.size() + 1);

    // Answers the main menu does not list are refused, and change nothing.
    for (const char *answer : {"yes", "3", "no", "format"}) {
        console.send(answer);
        EXPECT_TRUE(board->waitForOutput(std::string("    ") + answer + " is not allowed ", 60000)) << answer << "\n"
                                                                                                    << board->output();
    }
    EXPECT_EQ(console.screen(), screen);
    EXPECT_EQ(board->calls("reboot"), "");

    // A listed answer in any letter case is taken.
    console.send(" REBOOT ");
    QDeadlineTimer deadline(60000);
    while (board->calls("reboot").empty() && !deadline.hasExpired())
        QThread::msleep(100);
    EXPECT_EQ(board->calls("reboot"), "\n");
}

TEST(OSSelectOnBoard, AutoStartTakesThePathOfTheLcdKey)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    layCard(media / "card");
    put(media / "card", "vellix.conf", "autoStart=split/boot.img\n[UI]\nwelcomeMessage=auto\n");
    put(media / "udisk", "ubuntu-focal/partmap.txt");
    VELLIX_SIMBOARD_OR_SKIP(board, boardWith(media, {"debug_vellix=1"}));
    // The marked single image goes to the install detail screen, as LCD key
    // 2 would send it.
    ASSERT_TRUE(board->waitForOutput("TDownloadDetailWidget::loadUIForOS os=", 60000)) << board->output();
    const std::string out = board->output();
    const std::string after = out.substr(out.find("TDownloadDetailWidget::loadUIForOS os="));
    EXPECT_NE(after.find("15"), std::string::npos) << after;
    EXPECT_NE(after.find("\"boot.img\""), std::string::npos) << after;
    EXPECT_NE(after.find("\"/mnt/sdcard/split\""), std::string::npos) << after;
    EXPECT_EQ(after.find("TDownloadDetailWidget::loadUIForOS os=", 1), std::string::npos) << "started once: " << after;
    EXPECT_FALSE(markerLeft(*board));
}

TEST(OSSelectOnBoard, UsbDriveFollowsKernelHotPlugEventsOnly)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    put(media / "card", "halverinwrt24/parameter.txt");
    put(media / "card", "halverinwrt24/info.conf", "title=HalverinWrt 24\n");
    put(media / "udisk", "ubuntu-focal/partmap.txt");
    put(media / "udisk", "ubuntu-focal/info.conf", "title=Ubuntu Focal\n");
    SimBoardOptions options = boardWith(media, {"debug_vellix=1"});
    options.privateNet = true;
    options.udiskUnplugged = true;
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    BoardConsole console(*board);
    ASSERT_TRUE(console.attach()) << board->output();
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(boardtest::isMainMenu, 60000, &screen)) << joined(screen);
    EXPECT_EQ(boardtest::menuEntries(screen), QStringList{"HalverinWrt 24"});
    const auto udiskMounted = [&] { return board->runInside("grep -q ' /mnt/udisk ' /proc/mounts") == 0; };
    EXPECT_FALSE(udiskMounted());

    // The drive is in, but a program's message is no kernel event.
    ASSERT_EQ(board->plugUdisk(true), 0);
    const std::string usbAdd("add@/devices/platform/fc800000.usb/usb1/1-1\0ACTION=add\0"
                             "DEVPATH=/devices/platform/fc800000.usb/usb1/1-1\0SUBSYSTEM=usb\0",
                             113);
    ASSERT_EQ(board->sendUevent(usbAdd), 0);
    EXPECT_FALSE(board->waitForOutput("udiskStateChanged", 2000)) << board->output();
    EXPECT_FALSE(udiskMounted());

    // The kernel's own event for a device whose path holds "usb".
    ASSERT_EQ(board->runInside("ip link add usb0 type bridge"), 0);
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return boardtest::menuEntries(s) == QStringList{"HalverinWrt 24", "Ubuntu Focal"};
        },
        60000, &screen))
        << joined(screen) << "\n"
        << board->output();
    EXPECT_TRUE(udiskMounted());
    EXPECT_TRUE(board->waitForOutput("udiskStateChanged", 60000)) << "the check that the program's message missed";
    EXPECT_TRUE(board->waitForOutput("\"mount sda to /mnt/udisk\"", 60000)) << board->output();
    EXPECT_TRUE(screen.contains("    fud) Re-layout and format USB Disk"));

    // Pulled out: unmounted, and the list follows.
    ASSERT_EQ(board->plugUdisk(false), 0);
    ASSERT_EQ(board->runInside("ip link del usb0"), 0);
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return boardtest::menuEntries(s) == QStringList{"HalverinWrt 24"}; }, 60000,
        &screen))
        << joined(screen) << "\n"
        << board->output();
    QDeadlineTimer deadline(60000);
    while (udiskMounted() && !deadline.hasExpired())
        QThread::msleep(200);
    EXPECT_FALSE(udiskMounted());
    EXPECT_TRUE(board->waitForOutput("\"umount /mnt/udisk\"", 60000)) << board->output();
    EXPECT_FALSE(screen.contains("    fud) Re-layout and format USB Disk"));
}
