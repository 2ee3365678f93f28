// The disks an installation claims before its thread starts: its boot and
// system devices. The UFS boot unit, even where it is there already, is
// the thread's to claim once provisioning is over, so it is not claimed
// twice.
#include "screens/installclaim.h"
#include "tests/support/boards.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(InstallClaim, TheBootAndSystemDevicesAreClaimedAndTheUfsBootUnitIsLeftToTheThread)
{
    FakeSysRoot root;
    const std::string unit = "/sys/devices/platform/2a2d0000.ufs/host0/target0:0:0/0:0:0:1/block/sdb";
    root.mkdir(unit);
    root.symlink(root.path() + unit, "/sys/class/block/sdb");
    root.write("/dev/sdb", "");
    BoardHardwareInfo ufsBoard;
    ufsBoard.CPUName = QStringLiteral("RK3576");
    ufsBoard.HasUFS = true;
    BoardHardwareInfo emmcBoard;
    emmcBoard.CPUName = QStringLiteral("RK3568");
    emmcBoard.HasEMMC = true;

    const TargetDevice ufs{TargetDevice::OnboardUFS, QStringLiteral("sda"), QString()};
    const TargetDevice emmc{TargetDevice::OnboardEMMC, QStringLiteral("mmcblk0"), QString()};
    const TargetDevice usb{TargetDevice::USBDrive, QStringLiteral("sdc"), QStringLiteral("Flash Disk")};
    const TargetDevice none{TargetDevice::NullDevice, QStringLiteral("null"), QString()};
    const struct {
        const char *what;
        BoardHardwareInfo *board;
        TargetDevice boot, system;
        QStringList nodes;
    } cases[] = {
        {"booting from the UFS device", &ufsBoard, ufs, ufs, {"/dev/sda", "/dev/sda"}},
        {"UFS boot, system on a drive", &ufsBoard, ufs, usb, {"/dev/sda", "/dev/sdc"}},
        {"booting from a drive", &ufsBoard, usb, ufs, {"/dev/sdc", "/dev/sda"}},
        {"no boot device", &ufsBoard, none, ufs, {"/dev/sda"}},
        {"an eMMC board", &emmcBoard, emmc, emmc, {"/dev/mmcblk0", "/dev/mmcblk0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const RunningBoard running(c.board);
        EXPECT_EQ(installationClaimNodes(c.boot, c.system), c.nodes);
    }
}
