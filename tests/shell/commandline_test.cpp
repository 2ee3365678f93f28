// The command line of the real program: texts to the letter, exit statuses,
// and what reaches the rest of the program when it goes on to start.
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace testsupport;

namespace
{
struct ProgramRun {
    int status = -1;    // exit status; -1 while it still ran (then stopped by the test)
    std::string output; // standard error and output
};

class CommandLine : public ::testing::Test
{
protected:
    TempDir tmp{"cmdline"};
    std::string set = tmp / "sets/ubuntu";

    void SetUp() override
    {
        sh("mkdir -p " + shq(set + "/sub") + " " + shq(tmp / "runtime") + " " + shq(tmp / "work/rel/set") +
           " && chmod 700 " + shq(tmp / "runtime"));
        write_file(set + "/a.img", "a");
        write_file(set + "/b.img", "b");
        write_file(tmp / "card.conf", "[UI]\nscreenSizePercent=95\nwelcomeMessage=Hello, board\nhideMenuButton=yes\n"
                                      "hideStatusBar=0\n[General]\ndisableLowFormatting=true\n");
    }

    // Runs vellix; with untilStarted, waits for the start-up report of debug
    // mode and stops the program there.
    ProgramRun vellix(const std::vector<std::string> &args, bool untilStarted = false, const std::string &cwd = "",
                      const std::vector<std::pair<std::string, std::string>> &extraEnv = {})
    {
        QProcess p;
        ProgramRun run;
        if (!launch(p, args, untilStarted, cwd, extraEnv))
            return run;
        if (untilStarted) {
            waitUntilStarted(p, run);
            // The event loop runs: the program stays until it is told to go.
            p.waitForFinished(300);
            if (p.state() == QProcess::Running) {
                p.kill();
                p.waitForFinished(5000);
                run.output += p.readAll().toStdString();
                return run;
            }
        }
        // A guard only: a program held up (by a fifo, say) never ends by itself.
        const bool ended = p.waitForFinished(120000);
        if (!ended) {
            p.kill();
            p.waitForFinished(5000);
        }
        run.output += p.readAll().toStdString();
        if (ended)
            run.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        return run;
    }

    // Starts vellix in p; with debug, it reports its start-up state.
    bool launch(QProcess &p, const std::vector<std::string> &args, bool debug, const std::string &cwd = "",
                const std::vector<std::pair<std::string, std::string>> &extraEnv = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("debug_vellix"));
        env.remove(QStringLiteral("vellix_debug"));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(tmp.path()));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(tmp / "runtime"));
        if (debug)
            env.insert(QStringLiteral("debug_vellix"), QStringLiteral("1"));
        for (const auto &[name, value] : extraEnv)
            env.insert(QString::fromStdString(name), QString::fromStdString(value));
        QStringList list;
        for (const std::string &a : args)
            list << QString::fromStdString(a);
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QString::fromStdString(cwd.empty() ? tmp.path() : cwd));
        p.start(QString::fromStdString(SimBoard::vellix()), list);
        return p.waitForStarted(60000);
    }

    // Reads what a debug run prints until its start-up report is complete.
    static void waitUntilStarted(QProcess &p, ProgramRun &run)
    {
        QDeadlineTimer deadline(120000);
        while (!deadline.hasExpired() && p.state() == QProcess::Running &&
               run.output.find("Excluded files:") == std::string::npos) {
            p.waitForReadyRead(100);
            run.output += p.readAll().toStdString();
        }
    }

    // The generated configuration the program switched to, from its report.
    static std::string reportedConf(const std::string &out)
    {
        const std::string key = "Configuration file: \"";
        const size_t at = out.find(key);
        if (at == std::string::npos)
            return std::string();
        const size_t end = out.find('"', at + key.size());
        return out.substr(at + key.size(), end - at - key.size());
    }
};

std::string join(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return text;
}

const std::string kUsage = join({
    "------------------------------------------------------- ",
    "USAGE: vellix [-i, --install <arg>] ",
    " ",
    "OPTIONAL: ",
    "\"-i, --install <path>:  Install OS to eMMC Flash without UI operation\" ",
    "-e, --exclude <files>: Ignore certain files, multiple files separated by commas ",
    "--low-format:          Low format the flash before burning ",
    "--auto-exit:           Automatically exit velilx after burning or restoring ",
    "--disable-overlayfs:   Disable overlay filesystem ",
    "-c, --conf <arg>:      Set vellix configuration file ",
    "-l, --list-devices:    List the supported board models ",
    "-v, --version:         Output version information ",
    "-h, --help:            Show this usage ",
    "-g, --gui:             Start vellix gui ",
    " ",
});
const std::string kVersion = "\"v1.5 b260402\" \n";
} // namespace

TEST_F(CommandLine, EndsWithTextAndStatus)
{
    const std::string missing = tmp / "nowhere";
    const struct {
        std::vector<std::string> args;
        std::string output;
        int status;
    } cases[] = {
        {{"-h"}, kUsage, 0},
        {{"--help"}, kUsage, 0},
        {{"-h", "-v"}, kVersion, 0},
        {{"-v", "-h"}, kUsage, 0},
        {{"--version"}, kVersion, 0},
        {{"-platform", "offscreen", "-v"}, kVersion, 0}, // Qt's own options never reach the passes
        {{"-g", "-v"}, kVersion, 0},
        {{"--low-format", "-g"}, "Error: unknow args:  \"--low-format\" \n", 2},
        {{"-l", "-g"}, "Error: unknow args:  \"-l\" \n", 2},
        {{"-l", "-g", "-v"}, kVersion, 0},
        {{"-i"}, "Error: missing args, please specify the path where the img files is located. \n", 2},
        // No set to install: the unattended run fails, as the README says.
        {{"-i", missing}, "Error: not a directory or file:  \"" + missing + "\" \n", 1},
        {{"-i", set, "-i", set}, "Error: unknow args:  \"-i\" \n", 2},
        {{"-e", "a.img"}, "Error: you did not specify the --install parameter. \n", 2},
        {{"-i", set, "-e"}, "Error: missing args, you need to specify the files to exclude. \n", 2},
        {{"-i", set, "-e", "/elsewhere/a.img"}, "Error: the file to be excluded must be in  \"" + set + "\" . \n", 2},
        {{"-i", set, "-e", "a.img,sub"}, "Error: file only, but it is a directory:  \"" + set + "/sub\" . \n", 2},
        {{"-i", set, "-e", "c.img"}, "Error: file not found:  \"" + set + "/c.img\" . \n", 2},
        {{"-c"}, "Error: missing args, please specify config filename. \n", 2},
        {{"-c", missing}, "Error: file not found:  \"" + missing + "\" \n", 2},
        {{"-c", tmp / "card.conf", "-x"}, "Error: unknow args:  \"-x\" \n", 2},
        {{"-c", set, "-i"}, "Error: missing args, please specify the path where the img files is located. \n", 2},
        {{"install"}, "Error: unknow args:  \"install\" \n", 2},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        const ProgramRun run = vellix(c.args);
        EXPECT_EQ(run.output, c.output);
        EXPECT_EQ(run.status, c.status);
    }
    // Nothing ran far enough to write a configuration.
    std::string leftovers;
    sh("ls " + shq(tmp.path()) + " | grep vellix-conf", &leftovers);
    EXPECT_EQ(leftovers, "");
}

TEST_F(CommandLine, BoardListIsTheBoardTable)
{
    const ProgramRun run = vellix({"--list-devices"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output.rfind("\"{{ Currently supported boards:\" \n", 0), 0u) << run.output;
    EXPECT_NE(run.output.find("\"==== RK3568\" \n\"\tKelvra-W8L\" \n"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("RaspberryPi"), std::string::npos) << "another vendor's boards are not listed";
    EXPECT_EQ(run.output.substr(run.output.size() - 6), "\"}}\" \n");
}

TEST_F(CommandLine, DebugSwitches)
{
    const struct {
        const char *debugVellix, *vellixDebug;
        std::string before; // what comes before the version
    } cases[] = {
        {"1", nullptr, "# DebugMode(Vellix): On \n"},
        {nullptr, "2", "# DebugMode(Vellix): On \n# DebugMode(LCD4USB): On \n"},
        {"0", "-3", ""},
        {"yes", "", ""},
        {"1", "1", "# DebugMode(Vellix): On \n# DebugMode(Vellix): On \n"},
    };
    for (const auto &c : cases) {
        std::vector<std::pair<std::string, std::string>> env;
        if (c.debugVellix)
            env.emplace_back("debug_vellix", c.debugVellix);
        if (c.vellixDebug)
            env.emplace_back("vellix_debug", c.vellixDebug);
        const ProgramRun run = vellix({"-v"}, false, "", env);
        EXPECT_EQ(run.output, c.before + kVersion) << (c.debugVellix ? c.debugVellix : "-");
        EXPECT_EQ(run.status, 0);
    }
    // The start line of the log, with the build's date and time.
    const std::string log = read_file(tmp / "vellix-gui.log");
    EXPECT_TRUE(testing::internal::RE::PartialMatch(
        log, testing::internal::RE("^vellix-gui started \\(build: ... .. ...., ..:..:..\\)\\.\n")))
        << log;
}

TEST_F(CommandLine, AFifoAtTheLogPathHoldsNothingUp)
{
    ASSERT_EQ(mkfifo((tmp / "vellix-gui.log").c_str(), 0600), 0);
    // Held up by the fifo, the program would never end by itself (status -1).
    const ProgramRun run = vellix({"-v"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.output, kVersion);
}

TEST_F(CommandLine, GoesOnToStartWithWhatItWasGiven)
{
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> lines; // expected in the start-up report
        std::string autoStart;          // of the generated configuration; "-": none generated
    } cases[] = {
        {{}, {"Configuration file: \"/mnt/sdcard/vellix.conf\" ", "Low format: false Overlayfs disabled: false "}, "-"},
        {{"-g", "--low-format"}, {"Low format: true Overlayfs disabled: false "}, "-"},
        {{"--disable-overlayfs", "-c", tmp / "card.conf"},
         {"Configuration file: \"" + tmp / "card.conf" + "\" ", "Low format: false Overlayfs disabled: true "},
         "-"},
        {{"-e", "a.img,,b.img, ./a.img", "-i", set}, {"Excluded files: \"a.img\" \"b.img\" \"a.img\" "}, set},
        {{"-i", set, "-e", ",,,"}, {"Excluded files: "}, set},
        {{"-i", set, "-e", set + "/b.img, ., .."}, {"Excluded files: \"b.img\" "}, set},
        {{"--auto-exit"}, {}, ""},
    };
    for (const auto &c : cases) {
        std::string label;
        for (const std::string &a : c.args)
            label += a + " ";
        SCOPED_TRACE(label);
        const ProgramRun run = vellix(c.args, true);
        EXPECT_EQ(run.status, -1) << "the program should still run: " << run.output;
        for (const std::string &line : c.lines)
            EXPECT_NE(run.output.find(line + "\n"), std::string::npos) << line << " in:\n" << run.output;
        const std::string conf = reportedConf(run.output);
        if (c.autoStart == "-")
            continue;
        const std::string text = read_file(conf);
        EXPECT_NE(text.find("\nautoStart=" + c.autoStart + "\n"), std::string::npos) << text;
    }
}

TEST_F(CommandLine, UnattendedConfiguration)
{
    // --auto-exit alone: empty autoStart, the later autoExit line says true;
    // no card file: empty texts and false flags.
    ProgramRun run = vellix({"--auto-exit"}, true);
    std::string conf = reportedConf(run.output);
    ASSERT_FALSE(conf.empty()) << run.output;
    EXPECT_EQ(conf.rfind(tmp.path() + "/vellix-conf-", 0), 0u) << conf;
    std::string text = read_file(conf);
    for (const char *line :
         {"\nautoStart=\n", "\nautoExit=false\n\n; Don't", "\nautoExit=true\n\n[UI]\n", "\nscreenSizePercent=\n",
          "\nwelcomeMessage=\n", "\nhideMenuButton=false\n", "\ndisableLowFormatting=false\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    // A directory of its own, private, holding a new file of ours.
    struct stat dir {
    };
    ASSERT_EQ(lstat(conf.substr(0, conf.rfind('/')).c_str(), &dir), 0);
    EXPECT_EQ(dir.st_mode & 0777, 0700u);
    struct stat file {
    };
    ASSERT_EQ(lstat(conf.c_str(), &file), 0);
    EXPECT_TRUE(S_ISREG(file.st_mode));

    // -i with the -c file: its [UI] values and disableLowFormatting carried over,
    // a comma in the welcome text kept; a relative path kept as typed.
    run = vellix({"-c", tmp / "card.conf", "-i", "rel/set"}, true, tmp / "work");
    conf = reportedConf(run.output);
    text = read_file(conf);
    for (const char *line :
         {"\nautoStart=rel/set\n", "\nautoExit=false\n\n[UI]\n", "\nscreenSizePercent=95\n",
          "\nwelcomeMessage=\"Hello, board\"\n", "\nhideMenuButton=true\n", "\nhideBackupAndRestoreButton=false\n",
          "\nhideStatusBar=false\n", "\ndisableLowFormatting=true\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;

    // A link planted where a fixed name would have been is never followed.
    sh("ln -s " + shq(tmp / "victim") + " " + shq(tmp / "vellix.conf"));
    run = vellix({"-i", set}, true);
    EXPECT_NE(reportedConf(run.output), tmp / "vellix.conf");
    EXPECT_NE(sh("test -e " + shq(tmp / "victim")), 0);
}

// What a run leaves in TMPDIR while it runs: its scratch folder, the console
// socket and the key files of the console's shared memory.
TEST_F(CommandLine, AKilledRunsLeftoversGoAtTheNextStartARunningOnesStay)
{
    const auto leftovers = [this] {
        std::string names;
        sh("cd " + shq(tmp.path()) + " && ls -A | grep -E '^(vellix-conf-|vellix-gui$|qipc_)' | sort", &names);
        return names;
    };
    const auto folders = [this] {
        std::string names;
        sh("cd " + shq(tmp.path()) + " && ls -d vellix-conf-* 2>/dev/null", &names);
        return names;
    };
    const auto folderOf = [](const std::string &out) {
        const std::string conf = reportedConf(out);
        return conf.substr(0, conf.rfind('/'));
    };

    const ProgramRun killed = vellix({"--auto-exit"}, true); // SIGKILL once started
    ASSERT_EQ(killed.status, -1) << killed.output;
    const std::string killedFolder = folderOf(killed.output);
    ASSERT_EQ(access(killedFolder.c_str(), F_OK), 0) << leftovers();
    const std::string left = leftovers();
    EXPECT_NE(left.find("vellix-gui\n"), std::string::npos) << left;
    EXPECT_NE(left.find("qipc_sharedmemory_"), std::string::npos) << left;

    QProcess running;
    ProgramRun runningRun;
    ASSERT_TRUE(launch(running, {"--auto-exit"}, true));
    waitUntilStarted(running, runningRun);
    ASSERT_EQ(running.state(), QProcess::Running) << runningRun.output;
    const std::string runningFolder = folderOf(runningRun.output);
    EXPECT_EQ(folders(), runningFolder.substr(runningFolder.rfind('/') + 1) + "\n");

    // A second program started and killed while the first runs leaves the
    // first one's folder alone.
    const ProgramRun second = vellix({"--auto-exit"}, true);
    const std::string secondFolder = folderOf(second.output);
    ASSERT_NE(secondFolder, runningFolder) << second.output;
    EXPECT_EQ(access(runningFolder.c_str(), F_OK), 0);
    EXPECT_EQ(access((runningFolder + "/vellix.conf").c_str(), F_OK), 0);

    // Ended by a stop signal, the first takes its own away, and what it took
    // over from the killed run with it.
    running.terminate();
    ASSERT_TRUE(running.waitForFinished(30000));
    EXPECT_EQ(leftovers(), secondFolder.substr(secondFolder.rfind('/') + 1) + "\n");

    // The next start removes the killed second one's folder.
    QProcess last;
    ProgramRun lastRun;
    ASSERT_TRUE(launch(last, {"--auto-exit"}, true));
    waitUntilStarted(last, lastRun);
    EXPECT_EQ(access(secondFolder.c_str(), F_OK), -1);
    last.terminate();
    ASSERT_TRUE(last.waitForFinished(30000));
    EXPECT_EQ(leftovers(), "");
}

// An unattended run whose scratch folder cannot take its configuration
// (full, read-only, missing) ends at once with 1 and names the file and
// the reason; it never goes on without the set and the exit it was given.
TEST_F(CommandLine, AnUnattendedRunWhoseConfigurationCannotBeWrittenExitsWithItsReason)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    const std::string full = tmp / "full", readOnly = tmp / "read-only";
    ASSERT_EQ(sh("mkdir -p " + shq(full) + " " + shq(readOnly) + " && mount -t tmpfs -o size=64k tmpfs " + shq(full) +
                 " && mount -t tmpfs -o ro tmpfs " + shq(readOnly)),
              0);
    // Filled to the last byte: a folder can still be made, no text written.
    sh("dd if=/dev/zero of=" + shq(full + "/filler") + " bs=4k 2>/dev/null");
    const struct {
        const char *what;
        std::string dir;
        const char *reason;
    } cases[] = {
        {"full", full, "No space left on device"},
        {"read-only", readOnly, "Read-only file system"},
        {"missing", tmp / "gone", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const ProgramRun run = vellix({"-i", set, "--auto-exit"}, false, "", {{"TMPDIR", c.dir}});
        EXPECT_EQ(run.status, 1) << run.output;
        const std::string head = "Error: fail to write the configuration file:  \"" + c.dir + "/vellix-conf-";
        EXPECT_NE(run.output.find(head), std::string::npos) << run.output;
        EXPECT_NE(run.output.find(std::string("/vellix.conf\" \"") + c.reason), std::string::npos) << run.output;
    }
    sh("umount " + shq(full) + " " + shq(readOnly));
}
