/*
 * Exercises the helpers that read, write, search, list and remove files, look up commands on PATH
 * and measure free space. Except for the separator test, which works on plain text, each test lays
 * real files in a temporary folder and compares what a helper returns, or leaves on disk, with
 * what was laid. Failure shows in several forms: empty text or list, false, -1 or 0 MiB. The
 * command test changes PATH for the whole process and the free space test mounts a tmpfs, so each
 * undoes that at its end.
 */
#include "board/file_util.h"
#include "board/util.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

TEST(UtilFiles, ReadWriteAndSearch)
{
    TempDir t;
    EXPECT_TRUE(Util::readFile(q(t / "missing")).isEmpty());
    write_file(t / "attr", "value\r\nnext\n");
    // The carriage return is dropped on reading, while both newlines stay.
    EXPECT_EQ(Util::readFile(q(t / "attr")).toStdString(), "value\nnext\n");

    Util::writeFile(q(t / "absent"), "x");
    EXPECT_FALSE(QFileInfo::exists(q(t / "absent"))); // never created
    Util::writeFile(q(t / "attr"), "255");
    EXPECT_EQ(read_file(t / "attr"), "255");

    write_file(t / "dtbo", "abc console=ttyFIQ0 def\nconsole=tty\nFIQ0\n");
    EXPECT_TRUE(Util::searchStringInFile(q(t / "dtbo"), "console=ttyFIQ0"));
    EXPECT_FALSE(Util::searchStringInFile(q(t / "dtbo"), "ttyFIQ0 def console"));
    // These bytes do stand in the file, across the end of its second line; a match has to lie
    // within one line.
    EXPECT_FALSE(Util::searchStringInFile(q(t / "dtbo"), "tty\nFIQ0"));
    EXPECT_FALSE(Util::searchStringInFile(q(t / "none"), "x"));

    Util::removeFile(q(t / "attr"));
    EXPECT_FALSE(QFileInfo::exists(q(t / "attr")));
}

TEST(UtilFiles, ListByExtension)
{
    TempDir t;
    for (const char *name : {"a.sh", "B.SH", "c.sh.bak", ".e.sh"})
        write_file(t / name, "#!/bin/sh\n");
    QDir().mkdir(q(t / "d.sh"));
    // Bare names come back, capitals sorted first, and the extension matches in either case. The
    // backup, the hidden file and the folder d.sh are left out.
    EXPECT_EQ(Util::getAllFileInPath(q(t.path()), "sh"), (QStringList{"B.SH", "a.sh"}));
    EXPECT_TRUE(Util::getAllFileInPath(q(t / "nope"), "sh").isEmpty());
}

TEST(UtilFiles, RemoveRightSeparator)
{
    // Slashes and backslashes are both stripped from the end, but a path of separators alone keeps
    // one, so the root never becomes an empty path.
    const struct {
        const char *in, *out;
    } cases[] = {{"/mnt/udisk/", "/mnt/udisk"}, {"a\\/", "a"}, {"/", "/"}, {"//", "/"}, {"", ""}, {"x", "x"}};
    for (const auto &c : cases)
        EXPECT_EQ(Util::removeDirRightSeparator(c.in).toStdString(), c.out) << c.in;
}

TEST(UtilFiles, RemoveTreesNeverFollowLinks)
{
    TempDir t;
    sh("mkdir -p " + shq(t / "outside/keep") + " && echo data > " + shq(t / "outside/keep/file"));
    for (int variant = 0; variant < 2; ++variant) {
        std::string tree = t / ("tree" + std::to_string(variant));
        // The tree holds hidden entries, which a plain listing would miss, and links to a folder
        // and a file outside it.
        sh("mkdir -p " + shq(tree + "/sub/.hidden") + " && touch " + shq(tree + "/sub/f") + " " + shq(tree + "/.dot") +
           " && ln -s " + shq(t / "outside") + " " + shq(tree + "/link") + " && ln -s " + shq(t / "outside/keep/file") +
           " " + shq(tree + "/sub/filelink"));
        if (variant == 0) {
            EXPECT_TRUE(Util::removeDir(q(tree)));
        } else {
            EXPECT_EQ(remove_directory(tree.c_str()), 0);
        }
        EXPECT_FALSE(QFileInfo::exists(q(tree)));
        EXPECT_EQ(read_file(t / "outside/keep/file"), "data\n");
    }
    EXPECT_TRUE(Util::removeDir(q(t / "never-existed")));
    // The two removers differ on a missing tree: removeDir counts it as done, remove_directory as
    // an error.
    EXPECT_EQ(remove_directory((t / "never-existed").c_str()), -1);
    QDir().mkdir(q(t / "empty"));
    EXPECT_EQ(remove_directory((t / "empty").c_str()), 0);
    // A link given as the tree itself is removed as a link.
    sh("ln -s " + shq(t / "outside") + " " + shq(t / "toplink"));
    EXPECT_EQ(remove_directory((t / "toplink").c_str()), -1);
    EXPECT_TRUE(Util::removeDir(q(t / "toplink")));
    EXPECT_EQ(read_file(t / "outside/keep/file"), "data\n");
}

TEST(UtilFiles, CommandSearchFollowsPath)
{
    TempDir t;
    sh("mkdir -p " + shq(t / "bin") + " " + shq(t / "dirtool/dtc"));
    write_file(t / "bin/mkdtimg", ""); // execute permission is not asked
    const std::string old = getenv("PATH");
    // The old PATH is replaced, not extended, so sh is not found below. Shell commands of later
    // tests need it restored.
    setenv("PATH", (t / "bin" + ":" + t / "dirtool").c_str(), 1);
    EXPECT_TRUE(Util::hasCommandFound("mkdtimg"));
    EXPECT_FALSE(Util::hasCommandFound("dtc")); // a directory does not count
    EXPECT_FALSE(Util::hasCommandFound("sh"));
    setenv("PATH", (t / "bin" + ":").c_str(), 1); // empty last part: tested under "/"
    EXPECT_TRUE(Util::hasCommandFound("bin/sh"));
    setenv("PATH", old.c_str(), 1);
}

TEST(UtilFiles, ResourceAndHex)
{
    TempDir t;
    // The length is given because the zero byte would otherwise end the string at two bytes.
    write_file(t / "src", std::string("\x01\xab\x00z", 4));
    EXPECT_EQ(Util::readFileAsHex(q(t / "src"), 3).toStdString(), "01ab00");
    EXPECT_TRUE(Util::readFileAsHex(q(t / "nope"), 3).isEmpty());
    EXPECT_TRUE(Util::writeResourceToFile(q(t / "src"), q(t / "copy")));
    EXPECT_EQ(read_file(t / "copy"), read_file(t / "src"));
    EXPECT_FALSE(Util::writeResourceToFile(":/no-such-resource", q(t / "copy2")));
}

TEST(FileUtil, FreeSpaceOfGivenDirectory)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    TempDir t;
    // 100 MiB less one byte free cannot be made exactly; a small tmpfs shows
    // that the directory given is the one measured.
    ASSERT_EQ(sh("mount -t tmpfs -o size=8m tmpfs " + shq(t.path())), 0);
    EXPECT_EQ(get_available_disksize_mb(t.path().c_str()), 8u);
    sh("dd if=/dev/zero of=" + shq(t / "fill") + " bs=1M count=3 2>/dev/null");
    // 8 MiB less the 3 MiB just written.
    EXPECT_EQ(get_available_disksize_mb(t.path().c_str()), 5u);
    sh("umount " + shq(t.path()));
    // A failed query gives 0, the same as a full disk.
    EXPECT_EQ(get_available_disksize_mb("/no/such/dir"), 0u);
}
