// The scripts that prepare a medium for backups: the USB drive gets a new
// table with one partition and ext4, the installer card's first partition
// is grown to the end of the card and gets exFAT. Each script is written
// new into a private folder, run, mirrored on the console and removed.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

// The device names one script works on, as the board services give them.
struct FormatDevices {
    QString disk;       // "/dev/sda", "/dev/mmcblk0"
    QString partition;  // its first partition, "/dev/sda1", "/dev/mmcblk0p1"
    QString mountPoint; // where the first partition is mounted (card: mounted again after)
    bool mounted = false;
};

// The lines of each script. Every device name enters through shell_quote,
// and the first failing command ends the script with its status.
QStringList usbDriveFormatScript(const FormatDevices &devices);
QStringList tfCardFormatScript(const FormatDevices &devices);

// The devices of the running board: the USB drive, or the installer card.
// False when the drive is not there; the script would name "/dev/" alone.
bool usbDriveFormatDevices(FormatDevices *devices);
bool tfCardFormatDevices(FormatDevices *devices);

// Runs a script file with /bin/bash (in the script dialog, on the board)
// and gives its exit status, or RunCmdThread::kNoExitCode when it gave none
// (killed, or bash did not start).
using FormatScriptRunner = std::function<int(const QString &title, const QString &scriptPath)>;

// Writes the script as <scratch>/<private folder>/<scriptName>, shows the
// console's start screen, runs it, shows the end screen with the result,
// and removes the script and its folder. Returns the runner's result, or
// kFormatNotRun when the script could not be written (nothing else happens
// then).
constexpr int kFormatNotRun = -2;
int runFormatScript(const QString &title, const QString &scriptName, const QStringList &lines,
                    const FormatScriptRunner &runner);

// The console screen that ends a format: "Finish", or why it failed.
QStringList formatEndScreen(const QString &title, const QString &result);
