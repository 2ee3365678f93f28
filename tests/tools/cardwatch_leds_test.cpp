// cardwatch's LED patterns and log renewal on a root of our own.
#include "tools/cardwatch/leds.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

using testsupport::exists;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

namespace
{
// The root while it lives.
struct Root {
    // The member dir is complete before this body runs, although it is declared further down.
    Root() { cardwatch_set_root(dir.path().c_str()); }
    // Runs before dir is destroyed, so the root is reset while its directory still exists.
    ~Root() { cardwatch_set_root(nullptr); }
    std::string led(const std::string &name, const char *attribute) const
    {
        return dir / ("/sys/class/leds/" + name + "/" + attribute);
    }
    TempDir dir{"cwroot"};
};
} // namespace

TEST(CardwatchLeds, EachPatternWritesItsAttributesToTheLedsThatExist)
{
    // status_led with the timer attributes, sys_led with its trigger only,
    // lan_led and lan2_led for the network; every other LED is missing.
    const std::vector<std::pair<std::string, const char *>> present = {
        {"status_led", "trigger"}, {"status_led", "delay_off"}, {"status_led", "delay_on"},
        {"sys_led", "trigger"},    {"lan_led", "trigger"},      {"lan2_led", "trigger"},
    };
    // A case names just the files that get text. The timer patterns therefore list both delays for
    // status_led but the trigger alone for sys_led, which has no delay files here.
    const struct {
        const char *what;
        std::function<void()> set;
        std::map<std::string, std::string> written; // "<led>/<attribute>" -> text; the rest stay empty
    } cases[] = {
        {"status always on",
         setStatusLEDAlwayOn,
         {{"status_led/trigger", "default-on"}, {"sys_led/trigger", "default-on"}}},
        {"slow flash",
         setStatusLEDSlowFlash,
         {{"status_led/trigger", "timer"},
          {"status_led/delay_off", "1000"},
          {"status_led/delay_on", "1000"},
          {"sys_led/trigger", "timer"}}},
        {"quick flash",
         setStatusLEDQuickFlash,
         {{"status_led/trigger", "timer"},
          {"status_led/delay_off", "50"},
          {"status_led/delay_on", "80"},
          {"sys_led/trigger", "timer"}}},
        {"heartbeat", setStatusLEDHeartbeat, {{"status_led/trigger", "heartbeat"}, {"sys_led/trigger", "heartbeat"}}},
        {"network off", setNetworkLEDAlwayOff, {{"lan_led/trigger", "none"}, {"lan2_led/trigger", "none"}}},
        {"network on", setNetworkLEDAlwayOn, {{"lan_led/trigger", "default-on"}, {"lan2_led/trigger", "default-on"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new root for each pattern: text left by the one before could otherwise pass for this
        // one's.
        Root root;
        for (const auto &[led, attribute] : present) {
            testsupport::sh("mkdir -p " + testsupport::shq(root.dir / ("/sys/class/leds/" + led)));
            write_file(root.led(led, attribute), "");
        }
        c.set();
        // Compares all the files present, not just those the pattern should write. "network off"
        // must thus leave status_led/trigger empty, and a write to the wrong LED fails here.
        for (const auto &[led, attribute] : present) {
            const std::string key = led + "/" + attribute;
            const auto it = c.written.find(key);
            EXPECT_EQ(read_file(root.led(led, attribute)), it == c.written.end() ? "" : it->second) << key;
        }
        // Writing to an LED that is not there must not make its folder.
        for (const char *missing : {"user_led", "led1", "wan_led", "lan1_led"})
            EXPECT_FALSE(exists(root.dir / (std::string("/sys/class/leds/") + missing))) << missing;
        // sys_led does exist, so a careless open for writing could create this file in its folder;
        // the two timer patterns are the ones that try it.
        EXPECT_FALSE(exists(root.led("sys_led", "delay_on"))) << "created";
    }
}

// The JSON file next to the log has the same stem, so a removal by pattern would take it too. The
// second call covers a first run, when there is no log yet.
TEST(CardwatchLeds, RenewLogfileRemovesOnlyTheLog)
{
    Root root;
    testsupport::sh("mkdir -p " + testsupport::shq(root.dir / "/tmp"));
    write_file(root.dir / "/tmp/cardwatch.log", "old run\n");
    ASSERT_TRUE(exists(root.dir / "/tmp/cardwatch.log"));
    write_file(root.dir / "/tmp/cardwatch.json", "{}");
    renew_logfile();
    EXPECT_FALSE(exists(root.dir / "/tmp/cardwatch.log"));
    EXPECT_TRUE(exists(root.dir / "/tmp/cardwatch.json"));
    renew_logfile(); // nothing to remove
    EXPECT_FALSE(exists(root.dir / "/tmp/cardwatch.log"));
}
