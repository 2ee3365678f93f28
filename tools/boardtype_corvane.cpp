/*
 * Identifies the board by matching what the kernel reports against a fixed table. getBoardType
 * reads the hardware name and revision, then picks one of three lookups: by name alone, by name
 * plus the id from the sunxi_info file, or by name plus revision. The readers share one line
 * splitter, which strips blanks, so the names in the table are written without them. File opens go
 * through a root prefix held in a static buffer, so boardtype_set_root has to be called before a
 * lookup that should read another tree.
 */
#include "tools/boardtype_corvane.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

// Searched from the top, and the first matching row wins, so order counts where two rows could
// match the same board. The hardware text is a prefix compared without regard to case. A revision
// of -1 accepts any revision. Rows with text such as "1(0)" are told apart by that id, and
// getBoardType ignores their revision. One boardId may stand in several rows, as 9602 does for
// revisions 2, 3 and 4 of kelvra5.
const BoardRecord gAllBoardHardwareInfo[] = {
    {"RUVO6410", -1, 6410, "S3C6410_Board", "", 1, ""},
    {"RUVO210", -1, 210, "S5PV210_Board", "", 0, ""},
    {"GUSK4412", -1, 4412, "S5P4412_Board", "", 0, ""},
    {"ruvo2451", 0x0, 2451, "S3C2451_Board", "", 0, ""},

    {"kelvra2", 0x0, 4418, "Kelvra2", "", 0, ""},
    {"kelvra2", 0x1, 4419, "Dorvel-J4", "", 1, "s5p4418-kelvra2-rev01.dts"},
    {"kelvra2", 0x2, 4420, "Kelvra-L4", "", 0, ""},
    {"kelvra2", 0x3, 4421, "Brumo4418", "", 0, ""},
    {"kelvra2", 0x4, 4422, "Kelvra2-Vesk", "", 0, ""},
    {"kelvra2", 0x5, 4423, "Kelvra-G4", "", 0, ""},
    {"kelvra2", 0x7, 4424, "Kelvra-G4E", "", 0, ""},
    {"kelvra2", 0x103, 4425, "Brumo4418SDK", "", 1, "s5p4418-kelvra2-rev103.dts"},
    {"kelvra2", 0x11, 4426, "QEB-4418", "", 0, ""},

    {"kelvra3", 0x1, 6819, "Dorvel-J9", "", 0, ""},
    {"kelvra3", 0x2, 6820, "Kelvra-G9P", "", 0, ""},
    {"kelvra3", 0x3, 6821, "Brumo6818", "", 0, ""},
    {"kelvra3", 0x4, 6822, "Dorvel-J9J", "", 0, ""},
    {"kelvra3", 0x5, 6823, "Kelvra-Vesk9", "", 0, ""},
    {"kelvra3", 0x7, 6825, "Kelvra-G9", "", 0, ""},

    {"sun8i", 0x0, 7001, "Kelvra-G7", "0(0)", 0, ""},
    {"sun8i", 0x0, 7002, "Kelvra-EZU", "1(0)", 0, ""},
    {"sun8i", 0x0, 7003, "Kelvra-EZU-Ivu", "2(0)", 0, ""},
    {"sun8i", 0x0, 7004, "Kelvra-G7-Plus", "3(0)", 0, ""},
    {"sun8i", 0x0, 7010, "Kelvra-Rax", "4(0)", 0, ""},
    {"sun8i", 0x0, 7009, "Kelvra-EZU-Core", "5(0)", 0, ""},
    {"sun8i", 0x0, 7012, "Kelvra-D7", "6(0)", 0, ""},
    {"sun8i", 0x0, 7014, "Kelvra-Davu", "7(0)", 0, ""},
    {"sun8i", 0x0, 7015, "Kelvra-Rax4", "8(0)", 0, ""},
    {"sun8i", 0x0, 7016, "Kelvra-W7", "9(0)", 0, ""},
    {"sun8i", 0x0, 7019, "Kelvra-EZU-L", "10(0)", 0, ""},
    {"sun8i", 0x0, 7020, "Hulbo", "11(0)", 0, ""},
    {"sun8i", 0x0, 7021, "Kelvra-W7L-H3", "12(0)", 0, ""},
    {"sun8i", 0x0, 7023, "Kelvra-EZU-Plus2-H3", "13(0)", 0, ""},

    // Kernels that print the family with blanks ("Allwinner sun8i Family")
    // arrive here compacted, so they need rows of their own.
    {"Allwinnersun8iFamily", 0x0, 7001, "Kelvra-G7", "0(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7002, "Kelvra-EZU", "1(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7003, "Kelvra-EZU-Ivu", "2(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7004, "Kelvra-G7-Plus", "3(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7010, "Kelvra-Rax", "4(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7009, "Kelvra-EZU-Core", "5(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7012, "Kelvra-D7", "6(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7014, "Kelvra-Davu", "7(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7015, "Kelvra-Rax4", "8(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7016, "Kelvra-W7", "9(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7019, "Kelvra-EZU-L", "10(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7020, "Hulbo", "11(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7021, "Kelvra-W7L-H3", "12(0)", 0, ""},
    {"Allwinnersun8iFamily", 0x0, 7023, "Kelvra-EZU-Plus2-H3", "13(0)", 0, ""},

    {"sun50iw1p1", -1, 7005, "Kelvra-A64", "", 0, ""},

    {"sun50iw2", 0x4, 7006, "Kelvra-EZU4", "1(0)", 0, ""},
    {"sun50iw2", 0x4, 7007, "Kelvra-G7-Plus2", "3(0)", 0, ""},
    {"sun50iw2", 0x4, 7008, "Kelvra-EZU-Plus2", "2(0)", 0, ""},
    {"sun50iw2", 0x4, 7011, "Kelvra-EZU-Core2", "0(0)", 0, ""},
    {"sun50iw2", 0x4, 7013, "Kelvra-D7-Plus", "4(0)", 0, ""},
    {"sun50iw2", 0x4, 7018, "Kelvra-EZU4-Black", "6(0)", 0, ""},
    {"sun50iw2", 0x4, 7022, "Kelvra-W7L-H5", "7(0)", 0, ""},

    {"Allwinnersun50iw2Family", 0x4, 7006, "Kelvra-EZU4", "1(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7007, "Kelvra-G7-Plus2", "3(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7008, "Kelvra-EZU-Plus2", "2(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7011, "Kelvra-EZU-Core2", "0(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7013, "Kelvra-D7-Plus", "4(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7018, "Kelvra-EZU4-Black", "6(0)", 0, ""},
    {"Allwinnersun50iw2Family", 0x4, 7022, "Kelvra-W7L-H5", "7(0)", 0, ""},

    {"sun50iw6", 0x4, 7017, "Kelvra-F9", "0(0)", 0, ""},

    {"Amlogic", -1, 8001, "Kelvra-D4", "", 0, ""},

    {"kelvra4", 0x0, 9001, "Dorvel-J6", "", 0, ""},
    {"kelvra4", 0x23, 9010, "Dorvel-J6P", "", 0, ""},
    {"kelvra4", 0x1, 9002, "Kelvra-G6", "", 0, ""},
    {"kelvra4", 0x2, 9001, "Dorvel-J6", "", 0, ""},
    {"kelvra4", 0x4, 9003, "Kelvra-EZU6", "", 0, ""},
    {"kelvra4", 0x5, 9008, "Kelvra-EZU6v2", "", 0, ""},
    {"kelvra4", 0x6, 9004, "QEB-RK3399", "", 0, ""},
    {"kelvra4", 0x7, 9007, "QEB-RK3399v2", "", 0, ""},
    {"kelvra4", 0x8, 9011, "Kelvra-W6L-Plus", "", 0, ""},
    {"kelvra4", 0x9, 9009, "Kelvra-W6L", "", 0, ""},
    {"kelvra4", 0xa, 9009, "Kelvra-W6L", "", 0, ""},
    {"kelvra4", 0xb, 9012, "Kelvra-W6LU", "", 0, ""},
    {"kelvra4", 0x21, 9005, "Kelvra-G6v2", "", 0, ""},
    {"kelvra4", 0x22, 9006, "Kelvra-G6P", "", 0, ""},

    {"kelvra-w4", 0x0, 9501, "Kelvra-W4L", "", 0, ""},
    {"kelvra-w4", 0x2, 9504, "Kelvra-EZU9", "", 0, ""},
    {"kelvra-w4", 0x3, 9503, "Kelvra-EZU9-L", "", 0, ""},
    {"kelvra-w4", 0x4, 9502, "Kelvra-EZU9-Black", "", 0, ""},
    {"kelvra-w4", 0x5, 9506, "Kelvra-W4F", "", 0, ""},
    {"kelvra-w4", 0x6, 9506, "Kelvra-W4F", "", 0, ""},
    {"kelvra-w4", 0x21, 9505, "Kelvra-W4-Pro", "", 0, ""},
    {"kelvra-w4", 0x22, 9507, "Kelvra-W4F-Plus", "", 0, ""},
    {"kelvra-w4", 0x24, 9508, "Kelvra-W4L-Plus", "", 0, ""},
    {"kelvra-w4", 0x25, 9509, "Yanlo3328", "", 0, ""},

    {"kelvra5", 0x1, 9601, "Kelvra-W8L", "", 3, "rk3568-kelvra5-rev01.dts"},
    {"kelvra5", 0x5, 9603, "Kelvra-W8L-LTS", "", 0, ""},
    {"kelvra5", 0x2, 9602, "Kelvra-W8F", "", 0, ""},
    {"kelvra5", 0x3, 9602, "Kelvra-W8F", "", 0, ""},
    {"kelvra5", 0x4, 9602, "Kelvra-W8F", "", 0, ""},
    {"kelvra5", 0x6, 9605, "Tavo3568", "", 0, ""},
    {"kelvra5", 0x7, 9604, "Kelvra-W8L-F7", "", 0, ""},

    {"kelvra6", 0x1, 9702, "Dorvel-J3", "", 2, "rk3588-kelvra6-rev01.dts"},
    {"kelvra6", 0x8, 9706, "Dorvel-J3H", "", 0, ""},
    {"kelvra6", 0x2, 9701, "Kelvra-W3L", "", 0, ""},
    {"kelvra6", 0x3, 9701, "Kelvra-W3L", "", 0, ""},
    {"kelvra6", 0x4, 9703, "Kelvra-W3F", "", 0, ""},
    {"kelvra6", 0x5, 9703, "Kelvra-W3F", "", 0, ""},
    {"kelvra6", 0x7, 9704, "Dorvel-J3-LTS", "", 0, ""},
    {"kelvra6", 0x9, 9705, "Tavo3588", "", 0, ""},
    {"kelvra6", 0xa, 9707, "Kelvra-G3", "", 0, ""},
    {"kelvra6", 0x6, 9708, "Tavo3588-Plus", "", 0, ""},
    {"kelvra6", 0xb, 9709, "Dorvel-J3-Plus", "", 0, ""},
    {"kelvra6", 0xc, 9710, "Kelvra-G3V2", "", 0, ""},

    {"kelvra-w9", 0x1, 9801, "Kelvra-W9L", "", 0, ""},
    {"kelvra-w9", 0x2, 9803, "Kelvra-W9L-LTS", "", 0, ""},
    {"kelvra-w9", 0x7, 9802, "Kelvra-W9Y", "", 0, ""},
    {"kelvra-w9", 0x3, 9804, "Yanlo3566", "", 0, ""},

    {"kelvra-g8", 0x1, 9901, "Kelvra-G8", "", 2, "rk3576-kelvra5-rev01.dts"},
    {"kelvra-g8", 0x2, 9902, "Kelvra-W23L", "", 0, ""},
    {"kelvra-g8", 0x3, 9903, "Yanlo3576", "", 0, ""},

    {"kelvra-t4", 0x1, 9901, "Kelvra-Tovi4", "", 0, ""},
    {"kelvra-t4", 0x2, 9902, "Kelvra-EZU9-Plus", "", 0, ""},
#ifndef CARDWATCH_BOARD_TABLE
    // cardwatch ships the table as it stood before this board was added,
    // and reports the board as unknown.
    {"kelvra-t4", 0x3, 9903, "Kelvra-W45L", "", 2, "rk3528-kelvra-rev03.dts"},
#endif
};

// Derived from the array, so it follows the row that CARDWATCH_BOARD_TABLE leaves out.
const int gAllBoardHardwareInfoCount = sizeof gAllBoardHardwareInfo / sizeof gAllBoardHardwareInfo[0];

// Prefix put before the absolute paths below; empty means the running system's own files.
static char g_root[4096];

void boardtype_set_root(const char *root)
{
    // Clearing first ends the text with a zero byte even when strncpy fills all 4095 places, and
    // makes a null root restore the empty prefix.
    memset(g_root, 0, sizeof g_root);
    if (root)
        strncpy(g_root, root, sizeof g_root - 1);
}

static FILE *open_board_file(const char *abs_path)
{
    // The extra 64 bytes hold the fixed path after the longest root; the longer of the two /sys
    // paths used here has 32 characters.
    char path[sizeof g_root + 64];
    snprintf(path, sizeof path, "%s%s", g_root, abs_path);
    return fopen(path, "r");
}

// Copies as much of value as fits and always ends it with a zero byte; with len 255, at most 254
// characters survive. A null buffer or a length below 1 is skipped quietly, so a caller may ask
// for one field only.
static void copy_value(char *buf, int len, const char *value)
{
    if (!buf || len <= 0)
        return;
    memset(buf, 0, (size_t)len);
    strncpy(buf, value, (size_t)len - 1);
}

// Splits one line of a key/value file; false when it carries no value.
// Blanks are removed everywhere first, so "Allwinner sun8i Family" reads as
// "Allwinnersun8iFamily"; a value that holds a colon is cut there.
static bool split_key_value(char *line, const char **key, const char **value)
{
    // Compacts in place: out can't pass in, so no unread character is overwritten. "Hardware\t:
    // Allwinner sun8i Family\n" becomes "Hardware:Allwinnersun8iFamily".
    char *out = line;
    for (char *in = line; *in; in++) {
        if (*in != ' ' && *in != '\t' && *in != '\r' && *in != '\n')
            *out++ = *in;
    }
    *out = '\0';
    char *colon = strchr(line, ':');
    if (!colon)
        return false;
    *colon = '\0';
    // Only the text between the first two colons is kept: "a:b:c" gives key "a" and value "b".
    // Both results point into line, so they hold only until the caller reads the next line into
    // it.
    char *second = strchr(colon + 1, ':');
    if (second)
        *second = '\0';
    *key = line;
    *value = colon + 1;
    // An empty value counts as none, so the callers go on looking for a later line with the same
    // key.
    return **value != '\0';
}

// Returns how many of the two fields were found (0 to 2), or -1 when neither file opens. A field
// that isn't found leaves its buffer untouched, so callers clear the buffers beforehand.
int getFieldValueInCpuInfo(char *hardware, int hardwareLen, char *revision, int revisionLen)
{
    // The choice rests on opening alone: once the board file opens, /proc/cpuinfo is not
    // consulted, even if a field is missing.
    FILE *f = open_board_file("/sys/devices/platform/board/info");
    if (!f)
        f = open_board_file("/proc/cpuinfo");
    if (!f) {
        printf("open /proc/cpuinfo failed.");
        return -1;
    }
    bool haveHardware = false, haveRevision = false;
    char line[1024];
    const char *key, *value;
    while (!(haveHardware && haveRevision) && fgets(line, sizeof line, f)) {
        if (!split_key_value(line, &key, &value))
            continue;
        // Keys match by their first 8 characters in any case, and the first line with a value
        // wins. "CPU revision" arrives as "CPUrevision", so it is not taken for "Revision".
        if (!haveHardware && strncasecmp(key, "Hardware", 8) == 0) {
            copy_value(hardware, hardwareLen, value);
            haveHardware = true;
        } else if (!haveRevision && strncasecmp(key, "Revision", 8) == 0) {
            copy_value(revision, revisionLen, value);
            haveRevision = true;
        }
    }
    fclose(f);
    return (haveHardware ? 1 : 0) + (haveRevision ? 1 : 0);
}

// Unlike getFieldValueInCpuInfo, returns 0 on success and -1 both when the file can't be opened
// and when no line carries the id.
int getAllwinnerBoardID(char *id, int idLen)
{
    FILE *f = open_board_file("/sys/class/sunxi_info/sys_info");
    if (!f) {
        printf("open /sys/class/sunxi_info/sys_info failed.");
        return -1;
    }
    int result = -1;
    char line[1024];
    const char *key, *value;
    // Stops at the first sunxi_board_id line that has a value; the id keeps its form, such as
    // "1(0)", for comparison with the table.
    while (result != 0 && fgets(line, sizeof line, f)) {
        if (!split_key_value(line, &key, &value))
            continue;
        if (strncasecmp(key, "sunxi_board_id", 14) == 0) {
            copy_value(id, idLen, value);
            result = 0;
        }
    }
    fclose(f);
    return result;
}

// An empty prefix matches any text, because zero characters are compared.
static bool starts_with_nocase(const char *text, const char *prefix)
{
    return strncasecmp(text, prefix, strlen(prefix)) == 0;
}

// Returns the first row that passes all tests asked for, or NULL. A null allwinnerId skips the id
// test, and useRevision false skips the revision test. The result points into the static table, so
// nobody frees it.
static const BoardRecord *find_row(const char *hardware, const char *allwinnerId, bool useRevision, long revision)
{
    for (int i = 0; i < gAllBoardHardwareInfoCount; i++) {
        const BoardRecord *row = &gAllBoardHardwareInfo[i];
        // The row's name must begin the reported one, not the reverse: "sun50iw2p1" matches the
        // row "sun50iw2", while an empty hardware text matches no row.
        if (!starts_with_nocase(hardware, row->hardware))
            continue;
        // The bracket keeps ids apart under prefix matching: "10(0)" does not begin with "1(0)",
        // since its second character is "0" and not "(".
        if (allwinnerId && !starts_with_nocase(allwinnerId, row->allwinnerBoardId))
            continue;
        if (useRevision && row->revision != -1 && row->revision != revision)
            continue;
        return row;
    }
    return NULL;
}

// Returns the boardId of the matching row, or -1 when a needed field is missing or no row fits;
// *out is set only on success. For example, "Allwinner sun8i Family" with id "1(0)" gives 7002.
int getBoardType(const BoardRecord **out)
{
    char hardware[255], revision[255];
    memset(hardware, 0, sizeof hardware);
    memset(revision, 0, sizeof revision);
    // One field is enough to go on, since the first two branches below need no revision. If only
    // the revision was found, hardware stays empty and the lookup ends in -1.
    if (getFieldValueInCpuInfo(hardware, sizeof hardware, revision, sizeof revision) < 1)
        return -1;

    const BoardRecord *row = NULL;
    static const char *const allwinnerFamilies[] = {"sun8i", "sun50iw2", "sun50iw6", "Allwinnersun8iFamily",
                                                    "Allwinnersun50iw2Family"};
    bool allwinner = false;
    for (const char *family : allwinnerFamilies)
        allwinner = allwinner || starts_with_nocase(hardware, family);

    // These two have a single row each with no id text, so the name alone decides and a missing
    // revision does no harm.
    if (starts_with_nocase(hardware, "sun50iw1p1") || starts_with_nocase(hardware, "Amlogic")) {
        row = find_row(hardware, NULL, false, 0);
    } else if (allwinner) {
        char id[255];
        memset(id, 0, sizeof id);
        // Without an id the rows of a family can't be told apart, so the lookup fails rather than
        // settle for the first one.
        if (getAllwinnerBoardID(id, sizeof id) != 0)
            return -1;
        row = find_row(hardware, id, false, 0);
    } else {
        if (!revision[0])
            return -1;
        // The kernel prints the revision as bare hex digits ("0005").
        char hex[2 + sizeof revision];
        // Room is exact: 2 for "0x", up to 254 digits and the final zero byte make 257, the size
        // of hex. Base 16 matters for the match: "0103" becomes 0x103 and finds row 4425 under
        // kelvra2, where a decimal reading would give 103.
        snprintf(hex, sizeof hex, "0x%.254s", revision);
        row = find_row(hardware, NULL, true, strtol(hex, NULL, 16));
    }
    if (!row)
        return -1;
    if (out)
        *out = row;
    return row->boardId;
}
