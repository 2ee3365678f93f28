// The installation's overlay rebuild: when the set's dtbo.img is rebuilt and
// with which arguments, the one-time backup, and a real rebuild with dtc and
// our mkdtimg in the middle of an installation.
#include "engine/overlay/overlay_rebuild.h"
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/install/sdupdate_support.h"

#include <unistd.h>

using namespace sdtest;

namespace
{
// The plan in one line: "" when nothing is rebuilt.
std::string describe(const overlay_plan &p)
{
    // A plan that asks for no rebuild is judged by this flag alone, so whatever its other fields
    // hold does not reach the comparison.
    if (!p.rebuild)
        return "";
    QStringList map;
    // The expected strings list the pairs in key order, not in the order they were typed: "x=1
    // a=2" comes out as a=2,bootdev=/dev/mmcblk2,x=1.
    for (auto it = p.userArgsMap.cbegin(); it != p.userArgsMap.cend(); ++it)
        map << it.key() + QLatin1Char('=') + it.value();
    // Each arg() call fills the lowest markers still left: soc takes %1, mainline %2, the four
    // strings %3 to %6 and noData %7. The four strings go in with one call, so a percent sign
    // inside one of them is not mistaken for the marker of the next.
    return QStringLiteral("%1 main=%2 root=%3 data=%4 map=%5 list=%6 nodata=%7")
        .arg(p.soc)
        .arg(int(p.mainline))
        .arg(p.rootDev, p.dataDev, map.join(QLatin1Char(',')), p.userArgsList.join(QLatin1Char(',')))
        .arg(int(p.noData))
        .toStdString();
}

// The kernel arguments of every overlay of the image, applied to a base tree.
std::vector<std::string> overlay_args(const std::string &image)
{
    dtbocheck::DtImage img;
    std::string why;
    // The function returns a value, and gtest's ASSERT macros need a void one. After a failed
    // parse the test is marked as failed and the loop runs over whatever entries were read.
    EXPECT_TRUE(dtbocheck::parse_dt_image(read_file(image), &img, &why)) << why;
    TempDir work("apply");
    const std::string base = dtbocheck::make_base_dtb(work);
    std::vector<std::string> out;
    // Every entry is applied to the same untouched base, not to the result of the entry before it,
    // so arguments found for one overlay cannot come from another.
    for (size_t i = 0; i < img.entries.size(); ++i) {
        const std::string blob = work / ("entry" + std::to_string(i) + ".dtbo");
        testsupport::write_file(blob, img.entries[i].blob);
        const std::string merged = dtbocheck::apply_overlay(work, base, blob, &why);
        std::string args;
        // An overlay that did not apply gives an empty path. The && then keeps fdtget from running
        // on it, and args stays empty.
        EXPECT_TRUE(!merged.empty() && dtbocheck::fdtget(merged, "/chosen", "bootargs_ext", "", &args)) << why;
        // The blanks at both ends let a caller search for " quiet " as a whole word, even when it
        // is the first or last argument.
        out.push_back(" " + args + " ");
    }
    return out;
}
} // namespace

TEST(SDUpdateOverlay, DecisionAndArgumentsForTheBuilder)
{
    const TargetDevice emmc = target(1, "mmcblk2");
    const TargetDevice none = target(7, "null");
    // A case names just what differs from an RK3588 on kernel 6.1.75 with a bare dtbo.img and no
    // extra arguments. The designated initialisers have to follow the order of these fields, so a
    // new field needs a place that suits the cases below.
    const struct {
        const char *what;
        const char *soc = "RK3588";
        // This matters for a card reader as boot device, whose sda name is not what the plan
        // passes on. For RK3399 the plan says bootdev=/dev/mmcblk0 on 4.4.179 and /dev/mmcblk1 on
        // 4.19.232.
        const char *kernel = "6.1.75";
        std::vector<std::string> files = {}; // beside dtbo.img; "-dtbo.img" drops it, "fiq" gives it the FIQ console
        // The system device decides root= and data=: sdb gives /dev/sdb1 and /dev/sdb2, while
        // nvme0n1 gives nvme0n1p1 and nvme0n1p2. A card in a reader (sdc) leaves both empty and
        // still asks for a rebuild. A null boot device leaves bootdev out of the map.
        TargetDevice boot = {}, system = {};
        // Words without an equals sign go to the list, pairs to the map. From "quiet a=b=c x=1
        // a=2" the plan keeps quiet, x=1 and a=2; nothing of a=b=c is left.
        const char *args = "";
        // One btrfs entry, in any letter case, is enough to add rootfstype=auto. A rootfstype
        // given by the user stays as it is.
        QStringList rootfs = {};
        // User data in the set gives nodata=0 as long as this is false. Switched on, it brings
        // nodata=1 back, and the rebuild happens even without extra arguments.
        bool overlayOff = false;
        std::string plan;
    } cases[] = {
        {.what = "no dtbo.img",
         .files = {"-dtbo.img"},
         .boot = emmc,
         .system = target(4, "sdb"),
         .args = "quiet",
         .plan = ""},
        {.what = "same device, nothing asked", .boot = emmc, .system = emmc, .plan = ""},
        {.what = "null system device, nothing asked", .boot = emmc, .system = none, .plan = ""},
        {.what = "backup of an earlier installation, same device",
         .files = {"dtbo.img.bak"},
         .boot = emmc,
         .system = emmc,
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "backup of an earlier installation, null system device",
         .files = {"dtbo.img.bak"},
         .boot = emmc,
         .system = none,
         .plan = ""},
        {.what = "USB drive sdb",
         .boot = emmc,
         .system = target(4, "sdb"),
         .plan = "RK3588 main=0 root=/dev/sdb1 data=/dev/sdb2 map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "SATA drive sda",
         .boot = emmc,
         .system = target(5, "sda"),
         .plan = "RK3588 main=0 root=/dev/sda1 data=/dev/sda2 map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "NVMe drive nvme0n1",
         .boot = emmc,
         .system = target(6, "nvme0n1"),
         .plan = "RK3588 main=0 root=/dev/nvme0n1p1 data=/dev/nvme0n1p2 map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "card in a reader as system device",
         .boot = emmc,
         .system = target(3, "sdc"),
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "extra arguments split into words and pairs",
         .boot = emmc,
         .system = emmc,
         .args = "  quiet a=b=c\tx=1 a=2 ",
         .plan = "RK3588 main=0 root= data= map=a=2,bootdev=/dev/mmcblk2,x=1 list=quiet nodata=1"},
        {.what = "btrfs root",
         .boot = emmc,
         .system = emmc,
         .args = "quiet",
         .rootfs = {"ext4", "BTRFS"},
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2,rootfstype=auto list=quiet nodata=1"},
        {.what = "btrfs root with the user's rootfstype",
         .boot = emmc,
         .system = emmc,
         .args = "rootfstype=btrfs",
         .rootfs = {"btrfs"},
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2,rootfstype=btrfs list= nodata=1"},
        {.what = "overlay switch off, set with user data",
         .files = {"userdata.img"},
         .boot = emmc,
         .system = emmc,
         .overlayOff = true,
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2 list= nodata=1"},
        {.what = "set with user data, overlay switch on",
         .files = {"userdata.img"},
         .boot = emmc,
         .system = emmc,
         .args = "quiet",
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk2 list=quiet nodata=0"},
        {.what = "card reader boot device, RK3399 on 4.4",
         .soc = "RK3399",
         .kernel = "4.4.179",
         .files = {"fiq"},
         .boot = target(3, "sda"),
         .system = target(3, "sda"),
         .args = "quiet",
         .plan = "RK3399 main=0 root= data= map=bootdev=/dev/mmcblk0 list=quiet nodata=1"},
        {.what = "card reader boot device, RK3399 on 4.19",
         .soc = "RK3399",
         .kernel = "4.19.232",
         .files = {"fiq"},
         .boot = target(3, "sda"),
         .system = target(3, "sda"),
         .args = "quiet",
         .plan = "RK3399 main=0 root= data= map=bootdev=/dev/mmcblk1 list=quiet nodata=1"},
        {.what = "card reader boot device, RK3588 on 6.1",
         .boot = target(3, "sda"),
         .system = target(3, "sda"),
         .args = "quiet",
         .plan = "RK3588 main=0 root= data= map=bootdev=/dev/mmcblk0 list=quiet nodata=1"},
        {.what = "mainline RK3328 image",
         .soc = "RK3328",
         .boot = emmc,
         .system = emmc,
         .args = "quiet",
         .plan = "RK3328 main=1 root= data= map=bootdev=/dev/mmcblk2 list=quiet nodata=1"},
        {.what = "vendor RK3328 image",
         .soc = "RK3328",
         .files = {"fiq"},
         .boot = emmc,
         .system = emmc,
         .args = "quiet",
         .plan = "RK3328 main=0 root= data= map=bootdev=/dev/mmcblk2 list=quiet nodata=1"},
        {.what = "no boot device",
         .boot = none,
         .system = target(4, "sdb"),
         .plan = "RK3588 main=0 root=/dev/sdb1 data=/dev/sdb2 map= list= nodata=1"},
    };
    // Board, kernel release and directory are made anew for each case, so no file or faked value
    // carries over to the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        FakeBoard board(c.soc);
        testsupport::FakeKernelRelease kernel(c.kernel);
        TempDir dir("set");
        bool image = true, fiq = false;
        for (const std::string &f : c.files) {
            // This name is an instruction to the loop and not a file: it clears the flag, and the
            // directory stays without dtbo.img.
            if (f == "-dtbo.img")
                image = false;
            else if (f == "fiq")
                fiq = true;
            else
                testsupport::write_file(dir / f, "x");
        }
        // Both variants open with the same four bytes and differ in the console text behind them.
        // For RK3328 that text alone turns main=1 into main=0.
        if (image)
            testsupport::write_file(dir / "dtbo.img", fiq ? "\xd7\xb7\xab\x1e console=ttyFIQ0 \n" : "\xd7\xb7\xab\x1e");
        OSConfig set;
        set.imagePath = QString::fromStdString(dir.path());
        set.bootArgsExt = QString::fromLatin1(c.args);
        set.rootfsFsTypes = c.rootfs;

        const overlay_plan plan = plan_overlay_rebuild(set, c.boot, c.system, c.overlayOff);
        EXPECT_EQ(describe(plan), c.plan);
        if (plan.rebuild) {
            EXPECT_EQ(plan.output.toStdString(), dir / "dtbo.img");
        }
        // Planning must leave the directory alone: the backup exists afterwards exactly when the
        // case put it there. The copy belongs to the rebuild itself, which the next test runs.
        const bool hadBackup = std::find(c.files.begin(), c.files.end(), "dtbo.img.bak") != c.files.end();
        EXPECT_EQ(QFileInfo::exists(QString::fromStdString(dir / "dtbo.img.bak")), hadBackup) << "planning wrote";
    }
}

TEST(SDUpdateOverlay, ImageIsReplacedOnlyAfterACompleteBackup)
{
    const std::string original = pattern_bytes(4096, 3);
    const struct {
        const char *what;
        const char *soc;
        // Runs after dtbo.img is written and before the rebuild; null means nothing to prepare. An
        // ASSERT that fails in such a lambda leaves the lambda, not the test.
        std::function<void(const TempDir &)> prepare;
        std::string error; // "" = rebuilt
        // Empty means the backup's content is not compared, as in the cases where a link or a
        // directory holds the name.
        std::string backupAfter;
    } cases[] = {
        {"first rebuild keeps the original", "RK3588", nullptr, "", original},
        {"an existing backup is kept as it is", "RK3588",
         [](const TempDir &d) { testsupport::write_file(d / "dtbo.img.bak", "older"); }, "", "older"},
        {"a link at the backup's name is not followed", "RK3588",
         [](const TempDir &d) { ASSERT_EQ(symlink((d / "elsewhere").c_str(), (d / "dtbo.img.bak").c_str()), 0); },
         "Failed to backup dtbo.img.", ""},
        {"a directory at the backup's name", "RK3588",
         [](const TempDir &d) { ASSERT_EQ(mkdir((d / "dtbo.img.bak").c_str(), 0755), 0); },
         "Failed to backup dtbo.img.", ""},
        {"a failed build leaves the image", "RK3288", nullptr, "Failed to create dtbo.img, ret code: -4.", original},
    };
    dtbocheck::OverlayTools tools;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The failing build comes from the SoC: RK3288 ends with code -4. That case still expects
        // the full backup, because the copy is made before the build starts.
        FakeBoard board(c.soc);
        enginetest::Log log;
        TempDir dir("set");
        testsupport::write_file(dir / "dtbo.img", original);
        if (c.prepare)
            c.prepare(dir);
        OSConfig set;
        set.imagePath = QString::fromStdString(dir.path());
        // Boot and system device are the same here, and for that a plan without arguments is
        // empty. The extra argument is what makes the rebuild happen.
        set.bootArgsExt = QStringLiteral("quiet");

        QString error;
        const int rc = rebuild_overlay_for_install(set, target(1, "mmcblk2"), target(1, "mmcblk2"), false, &error);
        EXPECT_EQ(error.toStdString(), c.error);
        EXPECT_EQ(rc, c.error.empty() ? 0 : -1);
        // The image differs from the original exactly when the call succeeded, so both kinds of
        // failure must leave all of its bytes in place.
        EXPECT_EQ(read_file(dir / "dtbo.img") == original, !c.error.empty());
        if (!c.backupAfter.empty()) {
            EXPECT_EQ(read_file(dir / "dtbo.img.bak"), c.backupAfter);
        }
        // The link points to a name that does not exist. A copy written through the link would
        // have created it.
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir / "elsewhere")));
        EXPECT_EQ(log.has("failed to backup dtbo.img.\n"), c.error == "Failed to backup dtbo.img.");
        std::string left;
        // grep -x drops just the exact names, so a file such as dtbo.img.tmp would still show up,
        // and ls -A lists hidden ones too.
        sh("ls -A " + shq(dir.path()) + " | grep -v -x -e dtbo.img -e dtbo.img.bak -e elsewhere", &left);
        EXPECT_EQ(left, "") << "a temporary copy was left";
    }
}

// A parameter layout with a dtbo partition on a plain file: the image is
// rebuilt before anything is written, and the rebuilt image is what the
// device's dtbo partition gets.
TEST(SDUpdateOverlay, InstallationWritesTheRebuiltImage)
{
    FakeBoard board("RK3588");
    dtbocheck::OverlayTools tools;
    InstallSet set;
    const std::string device = set.fileDevice("mmcblk2", 32 * MiB);
    ASSERT_FALSE(device.empty());
    const std::string original = pattern_bytes(64 * 1024, 5);
    set.file("dtbo.img", original);
    set.file("boot.img", pattern_bytes(MiB, 6));
    set.file("parameter.txt", "FIRMWARE_VER: 1.0\n"
                              "MACHINE_MODEL: RK3588\n"
                              "MANUFACTURER: RK3588\n"
                              "MAGIC: 0x5041524B\n"
                              "TYPE: GPT\n"
                              "CMDLINE: mtdparts=rk29xxnand:0x00000800@0x00004000(dtbo),"
                              "0x00004000@0x00005000(boot),-@0x00009000(rootfs:grow)\n");

    EventSink sink;
    SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
    // With a null system device and no backup, nothing would be rebuilt without extra arguments.
    // They have to be set before the thread runs.
    thread.osConfig.bootArgsExt = QStringLiteral("quiet loglevel=3");
    ASSERT_TRUE(run_to_end(thread, sink));
    ASSERT_FALSE(summary(sink.events).empty());
    EXPECT_EQ(summary(sink.events).back(), "finish mmcblk2 null");

    EXPECT_EQ(read_file(set.path("dtbo.img.bak")), original);
    const std::string rebuilt = set.path("dtbo.img");
    // If the image were unchanged, the comparison with the device below would pass without showing
    // that the rebuild came first.
    ASSERT_NE(read_file(rebuilt), original);
    // The dtbo partition starts at sector 0x4000, which is byte 16384 * 512 = 8 MiB. Its 0x800
    // sectors give the rebuilt image 1 MiB of room.
    EXPECT_TRUE(same_range(device, 0x4000LL * 512, rebuilt, 0, file_size_of(rebuilt)));
    const std::vector<std::string> args = overlay_args(rebuilt);
    // The loop below would pass on an empty list, so the count is settled first: the image built
    // for RK3588 holds two overlays.
    ASSERT_EQ(args.size(), 2u);
    for (const std::string &a : args) {
        // bootdev is not among the arguments set above. It comes from the plan, which takes it
        // from the boot device.
        for (const char *want : {" bootdev=/dev/mmcblk2 ", " loglevel=3 ", " quiet "})
            EXPECT_NE(a.find(want), std::string::npos) << want << " in" << a;
    }
}
