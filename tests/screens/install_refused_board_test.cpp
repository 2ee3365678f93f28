// Installations the real program must refuse on the simulated board before
// it writes or erases a byte, started unattended from the command line with
// a low format asked for: a set without any of its images, a set with an
// image the writer cannot take, and a set read from the very flash it would
// be installed onto (from its ext4 or btrfs, or through a link, a loop
// device over a file of it or over a partition of it, or a btrfs that
// spans it), and a sound set onto a flash one partition of which is
// mounted, directly or through a loop device. The flash
// is compared afterwards, byte for byte, with the copy taken just before
// the program started.
#include "tests/screens/install_board_support.h"
#include "tests/support/simboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>

using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

TEST(InstallRefusedOnBoard, NothingIsWrittenForASetThatCannotBeInstalled)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    // A flash that holds what the run reads is mounted: that refuses the
    // run first, before its thread looks at what it reads.
    const std::string kFlashMounted = "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /mnt/udisk.";
    const struct {
        const char *what;
        std::string prepare; // commands of the launcher before the copy of the flash
        std::string path;    // the set as the program is given it
        std::string message;
        std::string cleanup = "";   // commands of the launcher once the program has ended
        bool udisk = false;         // the board has its USB drive
        std::string mountLine = ""; // what mountinfo must show of /mnt/udisk for the case to mean anything
    } cases[] = {
        {"no image present", "", "/mnt/sdcard/bare", "Not found any image file in /mnt/sdcard/bare."},
        {"a 10-byte boot image", "", "/mnt/sdcard/short", "Failed to write image file: /mnt/sdcard/short/boot.img."},
        // The set copied onto the flash's root file system, mounted where
        // the program looks for the USB drive's sets (the board has no
        // drive), and read-only, so that nothing else changes it, while
        // the program reads the set from it.
        {"the set read from the flash itself",
         "mount /dev/mmcblk2p3 /mnt/udisk && mkdir /mnt/udisk/set && cp /mnt/sdcard/bare/* /mnt/udisk/set/ &&"
         " cp /mnt/sdcard/short/rootfs.img /mnt/udisk/set/ && mount -o remount,ro /mnt/udisk || exit 91\n",
         "/mnt/udisk/set", kFlashMounted},
        // A set on the card whose image is a link to a file on the flash.
        {"an image linked to a file on the flash",
         "mount /dev/mmcblk2p3 /mnt/udisk && cp /mnt/sdcard/store/rootfs.img /mnt/udisk/ &&"
         " mount -o remount,ro /mnt/udisk || exit 91\n",
         "/mnt/sdcard/linked", kFlashMounted},
        // The set on a btrfs of a flash partition, whose files have a
        // device number of their own, no block device's.
        {"the set on a btrfs of the flash",
         "mkfs.btrfs -q -f /dev/mmcblk2p3 >/dev/null && mount -t btrfs /dev/mmcblk2p3 /mnt/udisk &&"
         " mkdir /mnt/udisk/set && cp /mnt/sdcard/store/* /mnt/sdcard/linked/partmap.txt /mnt/udisk/set/ &&"
         " mount -o remount,ro /mnt/udisk || exit 91\n",
         "/mnt/udisk/set", kFlashMounted},
        // The set in an ext4 image file that lies on a flash partition,
        // attached as a loop device and mounted where the USB drive's sets
        // are looked for: its disk is the loop device, and below it the flash.
        {"the set in an image file of the flash, through a loop device",
         "mkdir -p /tmp/stage/set /mnt/fp && cp /mnt/sdcard/bare/* /mnt/sdcard/short/rootfs.img /tmp/stage/set/ &&"
         " mount /dev/mmcblk2p3 /mnt/fp && mkfs.ext4 -q -F -d /tmp/stage /mnt/fp/udisk.img 16M >/dev/null 2>&1 &&"
         " mount -o remount,ro /mnt/fp && dev=$(attach /mnt/fp/udisk.img -r) && mount -o ro \"$dev\" /mnt/udisk"
         " || exit 91\n"
         // Let go at once: the loop device then goes with its mount, also
         // when the board is taken down before the launcher's clean-up.
         "losetup -d \"$dev\"\n",
         "/mnt/udisk/set", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /mnt/fp.",
         "umount /mnt/udisk; umount /mnt/fp\n"},
        // A loop device over the flash's root partition itself, mounted
        // where the USB drive's sets are looked for: the set is read
        // through it, and it reads the flash behind every claim.
        {"the set on a loop device over a flash partition",
         "mkdir -p /mnt/fp && mount /dev/mmcblk2p3 /mnt/fp && mkdir /mnt/fp/set &&"
         " cp /mnt/sdcard/bare/* /mnt/sdcard/short/rootfs.img /mnt/fp/set/ && umount /mnt/fp &&"
         " dev=$(attach /dev/mmcblk2p3 -r) && mount -o ro \"$dev\" /mnt/udisk || exit 91\n"
         "losetup -d \"$dev\"\n",
         "/mnt/udisk/set", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is the backing file of /dev/loop",
         "umount /mnt/udisk\n"},
        // A sound set on the card, and a loop device over a flash
        // partition mounted read-write, with a file held open in it: the
        // loop's open shows in no mount of the flash and no holders/, and
        // takes no exclusive claim of it.
        {"a loop device over a flash partition, mounted and in use",
         "mkdir -p /mnt/lp && dev=$(attach /dev/mmcblk2p3) && mount -o noatime \"$dev\" /mnt/lp &&"
         " echo kept >/mnt/lp/held && losetup -d \"$dev\" && sync || exit 91\n"
         "(exec 3</mnt/lp/held; sleep 600) &\n",
         "/mnt/sdcard/good", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is the backing file of /dev/loop",
         "cat /mnt/lp/held > /tmp/flash-mount.txt; kill $! 2>/dev/null; umount /mnt/lp\n"},
        // The same through a node of the partition's made for the loop
        // device and then removed, or hidden under a mount: no path leads
        // to what it reads, its own status still tells.
        {"a loop device over a flash partition by a removed node, mounted and in use",
         "mkdir -p /mnt/lp && dev=$(attach_gone /dev/mmcblk2p3 removed) && mount -o noatime \"$dev\" /mnt/lp &&"
         " echo kept >/mnt/lp/held && losetup -d \"$dev\" && sync || exit 91\n"
         "(exec 3</mnt/lp/held; sleep 600) &\n",
         "/mnt/sdcard/good", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is the backing file of /dev/loop",
         "cat /mnt/lp/held > /tmp/flash-mount.txt; kill $! 2>/dev/null; umount /mnt/lp\n"},
        {"a loop device over a flash partition by a hidden node, mounted and in use",
         "mkdir -p /mnt/lp && dev=$(attach_gone /dev/mmcblk2p3 hidden) && mount -o noatime \"$dev\" /mnt/lp &&"
         " echo kept >/mnt/lp/held && losetup -d \"$dev\" && sync || exit 91\n"
         "(exec 3</mnt/lp/held; sleep 600) &\n",
         "/mnt/sdcard/good", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is the backing file of /dev/loop",
         "cat /mnt/lp/held > /tmp/flash-mount.txt; kill $! 2>/dev/null; umount /mnt/lp\n"},
        // And over the whole flash, from the partition's offset on.
        {"a loop device over the whole flash at a partition's offset by a removed node, mounted and in use",
         "mkdir -p /mnt/lp && at=$(partx -g -n 3 -o START /dev/mmcblk2) && n=$(partx -g -n 3 -o SECTORS /dev/mmcblk2) "
         "&&"
         " dev=$(attach_gone /dev/mmcblk2 removed \"-o $(($at * 512)) --sizelimit $(($n * 512))\") &&"
         " mount -o noatime \"$dev\" /mnt/lp && echo kept >/mnt/lp/held && losetup -d \"$dev\" && sync || exit 91\n"
         "(exec 3</mnt/lp/held; sleep 600) &\n",
         "/mnt/sdcard/good", "/dev/mmcblk2 is in use: /dev/mmcblk2 is the backing file of /dev/loop",
         "cat /mnt/lp/held > /tmp/flash-mount.txt; kill $! 2>/dev/null; umount /mnt/lp\n"},
        // A btrfs of the USB drive's partition and a flash partition:
        // mountinfo names the drive's, the data lies on both; the file
        // system holds the flash's partition, which the kernel answers.
        {"the set on a btrfs of the USB drive and the flash",
         "umount /mnt/udisk 2>/dev/null; mkfs.btrfs -q -f -d single -m single /dev/sda1 /dev/mmcblk2p3 >/dev/null &&"
         " mount -t btrfs -o device=/dev/mmcblk2p3 /dev/sda1 /mnt/udisk && mkdir /mnt/udisk/set &&"
         " cp /mnt/sdcard/store/* /mnt/sdcard/linked/partmap.txt /mnt/udisk/set/ &&"
         " mount -o remount,ro /mnt/udisk && grep ' /mnt/udisk ' /proc/self/mountinfo > /tmp/udisk-mount.txt"
         " || exit 91\n",
         "/mnt/udisk/set", "/dev/mmcblk2 is in use by another program.", "umount /mnt/udisk\n", true,
         "btrfs /dev/sda1 "},
        // A sound set on the card, and a flash partition mounted read-write
        // elsewhere, with a file held open in it: its file system would
        // write its journal back over the new images.
        {"a flash partition mounted read-write",
         "mkdir -p '/mnt/flash root' && mount /dev/mmcblk2p3 '/mnt/flash root' && echo kept >'/mnt/flash root/held' &&"
         " sync || exit 91\n(exec 3<'/mnt/flash root/held'; sleep 600) &\n",
         "/mnt/sdcard/good", "/dev/mmcblk2 is in use: /dev/mmcblk2p3 is mounted at /mnt/flash root.",
         "grep ' /mnt/flash\\\\040root ' /proc/self/mountinfo | cut -d' ' -f6 | cut -d, -f1 > /tmp/flash-mount.txt;"
         " cat '/mnt/flash root/held' >> /tmp/flash-mount.txt; kill $! 2>/dev/null\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir media("media");
        const std::string bare = media / "card/bare";
        const std::string shortSet = media / "card/short";
        sh("mkdir -p " + shq(bare) + " " + shq(shortSet));
        // A parameter layout and the set's settings, nothing else.
        testsupport::write_file(bare + "/parameter.txt",
                                "FIRMWARE_VER: 1.0\nMANUFACTURER: RK3568\nTYPE: GPT\n"
                                "CMDLINE: mtdparts=rk29xxnand:0x00002000@0x00004000(uboot),0x00020000@0x00006000(boot),"
                                "-@0x00026000(rootfs:grow)\n");
        testsupport::write_file(bare + "/info.conf", "title=Bare\n");
        testsupport::write_file(shortSet + "/boot.img", "0123456789");
        testsupport::write_file(shortSet + "/rootfs.img", testsupport::pattern_bytes(MiB, 3));
        testsupport::write_file(shortSet + "/partmap.txt", "flash=mmc,0:boot:ext4:0x100000,0x200000:boot.img;\n"
                                                           "flash=mmc,0:rootfs:ext4:0x300000,0x800000:rootfs.img;\n");
        testsupport::write_file(shortSet + "/info.conf", "title=Short\n");
        // A set whose images are links: two to files of the card, one to
        // the flash's root file system as /mnt/udisk shows it.
        const std::string linked = media / "card/linked";
        installboard::layPartmapSet(linked, media / "expanded", "Linked Debian");
        sh("mkdir -p " + shq(media / "card/store") + " && mv " + shq(linked + "/rootfs.img") + " " +
           shq(linked + "/boot.img") + " " + shq(linked + "/opt.img") + " " + shq(media / "card/store/") +
           " && ln -s ../store/boot.img ../store/opt.img " + shq(linked + "/") + " && ln -s /mnt/udisk/rootfs.img " +
           shq(linked + "/rootfs.img"));
        installboard::layPartmapSet(media / "card/good", media / "expanded-good", "Good Debian");

        testsupport::TempDir launcher("launcher");
        testsupport::write_file(launcher / "run", "#!/bin/sh\n" + std::string(installboard::kAttachLoopInside) +
                                                      installboard::kAttachGoneInside +
                                                      "mount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n" + c.prepare +
                                                      "dd if=/dev/mmcblk2 of=/tmp/flash-before.img bs=1M 2>/dev/null"
                                                      " || exit 92\n" +
                                                      shq(SimBoard::vellix()) + " \"$@\"\nstatus=$?\n" + c.cleanup +
                                                      "exit $status\n");
        ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
        SimBoardOptions options;
        options.cardDir = media / "card";
        options.noUdisk = !c.udisk;
        options.flashMiB = 200;
        options.program = launcher / "run";
        options.args = {"-i", c.path, "--low-format", "--auto-exit"};
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        ASSERT_TRUE(board->waitForOutput(c.message, 120000)) << board->output();
        const std::string out = board->standardOutput();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_EQ(out.find("Formatting"), std::string::npos) << out;
        EXPECT_EQ(sh("cmp " + shq(board->tmpDir() + "/flash-before.img") + " " + shq(board->flashLoop())), 0)
            << "the flash was changed";
        if (!c.mountLine.empty()) {
            EXPECT_NE(testsupport::read_file(board->tmpDir() + "/udisk-mount.txt").find(c.mountLine),
                      std::string::npos);
        }
        // The launcher's clean-up runs once the program has ended, before
        // the board is taken down.
        if (!c.cleanup.empty()) {
            EXPECT_EQ(board->waitForExit(120000), 1) << board->output();
        }
        if (c.path == "/mnt/sdcard/good") {
            // Recorded by the launcher once the program had ended, where the
            // mount was made.
            const std::string mount = testsupport::read_file(board->tmpDir() + "/flash-mount.txt");
            EXPECT_EQ(mount, std::string(strstr(c.what, "loop") ? "" : "rw\n") + "kept\n") << "the mount was touched";
        }
    }
}

// A flash node that is no disk's never holds the run: a FIFO, a link to
// one, and a FIFO swapped in for the node and out again, over and over
// while the run goes (before the claim, between it and the thread's first
// open, and during the writing). The run is refused in the claim's words
// or ends on the stop signal, sent once it has begun; the program ends
// either way, where an open of the FIFO would have held it for good.
TEST(InstallRefusedOnBoard, AFlashNodeThatIsNoDisksNeverHoldsTheRun)
{
    const std::string kRefusal = "Fail to claim device: /dev/mmcblk2 (Block device required)";
    const struct {
        const char *what;
        const char *lay; // in the launcher, before the program
        bool refused;    // refused for certain, before anything is written
    } ways[] = {
        {"a FIFO", "rm /dev/mmcblk2 && mkfifo /dev/mmcblk2 || exit 91\n", true},
        {"a link to a FIFO", "mkfifo /dev/mmc-fifo && ln -sf mmc-fifo /dev/mmcblk2 || exit 91\n", true},
        {"swapped with a FIFO over and over",
         "ln /dev/mmcblk2 /dev/.mmc-real && mkfifo /dev/.mmc-fifo || exit 91\n"
         "(while :; do ln -f /dev/.mmc-fifo /dev/.mmc-next && mv -f /dev/.mmc-next /dev/mmcblk2;"
         " ln -f /dev/.mmc-real /dev/.mmc-next && mv -f /dev/.mmc-next /dev/mmcblk2; done) &\n",
         false},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.what);
        testsupport::TempDir media("media");
        installboard::layPartmapSet(media / "card/good", media / "expanded-good", "Good Debian");
        testsupport::TempDir launcher("launcher");
        testsupport::write_file(launcher / "run",
                                std::string("#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n") + w.lay +
                                    "exec " + shq(SimBoard::vellix()) + " \"$@\"\n");
        ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
        SimBoardOptions options;
        options.cardDir = media / "card";
        options.noUdisk = true;
        options.flashMiB = 200;
        options.program = launcher / "run";
        options.args = {"-i", "/mnt/sdcard/good", "--auto-exit"};
        options.env = {"XDG_RUNTIME_DIR=/tmp"};
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        if (w.refused) {
            ASSERT_TRUE(board->waitForOutput(kRefusal, 120000)) << board->output();
            EXPECT_EQ(board->waitForExit(120000), 1) << board->output();
        } else {
            ASSERT_TRUE(board->waitForOutput("Installing ", 120000)) << board->output();
            // Only a guard: the program ends within a moment of the signal
            // (or has ended by itself), wherever the run stood.
            if (board->running())
                kill(pid_t(board->programPid()), SIGTERM);
            const int status = board->waitForExit(120000);
            EXPECT_TRUE(status == 128 + SIGTERM || status == 1) << status << "\n" << board->output();
        }
        EXPECT_EQ(board->standardOutput().find("Finish!"), std::string::npos) << board->output();
    }
}

// The drive the set is read from, mounted from its first partition, is
// offered neither as the boot nor as the system device, nor is a drive
// mounted elsewhere; every other drive still is.
TEST(InstallRefusedOnBoard, TheDriveHoldingTheSetIsNotOffered)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir media("media");
    installboard::layPartmapSet(media / "udisk/debian-partmap", media / "expanded", "Partmap Debian");
    testsupport::TempDir launcher("launcher");
    testsupport::write_file(launcher / "run",
                            "#!/bin/sh\nmount /dev/sda1 /mnt/udisk || exit 90\nexec " VELLIX_BINARY_DIR
                            "/bin/vellix_screens_dialog_host \"$@\"\n");
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    SimBoardOptions options;
    options.udiskDir = media / "udisk";
    options.udiskMiB = 1400;
    options.program = launcher / "run";
    options.args = {"/mnt/udisk/debian-partmap", "--picture", "/tmp/device-dialog-board-system.png"};
    options.env = {"XDG_RUNTIME_DIR=/tmp", "QT_QPA_PLATFORM=offscreen"};
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_EQ(board->waitForExit(60000), 0) << board->output();
    const std::string out = board->standardOutput();
    for (const char *line : {"offered 1 type:eMMC-devname:mmcblk2", "offered 1 type:Null-devname:null",
                             "offered 2 type:eMMC-devname:mmcblk2", "offered 2 type:Null-devname:null"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("devname:sda"), std::string::npos) << out;
    const std::string pictures = VELLIX_BINARY_DIR "/pictures";
    sh("mkdir -p " + shq(pictures) + " && cp " + shq(board->tmpDir() + "/device-dialog-board-system.png") + " " +
       shq(pictures));

    // With the set elsewhere (the card), the same drive is offered unless
    // something else mounts it: the program's own mount of the drive is
    // given up before it is written, any other the run would refuse.
    board.reset();
    const struct {
        const char *what;
        const char *mount;
        bool offered;
    } mounts[] = {
        {"unmounted", "", true},
        {"mounted where the program mounts the drive", "mount /dev/sda1 /mnt/udisk || exit 90\n", true},
        {"mounted elsewhere", "mkdir -p /mnt/other && mount /dev/sda1 /mnt/other || exit 90\n", false},
    };
    for (const auto &m : mounts) {
        SCOPED_TRACE(m.what);
        testsupport::TempDir launcher2("launcher");
        testsupport::write_file(launcher2 / "run",
                                std::string("#!/bin/sh\n") + m.mount +
                                    "mount /dev/mmcblk0p1 /mnt/sdcard || exit 91\nexec " VELLIX_BINARY_DIR
                                    "/bin/vellix_screens_dialog_host \"$@\"\n");
        ASSERT_EQ(chmod((launcher2 / "run").c_str(), 0755), 0);
        SimBoardOptions elsewhere = options;
        elsewhere.program = launcher2 / "run";
        elsewhere.args = {"/mnt/sdcard"};
        VELLIX_SIMBOARD_OR_SKIP(board2, elsewhere);
        ASSERT_EQ(board2->waitForExit(60000), 0) << board2->output();
        const std::string offered = board2->standardOutput();
        EXPECT_EQ(offered.find("devname:sda") != std::string::npos, m.offered) << offered;
        EXPECT_NE(offered.find("offered 1 type:eMMC-devname:mmcblk2"), std::string::npos) << offered;
    }
}
