// Every test process works in a folder of its own, vellix-test-XXXXXX in
// the TMPDIR it was started with (/tmp without one),
// that it marks as in use for as long as it lives. What a process attaches
// or lays (loop devices, simulated boards) is backed by files in that
// folder, so a run that was killed before it could take them down is known
// by a folder whose mark nobody holds any longer.
#pragma once

#include <string>

namespace testsupport
{

// Where the run folders are made: TMPDIR, or /tmp without one.
std::string run_folder_base();

// Makes this process's folder below run_folder_base() and holds its mark
// until the process ends; "" when no folder could be made.
std::string make_run_folder();

// Takes down what killed runs left: their simulated boards, the loop devices
// backed by files in their folders, and the folders. Runs still alive (a
// second copy of the suite) and loop devices of anyone else are not touched.
// Only as root.
void reclaim_killed_runs();

} // namespace testsupport
