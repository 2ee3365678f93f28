// Steps of the installer's start-up that every program hosting its main
// window takes the same way.
#pragma once

// Scratch files and the log go to the directory that TMPDIR names, when it
// names one; otherwise they stay in /tmp.
void useScratchDirFromEnvironment();

// Reads the onboard flash's partition labels and file-system types, and the
// OS they make out, into the process-wide values: at start-up and whenever
// the flash may have been rewritten.
void readOnboardFlashPartitions();
