// The installer's own fixed command lines (reboot, poweroff), run through
// the shell on the GUI thread.
#pragma once

// Runs command with system(); one that could not even be started is
// reported in debug mode only.
void runSystemCommand(const char *command);
