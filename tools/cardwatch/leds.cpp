/*
 * Drives LED patterns by writing trigger names and delays into sysfs attributes. Each pattern
 * function hands a NULL-terminated list of LED names to a helper that loops over it, and write_led
 * builds the path, puts the root in front and writes the value. The root is static state, so a
 * change affects later calls only.
 */
#include "tools/cardwatch/leds.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static char root_dir[4096] = "";

void cardwatch_set_root(const char *root)
{
    snprintf(root_dir, sizeof root_dir, "%s", root ? root : "");
}

// The path below the root; "" when it does not fit.
static void rooted(char *buf, size_t len, const char *path)
{
    // snprintf returns the length the full path would need, so a result equal to len already means
    // a lost last character.
    if ((size_t)snprintf(buf, len, "%s%s", root_dir, path) >= len)
        buf[0] = '\0';
}

// Uses the path as given: callers that want the root in front apply rooted first.
int writeFile(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    close(fd);
    return n == (ssize_t)len ? 0 : -1;
}

static const char *const kStatusLeds[] = {"status_led", "sys_led", NULL};
static const char *const kNetworkLeds[] = {"wan_led", "lan_led", "lan1_led", "lan2_led", NULL};

static void write_led(const char *led, const char *attribute, const char *value)
{
    char abs[256], path[4096 + 256];
    snprintf(abs, sizeof abs, "/sys/class/leds/%s/%s", led, attribute);
    rooted(path, sizeof path, abs);
    // The result is ignored, so one absent LED does not keep the loops from reaching the rest.
    writeFile(path, value);
}

static void set_led_triggers(const char *const *leds, const char *trigger)
{
    for (const char *const *led = leds; *led; led++)
        write_led(*led, "trigger", trigger);
}

// The kernel makes delay_off and delay_on only while the timer trigger is
// on, so the trigger goes first.
static void set_led_timer(const char *const *leds, const char *off_ms, const char *on_ms)
{
    for (const char *const *led = leds; *led; led++) {
        write_led(*led, "trigger", "timer");
        write_led(*led, "delay_off", off_ms);
        write_led(*led, "delay_on", on_ms);
    }
}

void setStatusLEDAlwayOn()
{
    set_led_triggers(kStatusLeds, "default-on");
}

void setStatusLEDSlowFlash()
{
    set_led_timer(kStatusLeds, "1000", "1000");
}

void setStatusLEDQuickFlash()
{
    // One cycle takes 130 ms, a little under eight flashes a second.
    set_led_timer(kStatusLeds, "50", "80");
}

void setStatusLEDHeartbeat()
{
    set_led_triggers(kStatusLeds, "heartbeat");
}

void setNetworkLEDAlwayOff()
{
    set_led_triggers(kNetworkLeds, "none");
}

void setNetworkLEDAlwayOn()
{
    set_led_triggers(kNetworkLeds, "default-on");
}

void renew_logfile()
{
    char path[4096 + 32];
    rooted(path, sizeof path, "/tmp/cardwatch.log");
    if (path[0] && access(path, F_OK) == 0)
        unlink(path);
}
