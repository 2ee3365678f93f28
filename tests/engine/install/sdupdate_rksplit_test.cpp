// The rewrite of a Rockchip parameter file into a boot copy and a system
// copy, and one split installation onto two loop devices.
#include "engine/tables/gpt.h"
#include "engine/rockchip/rkimage.h"
#include "engine/install/sdupdatethread_rksplit.h"
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/tables/part_io.h"
#include "tests/engine/install/sdupdate_support.h"

#include <QDir>

using namespace sdtest;

namespace
{
// The data= word is the single difference from KEPT_ARGS: the boot copy loses it and keeps root=
// and the rest.
const std::string ARGS = "CMDLINE: console=ttyFIQ0 data=/dev/mmcblk0p4 root=PARTUUID=614e0000 rw ";
const std::string KEPT_ARGS = "CMDLINE: console=ttyFIQ0 root=PARTUUID=614e0000 rw ";
// Items read size@start(name), counted in sectors of 512 bytes, and the constants join without
// gaps: uboot ends at 0x4000 + 0x800 = 0x4800, boot at 0xC800, rootfs at 0x14800 and the sized
// userdata at 0x18800, where opt begins. Changing one start or size means recomputing the items
// behind it and the expected lines in the tests.
const std::string BOOT_ITEMS = "0x00000800@0x00004000(uboot),0x00008000@0x00004800(boot:bootable)";
const std::string ROOTFS = "0x00008000@0x0000C800(rootfs)";
// Stands at the same start as USERDATA, so a list takes one or the other. The dash means
// everything up to the end of the device.
const std::string GROWING_USERDATA = "-@0x00014800(userdata:grow)";
const std::string USERDATA = "0x00004000@0x00014800(userdata)";
const std::string OPT = "-@0x00018800(opt:grow)";

std::string cmdline(const std::vector<std::string> &extra)
{
    // uboot and boot open every list, and the extra items follow in the order given. Empty ones
    // are skipped, so they leave no stray comma.
    std::string line = ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS;
    for (const std::string &item : extra)
        if (!item.empty())
            line += "," + item;
    return line;
}

// Other lines come in odd spacing; both copies carry them simplified.
std::string source(const std::string &cmd)
{
    // The MANUFACTURER line carries leading blanks, a run of blanks and a trailing blank with CR.
    // These are the places where a copy differs from its source even before the CMDLINE line is
    // rewritten.
    return "# Rockchip layout\nFIRMWARE_VER: 1.0\n  MANUFACTURER:   RK3588  \r\nTYPE: GPT\n" + cmd +
           "\nuuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n";
}

// The text a copy must equal, with cmd as its CMDLINE line. An empty cmd leaves a blank line in
// that place, which is what the system copy looks like when there is no system device.
std::string copy(const std::string &cmd)
{
    return "# Rockchip layout\nFIRMWARE_VER: 1.0\nMANUFACTURER: RK3588\nTYPE: GPT\n" + cmd +
           "\nuuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n";
}

// The system copy carries no kernel arguments, just the list, and its first partition starts at
// 0x4000 again.
std::string systemLine(const std::string &items)
{
    return "CMDLINE: mtdparts=rk29xxnand:" + items;
}

// The copy's layout as the writing phase makes it: parsed and laid out as
// a GPT on a 64 MiB file.
void expectValidLayout(const TempDir &t, const QString &copyText)
{
    // Text without a line that starts with CMDLINE: passes with nothing checked, so callers
    // compare the copy's text as well.
    for (const QString &line : copyText.split(QLatin1Char('\n'))) {
        if (!line.startsWith(QLatin1String("CMDLINE:")))
            continue;
        partinfo records[MAP_PARTS_MAX] = {};
        const int n =
            rkparm_part_parse(line.toLatin1().constData(), records, t.path().c_str(), PART_TABLE_TYPE_GPT, nullptr);
        // Record 0 is not one of the listed partitions, so n must be above 1 for the list to hold
        // at least one. The ASSERT leaves this helper only; the calling test goes on.
        ASSERT_GT(n, 1) << line.toStdString();
        const std::string disk = t / "disk";
        // Emptied first and then stretched to 64 MiB, the file reads as zeros, so a table from an
        // earlier call cannot influence this one.
        testsupport::write_file(disk, "");
        ASSERT_EQ(truncate(disk.c_str(), 64 * MiB), 0);
        // The table is made for 64 MiB / 512 = 131072 sectors. Passing &records[1] and n - 1
        // leaves record 0 out.
        EXPECT_EQ(gpt_part_table_make(disk.c_str(), 64 * MiB / 512, 512, &records[1], n - 1, partio::pwrite_fn), 0)
            << line.toStdString();
    }
}
} // namespace

TEST(RockchipSplit, BootLineLeavesOutDataArgumentsAndTheSystemPartitions)
{
    // The last three cases expect an empty line as the sign of refusal. In the one with two at
    // signs rootfs is already filled in, since its item comes before the bad one, so a caller has
    // to go by the returned line and not by the sizes.
    const struct {
        const char *name;
        // rootfs and userdata are the size texts as they stand in the list, "-" for a growing
        // partition and "" for one that was not found.
        std::string cmdline, boot, rootfs, userdata;
        bool opt;
    } cases[] = {
        {"rootfs and growing userdata", cmdline({ROOTFS, GROWING_USERDATA}),
         KEPT_ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS, "0x00008000", "-", false},
        {"opt and a sized userdata", cmdline({ROOTFS, USERDATA, OPT}), KEPT_ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS,
         "0x00008000", "0x00004000", true},
        {"names match exactly", cmdline({"0x00000800@0x0000C800(optee)", "0x00000800@0x0000D000(rootfs_b)", ROOTFS}),
         KEPT_ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS +
             ",0x00000800@0x0000C800(optee),0x00000800@0x0000D000(rootfs_b)",
         "0x00008000", "", false},
        {"no list after mtdparts=", ARGS + "mtdparts=rk29xxnand", "", "", "", false},
        {"no mtdparts=", "CMDLINE: console=ttyFIQ0 mtdparts", "", "", "", false},
        {"userdata with two at signs", cmdline({ROOTFS, "-@0x1@0x2(userdata)"}), "", "0x00008000", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString rootfs, userdata;
        // Starts as true, so a function that merely sets the flag and does not clear it fails the
        // cases without an opt partition.
        bool opt = true;
        const QString boot = getRKNewCmdLineResetTargetDevice(QString::fromStdString(c.cmdline), rootfs, userdata, opt);
        EXPECT_EQ(boot.toStdString(), c.boot);
        EXPECT_EQ(rootfs.toStdString(), c.rootfs);
        EXPECT_EQ(userdata.toStdString(), c.userdata);
        EXPECT_EQ(opt, c.opt);
    }
}

// The split's boot line and the environment copy split words alike: a
// data= argument goes whatever white space stands before it.
TEST(RockchipSplit, SplitAndEnvironmentCopyDropDataAfterAnyWhiteSpace)
{
    // A plain split at blanks would miss the last three: the tab, U+00A0 and U+0085 count as white
    // space for QChar, and the word behind them must still be recognised as data=.
    const struct {
        const char *name;
        QString separator;
    } cases[] = {
        {"blank", QStringLiteral(" ")},
        {"tab", QStringLiteral("\t")},
        {"no-break space", QString(QChar(0x00A0))},
        {"NEL", QString(QChar(0x0085))},
    };
    const QString list = QStringLiteral("mtdparts=rk29xxnand:") + QString::fromStdString(BOOT_ITEMS + "," + ROOTFS);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QString rootfs, userdata;
        bool opt = false;
        const QString line =
            QStringLiteral("CMDLINE: console=ttyFIQ0") + c.separator + QStringLiteral("data=/dev/mmcblk0p4 rw ") + list;
        // The odd separator disappears together with the data= word, and the words on either side
        // are joined by one blank. rootfs leaves the list in the same call.
        EXPECT_EQ(getRKNewCmdLineResetTargetDevice(line, rootfs, userdata, opt),
                  QStringLiteral("CMDLINE: console=ttyFIQ0 rw mtdparts=rk29xxnand:") +
                      QString::fromStdString(BOOT_ITEMS));
        // The same separators go through the function for the environment copy, which has no
        // partition list to cut, so the whole result is the line without its data= word.
        EXPECT_EQ(getNexellNewCmdLineRemovedUserData(QStringLiteral("bootargs console=ttySAC0") + c.separator +
                                                     QStringLiteral("data=/dev/mmcblk0p3 rw")),
                  QStringLiteral("bootargs console=ttySAC0 rw"));
    }
}

TEST(RockchipSplit, SystemCopyFollowsTheLayoutCase)
{
    // What happens to the system copy does not show here: the cases share this boot line, apart
    // from items added through bootExtra.
    const std::string bootLine = KEPT_ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS;
    // The system copy packs its partitions from 0x4000 on. rootfs keeps its 0x8000 sectors, so
    // userdata starts at 0x4000 + 0x8000 = 0xC000. With a sized userdata of 0x4000, opt follows at
    // 0x10000.
    const std::string withUserdata = systemLine("0x00008000@0x00004000(rootfs),-@0x0000C000(userdata:grow)");
    // Used when rootfs gets the device to itself: it grows already, or the overlay is off and
    // there is no opt. With the overlay off, this line is expected even if the source lists no
    // rootfs.
    const std::string rootfsOnly = systemLine("-@0x00004000(rootfs)");
    // The number tells which size could not be used: 001 for rootfs with the overlay off and opt
    // present, 002 for rootfs with the overlay on, 003 for a userdata that opt has to be placed
    // behind.
    const std::string error1 = "An unknown error(001) occurred while parsing the rockchip parameter file.";
    const std::string error2 = "An unknown error(002) occurred while parsing the rockchip parameter file.";
    const std::string error3 = "An unknown error(003) occurred while parsing the rockchip parameter file.";
    const struct {
        const char *name;
        std::vector<std::string> items;
        bool overlayOff;
        std::string system; // the system copy's CMDLINE line
        std::string error;
        // Reports that the split itself gave up the overlay, as with a growing rootfs that leaves
        // no room for userdata. If the caller had already switched it off, the flag stays false.
        bool overlayTurnedOff;
        std::string bootExtra = ""; // items the boot copy keeps beyond uboot and boot
    } cases[] = {
        {"rootfs and growing userdata", {ROOTFS, GROWING_USERDATA}, false, withUserdata, "", false},
        {"opt and a sized userdata",
         {ROOTFS, USERDATA, OPT},
         false,
         systemLine("0x00008000@0x00004000(rootfs),0x00004000@0x0000C000(userdata),-@0x00010000(opt:grow)"),
         "",
         false},
        {"opt behind a growing userdata", {ROOTFS, GROWING_USERDATA, OPT}, false, withUserdata, "", false},
        {"growing rootfs", {"-@0x0000C800(rootfs:grow)"}, false, rootfsOnly, "", true},
        {"overlay off, no opt", {ROOTFS, GROWING_USERDATA}, true, rootfsOnly, "", false},
        {"overlay off, no opt, no rootfs", {GROWING_USERDATA}, true, rootfsOnly, "", false},
        {"overlay off with opt",
         {ROOTFS, USERDATA, OPT},
         true,
         systemLine("0x00008000@0x00004000(rootfs),-@0x0000C000(opt:grow)"),
         "",
         false},
        {"optee is not opt",
         {ROOTFS, GROWING_USERDATA, "0x00000800@0x00018800(optee)"},
         false,
         withUserdata,
         "",
         false,
         ",0x00000800@0x00018800(optee)"},
        {"no rootfs", {GROWING_USERDATA}, false, "", error2, false},
        {"unreadable rootfs size", {"0xZZ@0x0000C800(rootfs)", GROWING_USERDATA}, false, "", error2, false},
        {"unreadable userdata size", {ROOTFS, "0xQQ@0x00014800(userdata)", OPT}, false, "", error3, false},
        {"overlay off, opt, unreadable rootfs size",
         {"0xZZ@0x0000C800(rootfs)", USERDATA, OPT},
         true,
         "",
         error1,
         false},
        {"overlay off, opt, no rootfs", {USERDATA, OPT}, true, "", error1, false},
        {"rootfs with two at signs",
         {"0x8000@0x1@0x2(rootfs)"},
         false,
         "",
         "Invalid partition layout, please check parameter.txt.",
         false},
    };
    TempDir t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RockchipSplit split;
        const QString error =
            splitRockchipParameter(QString::fromStdString(source(cmdline(c.items))), true, c.overlayOff, split);
        EXPECT_EQ(error.toStdString(), c.error);
        // After an error just the message counts; the copies are not looked at.
        if (!c.error.empty())
            continue;
        EXPECT_EQ(split.bootCopy.toStdString(), copy(bootLine + c.bootExtra));
        EXPECT_EQ(split.systemCopy.toStdString(), copy(c.system));
        EXPECT_EQ(split.overlayTurnedOff, c.overlayTurnedOff);
        // Matching text alone would not show that the result can be used, so both copies also go
        // through the parser and the GPT writer.
        expectValidLayout(t, split.bootCopy);
        expectValidLayout(t, split.systemCopy);
    }
}

TEST(RockchipSplit, WithoutSystemDeviceTheRootFileSystemTakesTheUserDataRoom)
{
    // userdata is gone from each expected line. Where another partition lies behind it, rootfs
    // grows to that one's start: from 0xC800 to 0x18800 is 0xC000 sectors, the old 0x8000 plus the
    // 0x4000 of userdata. In the loader case 0x30 + 0x10 ends at sector 0x40.
    const std::string boot = KEPT_ARGS + "mtdparts=rk29xxnand:" + BOOT_ITEMS;
    const struct {
        const char *name;
        std::vector<std::string> items;
        std::string bootLine;
    } cases[] = {
        {"growing userdata", {ROOTFS, GROWING_USERDATA}, boot + ",-@0x0000C800(rootfs)"},
        // Grown to the end, rootfs would run over opt.
        {"opt behind userdata", {ROOTFS, USERDATA, OPT}, boot + ",0x0000C000@0x0000C800(rootfs)," + OPT},
        {"optee stays",
         {ROOTFS, GROWING_USERDATA, "0x00000800@0x00018800(optee)"},
         boot + ",0x0000C000@0x0000C800(rootfs),0x00000800@0x00018800(optee)"},
        {"no rootfs", {GROWING_USERDATA}, boot},
        // In front of the loader area, rootfs grows up to it and no further.
        {"rootfs before the loader area",
         {"0x00000008@0x00000030(rootfs)", GROWING_USERDATA},
         boot + ",0x00000010@0x00000030(rootfs)"},
    };
    TempDir t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RockchipSplit split;
        // An empty string is the success value, and the false says there is no system device. The
        // overlay is passed as switched off.
        EXPECT_EQ(splitRockchipParameter(QString::fromStdString(source(cmdline(c.items))), false, true, split),
                  QString());
        EXPECT_EQ(split.bootCopy.toStdString(), copy(c.bootLine));
        // With no system device the second copy keeps the other lines and has a blank one in place
        // of the partition list.
        EXPECT_EQ(split.systemCopy.toStdString(), copy(""));
        EXPECT_FALSE(split.overlayTurnedOff);
        expectValidLayout(t, split.bootCopy);
    }

    RockchipSplit split;
    // These refusals do not depend on the system device, so both settings must give the same text.
    for (bool system : {false, true}) {
        EXPECT_EQ(
            splitRockchipParameter(QString::fromStdString(source("CMDLINE: console=ttyFIQ0")), system, true, split),
            QStringLiteral("Not found mtdparts in parameter.txt"));
        EXPECT_EQ(splitRockchipParameter(QString::fromStdString(source(cmdline({"0x8000@0x1@0x2(rootfs)"}))), system,
                                         true, split),
                  QStringLiteral("Invalid partition layout, please check parameter.txt."));
        // With no blank between them, data=/xCMDLINE: is a single word. Removing it as a data=
        // argument would take the marker along, so the layout is refused instead.
        EXPECT_EQ(
            splitRockchipParameter(QString::fromStdString(source("data=/x" + cmdline({ROOTFS}))), system, true, split),
            QStringLiteral("Invalid partition layout, please check parameter.txt."));
    }
}

// A layout the split cannot carry over is refused before the low format:
// the flash keeps every byte.
TEST(RockchipSplit, ALineWhoseMarkerWouldBeDroppedLeavesTheFlashAsItWas)
{
    FakeBoard board("RK3588");
    InstallSet set;
    // The flash is filled with a pattern and not left at zero, so that a discard or a wiped table
    // would show in the comparison.
    const std::string disk = set.fileDevice("mmcblk2", pattern_bytes(64 * MiB, 9));
    const std::string before = read_file(disk);
    set.file("uboot.img", pattern_bytes(300 * 1024, 2));
    set.file("boot.img", pattern_bytes(2 * MiB, 3));
    // The same run-together word as in the test above, this time through a whole installation.
    set.file("parameter.txt", source("data=/dev/mmcblk0p9" + cmdline({ROOTFS, GROWING_USERDATA})));

    EventSink sink;
    SDUpdateThread thread(set.config(), target(1, "mmcblk2"), target(7, "null"));
    thread.overlayfsDisabled = true;
    thread.lowFormat = true; // a file cannot be discarded: reaching it would fail otherwise
    ASSERT_TRUE(run_to_end(thread, sink));
    // The error is the only event in the summary: no step was reported before it.
    EXPECT_EQ(summary(sink.events),
              std::vector<std::string>{"error: Invalid partition layout, please check parameter.txt."});
    // Compared inside EXPECT_TRUE, because a failing EXPECT_EQ would print both 64 MiB strings.
    EXPECT_TRUE(read_file(disk) == before) << "the flash was changed";
}

TEST(RockchipSplit, BootAndSystemDevicesEachGetTheirGpt)
{
    // Needs real block devices. Where the loop devices cannot be had, the test is skipped and does
    // not fail.
    VELLIX_BOARD_TEST_OR_SKIP();
    FakeBoard board("RK3588");
    TempDir t;
    VELLIX_LOOP_OR_SKIP(bootLoop, t / "boot", 64 * MiB, 512);
    VELLIX_LOOP_OR_SKIP(systemLoop, t / "system", 64 * MiB, 512);
    InstallSet set;
    // Ties the device names used by the targets to the loop nodes, so the installation writes to
    // these and not to a disk of the machine.
    set.node("mmcblk2", bootLoop->node());
    set.node("sdq", systemLoop->node());
    set.file("idbloader.img", pattern_bytes(200 * 1024, 1));
    set.file("uboot.img", pattern_bytes(300 * 1024, 2));
    set.file("boot.img", pattern_bytes(2 * MiB, 3));
    set.file("rootfs.img", pattern_bytes(4 * MiB, 4));
    set.file("dtbo.img", "overlays");
    set.file("parameter.txt", source(cmdline({ROOTFS, GROWING_USERDATA})));
    dtbocheck::OverlayTools overlayTools; // the split rebuilds dtbo.img

    EventSink sink;
    // Kept in a variable because the temporary directory is asked for after the run and cleaned up
    // at the end.
    const OSConfig config = set.config();
    SDUpdateThread thread(config, target(1, "mmcblk2"), target(4, "sdq"));
    ASSERT_TRUE(run_to_end(thread, sink));

    // Two passes of three steps, boot device first. idbloader.img goes onto both devices, and the
    // last step is skipped, as the set holds no image for userdata.
    const std::vector<std::string> expected = {
        "step 1/3 idbloader.img written",
        "step 2/3 uboot.img written",
        "step 3/3 boot.img written",
        "step 1/3 idbloader.img written",
        "step 2/3 rootfs.img written",
        "step 3/3 - skipped",
        "finish mmcblk2 sdq",
    };
    EXPECT_EQ(summary(sink.events), expected);

    // Start and length in sectors. The growing userdata runs from 0xC000 to the 33 sectors at the
    // end that the backup GPT takes: 131072 - 33 - 49152 = 81887 sectors.
    const struct {
        const std::string &dev;
        std::vector<partio::extent> parts;
    } devices[] = {
        {bootLoop->node(), {{0x4000, 0x800}, {0x4800, 0x8000}}},
        {systemLoop->node(), {{0x4000, 0x8000}, {0xC000, 64 * MiB / 512 - 33 - 0xC000}}},
    };
    for (const auto &d : devices) {
        SCOPED_TRACE(d.dev);
        const std::string verify = partio::sgdisk_verify(d.dev);
        // The check goes by sgdisk's own words, so the report is printed in full when they are
        // missing.
        EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
        const auto table = partio::sfdisk_json(d.dev);
        EXPECT_EQ(table.label, "gpt");
        EXPECT_EQ(partio::extents(table), d.parts);
    }
    // Sector 0x4000 is byte 8 MiB and 0x4800 is byte 9 MiB. rootfs was listed at 0xC800 in the
    // source, yet on the system device it sits at 8 MiB, where the system copy puts it.
    EXPECT_TRUE(same_range(bootLoop->node(), 0x4000LL * 512, set.path("uboot.img"), 0, 300 * 1024));
    EXPECT_TRUE(same_range(bootLoop->node(), 0x4800LL * 512, set.path("boot.img"), 0, 2 * MiB));
    EXPECT_TRUE(same_range(systemLoop->node(), 0x4000LL * 512, set.path("rootfs.img"), 0, 4 * MiB));

    // The copies stay in the set's temporary directory; the set's own file is untouched.
    const QString tmp = config.getTmpImagePath(false);
    // With an empty path, the next check would look for /parameter-sys.txt in the root directory.
    ASSERT_FALSE(tmp.isEmpty());
    EXPECT_EQ(read_file((tmp + QStringLiteral("/parameter-sys.txt")).toStdString()),
              copy(systemLine("0x00008000@0x00004000(rootfs),-@0x0000C000(userdata:grow)")));
    // The rewriting works on copies, so the same set can be installed again with another choice of
    // devices.
    EXPECT_EQ(read_file(set.path("parameter.txt")), source(cmdline({ROOTFS, GROWING_USERDATA})));
    config.cleanTmpImagePath();
}

TEST(RockchipSplit, AppliesOnlyToRockchipParameterLayouts)
{
    const struct {
        const char *name;
        const char *soc;
        int osType;
        const char *layout;
        // The source lists uboot, boot, rootfs and userdata, so an unsplit layout gives 4. The
        // split drops userdata and leaves 3, and the partition map has its single boot entry.
        size_t partitions; // on the boot device
        bool split;
    } cases[] = {
        {"Rockchip parameter layout", "RK3588", OSConfig::Debian, "parameter.txt", 3, true},
        {"SoC that is not Rockchip", "H618", OSConfig::Debian, "parameter.txt", 4, false},
        {"Android set", "RK3588", OSConfig::Android, "parameter.txt", 4, false},
        {"partition map beside a parameter.txt", "RK3588", OSConfig::Debian, "partmap.txt", 1, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeBoard board(c.soc);
        InstallSet set;
        const std::string disk = set.fileDevice("mmcblk2", 64 * MiB);
        ASSERT_FALSE(disk.empty());
        set.file("parameter.txt", source(cmdline({ROOTFS, GROWING_USERDATA})));
        set.file("boot.img", pattern_bytes(4096, 9)); // a set with none of its images is refused
        // Both layout files are present in every case, so the one named in the configuration
        // decides, not which of them exists.
        set.file("partmap.txt", "flash=mmc,0:boot:ext4:0x100000,0x100000:;\n");

        EventSink sink;
        const OSConfig config = set.plain(c.osType, c.layout);
        SDUpdateThread thread(config, target(1, "mmcblk2"), target(7, "null"));
        thread.overlayfsDisabled = true;
        ASSERT_TRUE(run_to_end(thread, sink));
        // back() on an empty list is undefined, so the test stops here if no event came.
        ASSERT_FALSE(sink.events.empty());
        EXPECT_EQ(sink.events.back().type, SDUpdateFinishThreadEvent::SDUPDATE_FINISH_EVENT_TYPE)
            << sink.events.back().message.toStdString();

        const auto table = partio::sfdisk_json(disk);
        ASSERT_EQ(table.parts.size(), c.partitions);
        const QString tmp = config.getTmpImagePath(false);
        // The rewritten parameter.txt in the temporary directory is the trace of a split; in the
        // other cases it must be missing.
        EXPECT_EQ(!tmp.isEmpty() && QFileInfo::exists(tmp + QStringLiteral("/parameter.txt")), c.split);
        // The last usable sector count is 131072 - 33 = 131039. userdata would have ended there
        // too, so it is the partition count above that shows rootfs in its place.
        if (c.split) {
            // The root file system took the user-data room, up to the end.
            EXPECT_EQ(table.parts.back().start + table.parts.back().size, 64 * MiB / 512 - 33);
        }
        config.cleanTmpImagePath();
    }
}

TEST(RockchipSplit, APartitionMapSetWithASystemDeviceIsRefusedBeforeAnythingChanges)
{
    FakeBoard board("RK3588");
    InstallSet set;
    const std::string disk = set.fileDevice("mmcblk2", pattern_bytes(4 * MiB, 9));
    const std::string before = read_file(disk);
    // The second device starts as an empty file, so a single byte written to it is enough to fail
    // the check at the end.
    const std::string other = set.fileDevice("sdq", "");
    set.file("parameter.txt", source(cmdline({ROOTFS, GROWING_USERDATA})));
    set.file("partmap.txt", "flash=mmc,0:boot:ext4:0x100000,0x100000:;\n");
    set.file("dtbo.img", "overlays");

    EventSink sink;
    SDUpdateThread thread(set.plain(OSConfig::Debian, "partmap.txt"), target(1, "mmcblk2"), target(4, "sdq"));
    ASSERT_TRUE(run_to_end(thread, sink));
    // The refusal has to come ahead of the overlay rebuild as well as the devices: a separate
    // drive such as sdq would otherwise call for a new dtbo.img.
    EXPECT_EQ(summary(sink.events),
              std::vector<std::string>{"error: This image set cannot be split: install it without a separate "
                                       "system device (/dev/sdq)."});
    // Neither the set's overlay image nor the devices were touched.
    EXPECT_EQ(read_file(set.path("dtbo.img")), "overlays");
    // A rebuild makes its backup before it builds, so a missing backup shows that none was even
    // begun.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(set.path("dtbo.img.bak"))));
    EXPECT_EQ(read_file(disk), before);
    EXPECT_EQ(read_file(other), "");
}

// The split reads the list as the layout reader reads it: each device gets
// exactly its share, whatever the line looks like.
TEST(RockchipSplit, ReadsTheListAsTheLayoutReaderDoes)
{
    const std::string error2 = "An unknown error(002) occurred while parsing the rockchip parameter file.";
    const std::string error3 = "An unknown error(003) occurred while parsing the rockchip parameter file.";
    const std::string withUserdata = "rootfs userdata";
    // A rootfs size of 0 counts as growing and so turns the overlay off. In the overflow case each
    // size is 2^53 sectors, or 2^62 bytes, and the two together make 2^63 bytes, more than a
    // signed 64-bit number holds. With the bare CR the reader sees neither userdata nor opt, and
    // userdata gets the rest of the system device.
    const struct {
        const char *name;
        std::string source;
        std::string error;
        // Names in list order, parted by blanks, as the layout reader returns them; left empty
        // where an error is expected.
        std::string systemNames; // partitions the layout reader finds in the system copy
        bool overlayTurnedOff;
    } cases[] = {
        {"CMDLINE not at the line start", source("  X " + cmdline({ROOTFS, GROWING_USERDATA})), "", withUserdata,
         false},
        {"a rootfs size of 0 runs to the end", source(cmdline({"0x0@0x0000C800(rootfs)", GROWING_USERDATA})), "",
         "rootfs", true},
        {"a rootfs size beyond any device", source(cmdline({"0x7FFFFFFFFFFFFFFF@0x0000C800(rootfs)", OPT})), error2, "",
         false},
        {"sizes whose sum overflows",
         source(cmdline({"0x20000000000000@0x0000C800(rootfs)", "0x20000000000000@0x00014800(userdata)", OPT})), error3,
         "", false},
        // The reader of the source stops at the CR: uboot, boot and rootfs.
        {"a bare CR inside the line", source(cmdline({ROOTFS, "-@0x00014800(user\rdata:grow)", OPT})), "", withUserdata,
         false},
        {"a NUL in the text", source(cmdline({ROOTFS})) + std::string(1, '\0'),
         "Invalid partition layout, please check parameter.txt.", "", false},
        // Dropped with the data= word, the marker would leave the boot copy
        // without a partition list.
        {"the marker run together with a data= word", source("data=/dev/mmcblk0p9" + cmdline({ROOTFS})),
         "Invalid partition layout, please check parameter.txt.", "", false},
    };
    TempDir t;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        RockchipSplit split;
        const QString error =
            splitRockchipParameter(QString::fromLatin1(c.source.data(), c.source.size()), true, false, split);
        EXPECT_EQ(error.toStdString(), c.error);
        if (!c.error.empty())
            continue;
        EXPECT_EQ(split.overlayTurnedOff, c.overlayTurnedOff);
        const auto names = [&](const QString &copyText) {
            std::string out;
            for (const QString &line : copyText.split(QLatin1Char('\n'))) {
                // Looks for the marker anywhere in the line, unlike expectValidLayout, because the
                // first case has an X in front of CMDLINE:.
                if (!line.contains(QLatin1String("CMDLINE:")))
                    continue;
                partinfo records[MAP_PARTS_MAX] = {};
                const int n = rkparm_part_parse(line.toLatin1().constData(), records, t.path().c_str(),
                                                PART_TABLE_TYPE_GPT, nullptr);
                // The lambda returns a string, so an ASSERT cannot be used. If the parse fails,
                // the loop has no turns and the names come out empty, which fails the comparison
                // too.
                EXPECT_GT(n, 1) << line.toStdString();
                // Starts at 1, as record 0 is not a partition of the list.
                for (int i = 1; i < n; i++)
                    out += (out.empty() ? "" : " ") + std::string(records[i].name);
            }
            return out;
        };
        // The boot share is the same in all cases that get this far, so rootfs, userdata and opt
        // must be gone from it however the line was written.
        EXPECT_EQ(names(split.bootCopy), "uboot boot");
        EXPECT_EQ(names(split.systemCopy), c.systemNames);
        expectValidLayout(t, split.systemCopy);
    }
}
