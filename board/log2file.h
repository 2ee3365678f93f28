// The installer's plain-text log of its low-level work.
#pragma once

// Appends the printf-formatted message to the log file exactly as given: no
// time stamp, no line end. A file that cannot be opened, or anything at the
// path that is not a regular file, costs the message.
void log2file(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The two rules that set the steps apart in the log.
constexpr char LOG_RULE_64[] = "----------------------------------------------------------------\n";
constexpr char LOG_RULE_77[] = "-----------------------------------------------------------------------------\n";
