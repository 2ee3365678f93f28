/*
 * Each Util LED setter is run against a fake /sys/class/leds tree, and inotify shows which
 * attribute files it wrote and in what order. FakeLeds fills the tree first and watches each LED
 * directory afterwards. Its writes() call then drains the queued events, so every table case sees
 * just the writes made since the case before it. Comparing the tree before and after shows that no
 * file was created on the way.
 */
#include "board/util.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <map>
#include <sys/inotify.h>
#include <unistd.h>

using namespace testsupport;

namespace
{
// A fake LED class directory that records, in order, every attribute
// written (closed after writing) and lists every file in it.
class FakeLeds
{
public:
    explicit FakeLeds(const std::map<std::string, std::vector<std::string>> &leds)
    {
        // Non-blocking, so that the read() in writes() fails once the queue is empty and ends its
        // loop. A blocking descriptor would hang the test there.
        fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        for (const auto &[led, attributes] : leds) {
            root.mkdir("/sys/class/leds/" + led);
            for (const std::string &a : attributes)
                root.write("/sys/class/leds/" + led + "/" + a, "old");
            // Watched only after the files exist, so the "old" contents written above raise no
            // event.
            int wd = inotify_add_watch(fd, (root / ("/sys/class/leds/" + led)).c_str(), IN_CLOSE_WRITE);
            names[wd] = led;
        }
    }
    ~FakeLeds() { close(fd); }

    // "led/attribute=content" per write since the last call.
    std::vector<std::string> writes()
    {
        std::vector<std::string> seen;
        // inotify hands over packed records, so the buffer must be aligned for the struct that the
        // cast below reads.
        alignas(struct inotify_event) char buf[8192];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            for (char *p = buf; p < buf + n;) {
                auto *e = reinterpret_cast<struct inotify_event *>(p);
                const std::string file = names[e->wd] + "/" + e->name;
                // The content is read when the queue is drained, not when the write happened. Had
                // one setter written an attribute twice, both values would not show.
                seen.push_back(file + "=" + read_file(root / ("/sys/class/leds/" + file)));
                // Records vary in size: e->len counts the name together with its padding.
                p += sizeof(struct inotify_event) + e->len;
            }
        }
        return seen;
    }
    std::string content(const std::string &file) const { return read_file(root / ("/sys/class/leds/" + file)); }
    std::string tree() const { return tree_of(root / "/sys/class/leds"); }

private:
    FakeSysRoot root;
    int fd = -1;
    std::map<int, std::string> names;
};

using Writes = std::vector<std::string>;
} // namespace

TEST(Leds, WritesInOrderOnlyIntoExistingAttributes)
{
    const std::vector<std::string> all = {"trigger", "delay_off", "delay_on"};
    // status_led lacks the timer trigger (no delay files); led3 only has a trigger.
    FakeLeds leds({{"user_led", all}, {"status_led", {"trigger"}}, {"led3", all}, {"lan1_led", all}, {"wan_led", {}}});
    const std::string before = leds.tree();

    // The trigger comes before the delays because on a real system the timer trigger is what
    // brings the delay files into being. wan_led has no attributes and so appears in no list.
    const struct {
        void (*set)();
        Writes expected;
    } cases[] = {
        {Util::setStatusLEDQuickFlash,
         {"user_led/trigger=timer", "user_led/delay_off=50", "user_led/delay_on=80", "status_led/trigger=timer",
          "led3/trigger=timer", "led3/delay_off=50", "led3/delay_on=80"}},
        {Util::setStatusLEDSlowFlash,
         {"user_led/trigger=timer", "user_led/delay_off=1000", "user_led/delay_on=1000", "status_led/trigger=timer",
          "led3/trigger=timer", "led3/delay_off=1000", "led3/delay_on=1000"}},
        {Util::setStatusLEDHeartbeat,
         {"user_led/trigger=heartbeat", "status_led/trigger=heartbeat", "led3/trigger=heartbeat"}},
        {Util::setStatusLEDAlwaysOn,
         {"user_led/trigger=default-on", "status_led/trigger=default-on", "led3/trigger=default-on"}},
        {Util::setNetworkLEDAlwayOff, {"lan1_led/trigger=none"}},
        {Util::setNetworkLEDAlwayOn, {"lan1_led/trigger=default-on"}},
    };
    for (const auto &c : cases) {
        c.set();
        EXPECT_EQ(leds.writes(), c.expected);
    }
    EXPECT_EQ(leds.tree(), before) << "no LED or attribute may be created";

    // Slow after quick flash leaves one second each way; heartbeat then changes the trigger only.
    Util::setStatusLEDQuickFlash();
    Util::setStatusLEDSlowFlash();
    Util::setStatusLEDHeartbeat();
    EXPECT_EQ(leds.content("user_led/delay_off"), "1000");
    EXPECT_EQ(leds.content("user_led/delay_on"), "1000");
    EXPECT_EQ(leds.content("user_led/trigger"), "heartbeat");
}
