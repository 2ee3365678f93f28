/*
 * Checks the device tree overlay sources that carry the kernel arguments, first as text and then
 * through dtc, fdtoverlay and fdtget. The text tests call generate_core_dts directly and cut the
 * argument line out with bootargs_of. The tests of whole generators let them fill a directory, and
 * expect_sources then compiles each file, applies it to a base tree and reads the properties back.
 * Messages are checked through the shared log, which has to be cleared before the call under test.
 */
#include "board/seams.h"
#include "engine/overlay/rebuild_dtbo.h"
#include "board/globals.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <functional>
#include <gtest/gtest.h>
#include <map>

using namespace testsupport;
using namespace dtbocheck;
using enginetest::clear_log;
using enginetest::log_text;

namespace
{

using ArgMap = QMap<QString, QString>;

// The text between the quotes of the bootargs_ext line.
std::string bootargs_of(const std::string &dts)
{
    // The key includes the indentation and the opening quote, so a change in the layout of that
    // line also shows up as a missing line. The text runs to the first quote, semicolon and line
    // feed in a row.
    const std::string key = "    bootargs_ext = \"";
    const size_t at = dts.find(key);
    if (at == std::string::npos)
        return "<no bootargs_ext line>";
    const size_t end = dts.find("\";\n", at + key.size());
    return dts.substr(at + key.size(), end - at - key.size());
}

// Expected arguments in the simple form, whose order is fixed and not sorted. Empty flags leave
// out the whole rootflags argument instead of writing it without a value.
std::string simple(const std::string &root, const std::string &data, const std::string &flags,
                   const std::string &console)
{
    return "root=" + root + " rw rootfstype=ext4" + (flags.empty() ? "" : " rootflags=" + flags) + " data=" + data +
           " " + console + " cgroup_enable=cpuset cgroup_memory=1 cgroup_enable=memory";
}

const char *const kFiq = "console=ttyFIQ0 consoleblank=0";
// Values are spelled the way fdtget prints them with type x: lower-case hex without 0x. Fastboot
// and recovery share one value.
const char *const kModes[][2] = {{"bootloader", "5242c309"}, {"charge", "5242c30b"}, {"fastboot", "5242c303"},
                                 {"loader", "5242c301"},     {"normal", "5242c300"}, {"recovery", "5242c303"}};

// Compiles every expected source of dir with the real dtc, applies it to a
// base tree and reads bootargs_ext and the reboot-mode values back.
void expect_sources(const TempDir &dir, const std::map<std::string, std::string> &expected, bool rebootMode)
{
    // Both lists are sorted and compared whole, so an extra source in the directory fails just as
    // a missing one does.
    QStringList files = QDir(q(dir.path())).entryList({"*.dts"}, QDir::Files, QDir::Name);
    QStringList want;
    for (const auto &entry : expected)
        want << q(entry.first);
    want.sort();
    EXPECT_EQ(files, want);

    TempDir work("dtc");
    // One base tree serves all sources of the call, and each overlay is applied to that base, not
    // to the result of the one before.
    const std::string base = make_base_dtb(work);
    for (const auto &[file, args] : expected) {
        SCOPED_TRACE(file);
        std::string why;
        const std::string blob = compile_overlay(dir / file, &why);
        // A fatal failure here leaves this function only; the calling test carries on with its
        // next case.
        ASSERT_FALSE(blob.empty()) << why;
        const std::string merged = apply_overlay(work, base, blob, &why);
        ASSERT_FALSE(merged.empty()) << why;
        std::string value;
        ASSERT_TRUE(fdtget(merged, "/chosen", "bootargs_ext", "", &value));
        EXPECT_EQ(value, args);
        for (const auto &mode : kModes) {
            // A failed fdtget counts as an absent property, so sources without the reboot-mode
            // node must fail this read. The value is compared only when the node is expected,
            // because otherwise it was not read from this property.
            const bool present = fdtget(merged, "/reboot-mode", std::string("mode-") + mode[0], "x", &value);
            EXPECT_EQ(present, rebootMode) << mode[0];
            if (rebootMode) {
                EXPECT_EQ(value, mode[1]) << mode[0];
            }
        }
    }
}

} // namespace

TEST(DtboSources, ArgumentText)
{
    const std::string emmcRoot = "/dev/mmcblk2p8", emmcData = "/dev/mmcblk2p9";
    // The merged form starts with the default keys in sorted order, then the default word rw.
    // cgroup_enable appears twice because both of its values, cpuset and memory, are kept.
    const std::string defaults = "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 "
                                 "data=/dev/mmcblk2p9 root=/dev/mmcblk2p8 rootflags=discard rootfstype=ext4 rw";
    // Two forms are covered. With no user keys and noData false the simple form is written.
    // Otherwise the merged form is: default keys, default words, user keys, user words, in that
    // order.
    const struct {
        const char *name;
        // An empty console still gives consoleblank=0 in both forms. A console text of its own
        // replaces that: "console=ttyS2 loglevel=7" yields no consoleblank.
        const char *flags, *console;
        // User keys displace the default of the same name and move to the user part, sorted by
        // character code, so Zeta comes before console. A key with an empty value removes the
        // default and writes nothing: data set to "" leaves no data argument.
        ArgMap map;
        // User words are written in the order given and reach the text in the merged form alone.
        // They displace defaults too: ro takes out rw, and the word loglevel takes out the default
        // loglevel=7.
        QStringList words;
        // True forces the merged form even without user keys, and drops data whoever supplied it:
        // with data=/dev/sdb1 and foo=bar from the user, just foo=bar is added.
        bool noData;
        std::string expected;
    } cases[] = {
        {"simple form",
         "discard",
         kFiq,
         {},
         {},
         false,
         "root=/dev/mmcblk2p8 rw rootfstype=ext4 rootflags=discard data=/dev/mmcblk2p9 console=ttyFIQ0 "
         "consoleblank=0 cgroup_enable=cpuset cgroup_memory=1 cgroup_enable=memory"},
        {"user words alone keep the simple form and are not written",
         "discard",
         kFiq,
         {},
         {"quiet", "ro"},
         false,
         simple(emmcRoot, emmcData, "discard", kFiq)},
        {"simple form without root flags, empty console",
         "",
         "",
         {},
         {},
         false,
         "root=/dev/mmcblk2p8 rw rootfstype=ext4 data=/dev/mmcblk2p9 consoleblank=0 cgroup_enable=cpuset "
         "cgroup_memory=1 cgroup_enable=memory"},
        {"user key: merged form",
         "discard",
         "",
         {{"bootdev", "/dev/mmcblk0"}},
         {},
         false,
         defaults + " bootdev=/dev/mmcblk0"},
        {"no data: merged form without data",
         "discard",
         "",
         {},
         {},
         true,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 root=/dev/mmcblk2p8 "
         "rootflags=discard rootfstype=ext4 rw"},
        {"no data: a user data key is not written either",
         "discard",
         "",
         {{"data", "/dev/sdb1"}, {"foo", "bar"}},
         {},
         true,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 root=/dev/mmcblk2p8 "
         "rootflags=discard rootfstype=ext4 rw foo=bar"},
        {"user ro replaces rw",
         "discard",
         "",
         {{"bootdev", "x"}},
         {"ro"},
         false,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 data=/dev/mmcblk2p9 "
         "root=/dev/mmcblk2p8 rootflags=discard rootfstype=ext4 bootdev=x ro"},
        {"user keys replace defaults, ordered by code value",
         "discard",
         kFiq,
         {{"root", "/dev/sda1"}, {"console", "ttyS0"}, {"Zeta", "1"}},
         {},
         false,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 data=/dev/mmcblk2p9 "
         "rootflags=discard rootfstype=ext4 rw Zeta=1 console=ttyS0 root=/dev/sda1"},
        {"an empty user value removes the key",
         "discard",
         kFiq,
         {{"data", ""}},
         {},
         false,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 console=ttyFIQ0 consoleblank=0 "
         "root=/dev/mmcblk2p8 rootflags=discard rootfstype=ext4 rw"},
        {"a user rw is written once, among the user words",
         "discard",
         "",
         {{"a", "b"}},
         {"rw", "quiet"},
         false,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 data=/dev/mmcblk2p9 "
         "root=/dev/mmcblk2p8 rootflags=discard rootfstype=ext4 a=b rw quiet"},
        {"a user verbosity word drops that default key",
         "discard",
         "console=ttyS2 loglevel=7",
         {{"a", "b"}},
         {"loglevel"},
         false,
         "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 console=ttyS2 data=/dev/mmcblk2p9 "
         "root=/dev/mmcblk2p8 rootflags=discard rootfstype=ext4 rw a=b loglevel"},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one path, so each call has to replace the source left by the case
        // before.
        const std::string path = dir / "dto.dts";
        ASSERT_TRUE(generate_core_dts(q(emmcRoot), q(emmcData), q(path), c.flags, c.console, c.map, c.words, c.noData));
        EXPECT_EQ(bootargs_of(read_file(path)), c.expected);
    }
}

TEST(DtboSources, FileLayoutAndRebootModeNode)
{
    TempDir dir;
    const std::string path = dir / "dto-mmc0.dts";
    write_file(path, "stale text that must go\n");
    // The order matters: generate_core_dts replaces the file's old content, while
    // append_reboot_mode adds to what is there and needs the file to exist.
    ASSERT_TRUE(generate_core_dts("/dev/a", "/dev/b", q(path), "", "", {}, {}, false));
    ASSERT_TRUE(append_reboot_mode(q(path)));

    const QStringList lines = q(read_file(path)).split('\n');
    ASSERT_EQ(lines.size(), 22) << read_file(path); // 21 lines, each ended by a line feed
    EXPECT_EQ(lines[0], "// SPDX-License-Identifier: (GPL-2.0+ OR MIT)");
    EXPECT_EQ(lines[1], "/*");
    // These two header lines are checked for their shape alone, so their wording may change
    // without breaking the test.
    EXPECT_TRUE(lines[2].startsWith(" * ") && lines[3].startsWith(" * (") && lines[3].endsWith(")"));
    // The rest is compared exactly, from the end of the header comment to the last line feed.
    EXPECT_EQ(lines.mid(4).join('\n').toStdString(),
              " */\n"
              "\n"
              "/dts-v1/;\n"
              "/plugin/;\n"
              "\n"
              "&chosen {\n"
              "    bootargs_ext = \"root=/dev/a rw rootfstype=ext4 data=/dev/b consoleblank=0 cgroup_enable=cpuset "
              "cgroup_memory=1 cgroup_enable=memory\";\n"
              "};\n"
              "\n"
              "&reboot_mode {\n"
              "    mode-bootloader = <0x5242C309>;\n"
              "    mode-charge = <0x5242C30B>;\n"
              "    mode-fastboot = <0x5242C303>;\n"
              "    mode-loader = <0x5242C301>;\n"
              "    mode-normal = <0x5242C300>;\n"
              "    mode-recovery = <0x5242C303>;\n"
              "};\n");

    clear_log();
    // Appending must not create the file: a source holding nothing but the reboot-mode node would
    // lack the /dts-v1/ and /plugin/ lines.
    EXPECT_FALSE(append_reboot_mode(q(dir / "absent.dts")));
    EXPECT_FALSE(QFileInfo::exists(q(dir / "absent.dts")));
    EXPECT_EQ(log_text(), "dtbo: Cannot open file for writing: " + dir / "absent.dts" + "\n");
}

TEST(DtboSources, GeneratorsCompileAndApply)
{
    using Gen = std::function<bool(const QString &, const QString &, const QString &, const ArgMap &,
                                   const QStringList &, bool)>;
    const std::string mainRk3328 = "console=ttyS2,1500000 earlycon=uart8250,mmio32,0xff130000 consoleblank=0";
    const std::string mainRk3399 = "console=ttyS2,1500000 earlycon=uart8250,mmio32,0xff1a0000 consoleblank=0";
    const std::string blank = "consoleblank=0";
    // The percent sign marks the place of the console arguments, so one text per storage device
    // serves several boards.
    const std::string emmc = simple("/dev/mmcblk2p8", "/dev/mmcblk2p9", "discard", "%");
    // Takes the text by value, so the template stays usable for the next case. The text must
    // contain a percent sign, or replace throws std::out_of_range.
    auto with = [](std::string text, const std::string &console) { return text.replace(text.find('%'), 1, console); };
    // The dto-mmc1 arguments carry no rootflags, unlike the discard used for eMMC and UFS. The
    // device number depends on the board: both rk3399 generators use mmcblk1, the others here
    // mmcblk0.
    const std::string sd0 = simple("/dev/mmcblk0p8", "/dev/mmcblk0p9", "", "%");
    const std::string sd1 = simple("/dev/mmcblk1p8", "/dev/mmcblk1p9", "", "%");
    const struct {
        const char *name;
        Gen gen;
        std::map<std::string, std::string> expected;
        // Whether the sources must carry the reboot-mode values; where false, expect_sources
        // requires them to be absent.
        bool rebootMode;
    } cases[] = {
        {"rk3328", gen_core_dts_rk3328, {{"dto-mmc0.dts", with(emmc, kFiq)}, {"dto-mmc1.dts", with(sd0, kFiq)}}, false},
        {"rk3328 mainline",
         gen_main_dts_rk3328,
         {{"dto-mmc0.dts", with(emmc, mainRk3328)}, {"dto-mmc1.dts", with(sd0, mainRk3328)}},
         false},
        {"rk3399", gen_core_dts_rk3399, {{"dto-mmc0.dts", with(emmc, kFiq)}, {"dto-mmc1.dts", with(sd1, kFiq)}}, false},
        {"rk3399 mainline",
         gen_main_dts_rk3399,
         {{"dto-mmc0.dts", with(emmc, mainRk3399)}, {"dto-mmc1.dts", with(sd1, mainRk3399)}},
         true},
        {"rk3576",
         gen_core_dts_rk3576,
         {{"dto-mmc0.dts", with(emmc, blank)},
          {"dto-mmc1.dts", with(sd0, blank)},
          {"dto-ufs.dts", with(simple("/dev/sda8", "/dev/sda9", "discard", "%"), blank)}},
         false},
        {"rk35xx",
         gen_core_dts_rk35xx,
         {{"dto-mmc0.dts", with(emmc, blank)}, {"dto-mmc1.dts", with(sd0, blank)}},
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs an empty directory because expect_sources accepts no extra sources; the
        // dto-ufs.dts of rk3576 would fail the rk35xx case after it.
        TempDir dir;
        // Empty strings for the root and the argument after it leave the generator's defaults in
        // force, and with no user keys the simple form is expected.
        ASSERT_TRUE(c.gen(q(dir.path()), "", "", {}, {}, false));
        expect_sources(dir, c.expected, c.rebootMode);
    }
}

TEST(DtboSources, CallerRootReplacesEveryDefaultRoot)
{
    TempDir dir;
    // The bootdev key brings in the merged form, so the word quiet is written as well.
    ASSERT_TRUE(
        gen_core_dts_rk3576(q(dir.path()), "/dev/nvme0n1p1", "", {{"bootdev", "/dev/nvme0n1"}}, {"quiet"}, false));
    const std::string head = "cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 ";
    const std::string tail = " rw bootdev=/dev/nvme0n1 quiet";
    // The root is the same in all three sources, while data and rootflags stay those of each
    // device: mmc1 still has no rootflags, and the UFS source keeps /dev/sda9 for data.
    expect_sources(
        dir,
        {{"dto-mmc0.dts", head + "data=/dev/mmcblk2p9 root=/dev/nvme0n1p1 rootflags=discard rootfstype=ext4" + tail},
         {"dto-mmc1.dts", head + "data=/dev/mmcblk0p9 root=/dev/nvme0n1p1 rootfstype=ext4" + tail},
         {"dto-ufs.dts", head + "data=/dev/sda9 root=/dev/nvme0n1p1 rootflags=discard rootfstype=ext4" + tail}},
        false);
}

TEST(DtboSources, UnwritableDirectoryFailsEverySource)
{
    TempDir dir;
    const std::string missing = dir / "missing";
    clear_log();
    // The rk35xx generator normally appends the reboot-mode node to its sources, so an append
    // tried after a failed write would show up as further log lines.
    EXPECT_FALSE(gen_core_dts_rk35xx(q(missing), "", "", {}, {}, false));
    // Both sources are tried; the reboot-mode appends are skipped.
    EXPECT_EQ(log_text(), "dtbo: Cannot open file for writing: " + missing + "/dto-mmc0.dts\n" +
                              "dtbo: Cannot open file for writing: " + missing + "/dto-mmc1.dts\n");
}

TEST(DtboSources, RefusesTextThatWouldLeaveTheString)
{
    // The arguments end up between double quotes in the source. A quote would end that string, a
    // backslash would start an escape, and line breaks and control characters are refused as well.
    // Keys, values, words and the root device each have a case.
    const struct {
        const char *name;
        const char *root;
        ArgMap map;
        QStringList words;
    } cases[] = {
        {"quote in a value", "/dev/a", {{"foo", "x\"; evil = \"y"}}, {}},
        {"quote in a key", "/dev/a", {{"a\"b", "1"}}, {}},
        {"backslash in a word", "/dev/a", {{"a", "b"}}, {"x\\"}},
        {"line break in the root device", "/dev/a\n};", {}, {}},
        {"control character in a value", "/dev/a", {{"a", QString("b") + QChar(0x1b)}}, {}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "dto.dts";
        clear_log();
        EXPECT_FALSE(generate_core_dts(c.root, "/dev/b", q(path), "", "", c.map, c.words, false));
        // The path is never created in this loop, so a file found here means that a refused text
        // was written at least in part.
        EXPECT_FALSE(QFileInfo::exists(q(path)));
        const std::string log = log_text();
        // rfind with position 0 matches only at the start, so this tests that the log begins with
        // the prefix.
        EXPECT_EQ(log.rfind("dtbo: Refused kernel argument", 0), 0u) << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log; // one line, whatever the text held
    }

    // Other punctuation stays inside the string: compiled and read back literally.
    const std::string path = dir / "ok.dts";
    ASSERT_TRUE(generate_core_dts("/dev/a", "/dev/b", q(path), "", "", {{"foo", "a;b}{c&d$x'/*"}}, {}, false));
    std::string why, value;
    const std::string blob = compile_overlay(path, &why);
    ASSERT_FALSE(blob.empty()) << why;
    const std::string merged = apply_overlay(dir, make_base_dtb(dir), blob, &why);
    ASSERT_FALSE(merged.empty()) << why;
    ASSERT_TRUE(fdtget(merged, "/chosen", "bootargs_ext", "", &value));
    // With a user key and no user words the key is the last argument, and its value has no space,
    // so the text after the last space is the whole argument.
    EXPECT_EQ(value.substr(value.rfind(' ') + 1), "foo=a;b}{c&d$x'/*");
}

TEST(DtboSources, DebugLinesOnlyInDebugMode)
{
    TempDir dir;
    const DebugOn restored; // and the level before it back at the end, whatever fails
    for (int level : {0, 1}) {
        setDebugLevel(level);
        clear_log();
        // A user key, a user word and noData true make the call take the merged form, which has a
        // default and a user part for the debug lines to show.
        ASSERT_TRUE(generate_core_dts("/dev/a", "/dev/b", q(dir / "d.dts"), "", "", {{"k", "v"}}, {"quiet"}, true));
        if (level == 0) {
            EXPECT_EQ(log_text(), "");
            continue;
        }
        const std::string log = log_text();
        // Each text is searched for on its own, so neither the order of the lines nor other output
        // between them matters. The final one has no data argument because noData is set.
        for (const char *line :
             {"defArgsMap to str: cgroup_enable=cpuset\n", "defArgsMap to str: cgroup_enable=memory\n",
              "defArgsList to str: rw\n", "userArgsMap to str: k=v\n", "userArgsList to str: quiet\n",
              "bootargs in dtbo.img: cgroup_enable=cpuset cgroup_enable=memory cgroup_memory=1 consoleblank=0 "
              "root=/dev/a rootfstype=ext4 rw k=v quiet\n"})
            EXPECT_NE(log.find(line), std::string::npos) << line << "\nin\n" << log;
    }
}
