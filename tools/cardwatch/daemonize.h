// Detaching cardwatch from its caller, and its log.
#pragma once

// Detaches the process: new session, second child, root directory, every
// descriptor closed and 0, 1, 2 on /dev/null, system log opened. Failures
// are printed with the name and end the process with status 1.
void daemonize(const char *name);

// Prints to standard output before the process has detached; afterwards
// appends the message to /tmp/cardwatch.log (dropped when it cannot open).
void cardwatch_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
