/*
 * Feeds invented kernel files to the board lookup and checks what comes back. BoardFiles redirects
 * the lookup's root to a temporary tree, so a case decides the outcome by which files it puts
 * there and what they say. The first test goes through the whole identification, the second calls
 * the two text readers with small buffers, and the third reads sample rows straight from the
 * table. Row numbers here count from 1, so 1 is subtracted wherever they meet the array.
 */
#include "tools/boardtype_corvane.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>
#include <cstring>
#include <string>

using namespace testsupport;

namespace
{
// Points the table's kernel files at a private tree while it lives.
struct BoardFiles {
    // Exists before the constructor body takes its path, and is removed after the destructor body
    // has reset the root.
    TempDir dir{"board"};
    BoardFiles() { boardtype_set_root(dir.path().c_str()); }
    ~BoardFiles() { boardtype_set_root(nullptr); }
    void put(const std::string &abs, const char *content) const
    {
        // A null content leaves the file missing, which differs from an empty file: it is how the
        // cases reach the "open ... failed." results.
        if (!content)
            return;
        // The parent folder is the path up to its last slash: "/proc/cpuinfo" makes "/proc" under
        // the temporary directory.
        sh("mkdir -p " + shq(dir.path() + abs.substr(0, abs.rfind('/'))));
        write_file(dir.path() + abs, content);
    }
};

const char *const kInfo = "/sys/devices/platform/board/info";
const char *const kCpuinfo = "/proc/cpuinfo";
const char *const kSunxi = "/sys/class/sunxi_info/sys_info";

// One set of kernel files and what the lookup must make of it: return value, table row and printed
// text.
struct Identification {
    const char *label;
    const char *info;    // board info file, or nullptr when missing
    const char *cpuinfo; // nullptr when missing
    const char *sunxi;   // Allwinner id file, nullptr when missing
    int id;              // expected result
    // A row of 0 also means that the caller's pointer must stay as it was.
    int row;             // expected row, 1-based; 0 when none
    const char *printed; // expected standard output
};

// The ids tell which rule decided. "Revision: 103" gives row 12, whose table revision is 259, that
// is 0x103; read as decimal it would not match. "hardware:KELVRA5:extra" still gives row 89, since
// the value ends at the second colon and case does not count. With two Hardware lines that have
// values, kelvra6 comes first and wins, giving row 96.
const Identification kCases[] = {
    {"revision picks the row", nullptr, "processor\t: 0\nHardware\t: kelvra5\nRevision\t: 0005\nSerial : 1\n", nullptr,
     9603, 90, ""},
    {"first matching row wins", nullptr, "Hardware : kelvra4\nRevision : 0002\n", nullptr, 9001, 68, ""},
    {"revision read as hex", nullptr, "Hardware: kelvra2\nRevision: 103\n", nullptr, 4425, 12, ""},
    {"keys and values case-insensitive, value cut at a colon", nullptr, "hardware:KELVRA5:extra\nREVISION\t: 0001\n",
     nullptr, 9601, 89, ""},
    {"first value of each key, empty values skipped", nullptr,
     "Hardware :\nHardware: kelvra6\nHardware: kelvra5\nRevision: 01\nRevision: 05\n", nullptr, 9702, 96, ""},
    {"board info file before cpuinfo", "Hardware: kelvra6\nRevision: 0001\n", "Hardware: kelvra5\nRevision: 0005\n",
     nullptr, 9702, 96, ""},
    {"kelvra-t4 revision 3 is the last row", nullptr, "Hardware: kelvra-t4\nRevision: 3\n", nullptr, 9903, 117, ""},
    {"Allwinner id is matched as a whole prefix", nullptr, "Hardware: sun8i\nRevision: 0000\n",
     "sunxi_chipid : 1234\nsunxi_board_id : 10(0)\n", 7019, 30, ""},
    {"sun8i variants use the sun8i rows", nullptr, "Hardware\t: sun8iw7p1\n", "sunxi_board_id : 2(0)\n", 7003, 22, ""},
    {"family printed with blanks", nullptr, "Hardware\t: Allwinner sun8i Family\nRevision : 0000\n",
     "sunxi_board_id : 2(0)\n", 7003, 36, ""},
    {"sun50iw2 ids", nullptr, "Hardware : sun50iw2\nRevision : 0004\n", "sunxi_board_id:0(0)\n", 7011, 52, ""},
    {"Amlogic needs no revision", nullptr, "Hardware : Amlogic\n", nullptr, 8001, 64, ""},
    {"A64 needs no revision", nullptr, "Hardware : sun50iw1p1\n", nullptr, 7005, 48, ""},
    {"unknown revision", nullptr, "Hardware: kelvra6\nRevision: 000d\n", nullptr, -1, 0, ""},
    {"unknown family", nullptr, "Hardware: somethingelse\nRevision: 0001\n", nullptr, -1, 0, ""},
    {"missing revision", nullptr, "Hardware: kelvra5\n", nullptr, -1, 0, ""},
    {"unknown Allwinner id", nullptr, "Hardware: sun8i\n", "sunxi_board_id : 99(0)\n", -1, 0, ""},
    {"no Allwinner id file", nullptr, "Hardware: sun8i\n", nullptr, -1, 0,
     "open /sys/class/sunxi_info/sys_info failed."},
    {"no board information", nullptr, nullptr, nullptr, -1, 0, "open /proc/cpuinfo failed."},
    {"board info without hardware is final", "Revision: 0001\n", "Hardware: kelvra5\nRevision: 0001\n", nullptr, -1, 0,
     ""},
};
} // namespace

// Goes through the cases with new files for each, so nothing put down for one can answer for the
// next.
TEST(BoardTable, IdentifiesTheBoardFromItsKernelFiles)
{
    for (const Identification &c : kCases) {
        SCOPED_TRACE(c.label);
        BoardFiles files;
        files.put(kInfo, c.info);
        files.put(kCpuinfo, c.cpuinfo);
        files.put(kSunxi, c.sunxi);

        // Its address marks "not written": after a failed lookup the pointer must still lead here.
        const BoardRecord sentinel = {};
        const BoardRecord *row = &sentinel;
        testing::internal::CaptureStdout();
        int id = getBoardType(&row);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(id, c.id);
        // The pointer difference is an index from 0, so row 90 is expected at index 89.
        if (c.row > 0)
            EXPECT_EQ(row - gAllBoardHardwareInfo, c.row - 1) << row->name;
        else
            EXPECT_EQ(row, &sentinel); // left alone
        // The row pointer is optional: with null the id must be the same. Output is captured again
        // just to keep a repeated "open ... failed." out of the test's own output.
        testing::internal::CaptureStdout();
        EXPECT_EQ(getBoardType(nullptr), c.id);
        testing::internal::GetCapturedStdout();
    }
}

// The return value counts the fields found, while the buffer sizes limit how much of them is
// copied.
TEST(BoardTable, ValuesAreCutToTheCallersBuffers)
{
    BoardFiles files;
    files.put(kCpuinfo, "Hardware: kelvra5\nRevision: 0001\n");
    // Four bytes hold three characters and the terminator, so "kelvra5" becomes "kel". The other
    // buffer is filled with x, so a missing terminator after "0001" would show in the string
    // comparison.
    char hardware[4] = "xyz", revision[16];
    memset(revision, 'x', sizeof revision);
    EXPECT_EQ(getFieldValueInCpuInfo(hardware, sizeof hardware, revision, sizeof revision), 2);
    EXPECT_STREQ(hardware, "kel");
    EXPECT_STREQ(revision, "0001");

    files.put(kCpuinfo, "Revision: 0001\n");
    EXPECT_EQ(getFieldValueInCpuInfo(hardware, sizeof hardware, revision, sizeof revision), 1);
    files.put(kCpuinfo, "model name : cpu\n");
    EXPECT_EQ(getFieldValueInCpuInfo(hardware, sizeof hardware, revision, sizeof revision), 0);

    // Here 0 means found and -1 means that the key is not in the file. Three bytes leave room for
    // "12" out of "12(0)".
    files.put(kSunxi, "sunxi_board_id : 12(0)\n");
    char id[3];
    EXPECT_EQ(getAllwinnerBoardID(id, sizeof id), 0);
    EXPECT_STREQ(id, "12");
    files.put(kSunxi, "sunxi_chipid : 1\n");
    EXPECT_EQ(getAllwinnerBoardID(id, sizeof id), -1);
}

TEST(BoardTable, HoldsEveryBoardWithItsDetails)
{
    struct Row {
        int row;
        const char *hardware;
        int revision, boardId;
        const char *name, *allwinnerId;
        int ports;
        const char *dts;
    };
    // Samples from the first row to the last, with revisions as plain integers: row 12 holds 259
    // for hexadecimal 103.
    const Row rows[] = {
        {1, "RUVO6410", -1, 6410, "S3C6410_Board", "", 1, ""},
        {6, "kelvra2", 1, 4419, "Dorvel-J4", "", 1, "s5p4418-kelvra2-rev01.dts"},
        {12, "kelvra2", 259, 4425, "Brumo4418SDK", "", 1, "s5p4418-kelvra2-rev103.dts"},
        {22, "sun8i", 0, 7003, "Kelvra-EZU-Ivu", "2(0)", 0, ""},
        {47, "Allwinnersun8iFamily", 0, 7023, "Kelvra-EZU-Plus2-H3", "13(0)", 0, ""},
        {62, "Allwinnersun50iw2Family", 4, 7022, "Kelvra-W7L-H5", "7(0)", 0, ""},
        {89, "kelvra5", 1, 9601, "Kelvra-W8L", "", 3, "rk3568-kelvra5-rev01.dts"},
        {96, "kelvra6", 1, 9702, "Dorvel-J3", "", 2, "rk3588-kelvra6-rev01.dts"},
        {112, "kelvra-g8", 1, 9901, "Kelvra-G8", "", 2, "rk3576-kelvra5-rev01.dts"},
        {117, "kelvra-t4", 3, 9903, "Kelvra-W45L", "", 2, "rk3528-kelvra-rev03.dts"},
    };
    // Asserted before the loop, because row 117 is read through the array and a shorter table
    // would be overrun.
    ASSERT_EQ(gAllBoardHardwareInfoCount, 117);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.row);
        const BoardRecord &b = gAllBoardHardwareInfo[r.row - 1];
        EXPECT_STREQ(b.hardware, r.hardware);
        EXPECT_EQ(b.revision, r.revision);
        EXPECT_EQ(b.boardId, r.boardId);
        EXPECT_STREQ(b.name, r.name);
        EXPECT_STREQ(b.allwinnerBoardId, r.allwinnerId);
        EXPECT_EQ(b.ethernetPortCount, r.ports);
        EXPECT_STREQ(b.dtsFile, r.dts);
    }
}
