// The installer's own fixed command lines (reboot, poweroff), run through
// the shell on the GUI thread. Only literal lines of the program come here:
// nothing from media, settings or typed text is ever part of a command.
#pragma once

// Runs command with system(); one that could not even be started is
// reported in debug mode only.
void runSystemCommand(const char *command);
