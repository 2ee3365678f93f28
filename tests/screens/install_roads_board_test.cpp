// Every road of an installation, run to its end by the real program on the
// simulated board (whose partitions are the kernel's own partitions of each
// disk), unattended or, where a road has no unattended form, by a finger,
// and its disks read back afterwards with outside tools only: the table
// (sfdisk, sgdisk -v), every file system (e2fsck -fn) and every image byte
// for byte at its offset. One case a road, so that the roads run side by
// side.
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/engine/tables/part_io.h"
#include "tests/screens/install_board_support.h"
#include "tests/screens/screen_board_support.h"
#include "tests/screens/screen_shapes.h"
#include "tests/support/simboard.h"
#include "tests/support/x_display.h"

#include <QDeadlineTimer>

#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <sys/stat.h>

using testsupport::MiB;
using testsupport::pattern_bytes;
using testsupport::same_range;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
// An image (its path below the test's media folder) that must stand on a
// disk of the board (flash.img, ufsboot.img) byte for byte from a byte
// offset on.
struct Placed {
    std::string disk, image;
    long long offset;
    long long length = 0; // of the image's first bytes that must stand there; 0: all of it
};

// Starts the program on the board and drives the run to where the program
// ends by itself.
using Drive = void (*)(SimBoardOptions options, std::unique_ptr<SimBoard> *board);

struct Road {
    const char *name;
    const char *board;
    // Lays the set into card (the card's contents) and says where each of
    // its images must land; the path given to -i is returned.
    std::function<std::string(const std::string &card, const std::string &scratch, std::vector<Placed> *placed)> lay;
    const char *label; // of the flash's table: "gpt" or "dos"
    int fileSystems;   // how many ext file systems the flash holds at least
    std::function<void(const SimBoard &board, const std::string &card)> more;
    Drive drive = nullptr; // nullptr: unattended, "-i SET --auto-exit"
    enum Ufs {
        UfsAsBuilt,
        // The UFS device fresh from the factory, provisioned by the first
        // run, whose set is installed a second time onto the provisioned
        // device; the flash (its main unit) is read back at its own sector
        // size.
        UfsProvisioned,
        // Fresh from the factory, and left so by a road that writes nothing
        // to it.
        UfsLeftFresh,
    } ufs = UfsAsBuilt;
};

// A Rockchip parameter text of the given mode line over the default layout
// of the simulated board's sets.
std::string parameterText(const std::string &modeLine,
                          const std::string &parts = "0x00002000@0x00004000(uboot),0x00008000@0x00008000(boot),"
                                                     "-@0x00018000(rootfs:grow)")
{
    return "FIRMWARE_VER: 1.0\nMACHINE_MODEL: simboard\nMACHINE_ID: 007\n" + modeLine +
           "MAGIC: 0x5041524B\nATAG: 0x00200800\nMACHINE: 0xffffffff\nCHECK_MASK: 0x80\n"
           "CMDLINE: mtdparts=rk29xxnand:" +
           parts + "\n";
}

// A parameter set: idbloader, u-boot, a raw boot image and an ext4 root.
void layParameterSet(const std::string &dir, const std::string &text)
{
    ASSERT_EQ(sh("mkdir -p " + shq(dir)), 0);
    write_file(dir + "/info.conf", "title=Roads Debian\n");
    write_file(dir + "/parameter.txt", text);
    write_file(dir + "/idbloader.img", pattern_bytes(64 * 1024, 11));
    write_file(dir + "/uboot.img", pattern_bytes(128 * 1024, 12));
    write_file(dir + "/boot.img", pattern_bytes(MiB, 13));
    ASSERT_EQ(sh("mke2fs -q -F -t ext4 -L rootfs " + shq(dir + "/rootfs.img") + " 8M"), 0);
}

std::string flashOf(const SimBoard &board)
{
    return board.work() + "/disks/flash.img";
}

// e2fsck -fn over every partition of the disk file that holds an ext file
// system, its table read from node (the file, or a device over it with the
// disk's own sector size); the number checked.
int checkFileSystems(const std::string &disk, const std::string &scratch, const std::string &node, int sector)
{
    int checked = 0;
    const partio::sfdisk_table table = partio::sfdisk_json(node);
    for (const partio::sfdisk_part &p : table.parts) {
        const std::string part = scratch + "/part";
        EXPECT_EQ(sh("dd if=" + shq(disk) + " of=" + shq(part) + " bs=" + std::to_string(sector) +
                     " skip=" + std::to_string(p.start) + " count=" + std::to_string(p.size) + " 2>/dev/null"),
                  0);
        std::string type;
        sh("blkid -p -o value -s TYPE " + shq(part), &type);
        if (type.rfind("ext", 0) == 0) {
            std::string out;
            EXPECT_EQ(sh("e2fsck -fn " + shq(part) + " 2>&1", &out), 0) << "partition at " << p.start << "\n" << out;
            checked++;
        }
        sh("rm -f " + shq(part));
    }
    return checked;
}

// A ROCKNIX set for the board whose u-boot and device tree are named: its
// boot partition (the first, at 4 MiB) holds a boot menu whose FDT line
// names another device tree.
std::string layRocknixSet(const std::string &card, const std::string &scratch, const std::string &uboot,
                          const std::string &dtb, std::vector<Placed> *placed)
{
    const std::string set = card + "/rocknix";
    const std::string tree = scratch + "/boot-tree";
    EXPECT_EQ(sh("mkdir -p " + shq(set) + " " + shq(tree + "/extlinux")), 0);
    write_file(tree + "/extlinux/extlinux.conf", "LABEL ROCKNIX\n  LINUX /KERNEL\n  FDT /rk3576-old.dtb\n"
                                                 "  APPEND boot=LABEL=ROCKNIX quiet fbcon=rotate:1 console=tty0\n");
    write_file(tree + "/KERNEL", pattern_bytes(64 * 1024, 21));
    EXPECT_EQ(sh("mke2fs -q -F -t ext4 -d " + shq(tree) + " " + shq(set + "/boot.img") + " 8M"), 0);
    write_file(set + "/info.conf", "title=Roads ROCKNIX\n");
    write_file(set + "/rocknix_idbloader.img", pattern_bytes(64 * 1024, 22));
    write_file(set + "/" + uboot, pattern_bytes(300 * 1024, 23));
    write_file(set + "/" + dtb, pattern_bytes(3000, 24));
    write_file(set + "/partmap.txt", "flash=mmc,0:boot:ext4:0x400000,0x800000:boot.img;\n");
    *placed = {{"flash.img", "card/rocknix/" + uboot, 32768}};
    return "/mnt/sdcard/rocknix";
}

// The boot menu of the first partition loads the board's device tree, which
// lies beside it.
void expectRocknixMenu(const SimBoard &board, const std::string &card, const std::string &dtb)
{
    const std::string flash = flashOf(board);
    const std::string part = board.work() + "/rocknix-boot.img";
    ASSERT_EQ(sh("dd if=" + shq(flash) + " of=" + shq(part) + " bs=1M skip=4 count=8 2>/dev/null"), 0);
    std::string menu, copied;
    sh("debugfs -R 'cat /extlinux/extlinux.conf' " + shq(part) + " 2>/dev/null", &menu);
    sh("debugfs -R " + shq("cat /" + dtb) + " " + shq(part) + " 2>/dev/null", &copied);
    EXPECT_NE(menu.find("  FDT /" + dtb + "\n"), std::string::npos) << menu;
    EXPECT_EQ(menu.find("fbcon=rotate:1"), std::string::npos) << menu;
    EXPECT_TRUE(copied == testsupport::read_file(card + "/rocknix/" + dtb)) << "the device tree was not copied";
}

// A parameter set in GPT mode; its idbloader lands on the disk named.
Road gptParameterRoad(const char *name, const char *board, const char *idbloaderDisk)
{
    return {name,
            board,
            [idbloaderDisk](const std::string &card, const std::string &, std::vector<Placed> *placed) {
                layParameterSet(card + "/set", parameterText("TYPE: GPT\n"));
                *placed = {{idbloaderDisk, "card/set/idbloader.img", 64 * 512},
                           {"flash.img", "card/set/uboot.img", 0x4000 * 512},
                           {"flash.img", "card/set/boot.img", 0x8000LL * 512}};
                return std::string("/mnt/sdcard/set");
            },
            "gpt",
            1,
            nullptr};
}

// The overlay image that the flash holds from the byte offset on, whole
// (its header gives its length): not the set's own, and every overlay in it,
// applied to a base tree, hands the kernel the extra arguments.
void expectRebuiltOverlay(const std::string &flash, long long offset, const std::string &original,
                          const std::vector<std::string> &arguments)
{
    std::string head;
    sh("dd if=" + shq(flash) + " bs=512 skip=" + std::to_string(offset / 512) + " count=1 2>/dev/null", &head);
    ASSERT_GE(head.size(), 8u);
    const uint32_t total = static_cast<uint32_t>(static_cast<unsigned char>(head[4])) << 24 |
                           static_cast<uint32_t>(static_cast<unsigned char>(head[5])) << 16 |
                           static_cast<uint32_t>(static_cast<unsigned char>(head[6])) << 8 |
                           static_cast<uint32_t>(static_cast<unsigned char>(head[7]));
    ASSERT_LT(total, 16u * MiB) << "no overlay image on the flash";
    std::string image;
    sh("dd if=" + shq(flash) + " bs=512 skip=" + std::to_string(offset / 512) +
           " count=" + std::to_string((total + 511) / 512) + " 2>/dev/null | head -c " + std::to_string(total),
       &image);
    EXPECT_NE(image, original.substr(0, image.size())) << "the set's own overlay image was written";
    dtbocheck::DtImage parsed;
    std::string why;
    ASSERT_TRUE(dtbocheck::parse_dt_image(image, &parsed, &why)) << why;
    ASSERT_FALSE(parsed.entries.empty());
    TempDir work("apply");
    const std::string base = dtbocheck::make_base_dtb(work);
    for (size_t i = 0; i < parsed.entries.size(); ++i) {
        SCOPED_TRACE("overlay " + std::to_string(i));
        const std::string blob = work / ("entry" + std::to_string(i) + ".dtbo");
        write_file(blob, parsed.entries[i].blob);
        const std::string merged = dtbocheck::apply_overlay(work, base, blob, &why);
        ASSERT_FALSE(merged.empty()) << why;
        std::string args;
        ASSERT_TRUE(dtbocheck::fdtget(merged, "/chosen", "bootargs_ext", "", &args));
        for (const std::string &want : arguments)
            EXPECT_NE((" " + args + " ").find(" " + want + " "), std::string::npos) << want << " in " << args;
    }
}

// A whole-disk image of 6 MiB (an MBR, one ext4 partition labelled rootfs)
// as the file of the given name on the card, made from the disk by the
// command given, with a folder of restore scripts beside it that the end of
// the run executes.
Road wholeDiskRoad(const char *name, const char *file, const char *make)
{
    return {name,
            "rk3568-emmc",
            [file, make](const std::string &card, const std::string &scratch, std::vector<Placed> *placed) {
                const std::string disk = scratch + "/disk.img";
                installboard::layWholeDisk(disk);
                const std::string image = card + "/" + file;
                EXPECT_EQ(sh(std::string(make) + " " + shq(disk) + " > " + shq(image)), 0);
                EXPECT_EQ(sh("mkdir -p " + shq(image + ".d")), 0);
                write_file(image + ".d/01-mark.sh", "#!/bin/sh\necho restored >> /tmp/restore.marks\n");
                EXPECT_EQ(chmod((image + ".d/01-mark.sh").c_str(), 0755), 0);
                // The scripts' run mounts the file system, which changes its
                // times: the table area byte for byte, e2fsck the rest.
                *placed = {{"flash.img", "disk.img", 0, MiB}};
                return "/mnt/sdcard/" + std::string(file);
            },
            "dos",
            1,
            [](const SimBoard &board, const std::string &) {
                EXPECT_EQ(testsupport::read_file(board.work() + "/tmp/restore.marks"), "restored\n");
            }};
}

// A finger's pick in the summary: the device button of that index (0 the
// boot device's, 1 the system device's) opens its dialog, which offers the
// onboard flash, the USB drive and the skip; the offer of that index (-1:
// the last, the skip) is taken.
struct DevicePick {
    int button, offer;
};

// A split set on the card, the only one of the menu: a finger opens it,
// makes the picks in the summary's dialogs and takes "Next"; the program
// ends by itself once the run is done.
void splitSetByTouch(SimBoardOptions options, std::unique_ptr<SimBoard> *board, const std::vector<DevicePick> &picks)
{
    options.args = {"--auto-exit"};
    // The USB drive holds no set of its own, so that the set is the menu's one.
    options.noUdisk = false;
    options.udiskDir = options.cardDir + "/../udisk";
    ASSERT_EQ(sh("mkdir -p " + shq(options.udiskDir)), 0);
    std::unique_ptr<testsupport::XScreen> x;
    std::unique_ptr<boardtest::BoardConsole> console;
    ASSERT_NO_FATAL_FAILURE(boardtest::startOnScreen(QSize(800, 480), options, &x, board, &console));
    if (testing::Test::IsSkipped())
        return;
    QStringList screen;
    ASSERT_TRUE(console->waitForScreen(
        [](const QStringList &s) {
            return boardtest::isMainMenu(s) && boardtest::menuEntries(s) == QStringList{"Split Debian"};
        },
        120000, &screen))
        << boardtest::joined(screen) << (*board)->output();
    QList<QRect> sets;
    boardtest::stillButtons(*x, boardtest::osButtons, &sets);
    ASSERT_EQ(sets.size(), 1) << "one button for the one set";
    x->tap(sets.first().center());
    ASSERT_TRUE(console->waitForScreen(boardtest::isSummary, 60000, &screen))
        << boardtest::joined(screen) << (*board)->output();

    // The summary's device buttons stand below its title, the boot device's
    // first, the system device's second.
    const auto anyGrey = [](const QImage &shot) { return boardtest::greyButtons(shot, false, 50); };
    QList<QRect> devices;
    const QImage shot = boardtest::stillButtons(*x, anyGrey, &devices);
    const QRect next = boardtest::areaOf(shot, boardtest::kBlue);
    ASSERT_FALSE(next.isEmpty()) << "no Next button";
    ASSERT_GE(devices.size(), 2) << "no device buttons on the summary";
    const auto dialogButtons = [&](const QImage &s) {
        QList<QRect> added;
        for (const QRect &r : anyGrey(s))
            if (!devices.contains(r))
                added << r;
        return added;
    };
    for (const DevicePick &pick : picks) {
        x->tap(devices[pick.button].center());
        QList<QRect> offered;
        QDeadlineTimer opened(60000);
        while (offered.size() != 3 && !opened.hasExpired())
            boardtest::stillButtons(*x, dialogButtons, &offered);
        ASSERT_EQ(offered.size(), 3) << "onboard flash, USB drive and skip\n" << (*board)->output();
        x->tap(offered[pick.offer < 0 ? offered.size() - 1 : pick.offer].center());
        QDeadlineTimer closed(60000);
        QImage now;
        do
            now = x->grab();
        while (!dialogButtons(now).isEmpty() && !closed.hasExpired());
        ASSERT_TRUE(dialogButtons(now).isEmpty()) << "the dialog did not close";
    }
    x->tap(next.center());
    // A guard only: the run ends by itself, while the screen still stands.
    ASSERT_EQ((*board)->waitForExit(300000), 0) << (*board)->output();
}

// The split road has no unattended form: the USB drive as the system device.
void splitByTouch(SimBoardOptions options, std::unique_ptr<SimBoard> *board)
{
    splitSetByTouch(std::move(options), board, {{1, 1}});
}

// A split set with no boot device: the skip for the boot device, the USB
// drive for the system device.
void nullBootByTouch(SimBoardOptions options, std::unique_ptr<SimBoard> *board)
{
    splitSetByTouch(std::move(options), board, {{0, -1}, {1, 1}});
}

const Road kRoads[] = {
    {"RocknixOnEmmc", "rk3576-emmc",
     [](const std::string &card, const std::string &scratch, std::vector<Placed> *placed) {
         return layRocknixSet(card, scratch, "Kelvra_W23L_uboot.bin", "rk3576-kelvra5-rev02.dtb", placed);
     },
     "dos", 1,
     [](const SimBoard &board, const std::string &card) {
         expectRocknixMenu(board, card, "rk3576-kelvra5-rev02.dtb");
     }},
    {"RocknixOnUfs", "rk3576-ufs",
     [](const std::string &card, const std::string &scratch, std::vector<Placed> *placed) {
         const std::string path =
             layRocknixSet(card, scratch, "Kelvra_G8_uboot.bin", "rk3576-kelvra5-rev01.dtb", placed);
         placed->push_back({"ufsboot.img", "card/rocknix/rocknix_idbloader.img", 64 * 512});
         return path;
     },
     "dos", 1,
     [](const SimBoard &board, const std::string &card) {
         expectRocknixMenu(board, card, "rk3576-kelvra5-rev01.dtb");
     }},
    gptParameterRoad("ParameterGpt", "rk3568-emmc", "flash.img"),
    {"ParameterLegacy", "rk3568-emmc",
     [](const std::string &card, const std::string &, std::vector<Placed> *placed) {
         layParameterSet(card + "/set", parameterText("MANUFACTURER: RK3568\n"));
         // The partitions lie past the parameter area of 8192 sectors.
         *placed = {{"flash.img", "card/set/idbloader.img", 64 * 512},
                    {"flash.img", "card/set/uboot.img", (0x4000 + 8192) * 512LL},
                    {"flash.img", "card/set/boot.img", (0x8000 + 8192) * 512LL},
                    {"flash.img", "card/set/rootfs.img", (0x18000 + 8192) * 512LL}};
         return "/mnt/sdcard/set";
     },
     "gpt", 0,
     [](const SimBoard &board, const std::string &card) {
         // The PARM block: its magic, the text's length, the text as it
         // stands in the file.
         const std::string text = testsupport::read_file(card + "/set/parameter.txt");
         std::string head;
         sh("dd if=" + shq(flashOf(board)) + " bs=512 skip=8192 count=1 2>/dev/null | head -c " +
                std::to_string(8 + text.size()),
            &head);
         ASSERT_EQ(head.size(), 8 + text.size());
         EXPECT_EQ(head.substr(0, 4), "PARM");
         const auto length = static_cast<unsigned char>(head[4]) | static_cast<unsigned char>(head[5]) << 8;
         EXPECT_EQ(static_cast<size_t>(length), text.size());
         EXPECT_EQ(head.substr(8), text);
     }},
    {"NoLowFormatNoResizefs", "rk3568-emmc",
     [](const std::string &card, const std::string &, std::vector<Placed> *placed) {
         layParameterSet(card + "/set", parameterText("TYPE: GPT\n"));
         write_file(card + "/set/NO_LOW_FORMAT", "");
         write_file(card + "/set/NO_RESIZEFS", "");
         // Not grown: the root file system stays as the image has it.
         *placed = {{"flash.img", "card/set/idbloader.img", 64 * 512},
                    {"flash.img", "card/set/uboot.img", 0x4000 * 512},
                    {"flash.img", "card/set/boot.img", 0x8000LL * 512},
                    {"flash.img", "card/set/rootfs.img", 0x18000LL * 512}};
         return "/mnt/sdcard/set";
     },
     "gpt", 1, nullptr},
    // The set's extra kernel arguments reach the kernel through its overlay
    // image, rebuilt for this installation: the dtbo partition holds the
    // rebuilt image, not the set's own.
    {"OverlayRebuiltWithExtraArguments", "rk3568-emmc",
     [](const std::string &card, const std::string &, std::vector<Placed> *placed) {
         layParameterSet(card + "/set", parameterText("TYPE: GPT\n", "0x00002000@0x00004000(uboot),"
                                                                     "0x00000800@0x00006000(dtbo),"
                                                                     "0x00008000@0x00008000(boot),"
                                                                     "-@0x00018000(rootfs:grow)"));
         write_file(card + "/set/info.conf", "title=Roads Debian\nbootargs-ext=quiet loglevel=3\n");
         write_file(card + "/set/dtbo.img", pattern_bytes(64 * 1024, 14));
         *placed = {{"flash.img", "card/set/idbloader.img", 64 * 512},
                    {"flash.img", "card/set/uboot.img", 0x4000 * 512},
                    {"flash.img", "card/set/boot.img", 0x8000LL * 512}};
         return std::string("/mnt/sdcard/set");
     },
     "gpt", 1,
     [](const SimBoard &board, const std::string &card) {
         expectRebuiltOverlay(flashOf(board), 0x6000LL * 512, testsupport::read_file(card + "/set/dtbo.img"),
                              {"quiet", "loglevel=3", "bootdev=/dev/mmcblk2"});
     }},
    {"PartmapWithEnv", "h3-emmc",
     [](const std::string &card, const std::string &scratch, std::vector<Placed> *placed) {
         installboard::layPartmapSet(card + "/set", scratch + "/expanded", "Roads Debian");
         // Extra kernel arguments reach the kernel only through an overlay
         // image, which a partmap set has not: the environment stays the set's.
         write_file(card + "/set/info.conf", "title=Roads Debian\nbootargs-ext=quiet loglevel=3\n");
         write_file(card + "/set/env.conf", "bootargs=console=ttyS0 data=/dev/mmcblk1p3\nbootdelay=1\n");
         for (const installboard::Region &r : installboard::kRegions)
             placed->push_back({"flash.img", std::string("expanded/") + r.image, r.start * 512});
         return "/mnt/sdcard/set";
     },
     "dos", 0,
     [](const SimBoard &board, const std::string &) {
         // The boot-loader environment was set on the flash, from a file
         // holding the set's environment.
         const std::string calls = testsupport::read_file(board.work() + "/tmp/fw_setenv.calls");
         EXPECT_NE(calls.find("/dev/mmcblk1 -s "), std::string::npos) << calls;
         EXPECT_EQ(testsupport::read_file(board.work() + "/tmp/fw_setenv.env"),
                   "bootargs=console=ttyS0 data=/dev/mmcblk1p3\nbootdelay=1\n");
     }},
    {"AndroidSparse", "h3-emmc",
     [](const std::string &card, const std::string &scratch, std::vector<Placed> *placed) {
         const std::string set = card + "/android";
         sh("mkdir -p " + shq(set));
         write_file(set + "/boot.img", pattern_bytes(MiB, 5));
         // A file system that the end of the run grows: read back by e2fsck.
         EXPECT_EQ(sh("mke2fs -q -F -t ext4 -L system " + shq(scratch + "/system.raw") + " 4M && img2simg " +
                      shq(scratch + "/system.raw") + " " + shq(set + "/system.img") + " 4096"),
                   0);
         write_file(set + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n"
                                          "flash=mmc,0:system:ext4:0x300000,0x800000:system.img;\n");
         *placed = {{"flash.img", "card/android/boot.img", 0x100000}};
         return "/mnt/sdcard/android";
     },
     "dos", 1, nullptr},
    // The idbloader goes to the UFS device's boot unit.
    gptParameterRoad("UfsIdbloaderOnTheBootUnit", "rk3576-ufs", "ufsboot.img"),
    // A UFS device fresh from the factory, provisioned and installed in one
    // run: its main unit then has 4096-byte blocks and 16 MiB less room.
    [] {
        Road road = gptParameterRoad("UfsFreshFromTheFactory", "rk3576-ufs", "ufsboot.img");
        road.ufs = Road::UfsProvisioned;
        return road;
    }(),
    // No boot device, the root file system onto a USB drive: a fresh UFS
    // device, which nothing of the road writes, is not provisioned either.
    {"UfsFreshWithNoBootDevice", "rk3576-ufs",
     [](const std::string &card, const std::string &, std::vector<Placed> *placed) {
         boardtest::laySplitSet(card + "/split", "Split Debian");
         *placed = {{"udisk.img", "card/split/rootfs.img", 0x4000LL * 512}};
         return std::string("/mnt/sdcard/split");
     },
     "gpt", 0,
     [](const SimBoard &board, const std::string &) {
         EXPECT_EQ(testsupport::read_file(board.work() + "/records/ufs-rescan.calls"), "");
         EXPECT_FALSE(testsupport::file_size_of(board.work() + "/disks/ufsboot.img") > 0) << "a boot unit appeared";
         const std::string device = testsupport::read_file(board.work() + "/ufs/device");
         ASSERT_EQ(device.size(), 89u);
         EXPECT_EQ(device[6], 1) << "bNumberLU";
         const std::string verify = partio::sgdisk_verify(board.work() + "/disks/udisk.img");
         EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
     },
     nullBootByTouch, Road::UfsLeftFresh},
    // Boot loader and kernel on the flash, the root file system on the USB
    // drive from its first partition on, each disk with a table of its own.
    {"SplitOverTheFlashAndAUsbDrive", "rk3568-emmc",
     [](const std::string &card, const std::string &, std::vector<Placed> *placed) {
         boardtest::laySplitSet(card + "/split", "Split Debian");
         *placed = {{"flash.img", "card/split/idbloader.img", 64 * 512},
                    {"flash.img", "card/split/uboot.img", 0x4000 * 512},
                    {"flash.img", "card/split/boot.img", 0x4800LL * 512},
                    {"udisk.img", "card/split/rootfs.img", 0x4000LL * 512}};
         return std::string("/mnt/sdcard/split");
     },
     "gpt", 0,
     [](const SimBoard &board, const std::string &) {
         const std::string udisk = board.work() + "/disks/udisk.img";
         const partio::sfdisk_table flash = partio::sfdisk_json(flashOf(board));
         const partio::sfdisk_table system = partio::sfdisk_json(udisk);
         EXPECT_EQ(flash.parts.size(), 2u) << "uboot and boot stay on the flash";
         EXPECT_EQ(system.label, "gpt");
         ASSERT_GE(system.parts.size(), 1u);
         EXPECT_EQ(system.parts[0].start, 0x4000);
         const std::string verify = partio::sgdisk_verify(udisk);
         EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
     },
     splitByTouch},
    wholeDiskRoad("WholeDiskImg", "disk.img", "cat"),
    wholeDiskRoad("WholeDiskGz", "disk.img.gz", "gzip -c"),
    wholeDiskRoad("WholeDiskRaw", "disk.raw", "cat"),
};

// The road's name in the test's messages.
void PrintTo(const Road &road, std::ostream *os)
{
    *os << road.name;
}

class InstallRoadOnBoard : public testing::TestWithParam<Road>
{
};

TEST_P(InstallRoadOnBoard, RunsToItsEndAndTheFlashReadsBack)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const Road &road = GetParam();
    TempDir media("media");
    const std::string card = media / "card";
    sh("mkdir -p " + shq(card));
    std::vector<Placed> placed;
    const std::string path = road.lay(card, media.path(), &placed);
    ASSERT_FALSE(HasFatalFailure());

    // The system mounts the card; a recording fw_setenv stands first on the
    // program's PATH (it keeps the file it is given), beside our mkdtimg.
    TempDir launcher("launcher");
    write_file(launcher / "fw_setenv", "#!/bin/sh\necho \"$*\" >> /tmp/fw_setenv.calls\n"
                                       "[ \"$2\" = -s ] && cat \"$3\" >> /tmp/fw_setenv.env\nexit 0\n");
    // A fresh UFS device gets the same set twice: once provisioned, once
    // onto the provisioned device.
    const std::string again = road.ufs == Road::UfsProvisioned ? shq(SimBoard::vellix()) + " \"$@\" || exit $?\n" : "";
    write_file(launcher / "run",
               "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nPATH=" + shq(launcher.path()) +
                   ":$PATH\nexport PATH\n" + again + "exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
    ASSERT_EQ(symlink(dtbocheck::mkdtimg_path().c_str(), (launcher / "mkdtimg").c_str()), 0);
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    ASSERT_EQ(chmod((launcher / "fw_setenv").c_str(), 0755), 0);
    SimBoardOptions options;
    options.board = road.board;
    options.cardDir = card;
    options.noUdisk = true;
    options.flashMiB = 200;
    options.program = launcher / "run";
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    options.ufsFresh = road.ufs != Road::UfsAsBuilt;
    std::unique_ptr<SimBoard> board;
    if (road.drive) {
        ASSERT_NO_FATAL_FAILURE(road.drive(options, &board));
        if (IsSkipped())
            return;
    } else {
        options.args = {"-i", path, "--auto-exit"};
        VELLIX_SIMBOARD_OR_SKIP(started, options);
        board = std::move(started);
        // A guard only: the run ends by itself.
        ASSERT_EQ(board->waitForExit(300000), 0) << board->output();
    }
    const std::string out = board->standardOutput();
    const size_t finished = out.find("Finish!,");
    EXPECT_NE(finished, std::string::npos) << board->output();
    EXPECT_EQ(out.find("Error"), std::string::npos) << out;

    const std::string flash = flashOf(*board);
    // The table is read as the board's kernel reads it: in the sectors of
    // the unit, which are 4096 bytes once a UFS device is provisioned.
    int sector = 512;
    std::string node = flash;
    std::optional<testsupport::LoopDevice> unit;
    if (road.ufs == Road::UfsProvisioned) {
        EXPECT_NE(out.find("Finish!,", finished + 1), std::string::npos) << "no second run\n" << out;
        EXPECT_NE(out.find("UFS initialized: 4 LUs, boot LU-1"), std::string::npos) << out;
        EXPECT_EQ(testsupport::read_file(board->work() + "/records/ufs-rescan.calls"), "0 - -\n") << "provisioned once";
        sector = 4096;
        std::string why;
        auto attached = testsupport::LoopDevice::attach(flash, testsupport::file_size_of(flash), sector, &why);
        ASSERT_TRUE(attached) << why;
        unit.emplace(std::move(*attached));
        node = unit->node();
        std::string blocks;
        sh("blockdev --getss " + shq(node), &blocks);
        EXPECT_EQ(blocks, "4096\n");
    }
    const partio::sfdisk_table table = partio::sfdisk_json(node);
    EXPECT_EQ(table.label, road.label);
    if (std::string(road.label) == "gpt") {
        const std::string verify = partio::sgdisk_verify(node);
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    }
    EXPECT_GE(checkFileSystems(flash, media.path(), node, sector), road.fileSystems) << "file systems checked";
    for (const Placed &p : placed) {
        SCOPED_TRACE(p.image);
        const std::string source = media / p.image;
        const long long size = p.length ? p.length : testsupport::file_size_of(source);
        ASSERT_GT(size, 0) << source;
        EXPECT_TRUE(same_range(board->work() + "/disks/" + p.disk, p.offset, source, 0, size))
            << p.disk << " at " << p.offset;
    }
    if (road.more)
        road.more(*board, card);
}

INSTANTIATE_TEST_SUITE_P(Roads, InstallRoadOnBoard, testing::ValuesIn(kRoads),
                         [](const testing::TestParamInfo<Road> &info) { return std::string(info.param.name); });

// The bytes of a file of the board's UFS device (its descriptors and
// attributes, as the device answers them).
std::string ufsState(const SimBoard &board, const std::string &name)
{
    return testsupport::read_file(board.work() + "/ufs/" + name);
}

// A set that a fresh UFS device cannot take is refused before its first
// write: the device keeps the descriptors and attributes it came with (no
// boot unit, one main unit of 512-byte blocks) and no rescan is asked for.
// A main unit that provisioning leaves other than its configuration says is
// refused before its first byte.
TEST(InstallRoadOnBoard, AFreshUfsDeviceRefusesWhatItCannotTake)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const std::string xz = std::string("\xfd\x37\x7a\x58\x5a\x00\x00\x04", 8) + pattern_bytes(4096, 4);
    const struct {
        const char *what;
        std::function<void(const std::string &set)> spoil;
        bool locked, shortUnit;
        std::string message;
        bool provisioned;
    } cases[] = {
        {"an xz boot image", [&](const std::string &set) { write_file(set + "/boot.img", xz); }, false, false,
         "Image file /mnt/sdcard/set/boot.img is compressed with xz: decompress it first.", false},
        // Room enough on the unit as the factory left it, not once
        // provisioning has taken the boot units' share.
        {"a root image too big for the unit as it will be",
         [](const std::string &set) { ASSERT_EQ(sh("truncate -s 140M " + shq(set + "/rootfs.img")), 0); }, false, false,
         "Image file /mnt/sdcard/set/rootfs.img too big.", false},
        {"a locked configuration", [](const std::string &) {}, true, false, "Fail to init UFS drive.", false},
        {"a main unit short of its configuration", [](const std::string &) {}, false, true,
         "the system unit has 46848 sectors of 4096 bytes after provisioning, 47104 were expected", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir media("media");
        const std::string card = media / "card";
        layParameterSet(card + "/set", parameterText("TYPE: GPT\n"));
        c.spoil(card + "/set");
        ASSERT_FALSE(HasFatalFailure());
        TempDir launcher("launcher");
        write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\nexec " +
                                         shq(SimBoard::vellix()) + " \"$@\"\n");
        ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
        SimBoardOptions options;
        options.board = "rk3576-ufs";
        options.cardDir = card;
        options.noUdisk = true;
        options.flashMiB = 200;
        options.program = launcher / "run";
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        options.args = {"-i", "/mnt/sdcard/set", "--auto-exit"};
        options.ufsFresh = true;
        options.ufsLocked = c.locked;
        options.ufsShort = c.shortUnit;
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        ASSERT_TRUE(board->waitForOutput(c.message, 120000)) << board->output();
        EXPECT_EQ(board->standardOutput().find("Finish!"), std::string::npos) << board->output();

        // bNumberLU, bBootEnable; the first two units of the configuration.
        const std::string device = ufsState(*board, "device"), config = ufsState(*board, "config");
        ASSERT_EQ(device.size(), 89u);
        ASSERT_EQ(config.size(), 230u);
        const std::string rescans = testsupport::read_file(board->work() + "/records/ufs-rescan.calls");
        if (c.provisioned) {
            EXPECT_EQ(rescans, "0 - -\n");
            // Nothing reached the unit: its bytes are the zeros it was made of.
            const std::string flash = flashOf(*board);
            EXPECT_EQ(
                sh("cmp -s -n " + std::to_string(testsupport::file_size_of(flash)) + " " + shq(flash) + " /dev/zero"),
                0)
                << "the main unit was written";
            continue;
        }
        EXPECT_EQ(rescans, "");
        EXPECT_EQ(device[6], 1) << "bNumberLU";
        EXPECT_EQ(device[8], 0) << "bBootEnable";
        EXPECT_EQ(config[3], 0) << "bBootEnable";
        EXPECT_EQ(config.substr(22, 10), std::string("\x01\0\0\0\0\0\0\xc8\0\x09", 10)) << "LU0";
        EXPECT_EQ(config.substr(48, 26), std::string(26, '\0')) << "LU1";
        EXPECT_EQ(ufsState(*board, "attr-00"), "0\n");
        EXPECT_EQ(ufsState(*board, "attr-0a"), "0\n");
        EXPECT_EQ(ufsState(*board, "attr-0b"), c.locked ? "1\n" : "0\n");
        EXPECT_FALSE(testsupport::file_size_of(board->work() + "/disks/ufsboot.img") > 0) << "a boot unit appeared";
    }
}

} // namespace
