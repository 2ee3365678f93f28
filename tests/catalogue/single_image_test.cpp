/*
 * Checks what OSConfig makes of a directory that holds a single image: title, icon, the ordered
 * list of files to write with their sizes, and whether an idbloader joins that list. The first
 * test runs a table of boards, image names and neighbouring files; the second keeps one image and
 * changes the SoC. Both put a RunningBoard in place before building the OSConfig, because the
 * expected list depends on the board.
 */
#include "board/util.h"
#include "catalogue/builtin_idbloader_lengths.h"
#include "catalogue/osconfig.h"
#include "tests/catalogue/catalogue_support.h"

#include <gtest/gtest.h>

using namespace catalogue_test;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
struct File {
    const char *name, *content;
};

struct SingleCase {
    const char *label;
    const char *board;
    const char *image;
    std::vector<File> beside; // other files in the directory
    const char *title;
    // "@" stands for the case's directory, whose path is known only at run time; "@/b.png" expects
    // an icon named in info.conf to be resolved against that directory.
    const char *icon;
    // Space-joined and parallel to sizes: "debian.gz idbloader.img" with "3 5" means 3 bytes of
    // image, then the 5 bytes of the idbloader.img lying beside it.
    const char *writeList;
    const char *sizes;
};
} // namespace

TEST(SingleImage, FilesSettingsAndIdbloader)
{
    // clang-format off
    const SingleCase cases[] = {
        {"own settings file wins", "Dorvel-J3", "backup.raw",
         {{"backup.raw.conf", "title=From own\nrequire-board=Dorvel-J3\n"}, {"info.conf", "title=From info\nversion=9\n"}},
         "From own", ":/backup.png", "backup.raw", "3"},
        {"info.conf otherwise", "Dorvel-J3", "backup.raw", {{"info.conf", "title=From info\nicon=b.png\n"}},
         "From info", "@/b.png", "backup.raw", "3"},
        {"rocknix in the name", "Dorvel-J3", "ROCKNIX-rk3588.img", {}, "ROCKNIX", ":/rocknix.png",
         "ROCKNIX-rk3588.img", "3"},
        {"UFS Rockchip gets the built-in idbloader", "Kelvra-G8", "debian.gz", {}, "debian.gz", ":/backup.png",
         "debian.gz idbloader.img", "3 348160"},
        {"UFS Rockchip takes the set's idbloader", "Kelvra-G8", "debian.gz", {{"idbloader.img", "12345"}},
         "debian.gz", ":/backup.png", "debian.gz idbloader.img", "3 5"},
        {"disabled by yes", "Kelvra-G8", "a.img", {{"info.conf", "disable-auto-idbloader=yes\n"}}, "a.img",
         ":/backup.png", "a.img", "3"},
        {"disabled by 1", "Kelvra-G8", "a.img", {{"a.img.conf", "disable-auto-idbloader=1\n"}}, "a.img",
         ":/backup.png", "a.img", "3"},
        {"disabled by true", "Kelvra-G8", "a.img", {{"info.conf", "disable-auto-idbloader=true\n"}}, "a.img",
         ":/backup.png", "a.img", "3"},
        {"eMMC Rockchip", "Dorvel-J3", "a.img", {{"idbloader.img", "12345"}}, "a.img", ":/backup.png", "a.img", "3"},
        {"Allwinner", "Kelvra-G7", "a.img", {}, "a.img", ":/backup.png", "a.img", "3"},
    };
    // clang-format on
    TempDir media("media");
    int n = 0;
    for (const SingleCase &c : cases) {
        SCOPED_TRACE(c.label);
        RunningBoard board(c.board);
        // A directory of its own for each case keeps one row's info.conf or idbloader.img from
        // changing the next row's result.
        const std::string dir = media / std::to_string(n++);
        testsupport::sh("mkdir -p " + testsupport::shq(dir));
        write_file(dir + "/" + c.image, "abc");
        for (const File &f : c.beside)
            write_file(dir + "/" + f.name, f.content);

        const OSConfig cfg(q(dir), QString::fromUtf8(c.image));
        EXPECT_TRUE(cfg.valid);
        EXPECT_EQ(cfg.osType, OSConfig::SingleImage);
        // Holds for the ROCKNIX row too: there the file name changes title and icon, while the
        // type stays SingleImage.
        EXPECT_FALSE(cfg.isRocknix);
        EXPECT_EQ(s(cfg.rawImageFile), c.image);
        EXPECT_EQ(s(cfg.title), c.title);
        EXPECT_EQ(s(cfg.icon), s(QString::fromUtf8(c.icon).replace("@", q(dir))));
        EXPECT_EQ(joined(cfg.imageFiles), c.writeList);
        QStringList sizes, human;
        for (qint64 size : cfg.imageSizes) {
            sizes << QString::number(size);
            human << Util::size_human(size);
        }
        EXPECT_EQ(joined(sizes), c.sizes);
        EXPECT_EQ(cfg.imageSizesHuman, human);
        // Set only when a second file is written: in the eMMC row idbloader.img lies in the
        // directory, yet this must stay empty.
        EXPECT_EQ(s(cfg.os_idbloader_img), cfg.imageFiles.size() > 1 ? "idbloader.img" : "");
        EXPECT_TRUE(cfg.os_env_conf.isEmpty());
        EXPECT_TRUE(cfg.version.isEmpty()); // the info.conf beside an own settings file stays unread
    }
}

TEST(SingleImage, BuiltInIdbloaderLengthBySoc)
{
    const struct {
        const char *soc;
        qint64 length;
    } cases[] = {{"RK3328", 102916}, {"RK3399", 203036}, {"RK3568", 325632}, {"RK3588", 331776},
                 {"RK3576", 348160}, {"RK3528", 309248}, {"RK3566", 0}};
    TempDir media("media");
    // An empty image is enough, since only the entry at index 1, the idbloader, has its size
    // checked.
    write_file(media / "a.raw", "");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soc);
        // RunningBoard gets the address of ufs, so ufs is declared first and outlives it.
        BoardHardwareInfo ufs;
        ufs.CPUName = QString::fromLatin1(c.soc).toLower(); // compared upper-cased
        ufs.HasUFS = true;
        RunningBoard board(&ufs);
        const OSConfig cfg(q(media.path()), QStringLiteral("a.raw"));
        // RK3566 has length 0 and must still get its idbloader.img entry.
        EXPECT_EQ(joined(cfg.imageFiles), "a.raw idbloader.img");
        EXPECT_EQ(cfg.imageSizes.value(1), c.length);
        EXPECT_EQ(cfg.imageSizesHuman.value(1), Util::size_human(c.length));
        EXPECT_EQ(builtin_idbloader_length(c.soc), c.length);
    }
}
