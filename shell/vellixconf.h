// The installer's configuration file: its template and the readers that the
// main window and the installation summary share.
#pragma once

#include <QSettings>
#include <QString>

// Writes the commented template to fileName, replacing what is there. Values
// are written in the settings class's own quoted form, so that reading the
// file back gives each value unchanged and nothing else. False, with the
// reason in *error (when given), when the file could not be written whole.
bool genVellixConf(const QString &fileName, const QString &availableValues, const QString &autoStart, bool autoExit,
                   const QString &screenSizePercent, const QString &welcomeMessage, bool hideMenuButton,
                   bool hideBackupAndRestoreButton, bool hideStatusBar, bool disableLowFormatting,
                   QString *error = nullptr);

// The top-level disableLowFormatting of the configuration file in use; false
// when the file is missing or not a regular file.
bool globalIsDisabledLowFormatInConf();

// The screen size in per cent that [UI] screenSizePercent asks for: 100, or 90
// with HDMI connected, for "auto" or no file; a number up to 100 as given;
// current when the value does not read.
int readScreenSizePercent(int current);

// Whether an HDMI display is connected, from the DRM or the switch status file.
bool isHDMILinked();

// A text key as written by hand: a value with an unquoted comma comes back
// from the INI reader as a list and is joined again with ", ".
QString vellixConfText(const QSettings &settings, const QString &key, const QString &fallback = QString());
