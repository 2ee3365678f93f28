/*
 * Works out which board the program runs on and answers questions about its flash, cards, drives,
 * memory and identity numbers. initBoardType turns the table of boards into objects in
 * gAllBoardHardwareInfo; GetBoardType then reads the family and revision the kernel reports and
 * returns the first object that fits, or a placeholder. The methods of that object read sysfs,
 * /proc and /dev below the system root, and tell drives apart by the bus names in their resolved
 * sysfs paths. Memory figures and the flash model caches are shared by the whole process. Run
 * initBoardType before GetBoardType and the two board lists, and initMemAndCpuCores before asking
 * for a memory test size.
 */
#include "board/boardtype.h"

#include "board/seams.h"
#include "board/util.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>
#include <utility>

// Filled by initBoardType in table order, and that order counts: lookups return the first row that
// fits. GetBoardType hands out the pointers kept here, so deleting an entry would leave its
// callers with a dangling pointer.
QList<BoardHardwareInfo *> gAllBoardHardwareInfo;
// Starts null. GetBoardType returns its result without storing it here.
BoardHardwareInfo *gCurrentBoardInfo = nullptr;

// These three are shared by all boards and stay 0 until initMemAndCpuCores has run;
// getMemTestSizeStr copes with the zeros.
int BoardHardwareInfo::SystemMemMB = 0;
int BoardHardwareInfo::SystemFreeMemMB = 0;
int BoardHardwareInfo::CpuCores = 0;

namespace
{
// Puts an absolute path below the system root before it is opened. Names handed back to callers,
// such as "/dev/mmcblk2", do not go through here and carry no root.
QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

// Device names of the onboard flash follow the kernel: 4.19 moved the
// Rockchip eMMC to mmcblk2. A release that cannot be read counts as new.
bool kernelIsNewOrUnknown()
{
    // The release is read first only to learn whether it can be read; the comparison with 4.19 is
    // asked once that has succeeded.
    int version[4];
    if (Util::getKernelVersion(version, 4) != 0)
        return true;
    return Util::isKernelVersionAtLeast419();
}

// "FlashKind minus 1, taken unsigned, is at most 1": the codes 1 and 2.
bool isKindOneOrTwo(int kind)
{
    // Code 0 wraps round to the largest unsigned number and so fails the test, as negative codes
    // do; 2 gives 1 and passes, 3 gives 2 and fails. One comparison thus covers both ends of the
    // range.
    return static_cast<unsigned>(kind) - 1u <= 1u;
}

// The sysfs path of a block device name with every link followed, as seen
// below the system root; "" when it resolves outside the root.
QString resolvedBlockPath(const QString &name)
{
    // A name the kernel does not know is no link, so the loop ends at once and the unresolved
    // "/sys/class/block/<name>" comes back rather than an empty string. Callers tell absent disks
    // by the marker missing from that path, so a marker must not occur in it.
    QString path = sysPath(QStringLiteral("/sys/class/block/") + name);
    for (int hops = 0; hops < 40; ++hops) { // 40 hops, as the kernel allows, ends a link loop
        QFileInfo info(path);
        if (!info.isSymLink())
            break;
        // The target comes back as an absolute path, so it can be examined again as it is, and it
        // may lead out of the system root. That is why the root is checked after the loop.
        path = info.symLinkTarget();
    }
    const std::string root = seam_system_root();
    if (root == "/")
        return path;
    QString prefix = QString::fromStdString(root);
    // Trailing slashes go so that the comparison below can add exactly one. With the root
    // "/t/root", a path in "/t/root2" is then not mistaken for one inside, and the cut path keeps
    // its leading slash.
    while (prefix.endsWith(QLatin1Char('/')))
        prefix.chop(1);
    if (!path.startsWith(prefix + QLatin1Char('/')))
        return QString();
    return path.mid(prefix.size());
}

// True when the resolved path of the disk contains the marker, in the same case. The empty name is
// refused first, as it would stand for the /sys/class/block folder itself.
bool blockPathHolds(const QString &name, const QString &marker)
{
    return !name.isEmpty() && resolvedBlockPath(name).contains(marker, Qt::CaseSensitive);
}

// Covers sda to sdz in letter order, so searches that stop at the first hit prefer the lowest
// letter. Disks beyond the 26th (sdaa and on) are not looked at.
QStringList scsiDiskNames()
{
    QStringList names;
    for (char c = 'a'; c <= 'z'; ++c)
        names << QStringLiteral("sd") + QLatin1Char(c);
    return names;
}

// A Rockchip chip gets mmcblk2 on kernel 4.19 or later and mmcblk1 before it; other chips get
// mmcblk1 whatever the kernel. The name is only worked out, not checked: isExistEMMC looks for the
// device.
QString emmcDevName(const QString &cpuName)
{
    if (cpuName.toUpper().startsWith(QLatin1String("RK")) && kernelIsNewOrUnknown())
        return QStringLiteral("mmcblk2");
    return QStringLiteral("mmcblk1");
}

// One line of the board table, filled by position. A new column belongs at the end with a default
// value, since one put in the middle would shift the values of the rows below without the compiler
// always noticing.
struct Row {
    // A derived row depends on its neighbour: moving it, or putting a row in between, changes what
    // it inherits.
    bool derived; // made with newOne from the row above
    const char *name, *code, *cpu, *family;
    // Compared with the revision the kernel reports, read as hexadecimal. -1 marks the family's
    // fallback row, which GetBoardType takes when no exact revision fits.
    int revision;
    // Compared as whole text with the sunxi_board_id the kernel reports, so "7(0)" must be written
    // just like that, the bracket included.
    const char *allwinnerId; // nullptr: "0"
    bool hasEmmc;
    // Codes 1 and 2 mean an onboard eMMC, as hasEmmc does by itself. getEMMCID goes by this column
    // alone and returns nothing when it is 0.
    int emmcKind;
    const char *osDir;
    int ethernetCount;
    const char *vendor = nullptr; // nullptr: the maker's own ("tessmoor")
    const char *ethernetPrefix = nullptr;
    const char *rocknix = nullptr, *dts = nullptr;
    // Takes precedence over the two eMMC columns: a row with this set counts as having UFS flash
    // and no onboard eMMC.
    bool ufs = false;
};

// clang-format off
const Row boardRows[] = {
    {false, "Brumo210", "brumo210", "S5PV210", "ruvo210", 0x0, nullptr, false, 0, nullptr, 1}, // 1
    {false, "GuskC110", "guskc110", "S5PC110", "guskc110", 0x0, nullptr, false, 0, nullptr, 1}, // 2
    {false, "Kelvra2", "kelvra2", "S5P4418", "kelvra2", 0x0, nullptr, false, 1, "ubuntu-noble-core", 0}, // 3
    {false, "Dorvel-J4", "dorvelj4", "S5P4418", "kelvra2", 0x1, nullptr, false, 1, "android7", 1}, // 4
    {false, "Kelvra-L4", "kelvral4", "S5P4418", "kelvra2", 0x2, nullptr, false, 1, "android7", 0}, // 5
    {false, "Brumo4418", "brumo4418", "S5P4418", "kelvra2", 0x3, nullptr, false, 1, "android7", 1}, // 6
    {true, "QEB-4418", "brumo4418", "S5P4418", "kelvra2", 0x11, nullptr, false, 1, "android7", 2}, // 7
    {false, "Kelvra2-Vesk4E", "kelvra2vesk", "S5P4418", "kelvra2", 0x4, nullptr, false, 0, "ubuntu-noble-core", 1}, // 8
    {false, "Kelvra-G4", "kelvrag4", "S5P4418", "kelvra2", 0x5, nullptr, false, 1, "lubuntu", 1}, // 9
    {false, "Kelvra-G4Z", "kelvrag4z", "S5P4418", "kelvra2", 0x6, nullptr, false, 0, "lubuntu", 1}, // 10
    {false, "Kelvra-G4E", "kelvrag4e", "S5P4418", "kelvra2", 0x7, nullptr, false, 1, "lubuntu", 1}, // 11
    {false, "Brumo4418 SDK", "brumo4418sdk", "S5P4418", "kelvra2", 0x103, nullptr, false, 1, "android7", 1}, // 12
    {false, "Unknow4418", "other4418board", "S5P4418", "kelvra2", -1, nullptr, false, 0, "lubuntu", 0}, // 13
    {false, "Dorvel-J9", "dorvelj9", "S5P6818", "kelvra3", 0x1, nullptr, false, 1, "android7", 1}, // 14
    {false, "Brumo6818", "brumo6818", "S5P6818", "kelvra3", 0x3, nullptr, false, 1, "android7", 1}, // 15
    {false, "Dorvel-J9-Trunk", "dorvelj9j", "S5P6818", "kelvra3", 0x4, nullptr, false, 1, "android7", 1}, // 16
    {false, "Kelvra-W8L", "kelvraw8l", "RK3568", "kelvra5", 0x1, nullptr, false, 1, "halverinwrt24", 3}, // 17
    {true, "Kelvra-W8L-LTS", "kelvraw8llts", "RK3568", "kelvra5", 0x5, nullptr, false, 1, "halverinwrt24", 3}, // 18
    {true, "Kelvra-W8L-F7", "kelvraw8lf7", "RK3568", "kelvra5", 0x7, nullptr, false, 1, "halverinwrt24", 2}, // 19
    {true, "Kelvra-W8F", "kelvraw8f", "RK3568", "kelvra5", 0x2, nullptr, false, 1, "halverinwrt24", 2}, // 20
    {true, "Kelvra-W8F(1GB)", "kelvraw8f", "RK3568", "kelvra5", 0x3, nullptr, false, 1, "halverinwrt24", 2}, // 21
    {true, "Kelvra-W8F(2GB)", "kelvraw8f", "RK3568", "kelvra5", 0x4, nullptr, false, 0, "halverinwrt24", 2}, // 22
    {false, "Kelvra-G8", "kelvrag8", "RK3576", "kelvra-g8", 0x1, nullptr, false, 0, "debian-trixie-gnome-wayland-desktop-arm64", 2, nullptr, nullptr, "Kelvra_G8", "rk3576-kelvra5-rev01", true}, // 23
    {false, "Kelvra-W23L", "kelvraw8pro", "RK3576", "kelvra-g8", 0x2, nullptr, false, 1, "halverinwrt24", 2, nullptr, nullptr, "Kelvra_W23L", "rk3576-kelvra5-rev02"}, // 24
    {false, "Yanlo3576", "yanlo3576", "RK3576", "kelvra-g8", 0x3, nullptr, false, 1, "ubuntu-noble-desktop-arm64", 2}, // 25
    {false, "Tavo3568", "tavo3568", "RK3568", "kelvra5", 0x6, nullptr, false, 1, "ubuntu-focal-desktop-arm64", 2}, // 26
    {false, "Kelvra-W3L", "kelvraw3l", "RK3588", "kelvra6", 0x2, nullptr, false, 1, "halverinwrt24", 3}, // 27
    {true, "Kelvra-W3L(4GB)", "kelvraw3l", "RK3588", "kelvra6", 0x3, nullptr, false, 1, "halverinwrt24", 3}, // 28
    {false, "Kelvra-W3F(8GB)", "kelvraw3f", "RK3588", "kelvra6", 0x4, nullptr, false, 1, "halverinwrt24", 2}, // 29
    {true, "Kelvra-W3F(4GB)", "kelvraw3f", "RK3588", "kelvra6", 0x5, nullptr, false, 2, "halverinwrt24", 2}, // 30
    {false, "Kelvra-G3", "kelvrag3", "RK3588", "kelvra6", 0xa, nullptr, true, 0, "android14", 1, nullptr, nullptr, "Kelvra_G3_BZ98", "rk3588-kelvra6-rev0a"}, // 31
    {true, "Kelvra-G3V2", "kelvrag3", "RK3588", "kelvra6", 0xc, nullptr, true, 0, "android14", 1}, // 32
    {false, "Dorvel-J3H", "dorvelj3h", "RK3588", "kelvra6", 0x8, nullptr, false, 1, "android14", 1}, // 33
    {false, "Dorvel-J3", "dorvelj3", "RK3588", "kelvra6", 0x1, nullptr, true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2}, // 34
    {true, "Dorvel-J3-LTS", "dorvelj3lts", "RK3588", "kelvra6", 0x7, nullptr, true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2}, // 35
    {true, "Dorvel-J3-Plus", "dorvelj3plus", "RK3588", "kelvra6", 0xb, nullptr, true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2}, // 36
    {false, "Tavo3588", "tavo3588", "RK3588", "kelvra6", 0x9, nullptr, true, 2, "openmediavault-arm64", 1}, // 37
    {true, "Tavo3588-Plus", "tavo3588plus", "RK3588", "kelvra6", 0x6, nullptr, true, 2, "openmediavault-arm64", 1}, // 38
    {false, "Dorvel-J6", "dorvelj6", "RK3399", "kelvra4", 0x0, nullptr, false, 1, "android10", 1}, // 39
    {true, "Dorvel-J6P", "dorvelj6p", "RK3399", "kelvra4", 0x23, nullptr, false, 1, "android10", 1}, // 40
    {false, "QEB-RK3399", "qebrk3399", "RK3399", "kelvra4", 0x6, nullptr, false, 1, "android10", 1}, // 41
    {false, "QEB-RK3399v2", "qebrk3399v2", "RK3399", "kelvra4", 0x7, nullptr, false, 1, "android10", 1}, // 42
    {false, "Kelvra-G6", "kelvrag6", "RK3399", "kelvra4", 0x1, nullptr, true, 0, "android10", 1}, // 43
    {true, "Kelvra-G6v2", "kelvrag6v2", "RK3399", "kelvra4", 0x21, nullptr, true, 0, "android10", 1}, // 44
    {true, "Kelvra-G6P", "kelvrag6p", "RK3399", "kelvra4", 0x22, nullptr, true, 0, "android10", 1}, // 45
    {false, "Kelvra-EZU6", "kelvraezu6", "RK3399", "kelvra4", 0x4, nullptr, true, 0, "ubuntu-focal-desktop-arm64", 1}, // 46
    {true, "Kelvra-EZU6", "kelvraezu6", "RK3399", "kelvra4", 0x5, nullptr, true, 0, "ubuntu-focal-desktop-arm64", 1}, // 47
    {false, "Kelvra-W6L(1GB)", "kelvraw6l", "RK3399", "kelvra4", 0x9, nullptr, false, 0, "halverinwrt24", 2}, // 48
    {true, "Kelvra-W6L(4GB)", "kelvraw6l", "RK3399", "kelvra4", 0xa, nullptr, false, 0, "halverinwrt24", 2}, // 49
    {true, "Kelvra-W6LU(4GB)", "kelvraw6lu", "RK3399", "kelvra4", 0xb, nullptr, false, 1, "halverinwrt24", 2}, // 50
    {true, "Kelvra-W6L-Plus", "kelvraw6lplus", "RK3399", "kelvra4", 0x8, nullptr, false, 1, "halverinwrt24", 2}, // 51
    {false, "Kelvra-Vesk9", "kelvravesk9", "S5P6818", "kelvra3", 0x5, nullptr, false, 0, "ubuntu-noble-core-arm64", 1}, // 52
    {false, "Kelvra-G9", "kelvrag9", "S5P6818", "kelvra3", 0x7, nullptr, false, 0, "ubuntu-noble-core-arm64", 1}, // 53
    {false, "Kelvra-G9P", "kelvrag9p", "S5P6818", "kelvra3", 0x2, nullptr, true, 0, "ubuntu-noble-core-arm64", 1}, // 54
    {false, "Unknow6818", "other6818board", "S5P6818", "kelvra3", -1, nullptr, false, 0, "ubuntu-noble-core-arm64", 0}, // 55
    {false, "RaspberryPi3", "raspberrypi3b", "BCM2837", "bcm2709", 0xa22082, nullptr, false, 0, nullptr, 1, "raspberrypi"}, // 56
    {false, "RaspberryPi2", "raspberrypi2b", "BCM2836", "bcm2709", 0xa21041, nullptr, false, 0, nullptr, 1, "raspberrypi"}, // 57
    {false, "RaspberryPi2", "raspberrypi2other", "BCM2836", "bcm2709", -1, nullptr, false, 0, nullptr, 1, "raspberrypi"}, // 58
    {false, "RaspberryPi", "raspberrypib+", "BCM2835", "bcm2708", 0x10, nullptr, false, 0, nullptr, 1, "raspberrypi"}, // 59
    {false, "RaspberryPi", "raspberrypiother", "BCM2835", "bcm2708", -1, nullptr, false, 0, nullptr, 1, "raspberrypi"}, // 60
    {false, "Kelvra", "kelvra", "S3C2451", "ruvo2451", 0x0, nullptr, false, 0, nullptr, 0}, // 61
    {false, "Unknow2451", "other2451board", "S3C2451", "ruvo2451", -1, nullptr, false, 0, nullptr, 0}, // 62
    {false, "Kelvra-G7", "kelvrag7", "H3", "sun8i", 0x0, "0(0)", false, 0, "halverincore-jammy", 1}, // 63
    {true, "Kelvra-G7", "kelvrag7", "H3", "Allwinnersun8iFamily", 0x0, "0(0)", false, 0, "halverincore-jammy", 1}, // 64
    {false, "Kelvra-DAVU", "kelvradavu", "H3", "sun8i", 0x0, "7(0)", false, 1, "halverincore-jammy", 1}, // 65
    {true, "Kelvra-DAVU", "kelvradavu", "H3", "Allwinnersun8iFamily", 0x0, "7(0)", false, 1, "halverincore-jammy", 1}, // 66
    {false, "Kelvra-EZU", "kelvraezu", "H3", "sun8i", 0x0, "1(0)", false, 0, "halverincore-jammy", 1}, // 67
    {true, "Kelvra-EZU", "kelvraezu", "H3", "Allwinnersun8iFamily", 0x0, "1(0)", false, 0, "halverincore-jammy", 1}, // 68
    {false, "Hulbo", "hulbo", "H3", "sun8i", 0x0, "11(0)", false, 0, "halverincore-jammy", 1}, // 69
    {true, "Hulbo", "hulbo", "H3", "Allwinnersun8iFamily", 0x0, "11(0)", false, 0, "halverincore-jammy", 1}, // 70
    {false, "Kelvra-EZU-L", "kelvraezul", "H3", "sun8i", 0x0, "10(0)", false, 0, "halverincore-jammy", 1}, // 71
    {true, "Kelvra-EZU-L", "kelvraezul", "H3", "Allwinnersun8iFamily", 0x0, "10(0)", false, 0, "halverincore-jammy", 1}, // 72
    {false, "Kelvra-Ivu", "kelvraivu", "H3", "sun8i", 0x0, "2(0)", false, 1, "halverincore-jammy", 0}, // 73
    {true, "Kelvra-Ivu", "kelvraivu", "H3", "Allwinnersun8iFamily", 0x0, "2(0)", false, 1, "halverincore-jammy", 0}, // 74
    {false, "Kelvra-EZU-Core", "kelvraezucore", "H3", "sun8i", 0x0, "5(0)", false, 1, "halverincore-jammy", 1}, // 75
    {true, "Kelvra-EZU-Core", "kelvraezucore", "H3", "Allwinnersun8iFamily", 0x0, "5(0)", false, 1, "halverincore-jammy", 1}, // 76
    {false, "Kelvra-Rax", "kelvrarax", "H3", "sun8i", 0x0, "4(0)", false, 0, "halverincore-jammy", 1}, // 77
    {true, "Kelvra-Rax", "kelvrarax", "H3", "Allwinnersun8iFamily", 0x0, "4(0)", false, 0, "halverincore-jammy", 1}, // 78
    {false, "Kelvra-Rax4", "kelvrarax4", "H3", "sun8i", 0x0, "8(0)", false, 0, "halverincore-jammy", 1}, // 79
    {true, "Kelvra-Rax4", "kelvrarax4", "H3", "Allwinnersun8iFamily", 0x0, "8(0)", false, 0, "halverincore-jammy", 1}, // 80
    {false, "Kelvra-G7+", "kelvrag7+", "H3", "sun8i", 0x0, "3(0)", false, 1, "halverincore-jammy", 1}, // 81
    {true, "Kelvra-G7+", "kelvrag7+", "H3", "Allwinnersun8iFamily", 0x0, "3(0)", false, 1, "halverincore-jammy", 1}, // 82
    {false, "Kelvra-W7", "kelvraw7", "H3", "sun8i", 0x0, "9(0)", false, 1, "halverinwrt", 2}, // 83
    {true, "Kelvra-W7", "kelvraw7", "H3", "Allwinnersun8iFamily", 0x0, "9(0)", false, 1, "halverinwrt", 2}, // 84
    {false, "Kelvra-W7L-H3", "kelvraw7lh3", "H3", "sun8i", 0x0, "12(0)", false, 0, "halverinwrt", 2}, // 85
    {true, "Kelvra-W7L-H3", "kelvraw7lh3", "H3", "Allwinnersun8iFamily", 0x0, "12(0)", false, 0, "halverinwrt", 2}, // 86
    {false, "Kelvra-A64", "kelvraa64", "A64", "sun50iw1p1", 0x0, nullptr, false, 1, nullptr, 1}, // 87
    {false, "Kelvra-F9", "kelvraf9", "H6", "sun50iw6", 0x4, "0(0)", false, 0, nullptr, 1}, // 88
    {false, "Kelvra-EZU4", "kelvraezu4", "H5", "sun50iw2", 0x4, "1(0)", false, 0, nullptr, 1}, // 89
    {true, "Kelvra-EZU4", "kelvraezu4", "H5", "Allwinnersun50iw2Family", 0x4, "1(0)", false, 0, nullptr, 1}, // 90
    {false, "Kelvra-EZU4-Black", "kelvraezu4black", "H5", "sun50iw2", 0x4, "6(0)", true, 0, nullptr, 1}, // 91
    {true, "Kelvra-EZU4-Black", "kelvraezu4black", "H5", "Allwinnersun50iw2Family", 0x4, "6(0)", true, 0, nullptr, 1}, // 92
    {false, "Kelvra-EZU-Plus2", "kelvraezuplus2", "H5", "sun50iw2", 0x4, "2(0)", false, 1, nullptr, 1}, // 93
    {true, "Kelvra-EZU-Plus2", "kelvraezuplus2", "H5", "Allwinnersun50iw2Family", 0x4, "2(0)", false, 1, nullptr, 1}, // 94
    {true, "Kelvra-EZU-Plus2-H3", "kelvraezuplus2h3", "H3", "sun8i", 0x0, "13(0)", false, 1, "halverincore-jammy", 1}, // 95
    {true, "Kelvra-EZU-Plus2-H3", "kelvraezuplus2h3", "H3", "Allwinnersun8iFamily", 0x0, "13(0)", false, 1, "halverincore-jammy", 1}, // 96
    {false, "Kelvra-W7L-H5", "kelvraw7lh5", "H5", "sun50iw2", 0x4, "7(0)", false, 0, nullptr, 2}, // 97
    {true, "Kelvra-W7L-H5", "kelvraw7lh5", "H5", "Allwinnersun50iw2Family", 0x4, "7(0)", false, 0, nullptr, 2}, // 98
    {false, "Kelvra-W4L", "kelvraw4l", "RK3328", "kelvra-w4", 0x0, nullptr, false, 0, "halverinwrt24", 2}, // 99
    {true, "Kelvra-W4F", "kelvraw4f", "RK3328", "kelvra-w4", 0x5, nullptr, false, 0, "halverinwrt24", 2}, // 100
    {true, "Kelvra-W4F", "kelvraw4f", "RK3328", "kelvra-w4", 0x6, nullptr, false, 0, "halverinwrt24", 2}, // 101
    {true, "Kelvra-W4F-Plus", "kelvraw4fplus", "RK3328", "kelvra-w4", 0x22, nullptr, false, 1, "halverinwrt24", 2}, // 102
    {true, "Kelvra-W4L-Plus", "kelvraw4lplus", "RK3328", "kelvra-w4", 0x24, nullptr, false, 1, "halverinwrt24", 2}, // 103
    {true, "Kelvra-EZU9-Purple", "kelvraezu9purple", "RK3328", "kelvra-w4", 0x23, nullptr, true, 0, "halverinwrt24", 2}, // 104
    {false, "Kelvra-Tovi4", "kelvratovi4", "RK3528", "kelvra-t4", 0x1, nullptr, false, 2, "ubuntu-noble-core-arm64", 1}, // 105
    {false, "Kelvra-EZU9-Plus", "kelvraezu9plus", "RK3528", "kelvra-t4", 0x2, nullptr, true, 2, "ubuntu-noble-core-arm64", 1}, // 106
    {false, "Kelvra-W45L", "kelvraw45l", "RK3528", "kelvra-t4", 0x3, nullptr, true, 2, "halverinwrt24", 2}, // 107
    {false, "Kelvra-EZU9", "kelvraezu9", "RK3328", "kelvra-w4", 0x2, nullptr, false, 0, "ubuntu-noble-core-arm64", 1}, // 108
    {false, "Kelvra-EZU9-L", "kelvraezu9l", "RK3328", "kelvra-w4", 0x3, nullptr, false, 0, "ubuntu-noble-core-arm64", 1}, // 109
    {false, "Kelvra-EZU9-Black", "kelvraezu9black", "RK3328", "kelvra-w4", 0x4, nullptr, false, 0, "ubuntu-noble-core-arm64", 1}, // 110
    {false, "Kelvra-W4-Pro", "kelvraw4pro", "RK3328", "kelvra-w4", 0x21, nullptr, false, 1, "halverinwrt24", 2}, // 111
    {false, "RK3328-QOJ", "rk3328qoj", "RK3328", "kelvra-w4", 0x38, nullptr, false, 0, "halverinwrt24", 1, "qoj"}, // 112
    {false, "Yanlo3328", "yanlo3328", "RK3328", "kelvra-w4", 0x25, nullptr, false, 1, "ubuntu-noble-core-arm64", 2}, // 113
    {false, "Kelvra-W9L", "kelvraw9l", "RK3566", "kelvra-w9", 0x1, nullptr, false, 1, "halverinwrt24", 2}, // 114
    {true, "Kelvra-W9L-LTS", "kelvraw9llts", "RK3566", "kelvra-w9", 0x2, nullptr, false, 1, "halverinwrt24", 2, nullptr, nullptr, "Kelvra_W9L_LTS", "rk3566-kelvra-w9-rev02"}, // 115
    {false, "Kelvra-W9Y", "kelvraw9y", "RK3566", "kelvra-w9", 0x7, nullptr, false, 1, "debian-bookworm-core-arm64", 1}, // 116
    {false, "Yanlo3566", "yanlo3566", "RK3566", "kelvra-w9", 0x3, nullptr, false, 1, "debian-bookworm-core-arm64", 1}, // 117
    {false, "Kelvra-G7-Plus2", "kelvrag7plus2", "H5", "sun50iw2", 0x4, "3(0)", false, 1, nullptr, 1}, // 118
    {true, "Kelvra-G7-Plus2", "kelvrag7plus2", "H5", "Allwinnersun50iw2Family", 0x4, "3(0)", false, 1, nullptr, 1}, // 119
    {false, "Kelvra-D7-Plus", "kelvrad7plus", "H5", "sun50iw2", 0x0, "4(0)", true, 0, nullptr, 1}, // 120
    {true, "Kelvra-D7-Plus", "kelvrad7plus", "H5", "Allwinnersun50iw2Family", 0x0, "4(0)", true, 0, nullptr, 1}, // 121
    {false, "Kelvra-EZU-Core2", "kelvraezucore2", "H5", "sun50iw2", 0x0, "0(0)", false, 1, nullptr, 1}, // 122
    {true, "Kelvra-EZU-Core2", "kelvraezucore2", "H5", "Allwinnersun50iw2Family", 0x0, "0(0)", false, 1, nullptr, 1}, // 123
    {false, "Kelvra-D4", "kelvrad4", "S905", "Amlogic", -1, nullptr, true, 0, nullptr, 1}, // 124
    {false, "MacMini", "macmini", "M2", "m2", 0x0, nullptr, false, 0, nullptr, 1, "apple", "ens16"}, // 125
};
// clang-format on

QString chipVendorOf(const QString &cpu)
{
    // Goes by the chip name: a prefix where a whole series is meant, the full name for the
    // Allwinner chips. getMemTestSizeStr later compares the result with "allwinner", so that
    // spelling must stay. An unlisted chip gives a null string.
    if (cpu.startsWith(QLatin1String("S5P")) || cpu.startsWith(QLatin1String("S3C")))
        return QStringLiteral("samsung");
    if (cpu.startsWith(QLatin1String("RK")))
        return QStringLiteral("rockchip");
    if (cpu == QLatin1String("H3") || cpu == QLatin1String("H5") || cpu == QLatin1String("H6") ||
        cpu == QLatin1String("A64"))
        return QStringLiteral("allwinner");
    if (cpu.startsWith(QLatin1String("S905")))
        return QStringLiteral("amlogic");
    if (cpu.startsWith(QLatin1String("BCM")))
        return QStringLiteral("raspberry");
    if (cpu == QLatin1String("M2"))
        return QStringLiteral("apple");
    return QString();
}

// The path is kept without the system root; getCPUID adds the root when it reads the file.
// getCPUID uses the path for S5P chips only, as for H chips it reads /proc/cpuinfo instead.
QString cpuSerialPathOf(const QString &cpu)
{
    if (cpu == QLatin1String("S5P4418") || cpu == QLatin1String("S5P6818"))
        return QStringLiteral("/sys/devices/platform/cpu/uuid");
    if (cpu == QLatin1String("H3") || cpu == QLatin1String("H5"))
        return QStringLiteral("/sys/bus/nvmem/devices/sunxi-sid0/nvmem");
    return QString();
}

// Keeps "no value in the table" apart from a text: a null pointer becomes a null QString.
QString textOrNull(const char *s)
{
    return s ? QString::fromLatin1(s) : QString();
}

// The first table row that fits, or nullptr.
template <typename Fits> BoardHardwareInfo *firstRow(Fits fits)
{
    // Where several rows fit, the one higher in the table wins. std::as_const keeps the loop from
    // detaching, and so copying, the shared Qt list.
    for (BoardHardwareInfo *row : std::as_const(gAllBoardHardwareInfo))
        if (fits(row))
            return row;
    return nullptr;
}

// Overwrites the object it is given and returns it. GetBoardType passes the same static objects
// again and again, so a pointer from an earlier call shows the name set by the latest one. The
// vendor differs from "tessmoor", and the object is not added to the list of boards.
BoardHardwareInfo *fillPlaceholder(BoardHardwareInfo *p, const QString &name)
{
    p->CPUName = QStringLiteral("Unknow");
    p->ChipVendor = QStringLiteral("Unknow");
    p->BoardName = name;
    p->BoardCode = name;
    p->Vendor = QStringLiteral("unknow");
    p->HasEMMC = false;
    p->EMMCKind = 0;
    p->HasUFS = false;
    p->FlashKind = 0;
    p->EthernetCount = 0;
    p->ListedForEMMCTools = false;
    return p;
}

// Also carries the words of the kernel command line; there the value keeps its case.
struct Pair {
    QString key, value;
};

// Splits "key : value" lines; keys and values simplified and lower-cased.
QList<Pair> keyValueLines(const QString &text)
{
    QList<Pair> pairs;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // Only the text between the first and second colon becomes the value: "serial : ab:cd"
        // gives "ab". Lines without a colon are dropped, while repeated keys stay in the list in
        // file order.
        const QStringList parts = line.split(QLatin1Char(':'));
        if (parts.size() < 2)
            continue;
        pairs.append({parts[0].simplified().toLower(), parts[1].simplified().toLower()});
    }
    return pairs;
}

// The last line with the key wins, even when its value is empty, and a missing key gives a null
// string. /proc/cpuinfo may repeat a key for each core, as with "CPU revision". The key must be
// given in lower case, as the list holds it.
QString lastValueOf(const QList<Pair> &pairs, const QString &key)
{
    QString value;
    for (const Pair &p : pairs)
        if (p.key == key)
            value = p.value;
    return value;
}

// Both model caches belong to the process, not to one board object: after the first answer, other
// objects get the same text until the reset method is called.
QString emmcModelCache;
QString ufsModelCache;

struct EmmcPart {
    const char *partNumber;
    const char *hexName; // the product name's bytes as upper-case hexadecimal
};

// Samsung eMMC part numbers by the product names the chips report.
const EmmcPart emmcParts[] = {
    {"KLM4G1FEPD-B031", "344650443352"}, // 4FPD3R
    {"KLM4G1YEMD-B031", "34594D443352"}, // 4YMD3R
    {"KLM8G1GEME-B041", "38474D453452"}, // 8GME4R
    {"KLM8G1GETF-B041", "3847543452"},   // 8GT4R
    {"KLM8G1GETF-B041", "384754463452"}, // 8GTF4R
    {"KLM8G1WEMB-B031", "38574D423352"}, // 8WMB3R
    {"KLM8G1WEPD-B031", "385750443352"}, // 8WPD3R
    {"KLM8G1WEPT-B031", "385750443352"}, // 8WPD3R as well; the row above wins
    {"KLMAG1JENB-B041", "414A4E423452"}, // AJNB4R
    {"KLMAG1JETD-B041", "414A543452"},   // AJT4R
    {"KLMAG1JETD-B041", "414A54443452"}, // AJTD4R
    {"KLMAG2WEMB-B031", "41574D423352"}, // AWMB3R
    {"KLMAG2WEPD-B031", "415750443352"}, // AWPD3R
    {"KLMBG2JENB-B041", "424A4E423452"}, // BJNB4R
    {"KLMBG2JETD-B041", "424A543452"},   // BJT4R
    {"KLMBG2JETD-B041", "424A54443452"}, // BJTD4R
    {"KLMBG4WEBD-B031", "425742443352"}, // BWBD3R
    {"KLMCG4JENB-B041", "434A4E423452"}, // CJNB4R
    {"KLMCG4JETD-B041", "434A543452"},   // CJT4R
    {"KLMDG8JENB-B041", "444A4E423452"}, // DJNB4R
};
} // namespace

BoardHardwareInfo::~BoardHardwareInfo() = default;

// Copies only the BoardFields part, so members that the class itself adds start at their defaults
// instead of carrying over. A null source gives a blank object. The caller owns the result.
BoardHardwareInfo *BoardHardwareInfo::newOne(const BoardHardwareInfo *src)
{
    auto *copy = new BoardHardwareInfo;
    if (src)
        static_cast<BoardFields &>(*copy) = static_cast<const BoardFields &>(*src);
    return copy;
}

// Either sign is enough, the table's flag or a FlashKind of 1 or 2. The choice of device name,
// size and type all hang on this answer.
bool BoardHardwareInfo::isOnboardFlashUFS() const
{
    return HasUFS || isKindOneOrTwo(FlashKind);
}

// UFS is asked first, so a board never counts as having both. Without UFS, the flag or the code
// will do: Tavo3588 has both, Dorvel-J6 only the code 1.
bool BoardHardwareInfo::hasOnboardEMMC() const
{
    return !isOnboardFlashUFS() && (HasEMMC || isKindOneOrTwo(EMMCKind));
}

bool BoardHardwareInfo::isRockchipCPU() const
{
    return CPUName.toUpper().startsWith(QLatin1String("RK"));
}

// Returns a node such as "/dev/mmcblk2", without the system root. For UFS the result is empty when
// no sd disk lies below the host, so callers must be ready for that; the eMMC name comes back even
// when no such device exists.
QString BoardHardwareInfo::getOnboardFlashDevFullName() const
{
    if (isOnboardFlashUFS()) {
        // Only the disk below the UFS host is the onboard flash: a USB drive
        // that happens to be sda must never be taken for it.
        const QStringList names = scsiDiskNames();
        for (const QString &name : names)
            if (blockPathHolds(name, QStringLiteral(".ufs")))
                return QStringLiteral("/dev/") + name;
        return QString();
    }
    return QStringLiteral("/dev/") + emmcDevName(CPUName);
}

namespace
{
// 512-byte units in KiB, halved first: units * 512 overflows a signed
// 64-bit number long before any count that a text can hold does.
qint64 kibOfSectors(qint64 units)
{
    // Two sectors make one KiB: 61071360 sectors give 30535680 KiB. An odd last sector is dropped,
    // and zero or negative counts give 0.
    return units > 0 ? units / 2 : 0;
}
} // namespace

// The size in KiB, or 0 when it cannot be read. For eMMC it is the sector count of the block
// device; for UFS it comes from the geometry descriptor of the host, so no sd name has to be found
// first.
qint64 BoardHardwareInfo::getOnboardFlashSize() const
{
    if (!isOnboardFlashUFS())
        return getDiskSize(emmcDevName(CPUName));
    QString text = Util::readFile(sysPath(QStringLiteral("/sys/bus/platform/devices/2a2d0000.ufs/geometry_descriptor/"
                                                         "raw_device_capacity")))
                       .simplified();
    // The capacity is hexadecimal, in units of 512 bytes, and may come with or without the prefix:
    // "0x1dcf000" is 31256576 units, hence 15628288 KiB.
    if (text.startsWith(QLatin1String("0x")) || text.startsWith(QLatin1String("0X")))
        text = text.mid(2);
    bool ok = false;
    const qint64 units = text.toLongLong(&ok, 16);
    // An empty text, one that is no number, or one too large for a signed 64-bit number leaves ok
    // false, and all of these give 0.
    return ok ? kibOfSectors(units) : 0;
}

// "eMMC Flash" is the answer whenever the flash is not UFS, so it does not prove that an eMMC is
// fitted; hasOnboardEMMC tells that.
QString BoardHardwareInfo::getOnboardFlashType() const
{
    return isOnboardFlashUFS() ? QStringLiteral("UFS Device") : QStringLiteral("eMMC Flash");
}

// Looks at the running machine, unlike isOnboardFlashUFS, which goes by the table. The board code
// kelvraw8pro shares the chip but is ruled out by name, even where the folder of the UFS host
// exists.
bool BoardHardwareInfo::isExistUFS() const
{
    return CPUName.toUpper() == QLatin1String("RK3576") && BoardCode.toLower() != QLatin1String("kelvraw8pro") &&
           QFileInfo(sysPath(QStringLiteral("/sys/devices/platform/2a2d0000.ufs"))).isDir();
}

// Asks for the boot0 node rather than the disk: an eMMC has boot partitions and an SD card has
// none, so a card that happens to hold this name does not pass for the onboard flash.
bool BoardHardwareInfo::isExistEMMC() const
{
    return QFileInfo::exists(sysPath(QStringLiteral("/dev/") + emmcDevName(CPUName) + QStringLiteral("boot0")));
}

// Must stay in step with emmcDevName, so that card and flash differ. On RK3399 the pair is mmcblk1
// and mmcblk2 with a new kernel, mmcblk0 and mmcblk1 with an old one; the other chips keep the
// card at mmcblk0, which emmcDevName never returns.
QString BoardHardwareInfo::getSDCardDevName() const
{
    // An unreadable kernel release counts as new, as for the onboard flash,
    // so that the slot never gets the name of the onboard eMMC.
    if (CPUName.toUpper() == QLatin1String("RK3399") && kernelIsNewOrUnknown())
        return QStringLiteral("mmcblk1");
    return QStringLiteral("mmcblk0");
}

QString BoardHardwareInfo::getSDCardFatPartitionFullName() const
{
    if (CPUName.toUpper() == QLatin1String("S5PV210"))
        return QStringLiteral("/dev/sdcard");
    // Names of mmc disks end in a digit, so the kernel puts a "p" before the partition number:
    // mmcblk0p1. The first partition is assumed; nothing checks that it is there.
    return QStringLiteral("/dev/") + getSDCardDevName() + QStringLiteral("p%1").arg(1);
}

namespace
{
// Reads a sysfs size file, which counts 512-byte sectors whatever block size the disk uses. A
// missing file, a text that is no number and an empty disk all give 0, so callers cannot tell them
// apart.
qint64 sizeFileKiB(const QString &path)
{
    QFile file(sysPath(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    const QString line = QString::fromLatin1(file.readLine(64)).trimmed();
    bool ok = false;
    const qint64 sectors = line.toLongLong(&ok, 10);
    return ok ? kibOfSectors(sectors) : 0;
}
} // namespace

// Takes the bare kernel name, "mmcblk2" and not "/dev/mmcblk2", and gives KiB. It has to be a
// whole disk, since /sys/block has no entry of its own for a partition.
qint64 BoardHardwareInfo::getDiskSize(const QString &dev)
{
    return sizeFileKiB(QStringLiteral("/sys/block/%1/size").arg(dev));
}

// Partitions lie in the folder of their disk, so both bare names are needed: "mmcblk2" and
// "mmcblk2p1" lead to /sys/block/mmcblk2/mmcblk2p1/size. The result is in KiB.
qint64 BoardHardwareInfo::getPartitionSize(const QString &disk, const QString &part)
{
    return sizeFileKiB(QStringLiteral("/sys/block/%1/%2/size").arg(disk, part));
}

// The first rule that applies wins: the user's own size, then a fixed 30M for Allwinner on kernels
// before 4, then a share of the free memory. The first two end in "M", the last in "MB", so
// whatever parses the text must take both.
QString BoardHardwareInfo::getMemTestSizeStr() const
{
    // Static, so the rule is logged once per process, on the first call, even if a later call goes
    // by another rule.
    static bool told = false;
    const auto tell = [](const char *rule) {
        if (!told)
            qDebug() << "getMemTestSizeStr:" << rule;
        told = true;
    };
    if (Util::isUsingCustomeMemTestSizeMB()) {
        tell("custom size");
        return QStringLiteral("%1M").arg(Util::getCustomeMemTestSizeMB());
    }
    if (ChipVendor.toLower() == QLatin1String("allwinner") && !Util::isKernelVersionAtLeast4()) {
        tell("allwinner with a kernel before 4");
        return QStringLiteral("30M");
    }
    tell("free memory per core");
    // Before initMemAndCpuCores, or with less than 20 MiB free, the formula
    // would divide by zero or go negative: one core and 0 MB then.
    const int cores = CpuCores > 0 ? CpuCores : 1;
    // Leaves 20 MB aside and shares 85 percent of the rest among the cores, rounded down: 2020 MB
    // free on 4 cores gives 2000 * 0.85 / 4, hence "425MB". The free memory is the figure taken by
    // initMemAndCpuCores, not the present one.
    const double mb = (SystemFreeMemMB - 20) * 0.85 / cores;
    return QStringLiteral("%1MB").arg(mb > 0 ? static_cast<unsigned>(mb) : 0u);
}

// Takes the first "serial" line, in contrast to lastValueOf. The path must already lie below the
// system root, as no root is added here. The number comes back in lower case.
QString BoardHardwareInfo::getCPUSerialNum(const QString &path)
{
    const QList<Pair> pairs = keyValueLines(Util::readFile(path));
    for (const Pair &p : pairs)
        if (p.key == QLatin1String("serial"))
            return p.value;
    return QString();
}

// The source depends on the chip series: /proc/cpuinfo for H chips, the board info file for
// Rockchip, the uuid file for S5P. Other chips have no ID here and give a null string.
QString BoardHardwareInfo::getCPUID() const
{
    const QString cpu = CPUName.toUpper();
    if (cpu.startsWith(QLatin1Char('H')))
        return getCPUSerialNum(sysPath(QStringLiteral("/proc/cpuinfo"))).simplified();
    if (cpu.startsWith(QLatin1String("RK")))
        return getCPUSerialNum(sysPath(QStringLiteral("/sys/devices/platform/board/info"))).simplified();
    // This file separates its bytes with colons; they are taken out, so "ab:cd" becomes "abcd".
    // Unlike the two cases above, the case of the letters stays as read.
    if (cpu.startsWith(QLatin1String("S5P")))
        return Util::readFile(sysPath(CPUSerialPath)).remove(QLatin1Char(':')).simplified();
    return QString();
}

// Reads the chip's product name once and turns it into a part number. Failures are cached too, so
// an eMMC that shows up after an "Unknow" is not noticed until resetEMMCModelCache is called.
QString BoardHardwareInfo::getEMMCModel() const
{
    if (!emmcModelCache.isEmpty())
        return emmcModelCache;
    const QString name =
        Util::readFile(sysPath(QStringLiteral("/sys/class/block/%1/device/name").arg(emmcDevName(CPUName))))
            .simplified();
    if (name.isEmpty()) {
        emmcModelCache = QStringLiteral("Unknow");
        return emmcModelCache;
    }
    // The table is searched by the bytes of the name in hexadecimal. "8GTF4R" becomes
    // 384754463452, which leads to KLM8G1GETF-B041.
    const QString key = QString::fromLatin1(name.toLatin1().toHex().toUpper());
    qDebug() << "emmckey: " << key;
    // The first equal entry ends the search, so where two entries share a name only the upper one
    // is ever returned.
    for (const EmmcPart &part : emmcParts) {
        if (QString::fromLatin1(part.hexName).toUpper().simplified() == key) {
            emmcModelCache = QString::fromLatin1(part.partNumber);
            return emmcModelCache;
        }
    }
    // A name that is not in the table is kept in the answer, so that the chip can still be told
    // from the text.
    emmcModelCache = QStringLiteral("Unknow(%1)").arg(name);
    return emmcModelCache;
}

// Needed before asking again when the chip or the system root has changed, since the cache
// outlives the board object.
void BoardHardwareInfo::resetEMMCModelCache()
{
    emmcModelCache.clear();
}

// Only RK3576 is asked; other chips get "UNKNOW" without touching the cache. An empty reading does
// not count as cached, so it is tried again on the next call, unlike an unreadable eMMC name.
QString BoardHardwareInfo::getUFSModel() const
{
    if (CPUName.toUpper() != QLatin1String("RK3576"))
        return QStringLiteral("UNKNOW");
    if (ufsModelCache.isEmpty())
        ufsModelCache =
            Util::readFile(
                sysPath(QStringLiteral("/sys/devices/platform/2a2d0000.ufs/string_descriptors/product_name")))
                .simplified();
    return ufsModelCache;
}

void BoardHardwareInfo::resetUFSModelCache()
{
    ufsModelCache.clear();
}

// The bare name of the first match in letter order, "sda" for example, or a null string when no
// such disk is plugged in.
QString BoardHardwareInfo::getUdiskDevName() const
{
    // ".usb": the platform USB controllers; the USB medium is never a disk
    // behind a PCIe USB host (those are offered as targets only).
    const QStringList names = scsiDiskNames();
    for (const QString &name : names)
        if (blockPathHolds(name, QStringLiteral(".usb")))
            return name;
    return QString();
}

// Names of sd disks end in a letter, so the partition number follows directly: "sda" gives
// "/dev/sda1". Whether that partition exists is not checked.
QString BoardHardwareInfo::getUdiskPartitionName() const
{
    const QString disk = getUdiskDevName();
    if (disk.isEmpty())
        return QString();
    return QStringLiteral("/dev/%1%2").arg(disk).arg(1);
}

// Matches the text anywhere in the resolved path. It must not occur in "/sys/class/block/" itself:
// "block" would list all 26 names, whether the disks exist or not.
QStringList BoardHardwareInfo::getAllSCSIDevNames(const QString &kind) const
{
    qDebug() << "## BoardHardwareInfo::getAllSCSIDevNames " << kind;
    QStringList found;
    const QStringList names = scsiDiskNames();
    for (const QString &name : names)
        if (blockPathHolds(name, kind))
            found << name;
    return found;
}

// Searches for "usb" without the dot and so also finds drives behind a USB host on PCIe, which
// getUdiskDevName leaves out on purpose.
QStringList BoardHardwareInfo::getAllUdiskDevNames() const
{
    return getAllSCSIDevNames(QStringLiteral("usb"));
}

// Without the dot, "sata" is wider than the ".sata" of isSataDrive, so a disk listed here may
// still be denied there.
QStringList BoardHardwareInfo::getAllM2SataDevNames() const
{
    return getAllSCSIDevNames(QStringLiteral("sata"));
}

// Tries nvme0 to nvme3, first namespace only. The slashes in the marker matter: the bare name
// nvme0n1 contains "nvme" as well, and only a resolved path has a folder of exactly that name.
QStringList BoardHardwareInfo::getAllNVMEDevNames() const
{
    QStringList found;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("nvme%1n1").arg(i);
        if (blockPathHolds(name, QStringLiteral("/nvme/")))
            found << name;
    }
    return found;
}

// Meant to run once at the start. A second call would append the whole table again, and both board
// lists and lookups would go through the doubled rows.
void initBoardType()
{
    BoardHardwareInfo *previous = nullptr;
    for (const Row &r : boardRows) {
        BoardHardwareInfo *b;
        // The copy brings what the branch below sets for a fresh row, the chip vendor and the
        // interface prefixes for instance. A derived row therefore has to stay below one of the
        // same kind of chip.
        if (r.derived) {
            b = BoardHardwareInfo::newOne(previous);
        } else {
            b = new BoardHardwareInfo;
            const QString cpu = QString::fromLatin1(r.cpu);
            b->ChipVendor = chipVendorOf(cpu);
            b->Vendor = QStringLiteral("tessmoor");
            b->EthernetPrefix = QStringLiteral("eth");
            b->CPUSerialPath = cpuSerialPathOf(cpu);
            b->WiFiPrefix = QStringLiteral("wlan");
            b->ListedForEMMCTools = cpu.startsWith(QLatin1String("RK"));
        }
        b->BoardName = QString::fromLatin1(r.name);
        b->BoardCode = QString::fromLatin1(r.code);
        b->CPUName = QString::fromLatin1(r.cpu);
        b->HardwareFamily = QString::fromLatin1(r.family);
        b->Revision = r.revision;
        // The plain "0" differs from the "0(0)" form of the rows meant to be found by ID, so a row
        // without an ID is not picked when the kernel reports "0(0)".
        b->AllwinnerBoardID = r.allwinnerId ? QString::fromLatin1(r.allwinnerId) : QStringLiteral("0");
        b->HasEMMC = r.hasEmmc;
        b->EMMCKind = r.emmcKind;
        b->RecommendedOSDir = textOrNull(r.osDir);
        b->EthernetCount = r.ethernetCount;
        // From here on an empty column leaves the field alone. In a derived row the copied value
        // then stays: Kelvra-G3V2 gives no Rocknix name of its own and keeps that of Kelvra-G3. No
        // column can clear an inherited value.
        if (r.vendor)
            b->Vendor = QString::fromLatin1(r.vendor);
        if (r.ethernetPrefix)
            b->EthernetPrefix = QString::fromLatin1(r.ethernetPrefix);
        if (r.rocknix)
            b->RocknixSubDeviceName = QString::fromLatin1(r.rocknix);
        if (r.dts)
            b->DTSFileName = QString::fromLatin1(r.dts);
        if (r.ufs)
            b->HasUFS = true;
        gAllBoardHardwareInfo.append(b);
        // Also set for derived rows, so a chain builds on the nearest row and not on the first:
        // Dorvel-J3-Plus starts from Dorvel-J3-LTS.
        previous = b;
    }
}

// Looks for the one line with exactly two colon-separated parts whose key is sunxi_board_id.
// "sunxi_board_id : 7(0)" gives "7(0)", the ID of Kelvra-DAVU. Without the file or the line the
// result is a null string, and GetBoardType goes on by revision.
QString Util::readAllwinnerBoardID()
{
    QFile file(sysPath(QStringLiteral("/sys/class/sunxi_info/sys_info")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    QTextStream stream(&file);
    QString line;
    while (stream.readLineInto(&line)) {
        const QStringList parts = line.simplified().split(QLatin1Char(':'));
        if (parts.size() == 2 && parts[0].simplified().toLower() == QLatin1String("sunxi_board_id"))
            return parts[1].simplified().toLower();
    }
    return QString();
}

// Goes from the most exact match to the loosest: board ID for Allwinner, then exact revision, then
// the family's -1 row, then a placeholder. It never returns null. The result belongs to the table
// or to a static object, so callers must not delete it.
BoardHardwareInfo *GetBoardType()
{
    static BoardHardwareInfo *unknowInfo = new BoardHardwareInfo;  // family and revision match no row
    static BoardHardwareInfo *unknowInfo2 = new BoardHardwareInfo; // no usable family or revision

    const QString boardInfo = sysPath(QStringLiteral("/sys/devices/platform/board/info"));
    // The board info file wins as soon as it exists; /proc/cpuinfo is then not read, not even for
    // a line the first file lacks.
    const QString source = QFileInfo::exists(boardInfo) ? boardInfo : sysPath(QStringLiteral("/proc/cpuinfo"));
    const QList<Pair> pairs = keyValueLines(Util::readFile(source));
    const QString hardware = lastValueOf(pairs, QStringLiteral("hardware"));
    QString revision = lastValueOf(pairs, QStringLiteral("revision"));
    // The plain "Revision" line names the board, so it goes first; the "CPU revision" of the core
    // is used only when that line is missing or empty.
    if (revision.isEmpty())
        revision = lastValueOf(pairs, QStringLiteral("cpu revision"));

    // The reported text is already in lower case, so the table's name is lowered too;
    // "Allwinnersun8iFamily" would otherwise never match.
    const auto family = [&](const BoardHardwareInfo *row) { return row->HardwareFamily.toLower() == hardware; };
    // This family is settled before the revision is looked at, so a kernel that reports none still
    // gets its board.
    if (hardware == QLatin1String("sun50iw1p1")) {
        if (BoardHardwareInfo *row = firstRow(family))
            return row;
    }
    if (hardware.isEmpty() || revision.isEmpty())
        return fillPlaceholder(unknowInfo2, QStringLiteral("unknow"));
    bool ok = false;
    // Read as hexadecimal without needing a prefix: "a22082" becomes 0xa22082, the RaspberryPi3
    // row. Text that is no number, or one beyond 32 bits, leads to the placeholder below.
    const uint number = revision.toUInt(&ok, 16);
    if (!ok)
        return fillPlaceholder(unknowInfo2, QStringLiteral("unknow"));

    // Many rows of these families share one revision, so only the board ID tells them apart. With
    // an ID the table does not know, the search goes on below, where the first row of the family
    // with the reported revision is taken.
    if (hardware == QLatin1String("sun8i") || hardware == QLatin1String("allwinnersun8ifamily") ||
        hardware == QLatin1String("sun50iw2") || hardware == QLatin1String("allwinnersun50iw2family")) {
        const QString id = Util::readAllwinnerBoardID();
        if (BoardHardwareInfo *row =
                firstRow([&](const BoardHardwareInfo *r) { return family(r) && r->AllwinnerBoardID == id; }))
            return row;
    }
    // The cast lets the table's signed number meet the unsigned one from the kernel. A fallback
    // row holds -1, which becomes ffffffff, so ordinary revisions pass it by here.
    if (BoardHardwareInfo *row =
            firstRow([&](const BoardHardwareInfo *r) { return family(r) && static_cast<uint>(r->Revision) == number; }))
        return row;
    // Comes after the exact search because the fallback row may stand above better matches. An
    // S5P4418 board with an unlisted revision ends at "Unknow4418".
    if (BoardHardwareInfo *row = firstRow([&](const BoardHardwareInfo *r) { return family(r) && r->Revision == -1; }))
        return row;
    // The family is known but not in the table, so its name serves as board name and code.
    return fillPlaceholder(unknowInfo, hardware);
}

namespace
{
// One line of the list in the form the list has always had: quoted, with a
// trailing blank, a real tab and no escapes.
void printListLine(const QString &text)
{
    qDebug().noquote().nospace() << '"' << text << "\" ";
}
} // namespace

// Lists the maker's own boards by chip: the map sorts the chips by name, while the boards below
// each keep their table order.
void dumpSupportedBoards()
{
    QMap<QString, QStringList> boardsBySoC;
    QStringList taken;
    for (const BoardHardwareInfo *row : std::as_const(gAllBoardHardwareInfo)) {
        // Many boards have two rows, one for each family name their kernels report; a name already
        // taken is skipped so that it appears once. A name used with two chips would show only
        // under the first.
        if (row->Vendor.toLower() != QLatin1String("tessmoor") ||
            row->BoardName.toLower().startsWith(QLatin1String("unknow")) || taken.contains(row->BoardName))
            continue;
        taken << row->BoardName;
        boardsBySoC[row->CPUName] << row->BoardName;
    }
    printListLine(QStringLiteral("{{ Currently supported boards:"));
    for (auto soc = boardsBySoC.cbegin(); soc != boardsBySoC.cend(); ++soc) {
        printListLine(QStringLiteral("==== %1").arg(soc.key()));
        for (const QString &name : soc.value())
            printListLine(QStringLiteral("\t%1").arg(name));
    }
    printListLine(QStringLiteral("}}"));
}

// ---- drive kinds

bool BoardHardwareInfo::isUFSDrive(const QString &dev) const
{
    // Takes a bare name such as "sda". With "/dev/sda" nothing is found in /sys/class/block, and
    // the answer is false; this holds for the three tests below as well.
    return blockPathHolds(dev, QStringLiteral(".ufs"));
}

bool BoardHardwareInfo::isSataDrive(const QString &dev) const
{
    return blockPathHolds(dev, QStringLiteral(".sata"));
}

// True for whatever lies below a PCIe host, by the path alone. A USB disk on a PCIe USB card
// therefore counts here too, so the drive kinds do not exclude each other.
bool BoardHardwareInfo::isPCIEDrive(const QString &dev) const
{
    return blockPathHolds(dev, QStringLiteral(".pcie"));
}

// The dot limits this to USB controllers of the platform itself, the same rule as in
// getUdiskDevName.
bool BoardHardwareInfo::isUSBDrive(const QString &dev) const
{
    return blockPathHolds(dev, QStringLiteral(".usb"));
}

// ---- identity of the board's parts

namespace
{
QString readSys(const QString &abs)
{
    return Util::readFile(sysPath(abs));
}

// Only the first interface is considered, "wlan0" with the usual prefix.
QString wifiInterface(const BoardHardwareInfo &b)
{
    return b.WiFiPrefix + QLatin1Char('0');
}
} // namespace

// Takes a snapshot: the figures do not change until this is called again. sysconf gives -1 on
// failure, which getMemTestSizeStr treats as one core. The single-core setting comes last so that
// it overrides the counted cores.
void BoardHardwareInfo::initMemAndCpuCores()
{
    SystemFreeMemMB = Util::GetFreeMemMB();
    SystemMemMB = Util::GetMemInfoMB();
    CpuCores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    if (Util::isEnableSingleCPUCore())
        CpuCores = 1;
}

// The card identification register from sysfs, found by a path that depends on the chip series.
// Boards with code 0 are left out before a file is touched.
QString BoardHardwareInfo::getEMMCID() const
{
    if (EMMCKind == 0)
        return QString();
    const QString cpu = CPUName.toUpper();
    if (cpu.startsWith(QLatin1Char('H'))) {
        // The host number and the folder of the same eMMC slot differ between the kernels before 4
        // and the later ones, hence two paths.
        if (Util::isKernelVersionAtLeast4())
            return readSys(QStringLiteral("/sys/class/mmc_host/mmc1/mmc1:0001/cid")).simplified();
        return readSys(QStringLiteral("/sys/devices/platform/sunxi-mmc.2/mmc_host/mmc2/mmc2:0001/cid")).simplified();
    }
    if (cpu.startsWith(QLatin1String("S5P")))
        return readSys(QStringLiteral("/sys/class/mmc_host/mmc0/mmc0:0001/cid"));
    if (cpu.startsWith(QLatin1String("RK"))) {
        // Goes through the folder of the controller instead of an mmcblk name, so the kernel's
        // numbering of block devices plays no part here. The other Rockchip chips use the name
        // from emmcDevName.
        if (CPUName == QLatin1String("RK3399"))
            return readSys(QStringLiteral("/sys/devices/platform/fe330000.sdhci/mmc_host/mmc1/mmc1:0001/cid"))
                .simplified();
        return readSys(QStringLiteral("/sys/class/block/%1/device/cid").arg(emmcDevName(CPUName))).simplified();
    }
    return QString();
}

QString BoardHardwareInfo::getUFSID() const
{
    if (FlashKind == 0 || CPUName != QLatin1String("RK3576") || !isExistUFS())
        return QString();
    return readSys(QStringLiteral("/sys/devices/platform/2a2d0000.ufs/string_descriptors/serial_number")).simplified();
}

// Goes by getSDCardDevName, so it follows the card when the kernel's numbering moves and does not
// read the ID of the eMMC.
QString BoardHardwareInfo::getSDCardID() const
{
    return readSys(QStringLiteral("/sys/class/block/%1/device/cid").arg(getSDCardDevName())).simplified();
}

// The two files in /tmp are only read here, so they must have been written before this is called.
// Among the Rockchip chips only RK3399 is answered, from the first Bluetooth adapter; other chips
// give a null string.
QString BoardHardwareInfo::getBTMacAddress() const
{
    const QString cpu = CPUName.toUpper();
    if (cpu.startsWith(QLatin1Char('H')))
        return readSys(QStringLiteral("/tmp/bt_macaddress"));
    if (cpu.startsWith(QLatin1String("S5P")))
        return readSys(QStringLiteral("/tmp/brcm_mac.txt"));
    if (cpu.startsWith(QLatin1String("RK")) && CPUName == QLatin1String("RK3399"))
        return readSys(QStringLiteral("/sys/class/bluetooth/hci0/address"));
    return QString();
}

// Asks ethtool for the permanent address, the one burnt into the chip, which stays the same when
// the interface is given another. It blocks the caller, for up to 30 seconds at the start and 30
// more until the end.
QString BoardHardwareInfo::getWiFiMacAddressFunc1() const
{
    // The interface name goes to ethtool as an argument, no shell between.
    QProcess ethtool;
    ethtool.start(QStringLiteral("ethtool"), {QStringLiteral("-P"), wifiInterface(*this)}, QIODevice::ReadOnly);
    if (!ethtool.waitForStarted(30000))
        return QString();
    // The result is not tested: after a timeout, whatever has arrived so far is examined, and
    // close() ends a process still running. The check of the prefix below turns missing or foreign
    // output into an empty answer.
    ethtool.waitForFinished(30000);
    const QString out = QString::fromLocal8Bit(ethtool.readAllStandardOutput().left(4095));
    ethtool.close();
    const QString prefix = QStringLiteral("Permanent address: ");
    if (!out.startsWith(prefix))
        return QString();
    return QString(out).remove(prefix).simplified();
}

// The second way to the address, needing no outside program. The buffer starts zeroed and one byte
// less than its size is offered, so the last byte stays 0 and ends the text.
QString BoardHardwareInfo::getWiFiMacAddressFunc2() const
{
    char buf[50] = {};
    const QByteArray ifname = wifiInterface(*this).toLatin1();
    if (Util::getMacAddress(ifname.constData(), buf, 49) != 0)
        return QString();
    return QString::fromLatin1(buf);
}

// Tries the permanent address first and the interface's own as a fallback. The answer is kept in
// this object; an empty one is not, so a chip whose driver loads late is still found by a later
// call.
QString BoardHardwareInfo::getWiFiMacAddress()
{
    if (WiFiMacAddress.isEmpty())
        WiFiMacAddress = getWiFiMacAddressFunc1();
    if (WiFiMacAddress.isEmpty())
        WiFiMacAddress = getWiFiMacAddressFunc2();
    return WiFiMacAddress;
}

// Judges by the network interface, not by the chip: until a driver has created wlan0 the answer is
// false. The entry in /sys/class/net is a link, which isDir follows.
bool BoardHardwareInfo::isWiFiChipExist() const
{
    return QFileInfo(sysPath(QStringLiteral("/sys/class/net/%1").arg(wifiInterface(*this)))).isDir();
}

// ---- kernel command line and the eMMC tools' board list

namespace
{
// Key and value of each "key=value" word of the kernel command line, split
// at single spaces; the line end is no part of the last word.
QList<Pair> cmdlineWords()
{
    QString line = Util::readFile(sysPath(QStringLiteral("/proc/cmdline")));
    // Without this the last word would keep the line end, and "fuse.programmed=1" in that place
    // would fail the exact comparison with "1".
    while (line.endsWith(QLatin1Char('\n')))
        line.chop(1);
    QList<Pair> words;
    for (const QString &word : line.split(QLatin1Char(' '))) {
        // Only the text up to a second "=" is kept: "root=UUID=abc" gives the value "UUID". Words
        // without "=" are dropped. Keys are lowered for the comparison, values stay as written.
        const QStringList parts = word.split(QLatin1Char('='));
        if (parts.size() >= 2)
            words.append({parts[0].simplified().toLower(), parts[1]});
    }
    return words;
}
} // namespace

// The first "lcd=" word decides, even if it is empty and another follows.
QString getLCDTypeFromCmdline()
{
    for (const Pair &w : cmdlineWords())
        if (w.key == QLatin1String("lcd"))
            return w.value.simplified();
    return QString();
}

// One matching word anywhere on the line is enough, and a different value in another such word
// does not cancel it. The value must be exactly "1"; "01" or "yes" do not count.
bool isCpuOTPProgrammed()
{
    for (const Pair &w : cmdlineWords())
        if (w.key == QLatin1String("fuse.programmed") && w.value == QLatin1String("1"))
            return true;
    return false;
}

// Prints pairs of shell array assignments on standard output, to be read by other tools. The first
// Rockchip row, Kelvra-W8L, gives BOARD_HARDWARE[0]="KELVRA5" and BOARD_REVISION[0]=0x1.
void dumpSupportedBoardsForEMMCTools()
{
    int i = 0;
    for (const BoardHardwareInfo *row : std::as_const(gAllBoardHardwareInfo)) {
        // The last condition drops boards without onboard flash, Kelvra-W4L for one. Names are not
        // filtered for repeats here, since rows with one name still differ in revision.
        if (row->Vendor.toLower() != QLatin1String("tessmoor") || !row->isRockchipCPU() ||
            row->BoardName.toLower().startsWith(QLatin1String("unknow")) || !row->ListedForEMMCTools ||
            !(row->isOnboardFlashUFS() || row->hasOnboardEMMC()))
            continue;
        printf("BOARD_HARDWARE[%d]=\"%s\"\nBOARD_REVISION[%d]=0x%x\n", i,
               row->HardwareFamily.toUpper().toLatin1().constData(), i, static_cast<unsigned>(row->Revision));
        // Counts printed rows only, so the array indexes run from 0 without gaps whatever was
        // skipped.
        ++i;
    }
    // Standard output is buffered when it goes to a pipe or file; flushing here gets the list out
    // before anything else the program writes or does.
    fflush(stdout);
}
