// What the real program writes of images made with the ordinary tools, on
// the simulated board, unattended: gzip images of every gzip tool install
// as what they expand to, byte for byte; what is no image (another
// compressed format, gzip of a sparse image, of a tar archive or of
// nothing, a tar archive of any format, a gzip image named in a layout, an
// empty one) is refused before
// the low format, and the flash stays byte for byte as the copy taken
// before the program started. And an image
// swapped, while the run reads its set, for a link to a file on the flash
// is never what reaches the flash.
#include "tests/screens/install_board_support.h"
#include "tests/support/simboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
// A launcher that mounts the card, runs the commands given inside the
// board, keeps a copy of the flash and then runs the program.
std::string launcher(const testsupport::TempDir &dir, const std::string &prepare)
{
    testsupport::write_file(dir / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n" + prepare +
                                             "dd if=/dev/mmcblk2 of=/tmp/flash-before.img bs=1M 2>/dev/null"
                                             " || exit 92\nexec " +
                                             shq(SimBoard::vellix()) + " \"$@\"\n");
    EXPECT_EQ(chmod((dir / "run").c_str(), 0755), 0);
    return dir / "run";
}

SimBoardOptions unattended(const std::string &card, const std::string &program, const std::string &path)
{
    SimBoardOptions options;
    options.cardDir = card;
    options.noUdisk = true;
    options.flashMiB = 200;
    options.program = program;
    options.args = {"-i", path, "--low-format", "--auto-exit"};
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}

// A whole-disk image of 6 MiB: an MBR with one partition, data in it.
void layDiskImage(const std::string &path)
{
    testsupport::write_file(path, "");
    ASSERT_EQ(truncate(path.c_str(), 6 * MiB), 0);
    ASSERT_EQ(sh("printf 'start=2048, size=8192, type=83\\n' | " + testsupport::tool("sfdisk") + " -q " + shq(path) +
                 " >/dev/null && dd if=" + "/dev/urandom of=" + shq(path) +
                 " bs=64k seek=20 count=24 conv=notrunc 2>/dev/null"),
              0);
}

std::string flashImage(const SimBoard &board)
{
    return board.work() + "/disks/flash.img";
}
} // namespace

TEST(InstallImagesOnBoard, WhatIsNoImageIsRefusedBeforeTheLowFormat)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    const struct {
        const char *what;
        const char *make;    // in the folder of disk.img and the layout set; writes the image
        const char *path;    // what the program is given
        const char *message; // the whole refusal
    } cases[] = {
        {"a zlib stream", "pigz -z -c disk.img > card/disk.img.gz", "/mnt/sdcard/disk.img.gz",
         "Image file /mnt/sdcard/disk.img.gz is compressed with zlib: decompress it first."},
        {"gzip of a sparse image", "img2simg disk.img disk.simg && gzip -c disk.simg > card/disk.img.gz",
         "/mnt/sdcard/disk.img.gz",
         "Image file /mnt/sdcard/disk.img.gz is an Android sparse image compressed with gzip: decompress it first."},
        {"gzip of nothing", "gzip -c < /dev/null > card/disk.img.gz", "/mnt/sdcard/disk.img.gz",
         "Image file /mnt/sdcard/disk.img.gz holds no data once decompressed."},
        {"a gzip image named in a layout", "gzip -c card/set/rootfs.img > card/set/rootfs.img.gz", "/mnt/sdcard/set",
         "Image file /mnt/sdcard/set/rootfs.img.gz is compressed with gzip: decompress it first."},
        {"a tar archive in gzip", "tar -czf card/disk.img.tar.gz disk.img", "/mnt/sdcard/disk.img.tar.gz",
         "Image file /mnt/sdcard/disk.img.tar.gz is a tar archive compressed with gzip: extract the image from it"
         " first."},
        // The oldest tar format has no magic; named as images are.
        {"a v7 tar archive", "tar --format=v7 -cf card/disk.img disk.img", "/mnt/sdcard/disk.img",
         "Image file /mnt/sdcard/disk.img is a tar archive: extract the image from it first."},
        {"a v7 tar archive named .raw", "tar --format=v7 -cf card/disk.raw disk.img", "/mnt/sdcard/disk.raw",
         "Image file /mnt/sdcard/disk.raw is a tar archive: extract the image from it first."},
        {"a v7 tar archive in gzip", "tar --format=v7 -cf - disk.img | gzip -c > card/disk.img.gz",
         "/mnt/sdcard/disk.img.gz",
         "Image file /mnt/sdcard/disk.img.gz is a tar archive compressed with gzip: extract the image from it"
         " first."},
        // pzstd begins its stream with a skippable frame.
        {"a pzstd image", "pzstd -q -c disk.img > card/disk.img", "/mnt/sdcard/disk.img",
         "Image file /mnt/sdcard/disk.img is compressed with zstd: decompress it first."},
        // A reserved flag of the header beside the name's: no reader may
        // take it.
        {"gzip with a reserved flag",
         "gzip -c disk.img > card/disk.img.gz && printf '\\210' | dd of=card/disk.img.gz bs=1 seek=3 conv=notrunc"
         " status=none",
         "/mnt/sdcard/disk.img.gz", "Failed to decompress file, ret = Bad message."},
        {"an empty raw image in a layout", ": > card/set/boot.img", "/mnt/sdcard/set",
         "Failed to write image file: /mnt/sdcard/set/boot.img."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir media("media");
        layDiskImage(media / "disk.img");
        installboard::layPartmapSet(media / "card/set", media / "expanded", "Gzipped Debian");
        // The set's layout names the compressed root file system.
        ASSERT_EQ(sh("cd " + shq(media.path()) + " && sed -i 's/rootfs.img;/rootfs.img.gz;/' card/set/partmap.txt"), 0);
        ASSERT_EQ(sh("cd " + shq(media.path()) + " && " + c.make), 0);
        testsupport::TempDir run("launcher");
        VELLIX_SIMBOARD_OR_SKIP(board, unattended(media / "card", launcher(run, ""), c.path));
        EXPECT_TRUE(board->waitForOutput(c.message, 120000)) << board->output();
        EXPECT_EQ(board->waitForExit(120000), 1) << board->output();
        const std::string out = board->standardOutput();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_EQ(sh("cmp " + shq(board->tmpDir() + "/flash-before.img") + " " + shq(flashImage(*board))), 0)
            << "the flash was changed";
    }
}

TEST(InstallImagesOnBoard, GzipImagesOfEveryToolInstallByteForByte)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    const struct {
        const char *what;
        const char *make; // writes card/disk.img.gz from disk.img
        const char *tool; // that must be there
    } cases[] = {
        {"raw data under a gzip name", "cp disk.img card/disk.img.gz", "cp"},
        {"gzip", "gzip -c disk.img > card/disk.img.gz", "gzip"},
        {"pigz", "pigz -c disk.img > card/disk.img.gz", "pigz"},
        {"pigz -i", "pigz -i -b 128 -c disk.img > card/disk.img.gz", "pigz"},
        {"bgzip", "bgzip -c disk.img > card/disk.img.gz", "bgzip"},
        {"two members",
         "head -c 3M disk.img | gzip -c > card/disk.img.gz && tail -c +3145729 disk.img | gzip -c >>"
         " card/disk.img.gz",
         "gzip"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (sh(std::string("command -v ") + c.tool + " >/dev/null") != 0) {
            ADD_FAILURE() << c.tool << " is missing: scripts/setup installs it";
            continue;
        }
        testsupport::TempDir media("media");
        layDiskImage(media / "disk.img");
        ASSERT_EQ(sh("cd " + shq(media.path()) + " && mkdir -p card && " + c.make), 0);
        ASSERT_EQ(sh("cd " + shq(media.path()) + " && zcat -f card/disk.img.gz | cmp - disk.img"), 0);
        testsupport::TempDir run("launcher");
        VELLIX_SIMBOARD_OR_SKIP(board, unattended(media / "card", launcher(run, ""), "/mnt/sdcard/disk.img.gz"));
        EXPECT_EQ(board->waitForExit(180000), 0) << board->output();
        EXPECT_NE(board->standardOutput().find("Finish!"), std::string::npos) << board->output();
        EXPECT_TRUE(testsupport::same_range(flashImage(*board), 0, media / "disk.img", 0, 6 * MiB));
    }
}

// The set's rootfs.img is swapped over and over, from a second process,
// between a link to its own image on the card and a link to another file on
// a flash partition, while the run reads its set. A run that finishes has
// written the set's own images; one that is refused has left the flash as
// it was.
TEST(InstallImagesOnBoard, AnImageSwappedForALinkOntoTheFlashIsNeverWritten)
{
    VELLIX_SIMBOARD_POSSIBLE_OR_SKIP();
    int finished = 0;
    for (int run = 0; run < 3; run++) {
        SCOPED_TRACE(run);
        testsupport::TempDir media("media");
        const std::string set = media / "card/raced";
        installboard::layPartmapSet(set, media / "expanded", "Raced Debian");
        ASSERT_EQ(sh("mkdir -p " + shq(media / "card/store") + " && mv " + shq(set + "/rootfs.img") + " " +
                     shq(media / "card/store/") + " && ln -s ../store/rootfs.img " + shq(set + "/rootfs.img")),
                  0);
        testsupport::write_file(media / "card/store/other.img", testsupport::pattern_bytes(4 * MiB, 9));
        // The other file lies on the flash's root file system, mounted
        // read-only where the program looks for the USB drive.
        const std::string prepare = "mount /dev/mmcblk2p3 /mnt/udisk && cp /mnt/sdcard/store/other.img /mnt/udisk/ &&"
                                    " mount -o remount,ro /mnt/udisk || exit 91\n"
                                    "p=$$\n(cd /mnt/sdcard/raced && while kill -0 $p 2>/dev/null; do"
                                    " ln -sfn /mnt/udisk/other.img next && mv -T next rootfs.img;"
                                    " ln -sfn ../store/rootfs.img next && mv -T next rootfs.img; done) &\n";
        testsupport::TempDir dir("launcher");
        SimBoardOptions options = unattended(media / "card", launcher(dir, prepare), "/mnt/sdcard/raced");
        VELLIX_SIMBOARD_OR_SKIP(board, options);
        const int status = board->waitForExit(180000);
        const std::string out = board->standardOutput();
        if (status == 0) {
            finished++;
            EXPECT_NE(out.find("Finish!"), std::string::npos) << board->output();
            installboard::expectPartmapWritten(flashImage(*board), media / "expanded");
            continue;
        }
        EXPECT_EQ(status, 1) << board->output();
        EXPECT_EQ(out.find("Finish!"), std::string::npos) << out;
        EXPECT_EQ(sh("cmp " + shq(board->tmpDir() + "/flash-before.img") + " " + shq(flashImage(*board))), 0)
            << "a refused run changed the flash";
    }
    RecordProperty("finished", finished);
}
