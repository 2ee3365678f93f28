// The fields of /proc/self/mountinfo and /proc/swaps as the kernel writes
// them: a blank, tab, line feed or backslash in a name stands as an octal
// escape, so that a line splits at its blanks.
#pragma once

#include <string>

// The octal escapes of a field (\040 for a blank, \134 for a backslash)
// undone; any other backslash stays as it is.
std::string mount_field_unescape(const std::string &field);
