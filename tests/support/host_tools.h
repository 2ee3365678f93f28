// Finds the programs that tests call, also where a user's PATH does not look:
// Debian keeps sfdisk, mkfs.ext4, losetup and many more in the sbin folders.
#pragma once

#include <string>

namespace testsupport
{

// Full path of the program, from PATH first and then the sbin folders;
// empty when it is nowhere.
std::string find_tool(const std::string &name);

// The program ready for a command line: its quoted full path, or the bare
// name when it is nowhere, so that the command fails saying what is missing.
std::string tool(const std::string &name);

// Appends the sbin folders that PATH lacks to this process's PATH, so that
// every command a fixture runs (and every program it starts) finds mke2fs,
// sfdisk, losetup and the like as root's PATH would. Called once at the
// start of every test executable.
void add_sbin_folders_to_path();

} // namespace testsupport

// Skips the current test with a reason unless the program can be found.
#define VELLIX_REQUIRE_TOOL(name)                                                                                      \
    do {                                                                                                               \
        if (testsupport::find_tool(name).empty())                                                                      \
            GTEST_SKIP() << "needs " << (name) << " (run scripts/setup)";                                              \
    } while (0)
