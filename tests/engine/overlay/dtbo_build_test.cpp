/*
 * Runs build_dtbo_img from end to end and checks its return code, the log text, the image it
 * leaves and the folders around it. The usual order is a fresh BuildEnv, which points the scratch
 * folder at a temporary one and empties the log, then any fakes or old image, then the build and
 * the checks. Finished images go through expect_image, which applies the blobs to a base tree and
 * judges the merged result. Scratch folder, PATH and log are shared by the whole process, so
 * BuildEnv and ScopedPath put back the folder and the path in their destructors.
 */
#include "board/seams.h"
#include "engine/overlay/rebuild_dtbo.h"
#include "tests/engine/engine_support.h"
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QDir>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;
using namespace dtbocheck;
using enginetest::clear_log;
using enginetest::log_text;

namespace
{

using ArgMap = QMap<QString, QString>;

bool ends_with(const std::string &text, const std::string &tail)
{
    // The size test comes first because the subtraction is unsigned: with a 2-byte text and a
    // 3-byte tail it would wrap to a huge position and compare would throw.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Hidden entries are included so that a leftover dot file shows up too, and sorting by name lets
// callers compare with a fixed vector. A folder that does not exist also gives an empty list.
std::vector<std::string> listing(const std::string &dir, const QString &filter = "*")
{
    std::vector<std::string> names;
    for (const QString &name :
         QDir(q(dir)).entryList({filter}, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name))
        names.push_back(name.toStdString());
    return names;
}

// A build's surroundings: its own scratch base, our mkdtimg first on PATH
// (beside any fakes a case adds), a folder for the output, a clean log.
struct BuildEnv {
    BuildEnv()
    {
        seam_set_scratch_dir(scratch.path().c_str());
        // A constructor cannot use the ASSERT macros, which return from the function, so a failed
        // link is recorded and the test goes on.
        if (symlink(mkdtimg_path().c_str(), (tools.dir() + "/mkdtimg").c_str()) != 0)
            ADD_FAILURE() << "cannot link mkdtimg";
        clear_log();
    }
    // The body runs before the members are destroyed, so the scratch setting has left the
    // temporary folder by the time that folder's object goes.
    ~BuildEnv() { seam_set_scratch_dir(saved.c_str()); }
    // The pattern matches the dtbo.XXXXXX template the build gives to mkdtemp. It looks only in
    // this object's own scratch base, so a test that points the build elsewhere must list that
    // folder itself.
    std::vector<std::string> workDirs() const { return listing(scratch.path(), "dtbo.*"); }

    // Initialised before the constructor body changes the setting, so it holds the folder that was
    // in force earlier.
    std::string saved = seam_scratch_dir();
    TempDir scratch{"scratch"};
    FakeTools tools;
    TempDir out{"out"};
};

// Replaces the whole search path while it lives.
class ScopedPath
{
public:
    // The old value is copied before setenv runs, as the pointer from getenv may not outlive that
    // call. An unset PATH becomes an empty string, since std::string cannot be built from null.
    explicit ScopedPath(const std::string &path) : old(getenv("PATH") ? getenv("PATH") : "")
    {
        setenv("PATH", path.c_str(), 1);
    }
    ~ScopedPath() { setenv("PATH", old.c_str(), 1); }

private:
    std::string old;
};

// Applies every blob of the image onto a base tree and checks the root it
// hands the kernel, its console and the reboot-mode node.
void expect_image(const std::string &imagePath, const std::vector<std::string> &roots, const std::string &console,
                  bool rebootMode)
{
    DtImage img;
    std::string why;
    ASSERT_TRUE(parse_dt_image(read_file(imagePath), &img, &why)) << why;
    // The loop indexes entries by position in roots, so the counts must agree before it starts.
    ASSERT_EQ(img.entries.size(), roots.size());
    TempDir work("apply");
    const std::string base = make_base_dtb(work);
    for (size_t i = 0; i < roots.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const std::string blob = work / ("entry" + std::to_string(i) + ".dtbo");
        write_file(blob, img.entries[i].blob);
        // Each round overwrites the same merged file in the work folder, so its properties are
        // read before the next blob is applied.
        const std::string merged = apply_overlay(work, base, blob, &why);
        ASSERT_FALSE(merged.empty()) << why;
        std::string args, mode;
        ASSERT_TRUE(fdtget(merged, "/chosen", "bootargs_ext", "", &args));
        // rfind with position 0 is a prefix test. The " rw " after the root ends the device name,
        // so an expected /dev/sda8 does not accept /dev/sda80.
        EXPECT_EQ(args.rfind("root=" + roots[i] + " rw ", 0), 0u) << args;
        // Padding both sides with spaces matches the console as a whole word, even as the last
        // argument: "consoleblank=0" does not match "consoleblank=01".
        EXPECT_NE((" " + args + " ").find(" " + console + " "), std::string::npos) << args;
        // The base tree has the reboot-mode node but no mode-fastboot, so a successful read means
        // the overlay added it and a failed read is the right answer for the other SoCs.
        EXPECT_EQ(fdtget(merged, "/reboot-mode", "mode-fastboot", "x", &mode), rebootMode);
        if (rebootMode) {
            EXPECT_EQ(mode, "5242c303");
        }
    }
}

} // namespace

TEST(DtboBuild, BuildsTheImageForEachSocFamily)
{
    // The length of roots also fixes how many blobs the image must hold: three for RK3576, two for
    // the rest. SoC names appear in upper and lower case, so the build has to take both.
    const struct {
        const char *soc;
        bool mainline;
        std::vector<std::string> roots; // one overlay per boot medium, in image order
        std::string console;
        bool rebootMode;
    } cases[] = {
        {"RK3576", false, {"/dev/mmcblk2p8", "/dev/mmcblk0p8", "/dev/sda8"}, "consoleblank=0", false},
        {"rk3588", true, {"/dev/mmcblk2p8", "/dev/mmcblk0p8"}, "consoleblank=0", true}, // flag ignored
        {"RK3399", true, {"/dev/mmcblk2p8", "/dev/mmcblk1p8"}, "console=ttyS2,1500000", true},
        {"rk3328", false, {"/dev/mmcblk2p8", "/dev/mmcblk0p8"}, "console=ttyFIQ0", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.soc);
        BuildEnv env;
        const std::string output = env.out / "dtbo.img";
        ASSERT_EQ(build_dtbo_img(c.soc, q(output), c.mainline, "", "", {}, {}, false), 0) << log_text();
        expect_image(output, c.roots, c.console, c.rebootMode);
        EXPECT_EQ(log_text(), "");
        EXPECT_TRUE(env.workDirs().empty()); // removed after success
    }
}

TEST(DtboBuild, PathsWithShellCharactersStayLiteral)
{
    BuildEnv env;
    // If a shell expanded this name or the folder below, the embedded command would create a file
    // called pwned, which the last two checks look for.
    const std::string scratch = env.scratch / "scr a;b'c $(touch pwned)";
    const std::string folder = env.out / "set dir; touch pwned 'q";
    ASSERT_EQ(sh("mkdir -p -- " + shq(scratch) + " " + shq(folder)), 0);
    // Moves the build one level below env's scratch base, which is why the leftovers are checked
    // with listing(scratch) and not workDirs().
    seam_set_scratch_dir(scratch.c_str());
    const std::string name = "dtbo img;'x.img";
    write_file(folder + "/" + name, "the image the set came with");

    ASSERT_EQ(build_dtbo_img("rk3568", q(folder + "/" + name), false, "", "", {}, {}, false), 0) << log_text();
    expect_image(folder + "/" + name, {"/dev/mmcblk2p8", "/dev/mmcblk0p8"}, "consoleblank=0", true);
    EXPECT_EQ(listing(folder), std::vector<std::string>{name}); // replaced in place, no temporary left
    EXPECT_TRUE(listing(scratch).empty());
    EXPECT_EQ(listing(env.scratch.path(), "pwned"), std::vector<std::string>{});
    EXPECT_EQ(listing(env.out.path(), "pwned"), std::vector<std::string>{});
}

TEST(DtboBuild, MissingToolsOnThePath)
{
    std::string dtc;
    ASSERT_EQ(sh("command -v dtc", &dtc), 0);
    // Drops the newline that command -v prints, which would otherwise become part of the link
    // target. With no other character, npos + 1 is 0 and the string is emptied.
    dtc.erase(dtc.find_last_not_of('\n') + 1);
    // The first two rows give the same result with and without mkdtimg, which shows that dtc is
    // looked up first; -2 is reached only once dtc has been found.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> present; // name, target
        int32_t result;
        const char *log;
    } cases[] = {
        {"neither", {}, -1, "dtbo: Command not found: dtc\n"},
        {"mkdtimg only", {{"mkdtimg", mkdtimg_path()}}, -1, "dtbo: Command not found: dtc\n"},
        {"dtc only", {{"dtc", dtc}}, -2, "dtbo: Command not found: mkdtimg\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BuildEnv env;
        TempDir bin("bin");
        for (const auto &[name, target] : c.present)
            ASSERT_EQ(symlink(target.c_str(), (bin / name).c_str()), 0);
        // Hides the mkdtimg link that env made as well, so the build sees just the tools in bin.
        // Being declared last, it is destroyed first and restores PATH while env still exists.
        ScopedPath path(bin.path());
        EXPECT_EQ(build_dtbo_img("rk3588", q(env.out / "dtbo.img"), false, "", "", {}, {}, false), c.result);
        EXPECT_EQ(log_text(), c.log);
        EXPECT_TRUE(env.workDirs().empty()); // nothing created
    }
}

TEST(DtboBuild, FailuresKeepTheOldImageAndLeaveNoWorkingDirectory)
{
    const std::string old = "the image the set came with";
    // The rows fail at successive stages, from SoC choice (-4) and source generation (-5) through
    // dtc (-7) to placing the output (-8). In the injection row the value closes its quoted string
    // and starts a new property. The short copy writes 8 bytes and still exits 0, so the exit
    // status alone cannot reveal it.
    const struct {
        const char *name;
        const char *soc;
        ArgMap args;
        std::function<void(BuildEnv &)> arrange;
        bool outputFolderMissing;
        int32_t result;
        // Empty stands for the copy failure message, which contains the output path and so can
        // only be put together once env exists.
        std::string logTail;
    } cases[] = {
        {"SoC without a generator", "RK3288", {}, nullptr, false, -4, "dtbo: Does not support CPU: RK3288\n"},
        {"argument that would inject a property",
         "rk3588",
         {{"foo", "x\"; injected = \"y"}},
         nullptr,
         false,
         -5,
         "dtbo: Failed to gen_core_dts\n"},
        {"dtc rejects a source",
         "rk3588",
         {},
         [](BuildEnv &env) { env.tools.add("dtc", "exit 1"); },
         false,
         -7,
         "dtbo: Failed to gen dtbo.img, unknow reason.\n"},
        {"output folder missing", "rk3588", {}, nullptr, true, -8, "dtbo: Failed to gen dtbo.img, unknow reason.\n"},
        {"copy fails", "rk3588", {}, [](BuildEnv &env) { env.tools.add("cp", "exit 1"); }, false, -8, ""},
        {"copy cut short",
         "rk3588",
         {},
         [](BuildEnv &env) { env.tools.add("cp", "head -c 8 -- \"$3\" > \"$4\"; exit 0"); },
         false,
         -8,
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BuildEnv env;
        // Fakes have to be in place before the build looks for its tools. An empty std::function
        // tests false, so rows with nullptr skip this.
        if (c.arrange)
            c.arrange(env);
        const std::string output = c.outputFolderMissing ? env.out / "missing/dtbo.img" : env.out / "dtbo.img";
        if (!c.outputFolderMissing)
            write_file(output, old);

        EXPECT_EQ(build_dtbo_img(c.soc, q(output), false, "", "", c.args, {}, false), c.result);
        const std::string log = log_text();
        const std::string tail = c.logTail.empty() ? "dtbo: Failed to copy dtbo.img to " + output + "\n" : c.logTail;
        // Only the end of the log is compared, so earlier lines may be there; the full log is
        // printed on a mismatch.
        EXPECT_TRUE(ends_with(log, tail)) << log;
        if (!c.outputFolderMissing) {
            EXPECT_EQ(read_file(output), old);
            // The old image must be the sole entry, so a partly written temporary beside it fails
            // the test too.
            EXPECT_EQ(listing(env.out.path()), std::vector<std::string>{"dtbo.img"});
        }
        EXPECT_TRUE(env.workDirs().empty()) << "working directory left behind";
    }
}

TEST(DtboBuild, NoWorkingDirectory)
{
    BuildEnv env;
    // The folder is never created, so mkdtemp has no parent to work in. Both tools are found,
    // which lets the build get past -1 and -2 to this step.
    const std::string base = env.scratch / "absent";
    seam_set_scratch_dir(base.c_str());
    EXPECT_EQ(build_dtbo_img("rk3588", q(env.out / "dtbo.img"), false, "", "", {}, {}, false), -3);
    EXPECT_EQ(log_text(), "dtbo: Failed to mkdtemp: " + base + "/dtbo.XXXXXX\n");
}

// A board's minimal system has the tools the script names and little more:
// the compare and the replacing rename are the program's own.
TEST(DtboBuild, TheScriptNeedsNoToolBeyondThoseItNames)
{
    BuildEnv env;
    TempDir bin("bin");
    ASSERT_EQ(symlink(mkdtimg_path().c_str(), (bin / "mkdtimg").c_str()), 0);
    // The tools are located while the full PATH is still in force, then linked into bin.
    for (const char *tool : {"dtc", "cp", "rm", "touch", "chmod"}) {
        std::string where;
        ASSERT_EQ(sh(std::string("command -v ") + tool, &where), 0) << tool;
        where.erase(where.find_last_not_of('\n') + 1);
        ASSERT_EQ(symlink(where.c_str(), (bin / tool).c_str()), 0) << tool;
    }
    const std::string output = env.out / "dtbo.img";
    write_file(output, "the image the set came with");
    {
        // The block ends before expect_image because that runs fdtoverlay and fdtget, which bin
        // does not hold. The destructor also restores PATH if the assertion returns early.
        ScopedPath path(bin.path());
        ASSERT_EQ(build_dtbo_img("rk3568", q(output), false, "", "", {}, {}, false), 0) << log_text();
    }
    expect_image(output, {"/dev/mmcblk2p8", "/dev/mmcblk0p8"}, "consoleblank=0", true);
    EXPECT_EQ(listing(env.out.path()), std::vector<std::string>{"dtbo.img"});
    EXPECT_TRUE(env.workDirs().empty());
}
