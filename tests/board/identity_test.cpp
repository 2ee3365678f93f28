// The board's parts and its kernel command line: sizes of partitions,
// drive kinds, identification registers, MAC addresses, memory and cores,
// and the lists and values read from the command line.
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <unistd.h>

using namespace testsupport;

namespace
{
// Sets just the fields that the identification and address tests depend on; a test that needs
// more, such as BoardCode, fills it in afterwards.
std::unique_ptr<BoardHardwareInfo> board(const char *cpu, int emmcKind = 0)
{
    auto b = std::make_unique<BoardHardwareInfo>();
    b->CPUName = QString::fromLatin1(cpu);
    b->EMMCKind = emmcKind;
    b->WiFiPrefix = QStringLiteral("wlan");
    return b;
}

} // namespace

TEST(BoardParts, PartitionSizes)
{
    FakeSysRoot root;
    // sysfs counts in sectors of 512 bytes, so 2048 of them are 1024 KiB. Text that is no number,
    // a missing partition and a partition asked for under the wrong disk give 0.
    root.write("/sys/block/mmcblk2/mmcblk2p1/size", "2048\n");
    root.write("/sys/block/mmcblk2/mmcblk2p2/size", "many\n");
    const struct {
        const char *disk, *part;
        qint64 kib;
    } cases[] = {
        {"mmcblk2", "mmcblk2p1", 1024},
        {"mmcblk2", "mmcblk2p2", 0},
        {"mmcblk2", "mmcblk2p3", 0},
        {"mmcblk1", "mmcblk2p1", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BoardHardwareInfo::getPartitionSize(c.disk, c.part), c.kib) << c.part;
}

TEST(BoardParts, LastConsecutivePartitionNumber)
{
    // Counting stops at the first gap, so sdb3 does not count without sdb2. A disk with no
    // partition node still gives 1. Names ending in a digit take a p before the number, which
    // keeps mmcblk22 from passing as a partition of mmcblk2.
    const struct {
        const char *disk;
        std::vector<const char *> nodes;
        int last;
    } cases[] = {
        {"sda", {"sda", "sda1", "sda2", "sda3"}, 3},
        {"sda", {"sda"}, 1},
        {"sdb", {"sdb1", "sdb3"}, 1},
        {"mmcblk2", {"mmcblk2p1", "mmcblk2p2", "mmcblk22"}, 2},
        {"nvme0n1", {"nvme0n1p1", "nvme0n1p2", "nvme0n1p3", "nvme0n1p4"}, 4},
    };
    for (const auto &c : cases) {
        // A new root for each case, or nodes of an earlier disk of the same name would be counted
        // too.
        FakeSysRoot root;
        for (const char *node : c.nodes)
            root.write(std::string("/dev/") + node, "");
        EXPECT_EQ(Util::getDiskLastPartitionNumber(c.disk), c.last) << c.disk << " " << c.nodes.size();
    }
}

TEST(BoardParts, DriveKindsByControllerPath)
{
    FakeSysRoot root;
    // Three of the disks have sd names, so the name cannot tell the kind; the controller's folder
    // in the device path does. A disk that was not laid, like sdd, and an empty name are of no
    // kind.
    root.addBlockDevice("sda", "/sys/devices/platform/2a2d0000.ufs/host0/target0:0:0/0:0:0:0/block/sda");
    root.addBlockDevice("sdb",
                        "/sys/devices/platform/fc800000.usb/usb2/2-1/2-1:1.0/host1/target1:0:0/1:0:0:0/block/sdb");
    root.addBlockDevice("sdc", "/sys/devices/platform/fe210000.sata/ata1/host2/target2:0:0/2:0:0:0/block/sdc");
    root.addBlockDevice("nvme0n1", "/sys/devices/platform/fe150000.pcie/pci0000:00/0000:00:00.0/nvme/nvme0/nvme0n1");
    const BoardHardwareInfo b;
    const struct {
        const char *dev;
        bool ufs, sata, pcie, usb;
    } cases[] = {
        {"sda", true, false, false, false},     {"sdb", false, false, false, true},  {"sdc", false, true, false, false},
        {"nvme0n1", false, false, true, false}, {"sdd", false, false, false, false}, {"", false, false, false, false},
    };
    for (const auto &c : cases) {
        const QString dev = QString::fromLatin1(c.dev);
        EXPECT_EQ(b.isUFSDrive(dev), c.ufs) << c.dev;
        EXPECT_EQ(b.isSataDrive(dev), c.sata) << c.dev;
        EXPECT_EQ(b.isPCIEDrive(dev), c.pcie) << c.dev;
        EXPECT_EQ(b.isUSBDrive(dev), c.usb) << c.dev;
    }
}

TEST(BoardParts, IdentificationRegisters)
{
    FakeSysRoot root;
    FakeKernelRelease kernel("5.10.160");
    // Every source holds a different text, so the result shows which file was read. The blanks
    // around some values show whether a reader trims.
    root.write("/sys/class/mmc_host/mmc1/mmc1:0001/cid", " 1501004a 4a\n");
    root.write("/sys/class/mmc_host/mmc0/mmc0:0001/cid", "150100 s5p\n");
    root.write("/sys/devices/platform/fe330000.sdhci/mmc_host/mmc1/mmc1:0001/cid", "rk3399cid\n");
    root.write("/sys/class/block/mmcblk2/device/cid", "rkcid\n");
    root.write("/sys/class/block/mmcblk0/device/cid", "sdcid0\n");
    root.write("/sys/class/block/mmcblk1/device/cid", "sdcid1\n");
    root.write("/sys/devices/platform/2a2d0000.ufs/string_descriptors/serial_number", " UFS123 \n");
    root.write("/tmp/bt_macaddress", "11:22:33:44:55:66\n");
    root.write("/tmp/brcm_mac.txt", "aa:bb\n");
    root.write("/sys/class/bluetooth/hci0/address", "de:ad\n");

    // The processor's name picks the file: RK3399 has its card at mmcblk1, the others at mmcblk0.
    // An eMMC kind of 0 gives no identification even though the file is there. Bluetooth
    // addresses, and the register of the S5P4418, keep their newline.
    const struct {
        const char *cpu;
        int emmcKind;
        const char *emmcId, *sdId, *btMac;
    } cases[] = {
        {"H3", 1, "1501004a 4a", "sdcid0", "11:22:33:44:55:66\n"},
        {"S5P4418", 2, "150100 s5p\n", "sdcid0", "aa:bb\n"},
        {"RK3399", 1, "rk3399cid", "sdcid1", "de:ad\n"},
        {"RK3588", 1, "rkcid", "sdcid0", ""},
        {"RK3588", 0, "", "sdcid0", ""},
        {"BCM2837", 1, "", "sdcid0", ""},
    };
    for (const auto &c : cases) {
        const auto b = board(c.cpu, c.emmcKind);
        EXPECT_EQ(b->getEMMCID(), c.emmcId) << c.cpu;
        EXPECT_EQ(b->getSDCardID(), c.sdId) << c.cpu;
        EXPECT_EQ(b->getBTMacAddress(), c.btMac) << c.cpu;
    }

    root.mkdir("/sys/devices/platform/2a2d0000.ufs");
    // The processor, the board code and a flash kind other than 0 must all fit, and the
    // processor's name is compared with its case. The first row alone meets this, and its value
    // comes back trimmed.
    const struct {
        const char *cpu, *code;
        int flashKind;
        const char *ufsId;
    } ufs[] = {
        {"RK3576", "kelvrag8", 1, "UFS123"}, {"RK3576", "kelvraw8pro", 1, ""}, {"RK3576", "kelvrag8", 0, ""},
        {"rk3576", "kelvrag8", 1, ""},       {"RK3588", "kelvrag8", 1, ""},
    };
    for (const auto &c : ufs) {
        auto b = board(c.cpu);
        b->BoardCode = QString::fromLatin1(c.code);
        b->FlashKind = c.flashKind;
        EXPECT_EQ(b->getUFSID(), c.ufsId) << c.cpu << " " << c.code << " " << c.flashKind;
    }
}

TEST(BoardParts, WiFiAddressFromEthtoolThenSysfs)
{
    // The permanent address wins over the one in sysfs, which may differ; sysfs is asked when
    // ethtool names none, and with neither the result is empty.
    const struct {
        const char *what;
        const char *ethtool; // its output
        const char *sysfs;   // the interface's address file, nullptr: none
        const char *address;
    } cases[] = {
        {"permanent address", "Permanent address: 02:11:22:33:44:55\n", "0a:0b:0c:0d:0e:0f\n", "02:11:22:33:44:55"},
        {"no permanent address", "Cannot get permanent address\n", "0a:0b:0c:0d:0e:0f\n", "0a:0b:0c:0d:0e:0f"},
        {"neither", "", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeSysRoot root;
        FakeTools tools;
        tools.add("ethtool", std::string("printf '%s' ") + shq(c.ethtool));
        if (c.sysfs)
            root.write("/sys/class/net/wlan0/address", c.sysfs);
        auto b = board("RK3588");
        EXPECT_EQ(b->getWiFiMacAddress(), c.address);
        // The interface is the board's prefix with 0 added, and ethtool is run once for the
        // answer.
        EXPECT_EQ(tools.calls("ethtool"), "-P wlan0\n");
        EXPECT_EQ(b->isWiFiChipExist(), c.sysfs != nullptr);
        // Once found, the address is kept without asking again.
        if (*c.address) {
            // From here ethtool would give another address, so a second query would show both in
            // the result and in the list of calls.
            tools.add("ethtool", "echo 'Permanent address: ff:ff:ff:ff:ff:ff'");
            EXPECT_EQ(b->getWiFiMacAddress(), c.address);
            EXPECT_EQ(tools.calls("ethtool"), "-P wlan0\n");
            // The kept address belongs to this object: a board made from it starts without one.
            EXPECT_TRUE(std::unique_ptr<BoardHardwareInfo>(BoardHardwareInfo::newOne(b.get()))->WiFiMacAddress.isNull())
                << "copied by newOne";
        }
    }
    // A prefix that a shell would act on reaches ethtool as one word.
    FakeSysRoot root;
    FakeTools tools;
    tools.add("ethtool", "printf 'Permanent address: %s\\n' \"$2\"");
    auto b = board("RK3588");
    b->WiFiPrefix = QStringLiteral("wl;an$(id)");
    EXPECT_EQ(b->getWiFiMacAddressFunc1(), "wl;an$(id)0");
}

TEST(BoardParts, MemoryCoresAndMemoryTestSize)
{
    FakeSysRoot root;
    root.write("/proc/meminfo", "MemTotal:        2045952 kB\nMemFree:          524288 kB\n");
    BoardHardwareInfo::initMemAndCpuCores();
    // 2045952 kB / 1024 = 1998 MB, and 524288 kB / 1024 = 512 MB.
    EXPECT_EQ(BoardHardwareInfo::SystemMemMB, 1998);
    EXPECT_EQ(BoardHardwareInfo::SystemFreeMemMB, 512);
    EXPECT_EQ(BoardHardwareInfo::CpuCores, int(sysconf(_SC_NPROCESSORS_ONLN)));

    // 20 MB are set aside, 85 percent of the rest is shared among the cores, and the fraction is
    // cut: (1020 - 20) * 0.85 / 4 = 212.5 gives 212MB. The first row is a fixed size instead, as
    // the formula would give 208MB there.
    const struct {
        const char *vendor, *kernel;
        int freeMB, cores;
        const char *text;
    } cases[] = {
        {"allwinner", "3.4.39", 1000, 4, "30M"},  {"Allwinner", "4.9.0", 1000, 1, "833MB"}, // (1000 - 20) * 0.85 / 1
        {"rockchip", "3.10.0", 1020, 4, "212MB"}, {"rockchip", "6.1.0", 120, 8, "10MB"},
        {"rockchip", "6.1.0", 10, 4, "0MB"},   // less than 20 MiB free
        {"rockchip", "6.1.0", 120, 0, "85MB"}, // cores not known yet: one
    };
    // Captures across all the cases, since the message is counted over the whole loop. A call for
    // this size earlier in the same process would use the message up and break the count.
    MessageCapture capture;
    for (const auto &c : cases) {
        FakeKernelRelease kernel(c.kernel);
        BoardHardwareInfo b;
        b.ChipVendor = QString::fromLatin1(c.vendor);
        // Free memory and cores are static, shared by all boards, so each case sets both before it
        // asks.
        BoardHardwareInfo::SystemFreeMemMB = c.freeMB;
        BoardHardwareInfo::CpuCores = c.cores;
        EXPECT_EQ(b.getMemTestSizeStr(), c.text) << c.vendor << " " << c.kernel;
    }
    EXPECT_EQ(MessageCapture::lines().filter("getMemTestSizeStr").size(), 1)
        << "the rule is told on the first call only";
}

TEST(BoardParts, KernelCommandLine)
{
    // Keys match in any case. The first lcd decides even when it is empty, and its value ends at a
    // second equals sign: S702=x gives S702. For the fuse a single 1 is enough, also after a 0,
    // but a blank before the 1 leaves the value empty.
    const struct {
        const char *cmdline;
        const char *lcd;
        bool otp;
    } cases[] = {
        {"console=ttyS2 lcd=HD101 rootwait\n", "HD101", false},
        {"LCD=S702=x fuse.programmed=1\n", "S702", true},
        {"lcd= lcd=HD700 fuse.programmed=0 fuse.programmed=1\n", "", true},
        {"lcd  fuse.programmed= 1", "", false},
        {"root=/dev/mmcblk0p2  Fuse.Programmed=1", "", true},
        {"", "", false},
    };
    for (const auto &c : cases) {
        FakeSysRoot root;
        root.write("/proc/cmdline", c.cmdline);
        EXPECT_EQ(getLCDTypeFromCmdline(), c.lcd) << c.cmdline;
        EXPECT_EQ(isCpuOTPProgrammed(), c.otp) << c.cmdline;
    }
}

TEST(BoardParts, BoardListForTheEMMCTools)
{
    // The dump walks the global board table, so that has to be filled first.
    ensure_board_table();
    testing::internal::CaptureStdout();
    dumpSupportedBoardsForEMMCTools();
    const std::string all = testing::internal::GetCapturedStdout();
    // The first row listed is row 17; row 23 is UFS, row 99 has no onboard
    // flash, row 112 is not the maker's, rows 3 to 16 are no Rockchip boards.
    EXPECT_EQ(all.substr(0, 50), "BOARD_HARDWARE[0]=\"KELVRA5\"\nBOARD_REVISION[0]=0x1\n");
    // The number in brackets counts the boards listed, not the rows of the table: this is the
    // sixth one printed.
    EXPECT_NE(all.find("=\"KELVRA-G8\"\nBOARD_REVISION[5]=0x1\n"), std::string::npos) << all;
    EXPECT_EQ(all.find("0x38"), std::string::npos) << "row 112";
    EXPECT_EQ(all.find("KELVRA2"), std::string::npos);
    // Two lines for each of 44 boards.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2 * 44);

    // Index 16 is row 17, the first one listed.
    BoardHardwareInfo *first = gAllBoardHardwareInfo.at(16);
    first->ListedForEMMCTools = false;
    testing::internal::CaptureStdout();
    dumpSupportedBoardsForEMMCTools();
    const std::string without = testing::internal::GetCapturedStdout();
    // The table is shared by the whole process, so the flag is set back before the result is
    // checked.
    first->ListedForEMMCTools = true;
    // With that row hidden the next one moves up to number 0. It has the same hardware name, so
    // the revision tells them apart; 50 characters are exactly the two lines of one board.
    EXPECT_EQ(without.substr(0, 50), "BOARD_HARDWARE[0]=\"KELVRA5\"\nBOARD_REVISION[0]=0x5\n");
}
