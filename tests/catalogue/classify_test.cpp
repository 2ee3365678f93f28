/*
 * Builds OSConfig records from a directory and its file names and checks the system they
 * recognise, whether the running board can take it, and which images are written in which order. A
 * RunningBoard comes first, then makeSetFiles puts the files on disk and collects their names, and
 * both go to the constructor. The exclusion list is global, so the test that fills it empties it
 * again.
 */
#include "board/util.h"
#include "catalogue/osconfig.h"
#include "board/globals.h"
#include "tests/catalogue/catalogue_support.h"

#include <QFileInfo>
#include <gtest/gtest.h>

using namespace catalogue_test;
using testsupport::TempDir;

namespace
{
// One image set on one board with the values its record must show. Refused sets have type 14, the
// same code as plain Linux, so type means little without valid.
struct DirCase {
    const char *label;
    const char *board;
    const char *dir; // below the media root
    // The names reach OSConfig in this order, but the write list follows its own. In the Android
    // row with all groups, userdata.img is given before vbmeta.img and written after it.
    std::vector<std::string> files;
    bool valid;
    int type;
    const char *title;
    const char *writeList;
    const char *idbloader;
    const char *partmap;
    // One word per root file system image, found from its content: an image made by mkfs.ext4
    // gives ext4, a file that just holds its name gives unknow. An Android system.img does not
    // count as one.
    const char *fsTypes;
};

const char *const kRocknixG3[] = {"Kelvra_G3_BZ98_uboot.bin", "rk3588-kelvra6-rev0a.dtb"};

// clang-format off
const DirCase dirCases[] = {
    {"empty list", "Dorvel-J3", "empty", {}, false, 14, "Linux", "", "", "", ""},
    {"android on H3", "Kelvra-G7", "android7",
     {"boot.img", "partmap.txt", "system.img", "userdata.img"},
     true, 0, "Android", "boot.img system.img userdata.img", "", "partmap.txt", ""},
    {"openharmony in any case", "Dorvel-J3", "OpenHarmony-4.1",
     {"boot.img", "partmap.txt", "system.img", "userdata.img"},
     true, 10, "OpenHarmony", "boot.img system.img userdata.img", "", "partmap.txt", ""},
    {"android groups in writing order", "Dorvel-J9", "android7",
     {"2ndboot.bin", "bootloader", "boot.img", "cache.img", "logo.png", "misc.img", "partmap.txt", "recovery.img",
      "system.img", "userdata.img", "vbmeta.img"},
     true, 0, "Android", "2ndboot.bin bootloader boot.img cache.img misc.img recovery.img system.img vbmeta.img userdata.img",
     "", "partmap.txt", ""},
    {"ubuntu with idbloader", "Dorvel-J3", "ubuntu-jammy-desktop",
     {"boot.img", "idbloader.img", "partmap.txt", "rootfs.img:ext4", "uboot.img", "userdata.img"},
     true, 1, "Ubuntu", "idbloader.img uboot.img boot.img rootfs.img userdata.img", "idbloader.img", "partmap.txt", "ext4"},
    {"linux groups in writing order", "Dorvel-J3", "plain",
     {"boot.img", "MiniLoaderAll.bin", "misc.img", "opt.img", "parameter.txt", "rootfs.img", "storage.img",
      "userdata.img", "cache.img", "env.conf"},
     true, 14, "Linux", "MiniLoaderAll.bin boot.img misc.img rootfs.img userdata.img opt.img storage.img", "",
     "parameter.txt", "unknow"},
    {"parameter.txt on Rockchip", "Dorvel-J6", "buildroot",
     {"boot.img", "parameter.txt", "rootfs.img:btrfs"},
     true, 13, "Buildroot", "boot.img rootfs.img", "", "parameter.txt", "btrfs"},
    {"parameter.txt ignored on Allwinner", "Kelvra-G7", "buildroot",
     {"boot.img", "parameter.txt", "rootfs.img:btrfs"},
     false, 14, "Linux", "", "", "", "btrfs"},
    {"partmap.txt wins over parameter.txt", "Dorvel-J6", "debian",
     {"parameter.txt", "partmap.txt", "rootfs.img"}, true, 7, "Debian", "rootfs.img", "", "partmap.txt", "unknow"},
    {"allwinner loaders", "Kelvra-G7", "halverincore-jammy",
     {"boot.img", "partmap.txt", "rootfs.img:ext4", "u-boot-sunxi-with-spl.bin"},
     true, 2, "HalverinCore", "u-boot-sunxi-with-spl.bin boot.img rootfs.img", "", "partmap.txt", "ext4"},
    {"UFS Rockchip needs an idbloader", "Kelvra-G8", "debian-trixie",
     {"boot.img", "parameter.txt", "rootfs.img:ext4"}, false, 14, "Linux", "", "", "parameter.txt", "ext4"},
    {"UFS Rockchip with idbloader", "Kelvra-G8", "debian-trixie",
     {"boot.img", "idbloader.img", "parameter.txt", "rootfs.img:ext4"},
     true, 7, "Debian", "idbloader.img boot.img rootfs.img", "idbloader.img", "parameter.txt", "ext4"},
    {"eMMC Rockchip needs none", "Dorvel-J3", "debian-trixie",
     {"boot.img", "parameter.txt", "rootfs.img:ext4"}, true, 7, "Debian", "boot.img rootfs.img", "", "parameter.txt", "ext4"},
    {"debian beats ubuntu", "Dorvel-J3", "ubuntu-debian", {"partmap.txt"}, true, 7, "Debian", "", "", "partmap.txt", ""},
    {"lubuntu", "Dorvel-J3", "lubuntu-focal", {"partmap.txt"}, true, 4, "Lubuntu", "", "", "partmap.txt", ""},
    {"proxmox beats debian", "Dorvel-J3", "proxmox-debian", {"partmap.txt"}, true, 9, "Proxmox VE", "", "", "partmap.txt", ""},
    {"openwrt is HalverinWrt with code 5", "Dorvel-J3", "OpenWrt-23", {"partmap.txt"}, true, 5, "HalverinWrt", "", "", "partmap.txt", ""},
    {"rocknix on its board", "Kelvra-G3", "rocknix-2025",
     {kRocknixG3[0], "partmap.txt", kRocknixG3[1], "rocknix_idbloader.img", "system.img:btrfs"},
     true, 11, "ROCKNIX", "rocknix_idbloader.img Kelvra_G3_BZ98_uboot.bin system.img", "rocknix_idbloader.img",
     "partmap.txt", "btrfs"},
    {"rocknix without device tree", "Kelvra-G3", "rocknix-2025",
     {kRocknixG3[0], "partmap.txt", "rocknix_idbloader.img", "system.img:btrfs"},
     false, 14, "Linux", "", "rocknix_idbloader.img", "partmap.txt", "btrfs"},
    {"rocknix on a board without names", "Dorvel-J3", "rocknix-2025",
     {"partmap.txt", "rocknix_idbloader.img", "system.img:btrfs"}, false, 14, "", "", "", "", ""},
    {"capital System.img is unknown", "Dorvel-J3", "alpine", {"partmap.txt", "System.img"}, true, 12, "Alpine Linux", "", "",
     "partmap.txt", ""},
};
// clang-format on
} // namespace

TEST(Classification, DirectoriesOnBoards)
{
    TempDir media("media");
    int n = 0;
    for (const DirCase &c : dirCases) {
        SCOPED_TRACE(c.label);
        // Has to stand before the record is built: boot.img, parameter.txt and a btrfs rootfs.img
        // make a valid Buildroot set on Dorvel-J6 but are refused on Kelvra-G7.
        RunningBoard board(c.board);
        // The running number keeps sets of the same name apart: the two android7 rows go to
        // 1/android7 and 3/android7, so their files do not mix. The set's name must stay in the
        // path, as the rows with just partmap.txt differ in nothing else.
        const std::string dir = media / (std::to_string(n++) + "/" + c.dir);
        QStringList names;
        makeSetFiles(dir, c.files, &names);

        const OSConfig cfg(q(dir), names);
        EXPECT_EQ(cfg.valid, c.valid);
        EXPECT_EQ(cfg.osType, c.type);
        EXPECT_EQ(s(cfg.title), c.title);
        EXPECT_EQ(joined(cfg.imageFiles), c.writeList);
        EXPECT_EQ(s(cfg.os_idbloader_img), c.idbloader);
        EXPECT_EQ(s(cfg.os_partmap_txt), c.partmap);
        EXPECT_EQ(joined(cfg.rootfsFsTypes), c.fsTypes);
        EXPECT_EQ(s(cfg.imagePath), dir);
        // The loop below uses one index for all three lists, so unequal lengths must end the test
        // here.
        ASSERT_EQ(cfg.imageSizes.size(), cfg.imageFiles.size());
        ASSERT_EQ(cfg.imageSizesHuman.size(), cfg.imageFiles.size());
        for (qsizetype i = 0; i < cfg.imageFiles.size(); ++i) {
            const qint64 size = QFileInfo(q(dir) + "/" + cfg.imageFiles[i]).size();
            EXPECT_EQ(cfg.imageSizes[i], size) << s(cfg.imageFiles[i]);
            EXPECT_EQ(cfg.imageSizesHuman[i], Util::size_human(size));
        }
    }
}

TEST(Classification, RocknixFilesMarkersAndEnvironment)
{
    TempDir media("media");
    RunningBoard board("Kelvra-G3");
    QStringList names;
    makeSetFiles(media / "rocknix",
                 {"env.conf", kRocknixG3[0], "NO_LOW_FORMAT_please", "no_resizefs", "partmap.txt", kRocknixG3[1],
                  "rocknix_idbloader.img", "system.img:ext4"},
                 &names);
    const OSConfig cfg(q(media / "rocknix"), names);
    ASSERT_TRUE(cfg.valid);
    EXPECT_TRUE(cfg.isRocknix);
    // Capitals and a tail after the marker's name do no harm: NO_LOW_FORMAT_please still sets the
    // flag.
    EXPECT_TRUE(cfg.noLowFormat);
    EXPECT_TRUE(cfg.noResizeFs);
    EXPECT_EQ(s(cfg.os_env_conf), "env.conf");
    EXPECT_EQ(s(cfg.os_rocknix_uboot_bin), "Kelvra_G3_BZ98_uboot.bin");
    EXPECT_EQ(s(cfg.os_rocknix_dtb), "rk3588-kelvra6-rev0a.dtb");
    EXPECT_EQ(joined(cfg.linuxRootfsImages), "system.img"); // system.img is a root file system here
    EXPECT_TRUE(cfg.androidSystemImages.isEmpty());

    // A set the board cannot take is returned before anything else is filled.
    RunningBoard other("Dorvel-J3");
    QStringList more = names;
    makeSetFiles(media / "rocknix", {"info.conf"}, &more);
    // The Rocknix mark and the marker flags are set before the board is checked. Title, partition
    // map name and file system types come after that check and stay empty.
    const OSConfig early(q(media / "rocknix"), more);
    EXPECT_FALSE(early.valid);
    EXPECT_TRUE(early.isRocknix);
    EXPECT_TRUE(early.noLowFormat);
    EXPECT_TRUE(early.title.isEmpty());
    EXPECT_TRUE(early.os_partmap_txt.isEmpty());
    EXPECT_TRUE(early.rootfsFsTypes.isEmpty());
}

// Exclusion takes a file and its size off the write list, but the file stays in its group list,
// where a userdata or kernel image can still be found.
TEST(Classification, ExcludedFilesLeaveTheWriteListOnly)
{
    TempDir media("media");
    RunningBoard board("Dorvel-J3");
    // Entries count by file name, so /somewhere/userdata.img also excludes the userdata.img of
    // both sets. The list is read while a record is built: it must be set before the constructors
    // run and can be cleared right after them.
    setExcludeFilesList({"/somewhere/userdata.img", "boot.img"});
    QStringList androidNames, linuxNames;
    makeSetFiles(media / "android", {"boot.img", "partmap.txt", "system.img", "userdata.img"}, &androidNames);
    const OSConfig android(q(media / "android"), androidNames);
    makeSetFiles(media / "linux", {"boot.img", "partmap.txt", "rootfs.img", "userdata.img"}, &linuxNames);
    const OSConfig linux(q(media / "linux"), linuxNames);
    setExcludeFilesList({});

    EXPECT_EQ(joined(android.imageFiles), "system.img");
    // system.img holds its own name as text, which is ten bytes.
    EXPECT_EQ(android.imageSizes, (QList<qint64>{10}));
    EXPECT_EQ(joined(android.androidUserdataImages), "userdata.img");
    EXPECT_EQ(joined(android.androidKernelImages), "boot.img");
    EXPECT_EQ(joined(linux.imageFiles), "rootfs.img");
    EXPECT_EQ(joined(linux.linuxUserdataImages), "userdata.img");
}

// The longest path accepted is 254 bytes, for a set and for a single image alike. Nothing is
// created on disk here, so the refusal rests on the names alone.
TEST(Classification, PathsLongerThanStorageFieldsAreRefused)
{
    RunningBoard board("Dorvel-J3");
    // "/mnt/sdcard/" and the set's name, so that dir + "/userdata.img" has the given length in bytes.
    auto dirFor = [](int total, const QString &filler) {
        // These 12 bytes and the 13 of /userdata.img leave 229 letters "a" for a total of 254.
        // With "é" at two bytes the total is 25 + 2n, which cannot be 254: 114 of them give 253
        // and 115 give 255.
        QString dir = QStringLiteral("/mnt/sdcard/");
        while ((dir + "/userdata.img").toUtf8().size() < total)
            dir += filler;
        return dir;
    };
    const QStringList files{"partmap.txt", "userdata.img"};
    // Bytes count, not characters: 255 bytes of "é" are far fewer than 254 characters.
    const struct {
        int total;
        const char *filler;
        bool valid;
    } cases[] = {{254, "a", true}, {255, "a", false}, {253, "\u00e9", true}, {255, "\u00e9", false}};
    for (const auto &c : cases) {
        const QString dir = dirFor(c.total, QString::fromUtf8(c.filler));
        // The loop in dirFor stops at or beyond the wanted length, so this catches a filler that
        // steps over it.
        ASSERT_EQ((dir + "/userdata.img").toUtf8().size(), c.total);
        EXPECT_EQ(OSConfig(dir, files).valid, c.valid) << c.total << " " << c.filler;
        // A single image of that path length likewise.
        const QString file = QStringLiteral("userdata.img");
        EXPECT_EQ(OSConfig(dir, file).valid, c.valid) << c.total << " " << c.filler;
    }
}
