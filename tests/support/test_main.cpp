// Common entry of the test executables: Qt runs offscreen, what killed runs
// left attached is taken down, and every process gets its own TMPDIR (see
// run_folders.h), log file, scratch base and claims' lock folder, and as root
// its own System V IPC: shared-memory keys are made from the inode of a file
// in TMPDIR, and two test processes' files can give the same key.
#include "board/globals.h"
#include "board/seams.h"
#include "tests/support/run_folders.h"
#include "tests/support/support.h"

#include <QApplication>
#include <QFont>
#include <cstdlib>
#include <sched.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // A user's PATH often lacks the sbin folders, where the fixtures' tools are.
    testsupport::add_sbin_folders_to_path();
    if (geteuid() == 0)
        unshare(CLONE_NEWIPC); // without it, as a user, runs only risk a rare collision
    // A run killed earlier left its loop devices attached; this one may need them.
    testsupport::reclaim_killed_runs();
    const std::string dir = testsupport::make_run_folder();
    const bool haveDir = !dir.empty();
    if (haveDir) {
        setenv("TMPDIR", dir.c_str(), 1);
        seam_set_log_path((dir + "/vellix-gui.log").c_str());
        seam_set_scratch_dir(dir.c_str());
        // The claims' lock folder too: never the host's own.
        seam_set_lock_parent(dir.c_str());
    }
    testing::InitGoogleTest(&argc, argv);
    int rc;
    {
        QApplication app(argc, argv);
        // The program's own font, so that what the tests measure and draw is
        // what the panel shows.
        QApplication::setFont(
            QFont(QString::fromLatin1(kProgramFontFamily), kProgramFontPointSize, QFont::Normal, false));
        rc = RUN_ALL_TESTS();
    }
    if (haveDir)
        testsupport::sh("rm -rf -- " + testsupport::shq(dir));
    return rc;
}
