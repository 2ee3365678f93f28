/*
 * Tests the scratch directory that belongs to a record's image path and the env.conf copy written
 * into it. getTmpImagePath(true) makes the directory, getTmpImagePath(false) only looks it up, and
 * cleanTmpImagePath removes it with its content. getEnvConf(true) puts a script without data=
 * arguments there, so cleaning takes that copy away too.
 */
#include "board/seams.h"
#include "catalogue/osconfig.h"
#include "tests/catalogue/catalogue_support.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace catalogue_test;
using testsupport::read_file;
using testsupport::sh;
using testsupport::shq;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
std::string scratch()
{
    return seam_scratch_dir();
}

OSConfig recordAt(const std::string &imagePath)
{
    OSConfig cfg;
    cfg.imagePath = q(imagePath);
    return cfg;
}

// test -d follows links, so the second test is needed to tell a real directory from a link to one.
bool isDir(const std::string &path)
{
    return sh("test -d " + shq(path) + " && test ! -L " + shq(path)) == 0;
}
} // namespace

// The directory's name is the image path with separators and some other characters dropped.
// Slashes, hyphens, underscores and parentheses go, while blanks and "é" stay: "/mnt/udisk/My Set
// (v2)" becomes "mntudiskMy Set v2".
TEST(TmpImagePath, NameCreateAndClean)
{
    const struct {
        const char *imagePath, *name;
    } cases[] = {
        {"/mnt/sdcard/debian-bookworm-core-arm64", "mntsdcarddebianbookwormcorearm64"},
        {"/mnt/udisk/My Set (v2)", "mntudiskMy Set v2"},
        {"/mnt/udisk/\u00e2\u20ac\u201dquoted\u00ab\u00bb\u00c2_\u00e9", "mntudiskquoted\u00e9"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.imagePath);
        const OSConfig cfg = recordAt(c.imagePath);
        const std::string expected = scratch() + "/" + c.name;
        EXPECT_EQ(s(cfg.getTmpImagePath(false)), "");
        EXPECT_EQ(s(cfg.getTmpImagePath(true)), expected);
        EXPECT_TRUE(isDir(expected));
        EXPECT_EQ(s(cfg.getTmpImagePath(false)), expected);
        EXPECT_EQ(s(cfg.getTmpImagePath(true)), expected); // this process's own directory is used again
        // With a file inside, cleaning has to remove a directory that is not empty.
        write_file(expected + "/parameter.txt", "x");
        cfg.cleanTmpImagePath();
        EXPECT_FALSE(QFileInfo::exists(q(expected)));
        EXPECT_EQ(s(cfg.getTmpImagePath(false)), "");
    }
}

// An empty name would make the scratch base itself the record's directory, and cleaning would then
// delete what other records keep there. Creation therefore gives an empty path, and cleaning does
// nothing.
TEST(TmpImagePath, RefusesNamesThatReduceToNothing)
{
    write_file(scratch() + "/keep-me", "x");
    for (const char *path : {"", "/", "/-_./", "\u00ab\u00bb"}) {
        SCOPED_TRACE(path);
        const OSConfig cfg = recordAt(path);
        EXPECT_EQ(s(cfg.getTmpImagePath(true)), "");
        cfg.cleanTmpImagePath();
        EXPECT_EQ(read_file(scratch() + "/keep-me"), "x"); // the scratch base is untouched
    }
}

TEST(TmpImagePath, NeverEntersWhatItDidNotMake)
{
    TempDir elsewhere("elsewhere");
    sh("mkdir " + shq(elsewhere / "target"));
    write_file(elsewhere / "target/file", "keep");
    const struct {
        // setUp is a shell command that puts something in the way before the record asks for its
        // directory; $P is the path it would take and $T the directory elsewhere.
        const char *label, *imagePath, *setUp;
    } cases[] = {
        {"stale directory", "/mnt/sdcard/stale-dir", "mkdir -p \"$P\" && echo keep > \"$P/file\""},
        {"link to a directory", "/mnt/sdcard/linked-dir", "ln -s \"$T\" \"$P\""},
        {"plain file", "/mnt/sdcard/plain-file", "echo keep > \"$P\""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const OSConfig cfg = recordAt(c.imagePath);
        const std::string name = scratch() + "/" + s(QString::fromUtf8(c.imagePath).remove('/').remove('-'));
        ASSERT_EQ(sh("P=" + shq(name) + " T=" + shq(elsewhere / "target") + "; " + c.setUp), 0);

        EXPECT_EQ(s(cfg.getTmpImagePath(false)), "");
        const std::string made = s(cfg.getTmpImagePath(true));
        ASSERT_FALSE(made.empty());
        EXPECT_NE(made, name);
        // rfind with position 0 can match only at the start, so this checks for the prefix: the
        // taken name, a dot and some ending.
        EXPECT_EQ(made.rfind(name + ".", 0), 0u) << made; // a fresh directory beside it
        EXPECT_TRUE(isDir(made));
        EXPECT_EQ(s(cfg.getTmpImagePath(false)), made);
        cfg.cleanTmpImagePath();
        EXPECT_FALSE(QFileInfo::exists(q(made)));
        EXPECT_TRUE(QFileInfo::exists(q(name))); // left as it was found
        EXPECT_EQ(read_file(elsewhere / "target/file"), "keep");
    }

    // A directory of ours that is replaced afterwards is no longer ours.
    const OSConfig cfg = recordAt("/mnt/sdcard/replaced");
    const std::string made = s(cfg.getTmpImagePath(true));
    ASSERT_FALSE(made.empty());
    // rmdir succeeds because nothing was written into the new directory. The link then has the
    // same path, so remembering the path alone would not be enough to notice the change.
    ASSERT_EQ(sh("rmdir " + shq(made) + " && ln -s " + shq(elsewhere / "target") + " " + shq(made)), 0);
    EXPECT_EQ(s(cfg.getTmpImagePath(false)), "");
    cfg.cleanTmpImagePath();
    EXPECT_EQ(read_file(elsewhere / "target/file"), "keep");
    sh("rm -f " + shq(made));
}

TEST(EnvConf, CopyWithoutDataArguments)
{
    TempDir media("media");
    RunningBoard board("Kelvra-G7");
    const std::string dir = media / "debian-env";
    QStringList names;
    makeSetFiles(dir, {"env.conf", "partmap.txt", "rootfs.img"}, &names);
    // Replaces the text makeSetFiles wrote. The bytes a0 and 85 are white space in Latin-1 and
    // must separate words like a blank. The literals are split after them because "d" and "a" are
    // hex digits and would be read as part of the escape. Only bootargs lines lose data= words, so
    // the bootcmd line keeps its own.
    write_file(dir + "/env.conf", "bootargs console=ttySAC0,115200n8 root=/dev/mmcblk0p2 data=/dev/mmcblk0p3 rw\n"
                                  "bootdelay 1\n"
                                  "   setenv  x   y  \r\n"
                                  "\n"
                                  "bootargs=data=/x DATA=/y quiet\n"
                                  "bootcmd data=1\n"
                                  "bootargs console=ttyS2\xa0"
                                  "data=/dev/mmcblk0p9\x85"
                                  "data=/x rw\n");
    const OSConfig cfg(q(dir), names);
    ASSERT_TRUE(cfg.valid);
    const std::string own = dir + "/env.conf";
    EXPECT_EQ(s(cfg.getEnvConf(false)), own);

    const std::string copy = s(cfg.getEnvConf(true));
    // The lookup with false finds the directory because getEnvConf(true) has just made it.
    EXPECT_EQ(copy, s(cfg.getTmpImagePath(false)) + "/env.conf");
    EXPECT_EQ(read_file(copy), "bootargs console=ttySAC0,115200n8 root=/dev/mmcblk0p2 rw\n"
                               "bootdelay 1\n"
                               "setenv x y\n"
                               "\n"
                               "bootargs=data=/x DATA=/y quiet\n"
                               "bootcmd data=1\n"
                               "bootargs console=ttyS2 rw\n");

    // Every call writes the copy anew.
    write_file(own, "bootargs data=1 a\n");
    EXPECT_EQ(s(cfg.getEnvConf(true)), copy);
    EXPECT_EQ(read_file(copy), "bootargs a\n");
    cfg.cleanTmpImagePath();
    EXPECT_FALSE(QFileInfo::exists(q(copy)));

    // Android, OpenHarmony and single images use their own script; no script gives nothing.
    for (int type : {OSConfig::Android, OSConfig::OpenHarmony, OSConfig::SingleImage}) {
        OSConfig other = cfg;
        other.osType = type;
        EXPECT_EQ(s(other.getEnvConf(true)), own) << type;
    }
    // The three calls above returned the set's own script without making a scratch directory
    // again.
    EXPECT_EQ(s(cfg.getTmpImagePath(false)), "");
    OSConfig none = cfg;
    none.os_env_conf.clear();
    EXPECT_EQ(s(none.getEnvConf(true)), "");

    // A directory that cannot be made falls back to the set's own script.
    OSConfig nameless = cfg;
    // "/" reduces to an empty name, so there is no scratch directory. The result has two slashes
    // because the path "/" is joined to env.conf by another one.
    nameless.imagePath = q("/");
    EXPECT_EQ(s(nameless.getEnvConf(true)), "//env.conf");
}

// A word goes only if it begins with data= in small letters, even when no value follows. "data"
// without the equals sign, DATA=1 and bootargs=data=1 stay. The first word must be bootargs by
// itself in the rows where something is removed, apart from "bootargs=data=1 data=", which loses
// its last word.
TEST(EnvConf, DataArgumentsRemoved)
{
    const struct {
        const char *in, *out;
    } cases[] = {
        {"bootargs a data=/dev/x b", "bootargs a b"},
        {"bootargs a  b data=1", "bootargs a  b"}, // the empty part
                                                   // between two
                                                   // blanks stays
        {"bootargs DATA=1 data", "bootargs DATA=1 data"},
        {"bootargs=data=1 data=", "bootargs=data=1"},
        {"", ""},
        // White space of any kind separates words, as it is simplified.
        {"bootargs console=ttyS2\u00a0data=/dev/mmcblk0p9 rw", "bootargs console=ttyS2 rw"},
        {"bootargs a\u0085data=1 b", "bootargs a b"},
        {"bootargs a\tdata=1", "bootargs a"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(s(getNexellNewCmdLineRemovedUserData(c.in)), c.out) << c.in;
}
