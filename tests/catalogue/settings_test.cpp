/*
 * Checks the settings that text files give to an image set: info.conf with its title, icon, board
 * restriction and boot arguments, and the configuration file that names a set to start by itself.
 * Tests write such a file, build or refresh an OSConfig and compare its fields, while board
 * matching and the kernel generation are tried on records filled by hand. The running board and
 * the configuration path are shared state and must be set before a record is asked.
 */
#include "catalogue/osconfig.h"
#include "board/globals.h"
#include "tests/catalogue/catalogue_support.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace catalogue_test;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
// The defaults are what a debian-bookworm set shows when info.conf changes nothing, so a row with
// conf alone expects the setting to be ignored. Fields are filled by position, so a row repeats
// the defaults that stand before the one it changes.
struct SettingsCase {
    const char *conf;
    const char *title = "Debian";
    const char *icon = ":/debianos.png"; // "@" stands for the set's directory
    const char *version = "";
    const char *boards = ""; // entries joined by '|'
    // TRUE and a quoted yes switch this on; On does not.
    bool disableAutoIdbloader = false;
    // Double blanks shrink to one. A quote, a backslash or a control character drops the whole
    // value, not just that character.
    const char *bootArgs = "";
};

// clang-format off
const SettingsCase settingsCases[] = {
    {"title=\"My OS\"\n", "My OS"},
    {"title=  \n"},
    {"title=Debian 12, desktop edition\n", "Debian 12, desktop edition"},
    {"title=\"  spaced   out \"\nversion=\" 1.2  beta \"\n", "spaced out", ":/debianos.png", "1.2 beta"},
    {"icon=logo.png\n", "Debian", "@/logo.png"},
    {"icon=\":/ubuntuos.png\"\n", "Debian", ":/ubuntuos.png"},
    {"icon=/opt/icons/os.png\n", "Debian", "/opt/icons/os.png"},
    {"require-board=\"RK3588, RK3568\"\n", "Debian", ":/debianos.png", "", "RK3588|RK3568"},
    {"require-board=RK3588, RK3568\n", "Debian", ":/debianos.png", "", "RK3588|RK3568"},
    {"require-board=\"RK3588, \\\"Dorvel-J3\\\",, \"\n", "Debian", ":/debianos.png", "", "RK3588|Dorvel-J3"},
    {"require-board=\"\"\n"},
    {"[General]\ntitle=From general\n", "From general"},
    {"[Other]\ntitle=Not seen\nrequire-board=H3\n"},
    {"disable-auto-idbloader=On\n"},
    {"disable-auto-idbloader=TRUE\n", "Debian", ":/debianos.png", "", "", true},
    {"disable-auto-idbloader=\"yes\"\n", "Debian", ":/debianos.png", "", "", true},
    {"bootargs-ext=\"console=ttyS2,1500000n8  quiet\"\n", "Debian", ":/debianos.png", "", "", false,
     "console=ttyS2,1500000n8 quiet"},
    {"bootargs-ext=console=ttyS2,1500000n8 quiet\n", "Debian", ":/debianos.png", "", "", false,
     "console=ttyS2,1500000n8 quiet"},
    // These would end or escape the quoted string of the overlay source.
    {"bootargs-ext=\"a=\\\"b\\\"\"\n"},
    {"bootargs-ext=a\\\\b\n"},
    {"bootargs-ext=quiet\x01splash\n"},
};
// clang-format on
} // namespace

// Empty values leave the defaults, and commas survive in a title without quotes. A plain icon name
// is taken from the set's directory, while ":/" and absolute paths stay as they are. Board entries
// lose their quotes, and empty ones vanish. Keys under [General] count like keys without a
// section; those under [Other] do not.
TEST(Settings, InfoConfValues)
{
    TempDir media("media");
    RunningBoard board("Dorvel-J3");
    int n = 0;
    for (const SettingsCase &c : settingsCases) {
        SCOPED_TRACE(c.conf);
        const std::string dir = media / (std::to_string(n++) + "/debian-bookworm");
        QStringList names;
        makeSetFiles(dir, {"info.conf", "partmap.txt"}, &names);
        // Replaces the text makeSetFiles put there, and has to come before the constructor, which
        // reads the file.
        write_file(dir + "/info.conf", c.conf);

        const OSConfig cfg(q(dir), names);
        ASSERT_TRUE(cfg.valid);
        EXPECT_EQ(cfg.osType, OSConfig::Debian); // the file never changes the code
        EXPECT_EQ(s(cfg.title), c.title);
        EXPECT_EQ(s(cfg.icon), s(QString::fromUtf8(c.icon).replace("@", q(dir))));
        EXPECT_EQ(s(cfg.version), c.version);
        EXPECT_EQ(s(cfg.requireBoards.join("|")), c.boards);
        EXPECT_EQ(cfg.disableAutoIdbloader, c.disableAutoIdbloader);
        EXPECT_EQ(s(cfg.bootArgsExt), c.bootArgs);
    }
}

// A file that is read replaces the old restriction even if it has no require-board line, as
// open.conf shows. A missing file leaves H3 in place.
TEST(Settings, RestrictionIsClearedOnlyWhenAFileIsRead)
{
    TempDir media("media");
    RunningBoard board("Dorvel-J3");
    QStringList names;
    makeSetFiles(media.path(), {"partmap.txt"}, &names);
    write_file(media / "restricted.conf", "require-board=H3\n");
    write_file(media / "open.conf", "title=Open\n");
    OSConfig cfg(q(media.path()), names);

    cfg.reSetTitleFromConfFile("restricted.conf");
    EXPECT_EQ(joined(cfg.requireBoards), "H3");
    cfg.reSetTitleFromConfFile("missing.conf");
    EXPECT_EQ(joined(cfg.requireBoards), "H3");
    cfg.reSetTitleFromConfFile("open.conf");
    EXPECT_TRUE(cfg.requireBoards.isEmpty());
    EXPECT_EQ(s(cfg.title), "Open");
}

// One matching entry is enough. Board names ignore case and separators but must agree as a whole,
// so Dorvel-J3 does not cover Dorvel-J3-LTS. An SoC name must also agree fully unless it has an X:
// RK35XX becomes RK35 and fits any SoC beginning with that, such as RK3568.
TEST(BoardRestriction, EntriesAgainstBoards)
{
    BoardHardwareInfo bare;
    // A name without letters or digits, to show that "++" matches such a board by name but does
    // not act as an empty prefix that fits the others. Declared outside the loop because
    // RunningBoard gets its address.
    bare.BoardName = QStringLiteral("--");
    bare.CPUName = QStringLiteral("X1");
    const struct {
        const char *entries; // joined by '|'; "" = no restriction
        const char *board;
        bool match;
    } cases[] = {
        {"", "Kelvra-G7", true},
        {"Dorvel-J3", "Dorvel-J3", true},
        {"dorvel j3", "Dorvel-J3", true},
        {"DORVEL_J3", "Dorvel-J3", true},
        {"Dorvel-J3", "Dorvel-J3-LTS", false},
        {"Dorvel-J3", "Dorvel-J3H", false},
        {"RK3588", "Dorvel-J3-LTS", true},
        {"rk3588", "Tavo3588", true},
        {"RK35XX", "Tavo3568", true},
        {"RK35xx", "Yanlo3566", true},
        {"RK35XX", "Dorvel-J3", true},
        {"RK35XX", "Dorvel-J6", false},
        {"RKX5X8", "Tavo3568", false}, // every X goes: "RK58" begins no SoC name
        {"RK3588S", "Dorvel-J3", false},
        {"H3", "Kelvra-G7", true},
        {"H3", "Kelvra-EZU4", false},
        {"S5P6818", "Dorvel-J9", true},
        {"Kelvra-G7|RK3588", "Dorvel-J3", true},
        {"Kelvra-G7|RK3399", "Dorvel-J3", false},
        {"++", "Dorvel-J3", false},
        {"++", "--", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.entries) + " on " + c.board);
        RunningBoard board(std::string(c.board) == "--" ? &bare : testsupport::board_named(c.board));
        OSConfig cfg;
        // Skipping empty parts turns "" into an empty list instead of a list with one empty entry.
        cfg.requireBoards = QString::fromUtf8(c.entries).split('|', Qt::SkipEmptyParts);
        EXPECT_EQ(cfg.isMatchBoard(), c.match);
    }
}

// For S5P sets, 2ndboot.bin in the directory means generation 3 and its absence 4; an empty file
// is enough. A first entry that is not empty decides in place of the running board: S5P4418 works
// even on Dorvel-J3, while Dorvel-J9 gives -1 on that very board.
TEST(BoardRestriction, KernelGenerationOfS5PSets)
{
    TempDir media("media");
    testsupport::sh("mkdir -p " + testsupport::shq(media / "with") + " " + testsupport::shq(media / "without"));
    write_file(media / "with/2ndboot.bin", "");
    const struct {
        const char *firstEntry;
        const char *board;
        const char *dir;
        int generation;
    } cases[] = {
        {"S5P4418", "Dorvel-J3", "with", 3}, {"s5p4418", "Dorvel-J3", "without", 4}, {"", "Dorvel-J9", "with", 3},
        {"", "Dorvel-J9", "without", 4},     {"Dorvel-J9", "Dorvel-J9", "with", -1}, {"", "Dorvel-J3", "with", -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.firstEntry) + " on " + c.board + " " + c.dir);
        RunningBoard board(c.board);
        OSConfig cfg;
        cfg.imagePath = q(media / c.dir);
        cfg.requireBoards = QStringList{c.firstEntry, "RK3588"};
        cfg.reSetS5Pxx18KernelVersion();
        EXPECT_EQ(cfg.s5pxx18KernelVersion, c.generation);
    }
}

TEST(AutoStart, ConfiguredPathAgainstSets)
{
    TempDir t("auto");
    // Both places hold a set called debian-bookworm, so comparing the last part of the path alone
    // would start the wrong one.
    const std::string udisk = t / "udisk", sdcard = t / "sdcard";
    testsupport::sh("mkdir -p " + testsupport::shq(udisk + "/debian-bookworm") + " " +
                    testsupport::shq(sdcard + "/debian-bookworm"));
    write_file(sdcard + "/backup.raw", "raw");
    RunningBoard board("Dorvel-J3");
    OSConfig inUdisk, inSdcard, spaced;
    inUdisk.imagePath = q(udisk + "/debian-bookworm");
    inSdcard.imagePath = q(sdcard + "/debian-bookworm");
    spaced.imagePath = q(" " + udisk + "/debian-bookworm  ");
    const OSConfig raw(q(sdcard), QStringLiteral("backup.raw"));

    // The path is global, so it is kept here and put back at the end for the tests that follow.
    const QString saved = configFilePath();
    setConfigFilePath(q(t / "vellix.conf"));
    EXPECT_FALSE(inUdisk.isAutoStart()); // no configuration file

    // The slash at the end of the configured path and the blanks around the path in spaced must
    // not prevent a match.
    write_file(t / "vellix.conf", "autoStart=" + udisk + "/debian-bookworm/\n");
    EXPECT_TRUE(inUdisk.isAutoStart());
    EXPECT_TRUE(spaced.isAutoStart());
    EXPECT_FALSE(inSdcard.isAutoStart());
    EXPECT_FALSE(raw.isAutoStart());

    // A single image is matched by directory and file name together, so the set in the same
    // directory does not start.
    write_file(t / "vellix.conf", "autoStart=" + sdcard + "/backup.raw\n");
    EXPECT_TRUE(raw.isAutoStart());
    EXPECT_FALSE(inSdcard.isAutoStart());

    write_file(t / "vellix.conf", "autoStart=" + sdcard + "/missing.raw\n");
    EXPECT_FALSE(raw.isAutoStart());
    setConfigFilePath(saved);
}

// Words are split at blanks, with no line for a double blank, and each word is split at its first
// equals sign: a=b=c prints as "a = b=c". A word without a name before the sign, such as =x, is
// printed as it stands.
TEST(SettingsFile, ExtraKernelArgumentsAreListedWordByWord)
{
    const struct {
        const char *args;
        const char *printed;
    } cases[] = {
        {"", "## OSConfig::dumpBootArgsExt()\n"},
        {"console=ttyS2,1500000 quiet  root=/dev/mmcblk0p2 a=b=c =x",
         "## OSConfig::dumpBootArgsExt()\n\tconsole = ttyS2,1500000\n\tquiet\n\troot = /dev/mmcblk0p2\n\ta = "
         "b=c\n\t=x\n"},
    };
    for (const auto &c : cases) {
        OSConfig config;
        config.bootArgsExt = QString::fromLatin1(c.args);
        // Capturing starts just before the call, so the compared text is what dumpBootArgsExt
        // alone prints.
        testing::internal::CaptureStdout();
        config.dumpBootArgsExt();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.args;
    }
}
