// cardwatch's LED patterns and its log file, reached through sysfs and
// /tmp below a root that is "/" except in tests.
#pragma once

// Writes the text into a file that must exist already (sysfs attributes,
// the SysRq trigger): a missing LED is skipped rather than created. 0 when
// the whole text was written, -1 otherwise.
int writeFile(const char *path, const char *text);

// Status LEDs status_led and sys_led; network LEDs wan_led, lan_led,
// lan1_led and lan2_led.
void setStatusLEDAlwayOn();
void setStatusLEDSlowFlash();
void setStatusLEDQuickFlash();
void setStatusLEDHeartbeat();
void setNetworkLEDAlwayOff();
void setNetworkLEDAlwayOn();

// Deletes /tmp/cardwatch.log when it exists.
void renew_logfile();

// The directory that stands for "/" in the paths above; nullptr or ""
// restores "/". For tests.
void cardwatch_set_root(const char *root);
