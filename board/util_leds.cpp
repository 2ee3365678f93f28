/*
 * Sets the board's status and network LEDs by writing trigger names and delays to the kernel's LED
 * class files. Each call goes through a whole list of possible LED names, and Util::writeFile
 * skips those the board does not have.
 */
#include "board/util.h"

#include "board/seams.h"

namespace
{
const char *const statusLEDs[] = {"user_led", "status_led", "sys_led", "led1", "led2", "led3"};
const char *const networkLEDs[] = {"wan_led", "lan_led", "lan1_led", "lan2_led"};

QString ledDir(const char *name)
{
    // The trailing slash lets callers append the attribute name directly.
    return QString::fromStdString(seam_path(std::string("/sys/class/leds/") + name + "/"));
}

template <size_t N> void setTrigger(const char *const (&leds)[N], const char *trigger)
{
    // An LED has one trigger at a time, so writing a new one also ends an earlier flash.
    for (const char *led : leds)
        Util::writeFile(ledDir(led) + QStringLiteral("trigger"), QString::fromLatin1(trigger));
}

// The kernel creates delay_on and delay_off only while the timer trigger is
// active, so the trigger goes first.
template <size_t N> void setFlash(const char *const (&leds)[N], const char *offMs, const char *onMs)
{
    for (const char *led : leds) {
        const QString dir = ledDir(led);
        Util::writeFile(dir + QStringLiteral("trigger"), QStringLiteral("timer"));
        Util::writeFile(dir + QStringLiteral("delay_off"), QString::fromLatin1(offMs));
        Util::writeFile(dir + QStringLiteral("delay_on"), QString::fromLatin1(onMs));
    }
}
} // namespace

void Util::setStatusLEDAlwaysOn()
{
    setTrigger(statusLEDs, "default-on");
}

void Util::setStatusLEDSlowFlash()
{
    setFlash(statusLEDs, "1000", "1000");
}

void Util::setStatusLEDQuickFlash()
{
    // Milliseconds, off time first: 50 dark and 80 lit make a 130 ms cycle, between seven and
    // eight flashes a second.
    setFlash(statusLEDs, "50", "80");
}

void Util::setStatusLEDHeartbeat()
{
    setTrigger(statusLEDs, "heartbeat");
}

void Util::setNetworkLEDAlwayOff()
{
    setTrigger(networkLEDs, "none");
}

void Util::setNetworkLEDAlwayOn()
{
    setTrigger(networkLEDs, "default-on");
}
