// The configuration file: its template, values that must not add keys, and
// the readers of the screen size, HDMI and low-format switch.
#include "board/boardtype.h"
#include "board/globals.h"
#include "shell/vellixconf.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace testsupport;

namespace
{
// A board of this name, the running one while it lives.
struct NamedBoard : FakeBoard {
    // The base class fills in the board first; the body then replaces its name, which the template
    // tests vary to get a file with or without the [UI] part.
    explicit NamedBoard(const char *name) : FakeBoard("RK3568") { info.BoardName = QString::fromLatin1(name); }
};

// Points the configuration name at a private file while it lives.
class ConfFile
{
public:
    // The folder is a member with its own initialiser, so it exists before this body asks for the
    // path.
    ConfFile() { setVellixConfFileName(q(path())); }
    // The name is global to the process. An empty one brings back the default, so later tests do
    // not look for a file in this folder.
    ~ConfFile() { setVellixConfFileName(QString()); }
    std::string path() const { return dir / "vellix.conf"; }
    void write(const std::string &text) const { write_file(path(), text); }

private:
    TempDir dir{"conf"};
};

// Splits at line feeds and marks a last line that lacks one, so a missing final line end fails the
// comparison: "a\nb" gives "a" and "b<no line end>", while "a\n" gives just "a". Empty text gives
// no lines.
std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    if (start < text.size())
        out.push_back(text.substr(start) + "<no line end>");
    return out;
}

// The part written for each board in the template test, compared character by character, so the
// blanks at the ends of some comment lines count. The values match that test's arguments, except
// autoExit, which is false here although true is passed.
const std::vector<std::string> kHead = {
    "; This is the vellix configuration file.",
    "; See https://vellix.example.org/docs/configuration for detailed information.",
    "",
    "[General]",
    "; Automate OS installation at system startup,",
    "; Use the \"autoStart\" field to specify the image path or RAW image file, ",
    "; The RAW image file can be a gzip compressed file, ",
    "; The RAW image file extension must be \".raw\" or \".gz\", ",
    "; Available values: ubuntu, /mnt/udisk/debian",
    "autoStart=/mnt/udisk/debian",
    "",
    "; If the \"autoExit\" field set to true, the vellix-gui will automatically exit after burning or restoring is "
    "completed,",
    "; You can do something else after burning or restoring by modifying /opt/run-vellix.sh.",
    "autoExit=false",
    "",
    "; Don't erase the flash before burning, useful if you only want to update part of the system files",
    "disableLowFormatting=true",
    "",
};
} // namespace

TEST(VellixConf, TemplateLineForLine)
{
    ConfFile conf;
    // The longer file repeats autoExit in the same section, this time with the value passed in,
    // and then adds [UI]. The first entry stays in the file, so what a reader gets depends on the
    // later one.
    std::vector<std::string> full = kHead;
    for (const char *l :
         {"; If the \"autoExit\" set to true, the vellix-gui will automatically exit after burning or "
          "restoring is completed,",
          "; You can do something else after burning or restoring by modifying /opt/run-vellix.sh.", "autoExit=true",
          "", "[UI]", "; HDMI overscan option, examples:", ";     screenSizePercent=auto", ";     screenSizePercent=90",
          "screenSizePercent=90", "", "welcomeMessage=Welcome to the lab", "hideMenuButton=true",
          "hideBackupAndRestoreButton=false", "hideStatusBar=true"})
        full.push_back(l);
    // expected is a reference, so full and kHead must outlive the table.
    const struct {
        const char *board;
        const std::vector<std::string> &expected;
        bool autoExitReads;
    } cases[] = {
        {"Kelvra-W8L", full, true},
        {"Kelvra-W4F-Plus", kHead, false}, // no [UI], and autoExit stays false
        {"kelvra-w6lu", kHead, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.board);
        NamedBoard board(c.board);
        // The old file has a section and a key the template lacks; if the writer appended or
        // merged instead of replacing, they would show up in the comparison.
        conf.write("old text that must go\n[Other]\nkey=1\n");
        genVellixConf(q(conf.path()), QStringLiteral("ubuntu, /mnt/udisk/debian"), QStringLiteral("/mnt/udisk/debian"),
                      true, QStringLiteral("90"), QStringLiteral("Welcome to the lab"), true, false, true, true);
        EXPECT_EQ(lines(read_file(conf.path())), c.expected);
        QSettings s(q(conf.path()), QSettings::IniFormat);
        // With autoExit twice in one section, QSettings returns the later value: true for the long
        // file, false for the short one. The second entry and [UI] come together, so one flag
        // serves both checks.
        EXPECT_EQ(s.value(QStringLiteral("autoExit")).toBool(), c.autoExitReads);
        EXPECT_EQ(s.childGroups().contains(QStringLiteral("UI")), c.autoExitReads);
    }
    // A file that cannot be opened is simply not written.
    genVellixConf(q(conf.path() + "/in-a-file"), QString(), QString(), false, QString(), QString(), false, false, false,
                  false);
}

TEST(VellixConf, HostileValuesComeBackUnchangedAndAddNoKey)
{
    ConfFile conf;
    NamedBoard board("Kelvra-W8L");
    // Each of these could be misread if written as it is: a line break would start a new line and
    // perhaps a new key, a leading "@" marks a typed value in QSettings, an unquoted comma makes a
    // list, outer blanks are trimmed and a backslash starts an escape.
    const QStringList values = {
        QStringLiteral("line\nhideMenuButton=true"),
        QStringLiteral("cr\r[UI]\rhideStatusBar=true"),
        QStringLiteral("[General]"),
        QStringLiteral("key=value"),
        QStringLiteral("; not a comment"),
        QStringLiteral("\"quoted\""),
        QStringLiteral("@Variant(broken)"),
        QStringLiteral("Hello, board, again"),
        QStringLiteral("  padded  "),
        QStringLiteral("back\\slash\\n"),
        QStringLiteral("tab\tand\x01control"),
        QStringLiteral("Grüße ✓ 板"),
        QStringLiteral("#hash and ;semicolon"),
        QStringLiteral("/mnt/udisk/set with blanks/"),
    };
    // Keys of [General] are listed without a section name, as QSettings reports them. An extra key
    // means that a value broke out of its line.
    const QStringList expectedKeys = {
        QStringLiteral("autoExit"),
        QStringLiteral("autoStart"),
        QStringLiteral("disableLowFormatting"),
        QStringLiteral("UI/hideBackupAndRestoreButton"),
        QStringLiteral("UI/hideMenuButton"),
        QStringLiteral("UI/hideStatusBar"),
        QStringLiteral("UI/screenSizePercent"),
        QStringLiteral("UI/welcomeMessage"),
    };
    for (const QString &v : values) {
        SCOPED_TRACE(v.toStdString());
        // The value under test goes into three keys and also into the list of available images,
        // which is written in a comment line. The text before it there tries to end that comment
        // with both kinds of line break.
        genVellixConf(q(conf.path()), QStringLiteral("a\nautoExit=true\r[UI]\n") + v, v, false, v, v, false, false,
                      false, false);
        const std::string text = read_file(conf.path());
        // In the comment each line break turns into a blank, so "a\nautoExit=true\r[UI]\n" stays
        // on one line. Otherwise autoExit=true would be read as a setting.
        EXPECT_NE(text.find("; Available values: a autoExit=true [UI] "), std::string::npos) << text;
        QSettings s(q(conf.path()), QSettings::IniFormat);
        QStringList keys = s.allKeys();
        // Both lists are sorted, so the order in which the keys are stored does not matter.
        keys.sort();
        QStringList sortedExpected = expectedKeys;
        sortedExpected.sort();
        EXPECT_EQ(keys, sortedExpected) << text;
        EXPECT_EQ(s.value(QStringLiteral("autoStart")).toString(), v) << text;
        EXPECT_EQ(s.value(QStringLiteral("UI/welcomeMessage")).toString(), v) << text;
        // The writer does not require a number here: this key brings back arbitrary text unchanged
        // too.
        EXPECT_EQ(s.value(QStringLiteral("UI/screenSizePercent")).toString(), v) << text;
        // The flags were passed as false, and some of the values spell out these very keys with
        // true, so a true here would come from inside a text.
        EXPECT_FALSE(s.value(QStringLiteral("UI/hideMenuButton")).toBool());
        EXPECT_FALSE(s.value(QStringLiteral("UI/hideStatusBar")).toBool());
        EXPECT_FALSE(s.value(QStringLiteral("autoExit")).toBool());
    }
}

TEST(VellixConf, TextWrittenByHandWithCommas)
{
    ConfFile conf;
    // Without quotes, QSettings splits such a value at the comma into a list, and a plain
    // toString() of a list with two entries is empty. vellixConfText has to join the pieces again
    // with a comma and a blank.
    conf.write("autoStart=sets/one, two\n[UI]\nwelcomeMessage=Hello, board\n");
    QSettings s(q(conf.path()), QSettings::IniFormat);
    EXPECT_EQ(vellixConfText(s, QStringLiteral("UI/welcomeMessage")), "Hello, board");
    EXPECT_EQ(vellixConfText(s, QStringLiteral("autoStart")), "sets/one, two");
    // The fallback is for a key that is absent.
    EXPECT_EQ(vellixConfText(s, QStringLiteral("UI/missing"), QStringLiteral("auto")), "auto");
}

TEST(VellixConf, NameRule)
{
    // An empty name selects vellix.conf under gSDCardPath; a name that is set is used as it
    // stands, and configFilePath follows it. Clearing it first makes the test independent of what
    // ran before.
    setVellixConfFileName(QString());
    EXPECT_EQ(getVellixConfFileName(), gSDCardPath + QStringLiteral("/vellix.conf"));
    setVellixConfFileName(QStringLiteral("/run/other.conf"));
    EXPECT_EQ(getVellixConfFileName(), "/run/other.conf");
    EXPECT_EQ(configFilePath(), "/run/other.conf");
    // Leaves the default in place for the tests that follow.
    setVellixConfFileName(QString());
}

TEST(VellixConf, ScreenSizeAndHDMI)
{
    FakeSysRoot root;
    ConfFile conf;
    // A number from 0 to 100 is used as it is. With no file, no [UI] key or "auto" in any case,
    // HDMI decides: 90 when connected, otherwise 100. Other text, an empty value included, keeps
    // the current size. That is 77 in each row, a number the other outcomes do not give, so the
    // result shows which way was taken. In the fourth row the DRM file says disconnected and
    // outweighs the switch file's 1, giving 100.
    const struct {
        const char *file;     // nullptr: no configuration file
        const char *drm, *sw; // HDMI status files; nullptr: absent
        int current, expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, 77, 100},
        {nullptr, "connected\n", nullptr, 77, 90},
        {"[UI]\nscreenSizePercent=AUTO\n", " Connected \n", nullptr, 77, 90},
        {"[UI]\nscreenSizePercent=auto\n", "disconnected\n", "1\n", 77, 100}, // the DRM file decides
        {"[UI]\n", nullptr, " 1 \n", 77, 90},
        {"[UI]\n", nullptr, "0\n", 77, 100},
        {"[UI]\nscreenSizePercent=95\n", "connected\n", nullptr, 77, 95},
        {"[UI]\nscreenSizePercent=0\n", nullptr, nullptr, 77, 0},
        {"[UI]\nscreenSizePercent=100\n", nullptr, nullptr, 77, 100},
        {"[UI]\nscreenSizePercent=101\n", nullptr, nullptr, 77, 77},
        {"[UI]\nscreenSizePercent=95%\n", nullptr, nullptr, 77, 77},
        {"[UI]\nscreenSizePercent=-5\n", nullptr, nullptr, 77, 77},
        {"[UI]\nscreenSizePercent=\n", nullptr, nullptr, 77, 77},
        {"screenSizePercent=50\n", nullptr, nullptr, 77, 100}, // only the [UI] key counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.file ? c.file : "no file") + "|" + (c.drm ? c.drm : "-") + "|" +
                     (c.sw ? c.sw : "-"));
        // nullptr in a row means absent, so files from the row before must go. The path lies under
        // the fake root, so the machine's own /sys is not touched.
        sh("rm -rf " + shq(root / "/sys/class") + " " + shq(conf.path()));
        if (c.file)
            conf.write(c.file);
        if (c.drm)
            root.write("/sys/class/drm/card0-HDMI-A-1/status", c.drm);
        if (c.sw)
            root.write("/sys/class/switch/hdmi/state", c.sw);
        EXPECT_EQ(readScreenSizePercent(c.current), c.expected);
    }
}

TEST(VellixConf, LowFormatForbidden)
{
    ConfFile conf;
    // A missing file, an empty value and a key placed under [UI] leave low formatting allowed;
    // "yes" forbids it just as "true" does.
    const struct {
        const char *text; // nullptr: no file
        bool expected;
    } cases[] = {
        {nullptr, false},
        {"disableLowFormatting=true\n", true},
        {"disableLowFormatting=yes\n", true},
        {"disableLowFormatting=FALSE\n", false},
        {"disableLowFormatting=0\n", false},
        {"disableLowFormatting=\n", false},
        {"[UI]\ndisableLowFormatting=true\n", false},
    };
    for (const auto &c : cases) {
        // Without this the first row could not stand for a missing file if one were left over, and
        // no row should depend on the one before.
        sh("rm -rf " + shq(conf.path()));
        if (c.text)
            conf.write(c.text);
        EXPECT_EQ(globalIsDisabledLowFormatInConf(), c.expected) << (c.text ? c.text : "no file");
    }
    // The last row left a file at this path, and mkdir would fail on it, so it is removed first.
    // The path then exists but cannot be read as a file, which must count as no setting.
    sh("rm -f " + shq(conf.path()) + " && mkdir " + shq(conf.path()));
    EXPECT_FALSE(globalIsDisabledLowFormatInConf()) << "a directory is no configuration file";
}
