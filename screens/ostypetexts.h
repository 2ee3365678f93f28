// The texts that name an OS type on the install screens, the USB panel and
// the console: one row per type, so that a new type is named everywhere.
#pragma once

struct OSTypeTexts {
    const char *title;             // the installation summary's title
    const char *lcdSummary;        // the panel's line under the summary ("" for none)
    const char *installing;        // the detail screen's title while installing
    const char *lcdInstalling;     // the panel's title while installing
    const char *consoleInstalling; // the console's title while installing
};

// The texts of OS types 0 to 15; nullptr for any other.
const OSTypeTexts *osTypeTexts(int osType);
