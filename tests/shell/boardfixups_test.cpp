/*
 * Runs the board fix-ups on flash images in temporary files, on a fake system root and on a loop
 * device, and compares the bytes, files and tool calls that result. The MAC test lets both resets
 * loose on an image and compares the whole file. The DHCP tests hold the two network files against
 * fixed texts, also after failures. The script tests hand partition labels and types to
 * doScriptsInPath, whose wrapper runs in a dialog and also determines where the mount points lie.
 * A modal window blocks the call under test, so the timer that closes it must be started before
 * the call.
 */
#include "shell/boardfixups.h"
#include "shell/runscriptdialog.h"

#include "backup/restorescript.h"
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "board/globals.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/restored_disk.h"
#include "tests/support/support.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/mount.h>

using namespace testsupport;

namespace
{
// Fills head up with NULs to the size of a whole region. A longer head would be cut, and a head
// given as a plain literal ends at its first NUL.
std::string region(const std::string &head, size_t size = BoardFixups::REGION_SIZE)
{
    std::string r = head;
    r.resize(size, '\0');
    return r;
}

std::string envRegion(const std::string &entries)
{
    // Four bytes stand before the entries, so a first entry follows \x78 and not a NUL. A search
    // for a NUL in front of the name alone would miss it.
    return region(std::string("\x12\x34\x56\x78", 4) + entries);
}
} // namespace

// The stored MAC addresses are cleared only where the board keeps them and
// only when the region is what it should be; nothing else of the flash
// changes, and no boot-loader environment tool is run.
TEST(MacReset, ClearsRecognisedRegionsOnly)
{
    FakeTools tools;
    tools.add("fw_setenv");
    tools.add("fw_printenv");
    const qint64 vendor = BoardFixups::VENDOR_STORAGE_OFFSET;
    const qint64 env = BoardFixups::RK3399_UBOOT_ENV_OFFSET;
    // Entries with NULs inside are given with their length, since a plain literal would end at the
    // first one: "eth\0addr=aa\0\0" is 13 bytes, but would arrive as "eth". The flag cleared tells
    // whether the region at offset must be zeros after both resets have run.
    const struct {
        const char *what;
        const char *soc;
        qint64 offset;
        std::string bytes;
        bool cleared;
    } cases[] = {
        {"vendor storage", "RK3588", vendor, region("DVKR\x01\x02 mac 12:34:56"), true},
        {"vendor storage, lower-case r", "RK3588", vendor, region("DVKr\x01\x02"), false},
        {"vendor storage on RK3399", "rk3399", vendor, region("DVKR"), true},
        {"not a Rockchip board", "H3", vendor, region("DVKR"), false},
        {"environment entry", "RK3399", env, envRegion(std::string("bootcmd=run x\0ethaddr=aa:bb:cc:dd:ee:ff\0", 40)),
         true},
        {"first entry, mixed case", "RK3399", env, envRegion(std::string("EthAddr=AA:BB\0\0", 15)), true},
        {"other name ending alike", "RK3399", env, envRegion(std::string("myethaddr=aa:bb\0\0", 17)), false},
        {"inside a value", "RK3399", env, envRegion(std::string("bootargs=x ethaddr=aa\0\0", 23)), false},
        {"split by a NUL", "RK3399", env, envRegion(std::string("eth\0addr=aa\0\0", 13)), false},
        {"environment on another board", "RK3588", env, envRegion(std::string("ethaddr=aa\0\0", 12)), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string flash = dir / "flash";
        // The filler 0x5a differs from the zeros a reset writes, and 4096 bytes of it follow the
        // environment region, so a write beyond the region's end shows.
        std::string image(env + BoardFixups::REGION_SIZE + 4096, '\x5a');
        image.replace(c.offset, c.bytes.size(), c.bytes);
        write_file(flash, image);
        FakeBoard board(c.soc);

        // The debug dump reads and never writes.
        {
            DebugOn debugOn;
            MessageCapture debug;
            BoardFixups::dumpRockchipVendorStorage(QString::fromStdString(flash));
            // Only vendor cases on an RK board have their dump checked; toUpper lets "rk3399"
            // count as one. The other cases still run the dump, for the check below that the file
            // is unchanged.
            if (c.offset == vendor && QString(c.soc).toUpper().startsWith("RK")) {
                // The region is expected as one unbroken run of hex digits, padding included:
                // "DVKR" starts it as 44564b52, "DVKr" as 44564b72.
                EXPECT_NE(debug.text().find(QByteArray::fromStdString(c.bytes).toHex().toStdString()),
                          std::string::npos);
                EXPECT_NE(debug.text().find(c.bytes.rfind("DVKR", 0) == 0 ? "it is a valid rockchip"
                                                                          : "it is not a valid Rockchip"),
                          std::string::npos)
                    << debug.text();
            }
        }
        // Stops the test when the dump has changed the file, as the comparison after the resets
        // starts from the same image.
        ASSERT_EQ(read_file(flash), image);

        // Both resets run in each case, so a reset is also tested on images that hold only the
        // other one's region.
        BoardFixups::resetRockchipUbootMacAddress(QString::fromStdString(flash));
        BoardFixups::resetRK3399MacAddress(QString::fromStdString(flash));
        std::string expected = image;
        if (c.cleared)
            expected.replace(c.offset, BoardFixups::REGION_SIZE, std::string(BoardFixups::REGION_SIZE, '\0'));
        // Compared within EXPECT_TRUE, so that a mismatch does not print both images, as EXPECT_EQ
        // would.
        EXPECT_TRUE(read_file(flash) == expected);
    }
    // A flash too short to hold the regions, or none at all, is left alone.
    TempDir dir;
    const std::string shortFlash = dir / "short";
    write_file(shortFlash, std::string(vendor + 100, 'D'));
    // An RK3399 is a board on which both resets clear their regions, as the table shows, so the
    // board type is not what holds them back here.
    FakeBoard board("RK3399");
    BoardFixups::resetRockchipUbootMacAddress(QString::fromStdString(shortFlash));
    BoardFixups::resetRK3399MacAddress(QString::fromStdString(dir / "missing"));
    EXPECT_EQ(read_file(shortFlash), std::string(vendor + 100, 'D'));
    // The fake tools have stood in since the start of the test, so this covers the table's cases
    // as well. The joined text is empty only if neither tool was called.
    EXPECT_EQ(tools.calls("fw_setenv") + tools.calls("fw_printenv"), "");
}

namespace
{
// The expected file to the byte, including the blank lines at its end.
const char kInterfaces[] = "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
                           "# Include files from /etc/network/interfaces.d:\n"
                           "source-directory /etc/network/interfaces.d\n\nauto lo\niface lo inet loopback\n\n"
                           "allow-hotplug wlan0\niface wlan0 inet dhcp\n"
                           "        wpa-conf /etc/wpa_supplicant/wpa_supplicant.conf\n\n\n";
const char kEth0[] = "auto eth0\nallow-hotplug eth0\niface eth0 inet dhcp\n\n";
} // namespace

TEST(DhcpSwitch, WritesBothFilesWhole)
{
    FakeSysRoot root;
    // Both files start with other settings, so text that was kept or appended to would fail the
    // comparison.
    root.write("/etc/network/interfaces", "iface eth0 inet static\n  address 10.0.0.2\n");
    root.write("/etc/network/interfaces.d/eth0", "old eth0\n");
    EXPECT_TRUE(BoardFixups::dhcp(false));
    EXPECT_EQ(read_file(root / "/etc/network/interfaces"), kInterfaces);
    EXPECT_EQ(read_file(root / "/etc/network/interfaces.d/eth0"), kEth0);
    // The exact listing also shows that no temporary or backup file stays behind.
    EXPECT_EQ(tree_of(root / "/etc/network"), ".\n./interfaces\n./interfaces.d\n./interfaces.d/eth0\n");
}

TEST(DhcpSwitch, MissingEthernetFolderIsReported)
{
    FakeSysRoot root;
    // Only the parent folder is made. The file in interfaces.d then has no place to go, while
    // interfaces itself can be written.
    root.mkdir("/etc/network");
    QString box;
    // Fires in the message box's own event loop, while dhcp(true) is still waiting for an answer.
    // If no box is open by then, the text stays empty and the comparison below fails.
    QTimer::singleShot(200, [&box] {
        if (auto *b = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
            // A failure carries the critical icon, not the information one.
            box = b->windowTitle() + "|" + b->text() + (b->icon() == QMessageBox::Critical ? "|critical" : "");
            b->accept();
        }
    });
    EXPECT_FALSE(BoardFixups::dhcp(true));
    EXPECT_EQ(box, QStringLiteral("Error|Unable to write network configuration!|critical"));
    // The main file is expected in full although the call reported failure.
    EXPECT_EQ(read_file(root / "/etc/network/interfaces"), kInterfaces);
    // With false the failure is only returned. The single-shot timer is spent, so nobody would
    // close a box opened here.
    EXPECT_FALSE(BoardFixups::dhcp(false));
}

// A write that fails half-way (a full file system) leaves the old files as
// they were and no temporary file behind.
TEST(DhcpSwitch, FailedWriteKeepsTheOldFiles)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    FakeSysRoot root;
    root.mkdir("/etc/network");
    const std::string net = root / "/etc/network";
    // A small file system of its own can be filled up without touching the real disk. The old
    // files are written after mounting, since the mount would hide earlier ones.
    ASSERT_EQ(mount("tmpfs", net.c_str(), "tmpfs", 0, "size=64k"), 0) << strerror(errno);
    root.write("/etc/network/interfaces", "old interfaces\n");
    root.write("/etc/network/interfaces.d/eth0", "old eth0\n");
    // Without a count dd goes on until the 64k are used up. It ends with an error, which is
    // expected and not checked.
    sh("dd if=/dev/zero of=" + shq(net + "/fill") + " bs=4k >/dev/null 2>&1");
    EXPECT_FALSE(BoardFixups::dhcp(false));
    EXPECT_EQ(read_file(net + "/interfaces"), "old interfaces\n");
    EXPECT_EQ(read_file(net + "/interfaces.d/eth0"), "old eth0\n");
    EXPECT_EQ(tree_of(net), ".\n./fill\n./interfaces\n./interfaces.d\n./interfaces.d/eth0\n");
    // The files lie on this tmpfs, so they must be read before it is unmounted.
    umount(net.c_str());
}

namespace
{
// Records the screens a run posts to the console. Entries with the same index in the two lists
// come from the same call.
struct ConsoleScreens {
    QList<QStringList> lines;
    QList<QStringList> answers;
    // The function returned holds a pointer to this object, which must stay in place and outlive
    // every use of it.
    BoardFixups::ConsoleScreenFn poster()
    {
        return [this](const QStringList &l, const QStringList &a) {
            lines << l;
            answers << a;
        };
    }
};

const QString kRule(70, QLatin1Char('-'));
} // namespace

// The partitions handed to the wrapper, seen through fake mount tools: the
// wrapper runs for real in the dialog, only mount and umount are stand-ins.
TEST(UserScripts, ChoosesTheRestoredPartitions)
{
    FakeTools tools;
    tools.addMountTools();
    FakeSysRoot root;
    root.write("/proc/mounts", "");
    TempDir work;
    const std::string dir = work / "backup.raw.d";
    sh("mkdir -p " + shq(dir));
    // Each script appends its letter to one file, which then shows both the order of the runs and
    // that b.txt was passed over.
    write_file(dir + "/a.sh", "echo a >>" + shq(work / "ran") + "\n");
    write_file(dir + "/b.txt", "echo b >>" + shq(work / "ran") + "\n");
    write_file(dir + "/c.sh", "echo c >>" + shq(work / "ran") + "\n");
    // The mount points lie in each run's own folder: named here by word.
    const auto inFolder = [](std::string text, const QString &wrapper) {
        // Replaces a word until it is no longer found, so none of the folders may contain one of
        // these words in capitals, or the loop would not end. The search minds case: in
        // "DATA/root" only DATA is replaced.
        for (const auto &[word, dir] :
             {std::pair{"BOOT", RestoreScript::bootDir(wrapper)}, std::pair{"ROOT", RestoreScript::rootDir(wrapper)},
              std::pair{"LOWER", RestoreScript::lowerDir(wrapper)}, std::pair{"DATA", RestoreScript::dataDir(wrapper)}})
            for (size_t at; (at = text.find(word)) != std::string::npos;)
                text.replace(at, strlen(word), dir.toStdString());
        return text;
    };

    using Map = QMap<QString, QString>;
    // The mounts are the expected arguments of the mount calls, one call to a line. QMap goes
    // through its keys as text, so p10 comes before p8, and the last rootfs, p8, is the one
    // expected. Types keep their spelling on the way to mount, as "EXT4" does. With userdata the
    // root is mounted read-only as the lower layer; upper and work folders both lie on the data
    // partition, because an overlay needs them on one file system. Without a usable root partition
    // of a Linux system the result is -2 and nothing is mounted.
    const struct {
        const char *what;
        QString os;
        Map labels, types;
        int result;
        std::string mounts;
    } cases[] = {
        {"rootfs sorted as text",
         "linux",
         {{"/dev/mmcblk2p10", "rootfs"}, {"/dev/mmcblk2p8", "rootfs"}},
         {{"/dev/mmcblk2p10", "ext4"}, {"/dev/mmcblk2p8", "ext4"}},
         0,
         "-t ext4 /dev/mmcblk2p8 ROOT\n"},
        {"labels and types in any case",
         "Linux",
         {{"/dev/mmcblk2p1", "Boot"}, {"/dev/mmcblk2p2", "ROOTFS "}},
         {{"/dev/mmcblk2p1", "vfat"}, {"/dev/mmcblk2p2", "EXT4"}},
         0,
         "-t vfat /dev/mmcblk2p1 BOOT\n-t EXT4 /dev/mmcblk2p2 ROOT\n"},
        {"fat32 boot is not passed on",
         "linux",
         {{"/dev/mmcblk2p1", "boot"}, {"/dev/mmcblk2p2", "rootfs"}},
         {{"/dev/mmcblk2p1", "fat32"}, {"/dev/mmcblk2p2", "ext4"}},
         0,
         "-t ext4 /dev/mmcblk2p2 ROOT\n"},
        {"userdata makes an overlay",
         "linux",
         {{"/dev/sda5", "rootfs"}, {"/dev/sda6", "userdata"}},
         {{"/dev/sda5", "ext4"}, {"/dev/sda6", "ext4"}},
         0,
         "-o ro /dev/sda5 LOWER\n/dev/sda6 DATA\n-t overlay overlay "
         "-olowerdir=LOWER,upperdir=DATA/root,workdir=DATA/work ROOT\n"},
        {"rootfs without a type", "linux", {{"/dev/mmcblk2p2", "rootfs"}}, {}, -2, ""},
        {"rootfs of another type", "linux", {{"/dev/mmcblk2p2", "rootfs"}}, {{"/dev/mmcblk2p2", "btrfs"}}, -2, ""},
        {"another OS", "android", {{"/dev/mmcblk2p2", "rootfs"}}, {{"/dev/mmcblk2p2", "ext4"}}, -2, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The fake tools and the work folder serve all cases, so the records of the case before
        // must go first.
        sh("rm -f " + shq(tools.dir() + "/mount.calls") + " " + shq(work / "ran"));
        ConsoleScreens console;
        const RestoreScriptFile wrapperFile;
        const QString wrapper = wrapperFile.path();
        EXPECT_EQ(BoardFixups::doScriptsInPath(QString::fromStdString(dir), wrapper, {c.os, c.labels, c.types},
                                               console.poster()),
                  c.result);
        EXPECT_EQ(tools.calls("mount"), inFolder(c.mounts, wrapper));
        EXPECT_EQ(read_file(work / "ran"), c.result == 0 ? "a\nc\n" : "");
        // The wrapper must be gone while wrapperFile still exists, so its removal is the work of
        // doScriptsInPath, after a refusal too.
        EXPECT_FALSE(QFile::exists(wrapper));
        if (c.result == 0) {
            // Must hold before the first entry is read, as indexing an empty list is not allowed.
            ASSERT_EQ(console.lines.size(), 1);
            EXPECT_EQ(console.lines[0], QStringList({kRule, "Executing script (in " + QString::fromStdString(dir) + ")",
                                                     kRule, "Please wait ..."}));
            EXPECT_EQ(console.answers[0], QStringList());
        } else {
            // A refusal is settled before any screen is posted.
            EXPECT_TRUE(console.lines.isEmpty());
        }
    }
}

TEST(UserScripts, FailuresAreReported)
{
    FakeTools tools;
    tools.addMountTools();
    FakeSysRoot root;
    root.write("/proc/mounts", "");
    TempDir work;
    // A layout that is accepted, so that the results below come from the folder, the wrapper or
    // the script and not from the partitions.
    const OnboardFlashInfo flash{"linux", {{"/dev/mmcblk2p2", "rootfs"}}, {{"/dev/mmcblk2p2", "ext4"}}};
    const std::string dir = work / "backup.raw.d";
    sh("mkdir -p " + shq(dir));

    // Nothing to run: no directory, or no script in it.
    EXPECT_EQ(BoardFixups::doScriptsInPath(QString::fromStdString(work / "missing.d"), "/unused", flash), 0);
    // Would fail the run if it were taken for a script. A folder without scripts counts as
    // success, just like a missing one.
    write_file(dir + "/notes.txt", "exit 1\n");
    EXPECT_EQ(BoardFixups::doScriptsInPath(QString::fromStdString(dir), "/unused", flash), 0);

    // A wrapper that cannot be written is a failure, and nothing runs.
    write_file(dir + "/fail.sh", "echo ran >" + shq(work / "ran") + "\nexit 5\n");
    EXPECT_EQ(
        BoardFixups::doScriptsInPath(QString::fromStdString(dir), QString::fromStdString(work / "no/dir/w.sh"), flash),
        -1);
    EXPECT_NE(access((work / "ran").c_str(), F_OK), 0);

    // A script that fails the run. The script dialog then shows the error
    // until it is tapped away.
    QTimer user;
    bool tapped = false;
    // Runs inside the dialog's event loop while doScriptsInPath is blocked, and looks again every
    // 100 ms. It taps only once the script has ended and the close button shows; without the tap
    // the call would not return.
    QObject::connect(&user, &QTimer::timeout, [&tapped] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *d = qobject_cast<RunScriptDialog *>(w);
                d && d->isVisible() && !d->isScriptRunning() && d->closeButton()->isVisible()) {
                tapped = true;
                QTest::mouseClick(d->closeButton(), Qt::LeftButton);
            }
    });
    user.start(100);
    const QString wrapper = QString::fromStdString(work / "wrapper.sh");
    // The script's own exit status 5 is not passed on: a failed run gives -1, the same as a
    // wrapper that cannot be written.
    EXPECT_EQ(BoardFixups::doScriptsInPath(QString::fromStdString(dir), wrapper, flash), -1);
    EXPECT_TRUE(tapped);
    EXPECT_EQ(read_file(work / "ran"), "ran\n");
    EXPECT_FALSE(QFile::exists(wrapper));
}

// The whole road on a restored system laid out on a loop device: the
// partitions as the block-device probe reports them, the compiled-in
// cleanup script and a user script that records what it sees.
TEST(UserScripts, RunOnARestoredSystem)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    std::string why;
    TempDir work;
    const std::string content = work / "content";
    // Gives the cleanup something to remove: a machine id of 7 bytes with its newline, and a log
    // file.
    sh("mkdir -p " + shq(content + "/etc") + " " + shq(content + "/var/log") + " && echo old-id >" +
       shq(content + "/etc/machine-id") + " && echo log >" + shq(content + "/var/log/syslog"));
    auto disk = RestoredDisk::make(work, content, false, &why);
    if (!disk)
        GTEST_SKIP() << why;

    OnboardFlashInfo flash;
    // Fills the labels and types from the real partitions. The system's name is worked out from
    // both, so this has to come first.
    Util::getPartitionInfo(disk->loop.node().c_str(), flash.labels, flash.fsTypes);
    flash.currentOS = Util::getCurrntOSInOnboardFlash(flash.labels, flash.fsTypes);
    ASSERT_EQ(flash.currentOS, QStringLiteral("linux"));

    // The space in the name shows whether the path stays whole on its way through the wrapper.
    const std::string dir = work / "my backup.raw.d";
    sh("mkdir -p " + shq(dir));
    ASSERT_TRUE(
        Util::writeResourceToFile(RestoreScript::cleanupScriptResource(), QString::fromStdString(dir + "/cleanup.sh")));
    const std::string record = work / "record";
    // The name sorts after cleanup.sh, so the record shows the system as the cleanup left it: 0
    // bytes of machine id instead of 7. It also notes which devices are mounted on the two
    // folders.
    write_file(dir + "/z-record.sh",
               "{ echo \"$BOOTDIR $ROOTDIR\"; findmnt -n -o SOURCE \"$ROOTDIR\";"
               " findmnt -n -o SOURCE \"$BOOTDIR\"; cat \"$ROOTDIR/etc/machine-id\" | wc -c; } >" +
                   shq(record) + "\n");
    const RestoreScriptFile wrapperFile;
    const QString wrapper = wrapperFile.path();
    EXPECT_EQ(BoardFixups::doScriptsInPath(QString::fromStdString(dir), wrapper, flash), 0);

    EXPECT_EQ(read_file(record), RestoreScript::bootDir(wrapper).toStdString() + " " +
                                     RestoreScript::rootDir(wrapper).toStdString() + "\n" + disk->rootfs + "\n" +
                                     disk->boot + "\n0\n");
    EXPECT_FALSE(QFile::exists(wrapper));
    // mountpoint gives a status other than 0 for a folder that is not a mount point, so both
    // partitions must have been released by now.
    EXPECT_NE(sh("mountpoint -q " + shq(RestoreScript::rootDir(wrapper).toStdString())), 0);
    EXPECT_NE(sh("mountpoint -q " + shq(RestoreScript::bootDir(wrapper).toStdString())), 0);
    // The cleanup reached the restored partition itself.
    EXPECT_EQ(RestoredDisk::inspect(work, disk->rootfs, "wc -c <etc/machine-id; ls var/log; stat -c %a tmp"),
              "0\n1777\n");
}
