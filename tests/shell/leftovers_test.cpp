// The scratch folders of a run: held while it runs, and those that killed
// runs left removed at the next start.
#include "shell/leftovers.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

using namespace testsupport;

TEST(ScratchLeftovers, OnlyFoldersThatNoRunningProgramHoldsAreRemoved)
{
    TempDir base("leftovers");
    const QString basePath = QString::fromStdString(base.path());
    HeldScratchFolder running;
    ASSERT_TRUE(running.make(basePath, kConfScratchPrefix));
    const std::string runningName = running.path().mid(basePath.size() + 1).toStdString();
    EXPECT_EQ(runningName.rfind("vellix-conf-", 0), 0u) << runningName;
    write_file(running.path().toStdString() + "/vellix.conf", "autoStart=\n");

    // What a killed run left: its folder with the configuration and the
    // settings' lock file.
    sh("mkdir " + shq(base / "vellix-conf-Ab12Cd"));
    write_file(base / "vellix-conf-Ab12Cd/vellix.conf", "x");
    write_file(base / "vellix-conf-Ab12Cd/vellix.conf.lock", "");
    // Kept: other names, a file, a link by such a name and what it leads
    // to, and a folder holding a folder (not one of ours).
    sh("mkdir " + shq(base / "vellix-conf-abc") + " " + shq(base / "vellix-conf-abcdefg") + " " +
       shq(base / "other-abcdef") + " " + shq(base / "target") + " " + shq(base / "vellix-conf-nested") + " " +
       shq(base / "vellix-conf-nested/inner"));
    write_file(base / "target/keep", "keep");
    // The folder that stays keeps its files too.
    write_file(base / "vellix-conf-nested/vellix.conf", "mine");
    write_file(base / "vellix-conf-file01", "x");
    ASSERT_EQ(symlink((base / "target").c_str(), (base / "vellix-conf-link01").c_str()), 0);

    EXPECT_EQ(removeUnheldScratchFolders(basePath, kConfScratchPrefix), 1);
    std::string listing;
    sh("cd " + shq(base.path()) + " && ls -A | LC_ALL=C sort", &listing);
    std::vector<std::string> kept = {"other-abcdef",       "target",
                                     "vellix-conf-abc",    "vellix-conf-abcdefg",
                                     "vellix-conf-file01", "vellix-conf-link01",
                                     "vellix-conf-nested", runningName};
    std::sort(kept.begin(), kept.end());
    std::string expected;
    for (const std::string &name : kept)
        expected += name + "\n";
    EXPECT_EQ(listing, expected);
    EXPECT_EQ(read_file(running.path().toStdString() + "/vellix.conf"), "autoStart=\n");
    EXPECT_EQ(read_file(base / "target/keep"), "keep");
    EXPECT_EQ(read_file(base / "vellix-conf-nested/vellix.conf"), "mine");

    // A folder of the run's that holds a folder (a mount point left there,
    // say) stays whole when the run ends.
    HeldScratchFolder holding;
    ASSERT_TRUE(holding.make(basePath, kConfScratchPrefix));
    const std::string holdingPath = holding.path().toStdString();
    sh("mkdir " + shq(holdingPath + "/mnt"));
    write_file(holdingPath + "/vellix.conf", "x");
    holding.remove();
    EXPECT_EQ(read_file(holdingPath + "/vellix.conf"), "x");
    sh("rm -rf " + shq(holdingPath));

    // The run's own folder goes when the run ends.
    const std::string runningPath = running.path().toStdString();
    running.remove();
    EXPECT_NE(access(runningPath.c_str(), F_OK), 0);
    EXPECT_EQ(removeUnheldScratchFolders(basePath, kConfScratchPrefix), 0);
}
