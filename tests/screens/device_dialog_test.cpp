// The device-selection dialog: what it offers per role, card readers told
// apart from USB drives, the drive holding the image set left out, the mark
// of the current choice, and the texts of the device buttons.
#include "screens/deviceselectdialog.h"
#include "screens/targetdevicebutton.h"
#include "tests/screens/install_support.h"

#include <QCoreApplication>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using screentest::Board;

namespace
{
QStringList offered(const DeviceSelectDialog &dialog)
{
    QStringList ids;
    for (const TargetDeviceButton *b : dialog.findChildren<TargetDeviceButton *>())
        ids << TargetDeviceButton::identity(b->dev) + (b->current ? " *" : "");
    return ids;
}
} // namespace

TEST(DeviceSelect, OffersPerRoleWithoutTheDriveHoldingTheSet)
{
    VELLIX_REQUIRE_ROOT(); // block nodes
    Board board;
    // sda holds the USB medium, sdb is a card reader on another port, sdc a
    // SATA disk, nvme0n1 an NVMe disk. The drive holding the set is known by
    // device number alone: sda's node carries its disk's number (of no real
    // block device), and the folder of the set lies on its first partition
    // as sysfs tells it.
    const std::string sdaNode = board.root / "/disks/sda";
    testsupport::sh("mkdir -p " + testsupport::shq(board.root / "/disks"));
    ASSERT_EQ(mknod(sdaNode.c_str(), S_IFBLK | 0600, makedev(0, 251)), 0);
    installtest::usbDisk(board.root, "sda", sdaNode, 1, "Flash Disk", "0:251");
    const std::string sdaDir =
        "/sys/devices/platform/fc800000.usb/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
    board.root.write(sdaDir + "/dev", "0:251\n");
    board.root.write(sdaDir + "/sda1/partition", "1\n");
    const std::string setDir = board.udisk("images/debian");
    testsupport::sh("mkdir -p " + testsupport::shq(setDir));
    struct stat st = {};
    ASSERT_EQ(stat(setDir.c_str(), &st), 0);
    const std::string setDev =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    board.root.symlink("../.." + sdaDir.substr(4) + "/sda1", setDev);
    const std::string dev2 = "/sys/devices/platform/fc880000.usb/usb2/2-1";
    board.root.write(dev2 + "/product", "USB3.0 Card Reader\n");
    board.root.mkdir(dev2 + "/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb");
    const std::string sdb = "../.." + dev2.substr(4) + "/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb";
    board.root.symlink(sdb, "/sys/class/block/sdb");
    board.root.symlink(sdb, "/sys/dev/block/1:5");
    board.root.symlink("/dev/zero", "/dev/sdb");
    board.root.mkdir("/sys/devices/platform/sata0/ata1/host2/block/sdc");
    board.root.symlink("../../devices/platform/sata0/ata1/host2/block/sdc", "/sys/class/block/sdc");
    board.root.write("/sys/block/sdc/device/model", "  Fast   SSD 1TB \n");
    board.root.mkdir("/sys/devices/platform/pcie/nvme/nvme0/nvme0n1");
    board.root.symlink("../../devices/platform/pcie/nvme/nvme0/nvme0n1", "/sys/class/block/nvme0n1");
    board.root.write("/sys/class/nvme/nvme0/model", "NVMe Model X\n");
    installtest::partitions(board.root, {{"mmcblk2", 1 << 20},
                                         {"sda", 1 << 20},
                                         {"sda1", 1 << 20},
                                         {"sdb", 1 << 20},
                                         {"sdc", 1 << 20},
                                         {"nvme0n1", 1 << 20}});

    QWidget parent;
    parent.resize(800, 480);
    DeviceSelectDialog boot(&parent, 1, TargetDevice{1, "mmcblk2", ""}, QString::fromStdString(setDir));
    EXPECT_EQ(offered(boot),
              (QStringList{"type:eMMC-devname:mmcblk2 *", "type:SD-devname:sdb", "type:Null-devname:null"}));
    DeviceSelectDialog system(&parent, 2, TargetDevice{7, "null", ""}, QString::fromStdString(setDir));
    EXPECT_EQ(offered(system), (QStringList{"type:eMMC-devname:mmcblk2", "type:SD-devname:sdb", "type:SATA-devname:sdc",
                                            "type:NVMe-devname:nvme0n1", "type:Null-devname:null *"}));
    const auto buttons = system.findChildren<TargetDeviceButton *>();
    EXPECT_EQ(buttons[1]->dev.model, "USB3.0 Card Reader");
    EXPECT_EQ(buttons[2]->dev.model, "Fast SSD 1TB");
    EXPECT_EQ(buttons[3]->dev.model, "NVMe Model X");
    EXPECT_GE(buttons[0]->minimumWidth(), 400);
    EXPECT_EQ(buttons[0]->minimumHeight(), 40) << "a finger's height, also below 500 pixels";
    system.resize(420, 320);
    installtest::savePicture(system, "device-dialog-system");

    // The set's folder on the installer card's partition instead: the USB
    // drive is offered again.
    board.root.write("/sys/devices/platform/mmc0/block/mmcblk0/dev", "0:252\n");
    board.root.write("/sys/devices/platform/mmc0/block/mmcblk0/mmcblk0p1/partition", "1\n");
    ASSERT_EQ(unlink((board.root / setDev).c_str()), 0);
    board.root.symlink("../../devices/platform/mmc0/block/mmcblk0/mmcblk0p1", setDev);
    DeviceSelectDialog other(&parent, 1, TargetDevice{1, "mmcblk2", ""}, QString::fromStdString(setDir));
    EXPECT_TRUE(offered(other).contains("type:USB-devname:sda"));

    // A click takes the device and accepts.
    buttons[3]->click();
    EXPECT_EQ(system.result(), QDialog::Accepted);
    EXPECT_EQ(system.getDev().devName, "nvme0n1");
}

TEST(DeviceSelect, ButtonTexts)
{
    Board board;
    installtest::partitions(board.root, {{"sdb", 2 * 1024 * 1024}});
    struct Case {
        TargetDevice dev;
        const char *title;
        const char *text, *shortText;
    };
    const Case cases[] = {
        {{7, "null", ""}, "", " Skip Flashing", " Skip Flashing"},
        {{7, "null", ""}, "Boot:", "Boot: Skip Flashing", "Boot: Skip Flashing"},
        {{4, "sdb", ""}, "System:", "System: /dev/sdb (USB) [2.0 GB]", "sdb (USB)"},
        {{3, "sdb", "A Thirty Character Model Name!"},
         "",
         " A Thirty Character Mo... (SD) [2.0 GB]",
         "A Thirty Ch... (SD)"},
        {{9, "x", ""}, "", " /dev/x (UNKNOW) [0 bytes]", "x (UNKNOW)"},
    };
    for (const Case &c : cases) {
        TargetDeviceButton button(c.dev, c.title, false, nullptr);
        EXPECT_EQ(button.text(), c.text);
        EXPECT_EQ(button.shortText, c.shortText);
    }
}

// Open, the dialog follows the drives the kernel lists: one pulled leaves it,
// one plugged in joins it, and a button whose drive went before the list was
// renewed takes nothing.
TEST(DeviceSelect, FollowsTheDrivesWhileOpen)
{
    Board board;
    const std::string reader = "/sys/devices/platform/fc880000.usb/usb2/2-1";
    board.root.write(reader + "/product", "USB3.0 Card Reader\n");
    board.root.mkdir(reader + "/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb");
    board.root.symlink("../.." + reader.substr(4) + "/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb",
                       "/sys/class/block/sdb");
    board.root.symlink("../.." + reader.substr(4) + "/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb",
                       "/sys/dev/block/1:5");
    board.root.symlink("/dev/zero", "/dev/sdb");
    const auto listed = [&](bool withReader) {
        std::vector<std::pair<std::string, long long>> disks{{"mmcblk2", 1 << 20}};
        if (withReader)
            disks.push_back({"sdb", 1 << 20});
        installtest::partitions(board.root, disks);
    };
    listed(true);

    QWidget parent;
    parent.resize(800, 480);
    DeviceSelectDialog dialog(&parent, 1, TargetDevice{1, "mmcblk2", ""});
    dialog.show();
    // Every button offered is on the screen, whole, in the list.
    const auto allShown = [&] {
        const auto *list = dialog.findChild<QWidget *>("deviceList");
        int height = 0;
        for (const TargetDeviceButton *b : dialog.findChildren<TargetDeviceButton *>()) {
            if (!b->isVisible())
                return false;
            height += b->height();
        }
        return list && list->height() >= height;
    };
    const QStringList withReader{"type:eMMC-devname:mmcblk2 *", "type:SD-devname:sdb", "type:Null-devname:null"};
    ASSERT_EQ(offered(dialog), withReader);
    TargetDeviceButton *readerButton = dialog.findChildren<TargetDeviceButton *>()[1];

    // Gone before the list follows: its button takes nothing, and the list
    // is renewed without it.
    listed(false);
    readerButton->click();
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.getDev().devName, "mmcblk2");
    QCoreApplication::processEvents();
    EXPECT_EQ(offered(dialog), (QStringList{"type:eMMC-devname:mmcblk2 *", "type:Null-devname:null"}));
    EXPECT_TRUE(allShown());

    // Back again, and taken.
    listed(true);
    dialog.refreshDevices();
    ASSERT_EQ(offered(dialog), withReader);
    EXPECT_TRUE(allShown());
    dialog.findChildren<TargetDeviceButton *>()[1]->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.getDev().devName, "sdb");
}
