// The built-in board table, every row and every column, against the rows
// of the maker's list written out here on their own.
#include "board/boardtype.h"
#include "tests/support/boards.h"

#include <gtest/gtest.h>

namespace
{
// One row of the expected data, filled by position in expectedRows, so the order of the members
// here is the order of the columns there. Neighbouring members often share a type: a member moved
// without the same change in the rows can still compile, and the values then land in the wrong
// columns. The strings are plain literals, which the test compares with the Qt strings of the
// record. Four fields of a record have no member here, FlashKind, WiFiPrefix, ListedForEMMCTools
// and WiFiMacAddress; the loop checks them by fixed values or by a rule.
struct ExpectedRow {
    // Counts from 1, while the table is indexed from 0, so the test looks at index no - 1. The
    // numbers have to run from 1 to 125 without a gap or a repeat: with one number used twice the
    // size check would still pass, but one record would be compared twice and another not at all.
    int no;
    // None of these four identifies a row alone. Rows 46 and 47 share a name and a code, rows 20
    // to 22 share the code "kelvraw8f", and family "bcm2709" covers two CPUs, BCM2837 in row 56
    // and BCM2836 in row 57. The same H3 board also stands in two rows, once under "sun8i" and
    // once under "Allwinnersun8iFamily".
    const char *name, *code, *cpu, *family;
    // Written in hex, as the information files give it, and unique at most within a family: 0x1
    // occurs in kelvra2, kelvra3, kelvra5 and more. The type is signed because of the -1; the
    // largest value, 0xa22082 or 10625154, fits easily in an int.
    int revision; // -1: the family's catch-all row
    // Tells boards apart where family and revision are the same: rows 63 and 65 are both "sun8i"
    // with revision 0x0, and only "0(0)" against "7(0)" separates them. It has a meaning only
    // together with the family, since "1(0)" is one board in row 67 and another in row 89. It is
    // compared as text, so "0" and "0(0)" are different values.
    const char *allwinnerId;
    // Independent of emmcKind, so neither can be worked out from the other: row 43 has true with
    // kind 0, row 34 true with kind 1, and row 3 false with kind 1.
    bool hasEmmc;
    // The rows use 0, 1 and 2. A 1 or 2 is enough for a board to count as having onboard eMMC even
    // when hasEmmc is false, so changing this number can change more than one answer about the
    // board's storage.
    int emmcKind;
    // Belongs to the single row and does not follow from the CPU or the family: rows 23 and 24
    // have the same CPU and family but name different directories, and so do rows 25 and 26 next
    // to each other.
    const char *osDir;
    // Ranges from 0 to 3 in the rows. Close relatives may differ, as rows 18 and 19 do with 3 and
    // 2, so a new variant needs its own count checked and not just taken over from the row above.
    int ethernetCount;
    // The maker of the chip comes first, then the maker of the board. Both are plain strings, so
    // swapped values compile and show up only as test failures. Rows 56 to 60 hold the similar
    // "raspberry" and "raspberrypi", and row 112 pairs "rockchip" with "qoj".
    const char *chipVendor, *vendor;
    // True in row 23 alone. That row has hasEmmc false and emmcKind 0 as well, so no row claims
    // both kinds of onboard flash.
    bool hasUfs;
    // The prefix is "eth" except in row 125, which has "ens16". The serial path follows the CPU:
    // one path for S5P4418 and S5P6818, another for H3 and H5. The last two belong together and
    // are filled in for rows 23, 24, 31, 32 and 115. Rows 31 and 32 share one pair, so the "rev0a"
    // in the name matches the revision 0xa of row 31 but not the 0xc of row 32.
    const char *ethernetPrefix, *cpuSerialPath, *rocknixName, *dtsName;
};

// clang-format off
const ExpectedRow expectedRows[] = {
    {1, "Brumo210", "brumo210", "S5PV210", "ruvo210", 0x0, "0", false, 0, "", 1, "samsung", "tessmoor", false, "eth", "", "", ""},
    {2, "GuskC110", "guskc110", "S5PC110", "guskc110", 0x0, "0", false, 0, "", 1, "samsung", "tessmoor", false, "eth", "", "", ""},
    {3, "Kelvra2", "kelvra2", "S5P4418", "kelvra2", 0x0, "0", false, 1, "ubuntu-noble-core", 0, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {4, "Dorvel-J4", "dorvelj4", "S5P4418", "kelvra2", 0x1, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {5, "Kelvra-L4", "kelvral4", "S5P4418", "kelvra2", 0x2, "0", false, 1, "android7", 0, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {6, "Brumo4418", "brumo4418", "S5P4418", "kelvra2", 0x3, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {7, "QEB-4418", "brumo4418", "S5P4418", "kelvra2", 0x11, "0", false, 1, "android7", 2, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {8, "Kelvra2-Vesk4E", "kelvra2vesk", "S5P4418", "kelvra2", 0x4, "0", false, 0, "ubuntu-noble-core", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {9, "Kelvra-G4", "kelvrag4", "S5P4418", "kelvra2", 0x5, "0", false, 1, "lubuntu", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {10, "Kelvra-G4Z", "kelvrag4z", "S5P4418", "kelvra2", 0x6, "0", false, 0, "lubuntu", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {11, "Kelvra-G4E", "kelvrag4e", "S5P4418", "kelvra2", 0x7, "0", false, 1, "lubuntu", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {12, "Brumo4418 SDK", "brumo4418sdk", "S5P4418", "kelvra2", 0x103, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {13, "Unknow4418", "other4418board", "S5P4418", "kelvra2", -1, "0", false, 0, "lubuntu", 0, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {14, "Dorvel-J9", "dorvelj9", "S5P6818", "kelvra3", 0x1, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {15, "Brumo6818", "brumo6818", "S5P6818", "kelvra3", 0x3, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {16, "Dorvel-J9-Trunk", "dorvelj9j", "S5P6818", "kelvra3", 0x4, "0", false, 1, "android7", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {17, "Kelvra-W8L", "kelvraw8l", "RK3568", "kelvra5", 0x1, "0", false, 1, "halverinwrt24", 3, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {18, "Kelvra-W8L-LTS", "kelvraw8llts", "RK3568", "kelvra5", 0x5, "0", false, 1, "halverinwrt24", 3, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {19, "Kelvra-W8L-F7", "kelvraw8lf7", "RK3568", "kelvra5", 0x7, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {20, "Kelvra-W8F", "kelvraw8f", "RK3568", "kelvra5", 0x2, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {21, "Kelvra-W8F(1GB)", "kelvraw8f", "RK3568", "kelvra5", 0x3, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {22, "Kelvra-W8F(2GB)", "kelvraw8f", "RK3568", "kelvra5", 0x4, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {23, "Kelvra-G8", "kelvrag8", "RK3576", "kelvra-g8", 0x1, "0", false, 0, "debian-trixie-gnome-wayland-desktop-arm64", 2, "rockchip", "tessmoor", true, "eth", "", "Kelvra_G8", "rk3576-kelvra5-rev01"},
    {24, "Kelvra-W23L", "kelvraw8pro", "RK3576", "kelvra-g8", 0x2, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "Kelvra_W23L", "rk3576-kelvra5-rev02"},
    {25, "Yanlo3576", "yanlo3576", "RK3576", "kelvra-g8", 0x3, "0", false, 1, "ubuntu-noble-desktop-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {26, "Tavo3568", "tavo3568", "RK3568", "kelvra5", 0x6, "0", false, 1, "ubuntu-focal-desktop-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {27, "Kelvra-W3L", "kelvraw3l", "RK3588", "kelvra6", 0x2, "0", false, 1, "halverinwrt24", 3, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {28, "Kelvra-W3L(4GB)", "kelvraw3l", "RK3588", "kelvra6", 0x3, "0", false, 1, "halverinwrt24", 3, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {29, "Kelvra-W3F(8GB)", "kelvraw3f", "RK3588", "kelvra6", 0x4, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {30, "Kelvra-W3F(4GB)", "kelvraw3f", "RK3588", "kelvra6", 0x5, "0", false, 2, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {31, "Kelvra-G3", "kelvrag3", "RK3588", "kelvra6", 0xa, "0", true, 0, "android14", 1, "rockchip", "tessmoor", false, "eth", "", "Kelvra_G3_BZ98", "rk3588-kelvra6-rev0a"},
    {32, "Kelvra-G3V2", "kelvrag3", "RK3588", "kelvra6", 0xc, "0", true, 0, "android14", 1, "rockchip", "tessmoor", false, "eth", "", "Kelvra_G3_BZ98", "rk3588-kelvra6-rev0a"},
    {33, "Dorvel-J3H", "dorvelj3h", "RK3588", "kelvra6", 0x8, "0", false, 1, "android14", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {34, "Dorvel-J3", "dorvelj3", "RK3588", "kelvra6", 0x1, "0", true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {35, "Dorvel-J3-LTS", "dorvelj3lts", "RK3588", "kelvra6", 0x7, "0", true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {36, "Dorvel-J3-Plus", "dorvelj3plus", "RK3588", "kelvra6", 0xb, "0", true, 1, "debian-trixie-gnome-wayland-desktop-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {37, "Tavo3588", "tavo3588", "RK3588", "kelvra6", 0x9, "0", true, 2, "openmediavault-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {38, "Tavo3588-Plus", "tavo3588plus", "RK3588", "kelvra6", 0x6, "0", true, 2, "openmediavault-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {39, "Dorvel-J6", "dorvelj6", "RK3399", "kelvra4", 0x0, "0", false, 1, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {40, "Dorvel-J6P", "dorvelj6p", "RK3399", "kelvra4", 0x23, "0", false, 1, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {41, "QEB-RK3399", "qebrk3399", "RK3399", "kelvra4", 0x6, "0", false, 1, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {42, "QEB-RK3399v2", "qebrk3399v2", "RK3399", "kelvra4", 0x7, "0", false, 1, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {43, "Kelvra-G6", "kelvrag6", "RK3399", "kelvra4", 0x1, "0", true, 0, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {44, "Kelvra-G6v2", "kelvrag6v2", "RK3399", "kelvra4", 0x21, "0", true, 0, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {45, "Kelvra-G6P", "kelvrag6p", "RK3399", "kelvra4", 0x22, "0", true, 0, "android10", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {46, "Kelvra-EZU6", "kelvraezu6", "RK3399", "kelvra4", 0x4, "0", true, 0, "ubuntu-focal-desktop-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {47, "Kelvra-EZU6", "kelvraezu6", "RK3399", "kelvra4", 0x5, "0", true, 0, "ubuntu-focal-desktop-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {48, "Kelvra-W6L(1GB)", "kelvraw6l", "RK3399", "kelvra4", 0x9, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {49, "Kelvra-W6L(4GB)", "kelvraw6l", "RK3399", "kelvra4", 0xa, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {50, "Kelvra-W6LU(4GB)", "kelvraw6lu", "RK3399", "kelvra4", 0xb, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {51, "Kelvra-W6L-Plus", "kelvraw6lplus", "RK3399", "kelvra4", 0x8, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {52, "Kelvra-Vesk9", "kelvravesk9", "S5P6818", "kelvra3", 0x5, "0", false, 0, "ubuntu-noble-core-arm64", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {53, "Kelvra-G9", "kelvrag9", "S5P6818", "kelvra3", 0x7, "0", false, 0, "ubuntu-noble-core-arm64", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {54, "Kelvra-G9P", "kelvrag9p", "S5P6818", "kelvra3", 0x2, "0", true, 0, "ubuntu-noble-core-arm64", 1, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {55, "Unknow6818", "other6818board", "S5P6818", "kelvra3", -1, "0", false, 0, "ubuntu-noble-core-arm64", 0, "samsung", "tessmoor", false, "eth", "/sys/devices/platform/cpu/uuid", "", ""},
    {56, "RaspberryPi3", "raspberrypi3b", "BCM2837", "bcm2709", 0xa22082, "0", false, 0, "", 1, "raspberry", "raspberrypi", false, "eth", "", "", ""},
    {57, "RaspberryPi2", "raspberrypi2b", "BCM2836", "bcm2709", 0xa21041, "0", false, 0, "", 1, "raspberry", "raspberrypi", false, "eth", "", "", ""},
    {58, "RaspberryPi2", "raspberrypi2other", "BCM2836", "bcm2709", -1, "0", false, 0, "", 1, "raspberry", "raspberrypi", false, "eth", "", "", ""},
    {59, "RaspberryPi", "raspberrypib+", "BCM2835", "bcm2708", 0x10, "0", false, 0, "", 1, "raspberry", "raspberrypi", false, "eth", "", "", ""},
    {60, "RaspberryPi", "raspberrypiother", "BCM2835", "bcm2708", -1, "0", false, 0, "", 1, "raspberry", "raspberrypi", false, "eth", "", "", ""},
    {61, "Kelvra", "kelvra", "S3C2451", "ruvo2451", 0x0, "0", false, 0, "", 0, "samsung", "tessmoor", false, "eth", "", "", ""},
    {62, "Unknow2451", "other2451board", "S3C2451", "ruvo2451", -1, "0", false, 0, "", 0, "samsung", "tessmoor", false, "eth", "", "", ""},
    {63, "Kelvra-G7", "kelvrag7", "H3", "sun8i", 0x0, "0(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {64, "Kelvra-G7", "kelvrag7", "H3", "Allwinnersun8iFamily", 0x0, "0(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {65, "Kelvra-DAVU", "kelvradavu", "H3", "sun8i", 0x0, "7(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {66, "Kelvra-DAVU", "kelvradavu", "H3", "Allwinnersun8iFamily", 0x0, "7(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {67, "Kelvra-EZU", "kelvraezu", "H3", "sun8i", 0x0, "1(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {68, "Kelvra-EZU", "kelvraezu", "H3", "Allwinnersun8iFamily", 0x0, "1(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {69, "Hulbo", "hulbo", "H3", "sun8i", 0x0, "11(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {70, "Hulbo", "hulbo", "H3", "Allwinnersun8iFamily", 0x0, "11(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {71, "Kelvra-EZU-L", "kelvraezul", "H3", "sun8i", 0x0, "10(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {72, "Kelvra-EZU-L", "kelvraezul", "H3", "Allwinnersun8iFamily", 0x0, "10(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {73, "Kelvra-Ivu", "kelvraivu", "H3", "sun8i", 0x0, "2(0)", false, 1, "halverincore-jammy", 0, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {74, "Kelvra-Ivu", "kelvraivu", "H3", "Allwinnersun8iFamily", 0x0, "2(0)", false, 1, "halverincore-jammy", 0, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {75, "Kelvra-EZU-Core", "kelvraezucore", "H3", "sun8i", 0x0, "5(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {76, "Kelvra-EZU-Core", "kelvraezucore", "H3", "Allwinnersun8iFamily", 0x0, "5(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {77, "Kelvra-Rax", "kelvrarax", "H3", "sun8i", 0x0, "4(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {78, "Kelvra-Rax", "kelvrarax", "H3", "Allwinnersun8iFamily", 0x0, "4(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {79, "Kelvra-Rax4", "kelvrarax4", "H3", "sun8i", 0x0, "8(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {80, "Kelvra-Rax4", "kelvrarax4", "H3", "Allwinnersun8iFamily", 0x0, "8(0)", false, 0, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {81, "Kelvra-G7+", "kelvrag7+", "H3", "sun8i", 0x0, "3(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {82, "Kelvra-G7+", "kelvrag7+", "H3", "Allwinnersun8iFamily", 0x0, "3(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {83, "Kelvra-W7", "kelvraw7", "H3", "sun8i", 0x0, "9(0)", false, 1, "halverinwrt", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {84, "Kelvra-W7", "kelvraw7", "H3", "Allwinnersun8iFamily", 0x0, "9(0)", false, 1, "halverinwrt", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {85, "Kelvra-W7L-H3", "kelvraw7lh3", "H3", "sun8i", 0x0, "12(0)", false, 0, "halverinwrt", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {86, "Kelvra-W7L-H3", "kelvraw7lh3", "H3", "Allwinnersun8iFamily", 0x0, "12(0)", false, 0, "halverinwrt", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {87, "Kelvra-A64", "kelvraa64", "A64", "sun50iw1p1", 0x0, "0", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "", "", ""},
    {88, "Kelvra-F9", "kelvraf9", "H6", "sun50iw6", 0x4, "0(0)", false, 0, "", 1, "allwinner", "tessmoor", false, "eth", "", "", ""},
    {89, "Kelvra-EZU4", "kelvraezu4", "H5", "sun50iw2", 0x4, "1(0)", false, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {90, "Kelvra-EZU4", "kelvraezu4", "H5", "Allwinnersun50iw2Family", 0x4, "1(0)", false, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {91, "Kelvra-EZU4-Black", "kelvraezu4black", "H5", "sun50iw2", 0x4, "6(0)", true, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {92, "Kelvra-EZU4-Black", "kelvraezu4black", "H5", "Allwinnersun50iw2Family", 0x4, "6(0)", true, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {93, "Kelvra-EZU-Plus2", "kelvraezuplus2", "H5", "sun50iw2", 0x4, "2(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {94, "Kelvra-EZU-Plus2", "kelvraezuplus2", "H5", "Allwinnersun50iw2Family", 0x4, "2(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {95, "Kelvra-EZU-Plus2-H3", "kelvraezuplus2h3", "H3", "sun8i", 0x0, "13(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {96, "Kelvra-EZU-Plus2-H3", "kelvraezuplus2h3", "H3", "Allwinnersun8iFamily", 0x0, "13(0)", false, 1, "halverincore-jammy", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {97, "Kelvra-W7L-H5", "kelvraw7lh5", "H5", "sun50iw2", 0x4, "7(0)", false, 0, "", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {98, "Kelvra-W7L-H5", "kelvraw7lh5", "H5", "Allwinnersun50iw2Family", 0x4, "7(0)", false, 0, "", 2, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {99, "Kelvra-W4L", "kelvraw4l", "RK3328", "kelvra-w4", 0x0, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {100, "Kelvra-W4F", "kelvraw4f", "RK3328", "kelvra-w4", 0x5, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {101, "Kelvra-W4F", "kelvraw4f", "RK3328", "kelvra-w4", 0x6, "0", false, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {102, "Kelvra-W4F-Plus", "kelvraw4fplus", "RK3328", "kelvra-w4", 0x22, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {103, "Kelvra-W4L-Plus", "kelvraw4lplus", "RK3328", "kelvra-w4", 0x24, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {104, "Kelvra-EZU9-Purple", "kelvraezu9purple", "RK3328", "kelvra-w4", 0x23, "0", true, 0, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {105, "Kelvra-Tovi4", "kelvratovi4", "RK3528", "kelvra-t4", 0x1, "0", false, 2, "ubuntu-noble-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {106, "Kelvra-EZU9-Plus", "kelvraezu9plus", "RK3528", "kelvra-t4", 0x2, "0", true, 2, "ubuntu-noble-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {107, "Kelvra-W45L", "kelvraw45l", "RK3528", "kelvra-t4", 0x3, "0", true, 2, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {108, "Kelvra-EZU9", "kelvraezu9", "RK3328", "kelvra-w4", 0x2, "0", false, 0, "ubuntu-noble-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {109, "Kelvra-EZU9-L", "kelvraezu9l", "RK3328", "kelvra-w4", 0x3, "0", false, 0, "ubuntu-noble-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {110, "Kelvra-EZU9-Black", "kelvraezu9black", "RK3328", "kelvra-w4", 0x4, "0", false, 0, "ubuntu-noble-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {111, "Kelvra-W4-Pro", "kelvraw4pro", "RK3328", "kelvra-w4", 0x21, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {112, "RK3328-QOJ", "rk3328qoj", "RK3328", "kelvra-w4", 0x38, "0", false, 0, "halverinwrt24", 1, "rockchip", "qoj", false, "eth", "", "", ""},
    {113, "Yanlo3328", "yanlo3328", "RK3328", "kelvra-w4", 0x25, "0", false, 1, "ubuntu-noble-core-arm64", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {114, "Kelvra-W9L", "kelvraw9l", "RK3566", "kelvra-w9", 0x1, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {115, "Kelvra-W9L-LTS", "kelvraw9llts", "RK3566", "kelvra-w9", 0x2, "0", false, 1, "halverinwrt24", 2, "rockchip", "tessmoor", false, "eth", "", "Kelvra_W9L_LTS", "rk3566-kelvra-w9-rev02"},
    {116, "Kelvra-W9Y", "kelvraw9y", "RK3566", "kelvra-w9", 0x7, "0", false, 1, "debian-bookworm-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {117, "Yanlo3566", "yanlo3566", "RK3566", "kelvra-w9", 0x3, "0", false, 1, "debian-bookworm-core-arm64", 1, "rockchip", "tessmoor", false, "eth", "", "", ""},
    {118, "Kelvra-G7-Plus2", "kelvrag7plus2", "H5", "sun50iw2", 0x4, "3(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {119, "Kelvra-G7-Plus2", "kelvrag7plus2", "H5", "Allwinnersun50iw2Family", 0x4, "3(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {120, "Kelvra-D7-Plus", "kelvrad7plus", "H5", "sun50iw2", 0x0, "4(0)", true, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {121, "Kelvra-D7-Plus", "kelvrad7plus", "H5", "Allwinnersun50iw2Family", 0x0, "4(0)", true, 0, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {122, "Kelvra-EZU-Core2", "kelvraezucore2", "H5", "sun50iw2", 0x0, "0(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {123, "Kelvra-EZU-Core2", "kelvraezucore2", "H5", "Allwinnersun50iw2Family", 0x0, "0(0)", false, 1, "", 1, "allwinner", "tessmoor", false, "eth", "/sys/bus/nvmem/devices/sunxi-sid0/nvmem", "", ""},
    {124, "Kelvra-D4", "kelvrad4", "S905", "Amlogic", -1, "0", true, 0, "", 1, "amlogic", "tessmoor", false, "eth", "", "", ""},
    {125, "MacMini", "macmini", "M2", "m2", 0x0, "0", false, 0, "", 1, "apple", "apple", false, "ens16", "", "", ""},
};
// clang-format on
} // namespace

// Walks the expected rows and fetches each record by its position, not by a search for its name or
// family. The order of the built-in table is therefore part of what is tested: a record inserted
// in the middle shifts all later ones, and the failures start at that row. Whoever adds a board
// has to add the row here at the same place and renumber the rows after it. The comparisons in the
// loop do not stop the test, so one run reports all the columns that differ.
TEST(BoardTable, EveryRowAndColumn)
{
    // The list read below is a global shared by the tests, so it has to be filled before its size
    // or its records are looked at. Calling this here lets the test run alone as well as after
    // others.
    testsupport::ensure_board_table();
    // Stops the test when the sizes differ, because the loop would otherwise ask for an index past
    // the end of a table that is too short. It also catches a record added at the end, which the
    // loop alone would not reach. std::size gives an unsigned number; the cast keeps the
    // comparison between signed values.
    ASSERT_EQ(gAllBoardHardwareInfo.size(), int(std::size(expectedRows)));
    for (const ExpectedRow &e : expectedRows) {
        // The checks below sit on the same source lines for all 125 rows, so a failure message by
        // itself would not tell which board is meant. The trace adds the row number to failures
        // inside this pass and goes away at its end.
        SCOPED_TRACE("row " + std::to_string(e.no));
        // Row 1 is index 0 and row 125 is index 124, the last one. The pointer refers to the
        // table's own record, which other tests use too, so it is only read here and not deleted.
        const BoardHardwareInfo *b = gAllBoardHardwareInfo.at(e.no - 1);
        // From here on the record's Qt strings are compared with C strings, by content and with
        // upper and lower case distinct. A null and an empty Qt string count as equal in such a
        // comparison, so these lines do not show which of the two a record holds.
        EXPECT_EQ(b->BoardName, e.name);
        // Rows 6 and 7 have different names, "Brumo4418" and "QEB-4418", but the same code, so a
        // shared code is an expected value here and not a copying mistake to be tidied up.
        EXPECT_EQ(b->BoardCode, e.code);
        // The spelling matters beyond this line: the flag for the eMMC tools is checked further
        // down by the first two letters of the expected CPU name.
        EXPECT_EQ(b->CPUName, e.cpu);
        // Compared exactly, although a board is recognised without regard to case: "BCM2709" in a
        // cpuinfo file finds the rows written here as "bcm2709".
        EXPECT_EQ(b->HardwareFamily, e.family);
        // A catch-all row has to hold -1 itself. With 0 in its place it would look like an
        // ordinary row for revision 0, as rows 61 and 62 show side by side: same family, 0x0 in
        // one and -1 in the other.
        EXPECT_EQ(b->Revision, e.revision);
        // The H3 and H5 boards come in pairs of rows that agree on this id and differ in the
        // family, for instance "6(0)" in rows 91 and 92. A change to one row of a pair normally
        // has to be made in the other as well.
        EXPECT_EQ(b->AllwinnerBoardID, e.allwinnerId);
        // Checked apart from the kind on the next line, because a record with a wrong flag may
        // still give the right answer about onboard eMMC through its kind, and the mistake would
        // stay hidden.
        EXPECT_EQ(b->HasEMMC, e.hasEmmc);
        // Rows 29 and 30 differ in this number, 1 against 2, though they are the same board with
        // 8GB and 4GB in the name.
        EXPECT_EQ(b->EMMCKind, e.emmcKind);
        EXPECT_EQ(b->RecommendedOSDir, e.osDir);
        EXPECT_EQ(b->EthernetCount, e.ethernetCount);
        // Rows 93 to 96 change from H5 to H3 in the middle, yet the chip vendor stays "allwinner"
        // throughout, so this value need not change when the CPU does.
        EXPECT_EQ(b->ChipVendor, e.chipVendor);
        // Decides more than a label: the printed list of supported boards contains the names of
        // "tessmoor" boards and leaves out row 112, "qoj", although its CPU group is printed.
        EXPECT_EQ(b->Vendor, e.vendor);
        EXPECT_EQ(b->HasUFS, e.hasUfs);
        // Has no column because the expected value is the same for all rows. A 1 or 2 here would
        // make the board count as one with UFS flash whatever its HasUFS says, so with 0
        // everywhere the table's UFS answer rests on HasUFS alone.
        EXPECT_EQ(b->FlashKind, 0);
        EXPECT_EQ(b->EthernetPrefix, e.ethernetPrefix);
        EXPECT_EQ(b->CPUSerialPath, e.cpuSerialPath);
        // This and the next line are compared exactly, with the mixed case of "Kelvra_G3_BZ98" and
        // the underscores, unlike the lower-case board codes above.
        EXPECT_EQ(b->RocknixSubDeviceName, e.rocknixName);
        EXPECT_EQ(b->DTSFileName, e.dtsName);
        // Values that the maker's list leaves to the table: the WiFi prefix
        // of every row, and the eMMC tools' flag on the Rockchip rows.
        EXPECT_EQ(b->WiFiPrefix, "wlan");
        // Takes the expected CPU name and not the one in the record, so a wrong CPUName in the
        // table cannot make this check agree with itself. "RK3568" gives true, "H3" and "S5P6818"
        // give false. The literal is turned into a Qt string first because a C string has no
        // startsWith.
        EXPECT_EQ(b->ListedForEMMCTools, QString::fromLatin1(e.cpu).startsWith("RK"));
        // Asks for null and not just for empty, so an empty string stored in the record would
        // fail. The address is found at run time and is no part of the table; a test that stored
        // one in a shared record and left it there would make this line fail in the same process.
        EXPECT_TRUE(b->WiFiMacAddress.isNull());
    }
}
