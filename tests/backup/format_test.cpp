// The format scripts: their text, and real runs on loop devices that show
// the new table and file system, and that a failing step ends the script.
#include "backup/formatscripts.h"
#include "board/seams.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "tests/backup/backup_support.h"
#include "tests/support/boards.h"

#include <QCoreApplication>

using namespace backuptest;
using namespace testsupport;

namespace
{
const int consoleType = 1104;

// What the script dialog does on the board: bash runs the script file.
int runWithBash(const QString &, const QString &path)
{
    return sh("/bin/bash " + shq(path.toStdString()) + " >/dev/null 2>&1");
}

// Records the console screens the format posts.
class ConsoleRecorder : public WindowStandIn
{
public:
    std::vector<QStringList> screens;
    std::vector<QStringList> answers;

protected:
    void customEvent(QEvent *event) override;
};
// The pause before mkfs until the partition's node opens, at most ten seconds.
QString waitLine(const QString &node)
{
    return "n=0; until [ -b " + node + " ] && { : <" + node + "; } 2>/dev/null; do if [ $n -ge 100 ]; then echo " +
           "The partition " + node + " did not appear. >&2; exit 1; fi; n=$((n + 1)); sleep 0.1; done";
}
} // namespace

void ConsoleRecorder::customEvent(QEvent *event)
{
    if (event->type() != consoleType)
        return;
    auto *e = static_cast<ConsoldIrozovoEvent *>(event);
    screens.push_back(e->lines);
    answers.push_back(e->answers);
}

TEST(FormatScripts, LinesQuoteEveryNameAndStopAtTheFirstFailure)
{
    const FormatDevices usb{"/dev/sdb", "/dev/sdb1", "/mnt/udisk", true};
    EXPECT_EQ(usbDriveFormatScript(usb),
              QStringList({"#!/bin/bash", "set -e", "umount '/dev/sdb1'",
                           "(echo o; echo n; echo p; echo 1; echo \"\"; echo \"\"; echo w; echo q) | fdisk '/dev/sdb'",
                           waitLine("'/dev/sdb1'"), "mkfs.ext4 -L UDISK '/dev/sdb1'"}));
    FormatDevices unmounted = usb;
    unmounted.mounted = false;
    EXPECT_FALSE(usbDriveFormatScript(unmounted).join("\n").contains("umount"));

    const FormatDevices card{"/dev/mmcblk0", "/dev/mmcblk0p1", "/mnt/sd card'", true};
    EXPECT_EQ(tfCardFormatScript(card),
              QStringList({"#!/bin/bash", "set -e", "umount '/mnt/sd card'\\'''",
                           "parted '/dev/mmcblk0' unit % resizepart 1 100 unit MB print", waitLine("'/dev/mmcblk0p1'"),
                           "mkfs.exfat '/dev/mmcblk0p1' -n Tessmoor", "mount '/dev/mmcblk0p1' '/mnt/sd card'\\'''"}));
}

TEST(FormatScripts, NoDriveNoScript)
{
    FakeSysRoot sys; // no USB disk, no card in the partition list
    sys.write("/proc/partitions", "major minor  #blocks  name\n\n 179 0 100 mmcblk2\n");
    BoardHardwareInfo board;
    setTestBoard(board, "Kelvra-T1");
    const RunningBoard running(&board);
    FormatDevices d;
    EXPECT_FALSE(usbDriveFormatDevices(&d));
    EXPECT_FALSE(tfCardFormatDevices(&d));
    sys.write("/proc/partitions", "major minor  #blocks  name\n\n 179 0 100 mmcblk0\n 179 1 90 mmcblk0p1\n");
    ASSERT_TRUE(tfCardFormatDevices(&d));
    EXPECT_EQ(d.disk, "/dev/mmcblk0");
    EXPECT_EQ(d.partition, "/dev/mmcblk0p1");
}

TEST(FormatScripts, UsbDriveGetsANewTableAndExt4)
{
    VELLIX_REQUIRE_ROOT();
    TempDir dir("fmt");
    VELLIX_LOOP_OR_SKIP(drive, dir / "usb.img", 48 * MiB, 512);
    // An old table and file system that must go.
    ASSERT_EQ(sh("printf 'label: gpt\\n,8M\\n,8M\\n' | " + tool("sfdisk") + " -q " + shq(drive->node())), 0);
    // This kernel leaves the partition nodes to us: the real fdisk, then partx.
    FakeTools tools;
    tools.add("fdisk", tool("fdisk") + " \"$@\"; rc=$?; " + tool("partx") + " -d \"$1\" 2>/dev/null; " + tool("partx") +
                           " -a \"$1\"; "
                           "udevadm settle 2>/dev/null; exit $rc");
    ConsoleRecorder console;
    const FormatDevices d{QString::fromStdString(drive->node()), QString::fromStdString(drive->node() + "p1"),
                          QString::fromStdString(dir / "udisk"), false};
    EXPECT_EQ(runFormatScript("Formatting USB Drive", "format_usb_drive", usbDriveFormatScript(d), runWithBash), 0);

    std::string json, type;
    ASSERT_EQ(sh(tool("sfdisk") + " --json " + shq(drive->node()), &json), 0);
    EXPECT_NE(json.find("\"label\": \"dos\""), std::string::npos) << json;
    EXPECT_NE(json.find(drive->node() + "p1"), std::string::npos) << json;
    EXPECT_EQ(json.find(drive->node() + "p2"), std::string::npos) << json;
    ASSERT_EQ(sh(tool("blkid") + " -o export " + shq(drive->node() + "p1"), &type), 0);
    EXPECT_NE(type.find("TYPE=ext4"), std::string::npos) << type;
    EXPECT_NE(type.find("LABEL=UDISK"), std::string::npos) << type;

    QCoreApplication::sendPostedEvents(&console);
    ASSERT_EQ(console.screens.size(), 2u);
    EXPECT_EQ(console.screens[0][1], "Formatting USB Drive");
    EXPECT_EQ(console.screens[0][3], "Please wait ...");
    EXPECT_TRUE(console.answers[0].isEmpty());
    EXPECT_EQ(console.screens[1], formatEndScreen("Formatting USB Drive", "Finish"));
    EXPECT_EQ(console.answers[1], QStringList({"reboot", "poweroff", "c"}));
    // Nothing of the script is left in the scratch folder.
    std::string left;
    sh("ls -A " + shq(seam_scratch_dir()) + " | grep '^format' || true", &left);
    EXPECT_EQ(left, "");
    sh("partx -d " + shq(drive->node()) + " 2>/dev/null");
}

// The node of the new partition comes when udev makes it, after fdisk has
// returned: here only once the script waits (its first pause lays the
// partition), or never. mkfs waits for it, and runs on the new partition
// or not at all.
TEST(FormatScripts, MkfsWaitsForTheNewPartitionNode)
{
    VELLIX_REQUIRE_ROOT();
    const struct {
        const char *when;
        bool comes;
        int status;
    } cases[] = {{"the node comes late", true, 0}, {"the node never comes", false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.when);
        TempDir dir("fmt");
        VELLIX_LOOP_OR_SKIP(drive, dir / "usb.img", 48 * MiB, 512);
        ASSERT_EQ(sh("printf 'label: dos\\n,8M\\n' | " + tool("sfdisk") + " -q " + shq(drive->node())), 0);
        drive->addPartitions();
        // The table written, the old partition gone, the new one not yet there.
        FakeTools tools;
        tools.add("fdisk", tool("fdisk") + " \"$@\"; rc=$?; " + tool("partx") + " -d \"$1\" 2>/dev/null; exit $rc");
        tools.add("sleep", c.comes ? tool("partx") + " -a " + shq(drive->node()) + " 2>/dev/null; exit 0" : "exit 0");
        if (!c.comes)
            tools.add("mkfs.ext4");
        const FormatDevices d{QString::fromStdString(drive->node()), QString::fromStdString(drive->node() + "p1"),
                              QString::fromStdString(dir / "udisk"), false};
        std::string out;
        const FormatScriptRunner runner = [&out](const QString &, const QString &path) {
            return sh("/bin/bash " + shq(path.toStdString()) + " 2>&1", &out);
        };
        EXPECT_EQ(runFormatScript("Formatting USB Drive", "format_usb_drive", usbDriveFormatScript(d), runner),
                  c.status)
            << out;
        EXPECT_FALSE(tools.calls("sleep").empty());
        if (c.comes) {
            std::string type;
            ASSERT_EQ(sh(tool("blkid") + " -o export " + shq(drive->node() + "p1"), &type), 0) << out;
            EXPECT_NE(type.find("LABEL=UDISK"), std::string::npos) << type;
        } else {
            EXPECT_EQ(tools.calls("mkfs.ext4"), "");
            EXPECT_NE(out.find("The partition " + drive->node() + "p1 did not appear."), std::string::npos) << out;
        }
        sh("partx -d " + shq(drive->node()) + " 2>/dev/null");
    }
}

TEST(FormatScripts, AFailingStepEndsTheScriptAndIsReported)
{
    FakeTools tools;
    tools.add("fdisk", "exit 4");
    tools.add("mkfs.ext4");
    ConsoleRecorder console;
    const FormatDevices d{"/dev/sdz", "/dev/sdz1", "/mnt/udisk", false};
    EXPECT_EQ(runFormatScript("Formatting USB Drive", "format_usb_drive", usbDriveFormatScript(d), runWithBash), 4);
    EXPECT_EQ(tools.calls("fdisk"), "/dev/sdz\n");
    EXPECT_EQ(tools.calls("mkfs.ext4"), "");
    QCoreApplication::sendPostedEvents(&console);
    ASSERT_EQ(console.screens.size(), 2u);
    EXPECT_EQ(console.screens[1][3], "Failed, the script ended with exit status 4.");
}

TEST(FormatScripts, CardPartitionIsGrownAndGetsExfat)
{
    VELLIX_REQUIRE_ROOT();
    TempDir dir("fmt");
    VELLIX_LOOP_OR_SKIP(card, dir / "card.img", 64 * MiB, 512);
    ASSERT_EQ(sh("printf 'label: dos\\n1M,8M,c\\n' | " + tool("sfdisk") + " -q " + shq(card->node())), 0);
    card->addPartitions();
    const std::string mountPoint = dir / "sdcard";
    sh("mkdir -p " + shq(mountPoint));
    // This kernel has no exFAT driver: the last step is recorded instead.
    // Without mkfs.exfat on this machine its call is recorded too.
    FakeTools tools;
    tools.add("mount");
    const bool realExfat = !find_tool("mkfs.exfat").empty();
    if (!realExfat)
        tools.add("mkfs.exfat");
    const FormatDevices d{QString::fromStdString(card->node()), QString::fromStdString(card->node() + "p1"),
                          QString::fromStdString(mountPoint), false};
    EXPECT_EQ(runFormatScript("Formatting TF card", "format_tf_drive", tfCardFormatScript(d), runWithBash), 0);

    std::string json, type, size;
    ASSERT_EQ(sh(tool("sfdisk") + " --json " + shq(card->node()), &json), 0);
    // Partition 1 now reaches the last sector: 2048 + 129024 = 131072.
    EXPECT_NE(json.find("\"start\": 2048,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"size\": 129024,"), std::string::npos) << json;
    if (realExfat) {
        ASSERT_EQ(sh(tool("blkid") + " -o export " + shq(card->node() + "p1"), &type), 0);
        EXPECT_NE(type.find("TYPE=exfat"), std::string::npos) << type;
        EXPECT_NE(type.find("LABEL=Tessmoor"), std::string::npos) << type;
    } else {
        EXPECT_EQ(tools.calls("mkfs.exfat"), card->node() + "p1 -n Tessmoor\n");
    }
    EXPECT_EQ(tools.calls("mount"), card->node() + "p1 " + mountPoint + "\n");
    sh("partx -d " + shq(card->node()) + " 2>/dev/null");
}
