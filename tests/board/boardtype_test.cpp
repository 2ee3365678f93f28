/*
 * Checks how board records are built, recognised and questioned. The table tests look at the
 * built-in rows and at copies made by newOne; the identification tests write information files,
 * let the code choose a record and compare it with the table row; the storage tests ask hand-made
 * records for device nodes, sizes and models. Files and kernel release come from fakes that a test
 * sets up before it asks, so the answers do not depend on the machine. The table and the eMMC
 * model cache are shared by the whole process: the first is only read, the second is reset between
 * cases.
 */
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

using namespace testsupport;

namespace
{
// Takes the row number counted from 1, so row(125) is index 124. The result is the table's own
// record: tests compare its address to see that exactly this row was found, and must not change or
// delete it.
BoardHardwareInfo *row(int number)
{
    // Repeated on every call, so a test that goes straight to row() works when it is run alone.
    ensure_board_table();
    return gAllBoardHardwareInfo.at(number - 1);
}

// Every field of a record as text, for whole-record comparisons.
QStringList fieldsOf(const BoardFields &b)
{
    // Flags and numbers become text so that one list holds all fields and a failed comparison
    // shows both sides in full. WiFiMacAddress is left out, because a copy is meant to differ
    // there. A field added to the record has to be added here by hand, or the comparisons pass
    // without looking at it. Null and empty strings compare as equal.
    return {b.CPUName,
            b.ChipVendor,
            b.BoardName,
            b.RocknixSubDeviceName,
            b.DTSFileName,
            b.BoardCode,
            b.Vendor,
            QString::number(b.HasEMMC),
            QString::number(b.EMMCKind),
            QString::number(b.HasUFS),
            QString::number(b.FlashKind),
            b.RecommendedOSDir,
            b.HardwareFamily,
            QString::number(b.Revision),
            b.AllwinnerBoardID,
            b.EthernetPrefix,
            b.CPUSerialPath,
            QString::number(b.EthernetCount),
            b.WiFiPrefix,
            QString::number(b.ListedForEMMCTools)};
}

// Makes a record outside the table, owned by the caller, which tests may change freely. Fields not
// set here keep the defaults of the class, so a test that depends on a board code, a serial path
// or eMMC has to set it itself.
std::unique_ptr<BoardHardwareInfo> record(const char *cpu, bool hasUFS = false, int flashKind = 0)
{
    auto b = std::make_unique<BoardHardwareInfo>();
    b->CPUName = QString::fromLatin1(cpu);
    b->HasUFS = hasUFS;
    b->FlashKind = flashKind;
    return b;
}
} // namespace

// Checks the table by rules over row numbers, so a slip shows as a broken pattern even if single
// values look plausible. Inserting a board shifts the numbers used in all these rules.
TEST(BoardTable, RowsAndInvariants)
{
    ensure_board_table();
    ASSERT_EQ(gAllBoardHardwareInfo.size(), 125);
    EXPECT_EQ(row(1)->BoardName, "Brumo210");
    EXPECT_EQ(row(125)->BoardName, "MacMini");

    // Collecting row numbers instead of counting them lets a failure show which rows are extra or
    // absent.
    std::set<int> ufs, catchAll, rocknix;
    int withoutOnboardEMMC = 0;
    for (int n = 1; n <= 125; ++n) {
        const BoardHardwareInfo *b = row(n);
        // UFS is asked first, so that row 23, which has UFS and no eMMC, does not go into the
        // count of boards without onboard eMMC. Counted too, it would raise the number from 45 to
        // 46.
        if (b->isOnboardFlashUFS())
            ufs.insert(n);
        else if (!b->hasOnboardEMMC())
            ++withoutOnboardEMMC;
        if (b->Revision == -1)
            catchAll.insert(n);
        // Either name alone puts a row into the set, so a row with just one of the two filled in
        // by mistake is noticed.
        if (!b->RocknixSubDeviceName.isEmpty() || !b->DTSFileName.isEmpty())
            rocknix.insert(n);
        EXPECT_EQ(b->FlashKind, 0) << n;
        // Rows 56 to 60, row 112 and row 125 are boards of other makers.
        const bool ownVendor = !((n >= 56 && n <= 60) || n == 112 || n == 125);
        // Comparing two truth values checks both directions: an ordinary row with a foreign vendor
        // fails, and so does one of the exceptions carrying "tessmoor".
        EXPECT_EQ(b->Vendor == "tessmoor", ownVendor) << n;
        EXPECT_EQ(b->EthernetPrefix, n == 125 ? "ens16" : "eth") << n;
        const QString cpu = b->CPUName;
        // Goes by CPU and not by chip vendor, since the A64 in row 87 is an "allwinner" chip too
        // but has the plain id "0".
        const bool allwinnerId = cpu == "H3" || cpu == "H5" || cpu == "H6";
        EXPECT_EQ(b->AllwinnerBoardID == "0", !allwinnerId) << n;
        // H6 is missing here although it has a board id above, so the two CPU lists must not be
        // merged into one.
        const QString serial = (cpu == "S5P4418" || cpu == "S5P6818") ? "/sys/devices/platform/cpu/uuid"
                               : (cpu == "H3" || cpu == "H5")         ? "/sys/bus/nvmem/devices/sunxi-sid0/nvmem"
                                                                      : "";
        EXPECT_EQ(b->CPUSerialPath, serial) << n;
    }
    EXPECT_EQ(ufs, (std::set<int>{23}));
    // Row 1 counts, with HasEMMC false and EMMCKind 0. Row 3 does not, because its kind 1 is
    // enough, and row 43 does not, because its flag is set.
    EXPECT_EQ(withoutOnboardEMMC, 45);
    // Row 124 is the single row of its family, so there the catch-all is the regular entry for a
    // known board and not a fallback beside others.
    EXPECT_EQ(catchAll, (std::set<int>{13, 55, 58, 60, 62, 124}));
    EXPECT_EQ(rocknix, (std::set<int>{23, 24, 31, 32, 115}));
    EXPECT_EQ(row(32)->DTSFileName, "rk3588-kelvra6-rev0a");
    EXPECT_EQ(row(115)->RocknixSubDeviceName, "Kelvra_W9L_LTS");
    // Codes passed on from the row above: row 7 has that of row 6, and row 22 has that of row 20
    // by way of row 21.
    EXPECT_EQ(row(7)->BoardCode, "brumo4418");
    EXPECT_EQ(row(22)->BoardCode, "kelvraw8f");
    EXPECT_EQ(row(56)->ChipVendor, "raspberry");
    EXPECT_EQ(row(124)->ChipVendor, "amlogic");
    // Row 95 is an H3 board derived from an H5 row. The CPU name had to be replaced while the
    // vendor was kept, which this line and the next check together.
    EXPECT_EQ(row(95)->ChipVendor, "allwinner");
    EXPECT_EQ(row(95)->CPUName, "H3");
    EXPECT_EQ(row(87)->RecommendedOSDir, "");
    EXPECT_EQ(row(23)->RecommendedOSDir, "debian-trixie-gnome-wayland-desktop-arm64");
}

TEST(BoardTable, DerivedRowsKeepTheirParentsFields)
{
    // The columns that the table lists per row; everything else must come
    // from the row above through newOne.
    const std::set<int> derived = {7,  18, 19, 20, 21, 22,  28,  30,  32,  35,  36,  38,  40,  44, 45, 47,
                                   49, 50, 51, 64, 66, 68,  70,  72,  74,  76,  78,  80,  82,  84, 86, 90,
                                   92, 94, 95, 96, 98, 100, 101, 102, 103, 104, 115, 119, 121, 123};
    // The parent is the row directly above, and it may be derived itself, as with 18, 19, 20, 21
    // and 22. A new row in the middle of the table means renumbering this set.
    for (int n : derived) {
        // These are copies, so blanking fields below does not touch the shared table.
        BoardFields mine = *row(n), parent = *row(n - 1);
        // Both copies get the same values in the columns that a row may set for itself. What is
        // left to compare are fields such as the vendors, the UFS flag, the prefixes and the
        // serial path.
        for (BoardFields *b : {&mine, &parent}) {
            b->CPUName = b->BoardName = b->BoardCode = b->HardwareFamily = b->AllwinnerBoardID = QString();
            b->RecommendedOSDir = QString();
            b->Revision = b->EMMCKind = b->EthernetCount = 0;
            b->HasEMMC = false;
        }
        // Row 115 has these two names of its own while row 114 has not, so they are blanked for
        // this pair alone. In other pairs they must agree, as in rows 31 and 32.
        if (n == 115)
            mine.RocknixSubDeviceName = mine.DTSFileName = parent.RocknixSubDeviceName = parent.DTSFileName = "";
        EXPECT_EQ(fieldsOf(mine), fieldsOf(parent)) << "row " << n;
    }

    // Fills all the fields that fieldsOf lists, with strings that differ from one another, so that
    // a field left out or mixed up by newOne can show in the comparison.
    BoardHardwareInfo full;
    full.CPUName = "RK3588";
    full.ChipVendor = "rockchip";
    full.BoardName = "B";
    full.RocknixSubDeviceName = "R";
    full.DTSFileName = "D";
    full.BoardCode = "b";
    full.Vendor = "v";
    full.HasEMMC = true;
    full.EMMCKind = 2;
    full.HasUFS = true;
    full.FlashKind = 1;
    full.RecommendedOSDir = "os";
    full.HardwareFamily = "fam";
    full.Revision = 7;
    full.AllwinnerBoardID = "3(0)";
    full.EthernetPrefix = "eth";
    full.CPUSerialPath = "/p";
    full.EthernetCount = 3;
    full.WiFiPrefix = "wl";
    full.ListedForEMMCTools = true;
    // Set on purpose before copying: the check that the copy has a null address would prove
    // nothing if the source had none either.
    full.WiFiMacAddress = "02:00:00:00:00:01";
    // The copy is a separate object on the heap, and the caller deletes it. The checks before the
    // delete do not stop the test, so it is reached even if they fail.
    BoardHardwareInfo *copy = BoardHardwareInfo::newOne(&full);
    EXPECT_EQ(fieldsOf(*copy), fieldsOf(full));
    EXPECT_TRUE(copy->WiFiMacAddress.isNull()) << "the found address is the record's own";
    delete copy;

    // Asks for null directly, since comparing values cannot tell null from empty. A new record
    // starts with a null CPU name, but its two Rocknix-related strings are not null.
    BoardHardwareInfo fresh;
    EXPECT_TRUE(fresh.CPUName.isNull());
    EXPECT_FALSE(fresh.RocknixSubDeviceName.isNull());
    EXPECT_FALSE(fresh.DTSFileName.isNull());
}

// Runs each case from files to record: a new root, the files the case names, one call, then either
// a table row or a placeholder. A file given as nullptr is not created, which differs from an
// empty one.
TEST(BoardIdentification, FromInformationFiles)
{
    ensure_board_table();
    // The keys are read without regard to case or to blanks around them, and the revision is hex
    // with or without 0x: "0a" and "0x0A" are both 10 and give row 31. If a key is repeated the
    // last one counts, so 01 followed by 0c gives 12 and row 32.
    const struct {
        // Goes before cpuinfo: in the case with both files, kelvra6 with 0a wins over sun8i, and
        // the result is row 31 and not row 63.
        const char *boardInfo; // nullptr: no board information file
        // "CPU revision" is a different key from "Revision": the case with 5 there still finds row
        // 65, whose revision is 0. A cpuinfo without any revision finds row 87, while a board
        // information file without one leads to a placeholder.
        const char *cpuinfo;   // nullptr: no /proc/cpuinfo
        // Picks among rows with the same family and revision. An id that no row has, such as
        // 99(0), or no file at all gives row 63, the first one for sun8i.
        const char *sunxiInfo; // nullptr: no Allwinner id file
        // A revision without a row of its own falls to the family's catch-all: 2a in kelvra2 gives
        // row 13, and 123456 in bcm2709 gives row 58. kelvra6 has no catch-all, so ff gives a
        // placeholder.
        int expectedRow;       // 0: a placeholder
        // A placeholder is named after the family if family and revision could be read, as
        // "kelvra6" for revision ff, and "unknow" if they could not, as for "zz". The same text is
        // its board code.
        const char *expectedName;
    } cases[] = {
        {"Hardware : kelvra6\nRevision : 0a\n", nullptr, nullptr, 31, "Kelvra-G3"},
        {"hardware:KELVRA6\n  REVISION\t:   0x0A  \n", nullptr, nullptr, 31, "Kelvra-G3"},
        {"Hardware : kelvra6\nRevision : 01\nRevision : 0c\n", nullptr, nullptr, 32, "Kelvra-G3V2"},
        {"Hardware : kelvra6\nRevision : 0a\n", "Hardware : sun8i\nRevision : 0\n", nullptr, 31, "Kelvra-G3"},
        {"Hardware : kelvra6\nRevision : ff\n", nullptr, nullptr, 0, "kelvra6"},
        {"Hardware : kelvra2\nRevision : 2a\n", nullptr, nullptr, 13, "Unknow4418"},
        {nullptr, "Hardware : sun8i\nCPU revision : 5\n", "sunxi_board_id : 7(0)\n", 65, "Kelvra-DAVU"},
        {nullptr, "Hardware : sun8i\nRevision : 0\n", nullptr, 63, "Kelvra-G7"},
        {nullptr, "Hardware : sun8i\nRevision : 0\n", "other : 1\nSUNXI_BOARD_ID : 99(0)\n", 63, "Kelvra-G7"},
        {nullptr, "Hardware : Allwinnersun50iw2Family\nRevision : 4\n", "sunxi_board_id: 6(0)\n", 92,
         "Kelvra-EZU4-Black"},
        {nullptr, "Hardware : sun50iw2\nRevision : 4\n", "sunxi_board_id: 6(0)\n", 91, "Kelvra-EZU4-Black"},
        {nullptr, "processor : 0\nHardware : sun50iw1p1\n", nullptr, 87, "Kelvra-A64"},
        {nullptr, "Hardware : BCM2709\nRevision : a22082\n", nullptr, 56, "RaspberryPi3"},
        {nullptr, "Hardware : BCM2709\nRevision : 123456\n", nullptr, 58, "RaspberryPi2"},
        {nullptr, "Hardware : Amlogic\nRevision : 0\n", nullptr, 124, "Kelvra-D4"},
        {"Hardware : kelvra6\nRevision : zz\n", nullptr, nullptr, 0, "unknow"},
        {"Hardware : kelvra6\n", nullptr, nullptr, 0, "unknow"},
        {"Revision : 0a\n", nullptr, nullptr, 0, "unknow"},
        {nullptr, nullptr, nullptr, 0, "unknow"},
    };
    for (const auto &c : cases) {
        // Created anew in each pass, so files of the case before cannot influence this one.
        FakeSysRoot root;
        if (c.boardInfo)
            root.write("/sys/devices/platform/board/info", c.boardInfo);
        if (c.cpuinfo)
            root.write("/proc/cpuinfo", c.cpuinfo);
        if (c.sunxiInfo)
            root.write("/sys/class/sunxi_info/sys_info", c.sunxiInfo);
        // Building a std::string from a null pointer is undefined, so absent files are replaced by
        // an empty text first.
        const std::string label = std::string(c.boardInfo ? c.boardInfo : "") + "|" + (c.cpuinfo ? c.cpuinfo : "");
        BoardHardwareInfo *b = GetBoardType();
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b->BoardName.toStdString(), c.expectedName) << label;
        if (c.expectedRow) {
            // Compares addresses, not names: rows 63 and 64 have the same name but different
            // families, and here the right one of the two is required.
            EXPECT_EQ(b, row(c.expectedRow)) << label;
            continue;
        }
        // A placeholder must stay out of the table, or it would count as a known board for later
        // calls.
        EXPECT_FALSE(gAllBoardHardwareInfo.contains(b)) << label;
        EXPECT_EQ(b->CPUName, "Unknow");
        EXPECT_EQ(b->ChipVendor, "Unknow");
        EXPECT_EQ(b->BoardCode.toStdString(), c.expectedName);
        EXPECT_EQ(b->Vendor, "unknow");
        EXPECT_FALSE(b->isOnboardFlashUFS());
        EXPECT_FALSE(b->hasOnboardEMMC());
        EXPECT_EQ(b->EthernetCount, 0);
        EXPECT_TRUE(b->RecommendedOSDir.isEmpty());
    }
}

// The source of the id depends on the CPU, so three files with different serials are laid out and
// each result shows which one was read. The id comes out in lower case, without colons or line
// end: "12:34:ab" becomes "1234ab".
TEST(BoardIdentification, CPUID)
{
    FakeSysRoot root;
    root.write("/sys/devices/platform/cpu/uuid", "12:34:ab\n");
    root.write("/proc/cpuinfo", "processor : 0\nSerial\t\t: 02C00042ABCD\n");
    // Two serials in one file: the first, 9F8E, is the one used, unlike the revision, where the
    // last one counts.
    root.write("/sys/devices/platform/board/info", "Hardware : kelvra6\nSERIAL : 9F8E\nserial : 0000\n");
    auto s5p = record("S5P4418");
    s5p->CPUSerialPath = "/sys/devices/platform/cpu/uuid";
    EXPECT_EQ(s5p->getCPUID(), "1234ab");
    EXPECT_EQ(record("h3")->getCPUID(), "02c00042abcd");
    EXPECT_EQ(record("RK3588")->getCPUID(), "9f8e");
    EXPECT_EQ(record("A64")->getCPUID(), "");
    // The board information file stays in place, so this is the case where only the cpuinfo source
    // is gone.
    sh("rm " + shq(root / "/proc/cpuinfo"));
    EXPECT_EQ(record("H5")->getCPUID(), "");
}

// The list is grouped by CPU in text order, with the boards of a group in table order. A name
// shared by several rows, such as rows 63 and 64, is printed once. The "Unknow" rows and the
// boards of other vendors do not appear.
TEST(BoardIdentification, SupportedBoardList)
{
    ensure_board_table();
    // Has to exist before the dump is called, because the list is written as messages and not
    // returned.
    MessageCapture capture;
    dumpSupportedBoards();
    // The delimiter "list" is needed because names such as "Kelvra-W6L(1GB)" contain a closing
    // bracket followed by a quote, which would end a plain raw string. The tabs and the blank at
    // the end of each line are part of the expected text, so an editor that trims lines would
    // break the test.
    const char *expected = R"list("{{ Currently supported boards:" 
"==== A64" 
"	Kelvra-A64" 
"==== H3" 
"	Kelvra-G7" 
"	Kelvra-DAVU" 
"	Kelvra-EZU" 
"	Hulbo" 
"	Kelvra-EZU-L" 
"	Kelvra-Ivu" 
"	Kelvra-EZU-Core" 
"	Kelvra-Rax" 
"	Kelvra-Rax4" 
"	Kelvra-G7+" 
"	Kelvra-W7" 
"	Kelvra-W7L-H3" 
"	Kelvra-EZU-Plus2-H3" 
"==== H5" 
"	Kelvra-EZU4" 
"	Kelvra-EZU4-Black" 
"	Kelvra-EZU-Plus2" 
"	Kelvra-W7L-H5" 
"	Kelvra-G7-Plus2" 
"	Kelvra-D7-Plus" 
"	Kelvra-EZU-Core2" 
"==== H6" 
"	Kelvra-F9" 
"==== RK3328" 
"	Kelvra-W4L" 
"	Kelvra-W4F" 
"	Kelvra-W4F-Plus" 
"	Kelvra-W4L-Plus" 
"	Kelvra-EZU9-Purple" 
"	Kelvra-EZU9" 
"	Kelvra-EZU9-L" 
"	Kelvra-EZU9-Black" 
"	Kelvra-W4-Pro" 
"	Yanlo3328" 
"==== RK3399" 
"	Dorvel-J6" 
"	Dorvel-J6P" 
"	QEB-RK3399" 
"	QEB-RK3399v2" 
"	Kelvra-G6" 
"	Kelvra-G6v2" 
"	Kelvra-G6P" 
"	Kelvra-EZU6" 
"	Kelvra-W6L(1GB)" 
"	Kelvra-W6L(4GB)" 
"	Kelvra-W6LU(4GB)" 
"	Kelvra-W6L-Plus" 
"==== RK3528" 
"	Kelvra-Tovi4" 
"	Kelvra-EZU9-Plus" 
"	Kelvra-W45L" 
"==== RK3566" 
"	Kelvra-W9L" 
"	Kelvra-W9L-LTS" 
"	Kelvra-W9Y" 
"	Yanlo3566" 
"==== RK3568" 
"	Kelvra-W8L" 
"	Kelvra-W8L-LTS" 
"	Kelvra-W8L-F7" 
"	Kelvra-W8F" 
"	Kelvra-W8F(1GB)" 
"	Kelvra-W8F(2GB)" 
"	Tavo3568" 
"==== RK3576" 
"	Kelvra-G8" 
"	Kelvra-W23L" 
"	Yanlo3576" 
"==== RK3588" 
"	Kelvra-W3L" 
"	Kelvra-W3L(4GB)" 
"	Kelvra-W3F(8GB)" 
"	Kelvra-W3F(4GB)" 
"	Kelvra-G3" 
"	Kelvra-G3V2" 
"	Dorvel-J3H" 
"	Dorvel-J3" 
"	Dorvel-J3-LTS" 
"	Dorvel-J3-Plus" 
"	Tavo3588" 
"	Tavo3588-Plus" 
"==== S3C2451" 
"	Kelvra" 
"==== S5P4418" 
"	Kelvra2" 
"	Dorvel-J4" 
"	Kelvra-L4" 
"	Brumo4418" 
"	QEB-4418" 
"	Kelvra2-Vesk4E" 
"	Kelvra-G4" 
"	Kelvra-G4Z" 
"	Kelvra-G4E" 
"	Brumo4418 SDK" 
"==== S5P6818" 
"	Dorvel-J9" 
"	Brumo6818" 
"	Dorvel-J9-Trunk" 
"	Kelvra-Vesk9" 
"	Kelvra-G9" 
"	Kelvra-G9P" 
"==== S5PC110" 
"	GuskC110" 
"==== S5PV210" 
"	Brumo210" 
"==== S905" 
"	Kelvra-D4" 
"}}" )list";
    EXPECT_EQ(MessageCapture::lines().join('\n').toStdString(), expected);
}

TEST(BoardStorage, StorageKindRules)
{
    // UFS follows from the flag or from FlashKind 1 or 2; 3 and -1 do not count. UFS also wins
    // over eMMC: with FlashKind 1, HasEMMC true and EMMCKind 1 the board has no onboard eMMC.
    // Without UFS, the eMMC flag is enough, and so is EMMCKind 2, but not 3.
    const struct {
        bool hasUFS;
        int flashKind;
        bool hasEMMC;
        int emmcKind;
        bool ufs, onboardEMMC;
    } cases[] = {
        {false, 2, false, 0, true, false},  {false, 1, true, 1, true, false},    {true, 0, true, 1, true, false},
        {false, 3, false, 0, false, false}, {false, -1, false, 0, false, false}, {false, 0, false, 2, false, true},
        {false, 0, true, 0, false, true},   {false, 0, false, 3, false, false},
    };
    // Fixed because the node checked below depends on it: a Rockchip board on kernel 4.4 would
    // give mmcblk1.
    FakeKernelRelease kernel("6.1.57");
    for (const auto &c : cases) {
        auto b = record("RK3568", c.hasUFS, c.flashKind);
        b->HasEMMC = c.hasEMMC;
        b->EMMCKind = c.emmcKind;
        EXPECT_EQ(b->isOnboardFlashUFS(), c.ufs) << c.flashKind;
        EXPECT_EQ(b->hasOnboardEMMC(), c.onboardEMMC) << c.emmcKind;
        // There are just two answers, so "eMMC Flash" also comes back for a board with neither
        // kind, as with FlashKind 3 and no eMMC.
        EXPECT_EQ(b->getOnboardFlashType(), c.ufs ? "UFS Device" : "eMMC Flash");
        // A UFS node has to be looked up among the block devices, and this test sets up none.
        if (!c.ufs) {
            EXPECT_EQ(b->getOnboardFlashDevFullName(), "/dev/mmcblk2");
        }
    }
    EXPECT_TRUE(record("rk3399")->isRockchipCPU());
    EXPECT_FALSE(record("H3")->isRockchipCPU());
}

TEST(BoardStorage, NodesBySoCAndKernel)
{
    // Onboard flash is mmcblk2 on Rockchip, but mmcblk1 on kernel 4.4 and on other CPUs. The card
    // is mmcblk0, except on RK3399 with a kernel other than 4.4, where it is mmcblk1. An
    // unreadable release is treated like a newer kernel. S5PV210 keeps the usual card name but has
    // a card partition node of its own.
    const struct {
        const char *cpu;
        const char *kernel; // "" unreadable
        const char *onboard, *sdName, *sdPartition;
    } cases[] = {
        {"RK3568", "4.19.0", "/dev/mmcblk2", "mmcblk0", "/dev/mmcblk0p1"},
        {"rk3568", "4.4.194", "/dev/mmcblk1", "mmcblk0", "/dev/mmcblk0p1"},
        {"RK3568", "6.1.57", "/dev/mmcblk2", "mmcblk0", "/dev/mmcblk0p1"},
        {"RK3568", "", "/dev/mmcblk2", "mmcblk0", "/dev/mmcblk0p1"},
        {"H3", "6.1.57", "/dev/mmcblk1", "mmcblk0", "/dev/mmcblk0p1"},
        {"H3", "", "/dev/mmcblk1", "mmcblk0", "/dev/mmcblk0p1"},
        {"RK3399", "5.10.160", "/dev/mmcblk2", "mmcblk1", "/dev/mmcblk1p1"},
        {"RK3399", "4.4.194", "/dev/mmcblk1", "mmcblk0", "/dev/mmcblk0p1"},
        {"RK3399", "", "/dev/mmcblk2", "mmcblk1", "/dev/mmcblk1p1"},
        {"RK3588", "6.1.57", "/dev/mmcblk2", "mmcblk0", "/dev/mmcblk0p1"},
        {"S5PV210", "3.0.8", "/dev/mmcblk1", "mmcblk0", "/dev/sdcard"},
        {"Unknow", "6.1.57", "/dev/mmcblk1", "mmcblk0", "/dev/mmcblk0p1"},
    };
    FakeSysRoot root;
    // The two devices get different sizes, and only mmcblk2 gets a boot0 node, so the size and the
    // eMMC check each reveal which device was used. Sizes count 512-byte sectors: 2048 of them are
    // 1024 KiB, 4096 are 2048 KiB.
    root.write("/sys/block/mmcblk2/size", "2048\n");
    root.write("/sys/block/mmcblk1/size", "4096\n");
    root.write("/dev/mmcblk2boot0", "");
    for (const auto &c : cases) {
        FakeKernelRelease kernel(c.kernel);
        const auto b = record(c.cpu);
        const std::string label = std::string(c.cpu) + " " + c.kernel;
        EXPECT_EQ(b->getOnboardFlashDevFullName().toStdString(), c.onboard) << label;
        EXPECT_EQ(b->getOnboardFlashSize(), std::string(c.onboard) == "/dev/mmcblk2" ? 1024 : 2048) << label;
        EXPECT_EQ(b->isExistEMMC(), std::string(c.onboard) == "/dev/mmcblk2") << label;
        EXPECT_EQ(b->getSDCardDevName().toStdString(), c.sdName) << label;
        EXPECT_EQ(b->getSDCardFatPartitionFullName().toStdString(), c.sdPartition) << label;
    }
}

TEST(BoardStorage, UFSNodeIsTheDiskBelowTheUFSHost)
{
    FakeSysRoot root;
    const auto ufs = record("RK3576", true);
    EXPECT_EQ(ufs->getOnboardFlashDevFullName(), "") << "no UFS disk: no node";
    // A USB drive took sda; the UFS disk came up as sdb.
    root.addBlockDevice("sda", "/sys/devices/platform/fc000000.usb/xhci-hcd.0.auto/usb1/1-1/1-1:1.0/host0/"
                               "target0:0:0/0:0:0:0/block/sda");
    EXPECT_EQ(ufs->getOnboardFlashDevFullName(), "");
    // The device is recognised by the ".ufs" host in its path, not by its letter, so sdb is chosen
    // although sda exists.
    root.addBlockDevice("sdb", "/sys/devices/platform/2a2d0000.ufs/host1/target1:0:0/1:0:0:0/block/sdb");
    EXPECT_EQ(ufs->getOnboardFlashDevFullName(), "/dev/sdb");
    // Every link of a chain is followed, and the marker counts only below the system root.
    sh("rm " + shq(root / "/sys/class/block/sdb"));
    // The targets are relative to the directory of the link: /sys/class/block/sdc leads to
    // /sys/links/sdb, and that leads to the device directory. The node takes its name from the
    // entry in the class directory, hence /dev/sdc and not /dev/sdb.
    root.symlink("../devices/platform/2a2d0000.ufs/host1/target1:0:0/1:0:0:0/block/sdb", "/sys/links/sdb");
    root.symlink("../../links/sdb", "/sys/class/block/sdc");
    EXPECT_EQ(ufs->getOnboardFlashDevFullName(), "/dev/sdc");

    // The root's own path may hold the marker; only the path below it counts.
    TempDir dir;
    const std::string marked = dir / "board.ufs";
    sh("mkdir -p " + shq(marked + "/sys/class/block") + " && ln -s ../../devices/platform/fc000000.usb/block/sda " +
       shq(marked + "/sys/class/block/sda"));
    // Now the full path of the USB disk contains ".ufs" through the root's name, although nothing
    // below the root does.
    seam_set_system_root(marked.c_str());
    EXPECT_EQ(ufs->getOnboardFlashDevFullName(), "");
    // Puts back the root that the FakeSysRoot object set up, before that object goes away.
    seam_set_system_root(root.path().c_str());
}

TEST(BoardStorage, SizesAndUFSPresence)
{
    FakeSysRoot root;
    const char *capacity = "/sys/bus/platform/devices/2a2d0000.ufs/geometry_descriptor/raw_device_capacity";
    const auto ufs = record("RK3576", true);
    EXPECT_EQ(ufs->getOnboardFlashSize(), 0) << "missing capacity file";
    // The text is read as hex with or without 0x and counts 512-byte units, so the size in KiB is
    // half of it. 0x80000000 is 2^31 and gives 2^30; 0X3 gives 1, rounded down. Text that is no
    // number, or a negative one, gives 0.
    const struct {
        const char *text;
        qint64 kib;
    } capacities[] = {
        {"0x80000000\n", 1LL << 30},
        {"80000000", 1LL << 30},
        {" 0X3 ", 1},
        {"0x0", 0},
        {"0", 0},
        {"xyz", 0},
        {"", 0},
        {"-5", 0},
        {"0x7fffffffffffffff", 4611686018427387903LL},
    };
    for (const auto &c : capacities) {
        root.write(capacity, c.text);
        EXPECT_EQ(ufs->getOnboardFlashSize(), c.kib) << c.text;
    }

    // Here the number is decimal. Halving the sector count keeps even the largest 64-bit value in
    // range: 2^55 sectors give 2^54 KiB, and 3 sectors give 1.
    const struct {
        const char *text; // nullptr: no size file
        qint64 kib;
    } sizes[] = {{"2048\n", 1024},
                 {"3", 1},
                 // Past 2^54 sectors a product with 512 would overflow.
                 {"36028797018963968", 1LL << 54},
                 {"9223372036854775807", 4611686018427387903LL},
                 {"-8", 0},
                 {"abc\n", 0},
                 {"", 0},
                 {nullptr, 0}};
    for (const auto &c : sizes) {
        // Removes the file of the previous case, so that a case without one finds it missing. The
        // -f keeps the first pass quiet, when there is nothing to remove.
        sh("rm -f " + shq(root / "/sys/block/sdq/size"));
        if (c.text)
            root.write("/sys/block/sdq/size", c.text);
        EXPECT_EQ(BoardHardwareInfo::getDiskSize("sdq"), c.kib) << (c.text ? c.text : "missing");
    }

    // Both boards have the same CPU and differ in the board code, and HasUFS is not set in either.
    // The answer therefore comes from the code and the host directory, as the checks before and
    // after mkdir show.
    auto g8 = record("rk3576");
    g8->BoardCode = "kelvrag8";
    auto w23l = record("RK3576");
    w23l->BoardCode = "KelvraW8Pro";
    EXPECT_FALSE(g8->isExistUFS()) << "no UFS host directory";
    root.mkdir("/sys/devices/platform/2a2d0000.ufs");
    EXPECT_TRUE(g8->isExistUFS());
    EXPECT_FALSE(w23l->isExistUFS());
    EXPECT_FALSE(record("RK3588")->isExistUFS());
}

TEST(BoardStorage, EMMCModel)
{
    // The name is trimmed and then matched with case: " DJNB4R " is found, "8gme4r" is not. An
    // unknown name is shown in brackets, while a blank or missing one gives plain "Unknow".
    const struct {
        const char *nameFile; // nullptr: no file
        const char *model;
    } cases[] = {
        {"8GME4R\n", "KLM8G1GEME-B041"},
        {"8WPD3R", "KLM8G1WEPD-B031"},
        {"8GT4R", "KLM8G1GETF-B041"},
        {"8GTF4R", "KLM8G1GETF-B041"},
        {"AJT4R", "KLMAG1JETD-B041"},
        {"AJTD4R", "KLMAG1JETD-B041"},
        {"BJT4R", "KLMBG2JETD-B041"},
        {"BJTD4R", "KLMBG2JETD-B041"},
        {" DJNB4R ", "KLMDG8JENB-B041"},
        {"8gme4r\n", "Unknow(8gme4r)"},
        {"X1 Y2", "Unknow(X1 Y2)"},
        {"\n", "Unknow"},
        {nullptr, "Unknow"},
    };
    FakeSysRoot root;
    FakeKernelRelease kernel("6.1.57");
    const auto rk = record("RK3588");
    for (const auto &c : cases) {
        // The model is remembered for the whole process, so without this the second case would get
        // the answer of the first.
        BoardHardwareInfo::resetEMMCModelCache();
        sh("rm -f " + shq(root / "/sys/class/block/mmcblk2/device/name"));
        if (c.nameFile)
            root.write("/sys/class/block/mmcblk2/device/name", c.nameFile);
        EXPECT_EQ(rk->getEMMCModel().toStdString(), c.model) << (c.nameFile ? c.nameFile : "missing");
    }
    // The first answer stands for the whole run, "Unknow" included.
    root.write("/sys/class/block/mmcblk2/device/name", "8GME4R\n");
    EXPECT_EQ(rk->getEMMCModel(), "Unknow");
    BoardHardwareInfo::resetEMMCModelCache();
    // Must be in place before the call, since the test looks at what is logged while the model is
    // read.
    MessageCapture capture;
    EXPECT_EQ(rk->getEMMCModel(), "KLM8G1GEME-B041");
    EXPECT_TRUE(MessageCapture::lines().join('\n').contains("38474D453452"));
    root.write("/sys/class/block/mmcblk1/device/name", "AJT4R\n");
    // The remembered model is shared by all records: the H3 board gets the answer read for the
    // RK3588 from mmcblk2, although its own device mmcblk1 holds another name. Only after the
    // reset is that one read.
    EXPECT_EQ(record("H3")->getEMMCModel(), "KLM8G1GEME-B041");
    BoardHardwareInfo::resetEMMCModelCache();
    EXPECT_EQ(record("H3")->getEMMCModel(), "KLMAG1JETD-B041") << "non-Rockchip eMMC is mmcblk1";
    // Leaves no remembered model behind for tests that run later in the same process.
    BoardHardwareInfo::resetEMMCModelCache();
}
