/*
 * Checks how the program finds its configuration file and the image set named in it, how it reads
 * the mount table, and how its debug level and exclusion list are set. Media lays two folders as
 * USB drive and SD card and points the global paths at them; a mount table written below a fake
 * root then decides which of them counts as mounted. These globals and the environment belong to
 * the whole process, so the tests that change them put them back.
 */
#include "board/util.h"
#include "board/globals.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QScopeGuard>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{
// The old paths are saved by the member initialisers, which run before the constructor body
// overwrites the globals; the destructor writes them back and clears the chosen configuration
// path.
struct Media {
    FakeSysRoot root;
    TempDir media{"media"};
    QString oldU = gUDiskPath, oldS = gSDCardPath;
    Media()
    {
        gUDiskPath = q(media / "udisk");
        gSDCardPath = q(media / "sdcard");
        sh("mkdir -p " + shq(media / "udisk/sets/ubuntu") + " " + shq(media / "sdcard/sets/debian") + " " +
           shq(media / "sdcard/sets/ubuntu"));
        setConfigFilePath(q(media / "vellix.conf"));
    }
    ~Media()
    {
        gUDiskPath = oldU;
        gSDCardPath = oldS;
        setConfigFilePath(QString());
    }
    // Writes the whole table anew, so each call replaces the mounts of the one before. Both
    // folders exist either way: only the table tells whether a medium is there.
    void mounted(bool udisk, bool sdcard) const
    {
        std::string table = "proc /proc proc rw 0 0\n";
        if (udisk)
            table += "/dev/sda1 " + gUDiskPath.toStdString() + " vfat rw,relatime 0 0\n";
        if (sdcard)
            table += "/dev/mmcblk0p1 " + gSDCardPath.toStdString() + " ext4 rw 0 0\n";
        root.write("/proc/mounts", table);
    }
    void conf(const std::string &text) const { write_file(media / "vellix.conf", text); }
};
} // namespace

TEST(Globals, AutoInstallPathResolution)
{
    Media m;
    EXPECT_TRUE(readAutoFlashingImagePathOrRawFile().isEmpty()); // no file
    const std::string u = gUDiskPath.toStdString(), s = gSDCardPath.toStdString();
    // Links to a set: beside it, from the other medium, and a chain.
    ASSERT_EQ(symlink("debian", (s + "/sets/near").c_str()), 0);
    ASSERT_EQ(symlink((s + "/sets/debian").c_str(), (u + "/far").c_str()), 0);
    // This goes through two links: sets/chain to far on the USB drive, and from there to
    // sets/debian on the card.
    ASSERT_EQ(symlink("../far", (u + "/sets/chain").c_str()), 0);
    // A relative value is looked up on the mounted media, the USB drive first: sets/ubuntu lies on
    // both and resolves there. An absolute path needs no mount. Slashes at the end go, and links
    // are resolved to the real folder.
    const struct {
        std::string value;
        bool udisk, sdcard;
        std::string expected;
    } cases[] = {
        {"", true, true, ""},
        {"sets/ubuntu/", true, true, u + "/sets/ubuntu"},
        {"sets/ubuntu", false, true, s + "/sets/ubuntu"},
        {"sets/debian//", true, true, s + "/sets/debian"},
        {"sets/debian", true, false, ""},
        {"sets/none", true, true, ""},
        {s + "/sets/debian/", false, false, s + "/sets/debian"},
        {"/no/such/path", true, true, ""},
        {"sets/near", true, true, s + "/sets/debian"},
        {"far", true, true, s + "/sets/debian"},
        {u + "/sets/chain/", false, false, s + "/sets/debian"},
    };
    for (const auto &c : cases) {
        // The second autoStart stands in a section of its own and must not override the one above
        // it.
        m.conf("autoStart=" + c.value + "\n[UI]\nautoStart=ignored\n");
        m.mounted(c.udisk, c.sdcard);
        EXPECT_EQ(readAutoFlashingImagePathOrRawFile().toStdString(), c.expected) << c.value;
    }
}

TEST(Globals, TheConfigurationIsWrittenOnlyOntoTheMountedCardOrWhereTheCommandLineChose)
{
    Media m;
    const std::string chosen = (m.media / "vellix.conf");
    const std::string onCard = gSDCardPath.toStdString() + "/vellix.conf";
    const struct {
        bool chosenFile, cardMounted;
        std::string expected;
    } cases[] = {
        {true, false, chosen},
        {true, true, chosen},
        {false, true, onCard},
        {false, false, ""}, // never into the bare mount point
    };
    for (const auto &c : cases) {
        // An empty path means that nothing was chosen, which leaves only the card.
        setConfigFilePath(c.chosenFile ? QString::fromStdString(chosen) : QString());
        m.mounted(false, c.cardMounted);
        EXPECT_EQ(writableVellixConfFileName().toStdString(), c.expected) << c.chosenFile << c.cardMounted;
    }
}

TEST(Globals, MountQueries)
{
    FakeSysRoot root;
    root.write("/proc/mounts", "/dev/sda1 /mnt/udisk vfat rw,relatime,fmask=0022 0 0\n/dev/sda10 /mnt/x ext4 ro 1 2\n");
    EXPECT_EQ(Util::isMountPoint("/dev/sda1"), 1);
    EXPECT_EQ(Util::isMountPoint("/mnt/udisk"), 1);
    EXPECT_EQ(Util::isMountPoint("/mnt/udisk/"), 0);
    // A device is compared as a whole field: /dev/sda is merely the beginning of both devices
    // listed.
    EXPECT_EQ(Util::isMountPoint("/dev/sda"), 0);
    char type[255] = {0}, opts[255] = {0};
    int freq = -1, pass = -1;
    EXPECT_EQ(Util::getMountPointStatus("/mnt/x", type, 254, opts, 254, &freq, &pass), 1);
    EXPECT_STREQ(type, "ext4");
    EXPECT_STREQ(opts, "ro");
    EXPECT_EQ(freq, 1);
    EXPECT_EQ(pass, 2);
    char shortOpts[8] = {0};
    // The size counts characters without the closing zero: 7 for a buffer of 8, so the options are
    // cut after "rw,rela". An output that is not wanted may be null.
    EXPECT_EQ(Util::getMountPointStatus("/dev/sda1", nullptr, 0, shortOpts, 7), 1);
    EXPECT_STREQ(shortOpts, "rw,rela");
    sh("rm " + shq(root / "/proc/mounts"));
    // An unreadable table gives -1, apart from the 0 for not mounted.
    EXPECT_EQ(Util::isMountPoint("/mnt/udisk"), -1);
}

TEST(Globals, DebugAndExclusion)
{
    // Later tests of this process see the values of before, whatever fails here.
    const auto restore = qScopeGuard([level = debugLevel(), excluded = getExcledeFilesList()] {
        unsetenv("vellix_debug");
        unsetenv("debug_vellix");
        setDebugLevel(level);
        setExcludeFilesList(excluded);
    });
    setenv("vellix_debug", "2", 1);
    initDebugLevelFromEnvironment();
    EXPECT_TRUE(debugMode());
    EXPECT_EQ(debugLevel(), 2);
    // Either variable name sets the level; the first is removed so that the second alone decides.
    unsetenv("vellix_debug");
    setenv("debug_vellix", "0", 1);
    initDebugLevelFromEnvironment();
    EXPECT_FALSE(debugMode());
    unsetenv("debug_vellix");
    setExcludeFilesList({"/mnt/udisk/set/userdata.img", "misc.img"});
    // Entries are reduced to their file names, so a full path excludes by name alone.
    EXPECT_EQ(getExcledeFilesList(), (QStringList{"userdata.img", "misc.img"}));
    setExcludeFilesList({});
}
