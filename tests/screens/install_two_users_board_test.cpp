// Two installers of two users on one flash: one run as root, whose claims
// live in /run/vellix, and one run by a user of the disk group (the flash's
// node 0660 root:disk), whose claims live in that user's runtime folder, so
// that their lock files never meet. Started together, round after round on
// one board, exactly one of them writes and the other is refused; so is a
// third one, of the refused one's user, started while the first sits in
// its last step, where only the lock on the disk's node still holds the
// flash. The flash then holds the winner's set alone.
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QDeadlineTimer>
#include <QThread>

#include <gtest/gtest.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;
using testsupport::SimBoard;
using testsupport::SimBoardOptions;

namespace
{
constexpr int kRounds = 12;
constexpr int kRootMiB = 2;
// The user: a number that names nobody on this machine, so that nothing of
// the machine's own is this user's.
constexpr uid_t kUser = 47213;

bool waitFor(const std::function<bool()> &done, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    return true;
}

// A boot region and a root file system region of random bytes, and an
// environment file, so that an h3 board's installation ends with its
// environment step.
void laySet(const std::string &dir, const std::string &title)
{
    ASSERT_EQ(sh("mkdir -p " + shq(dir) + " && head -c 1M /dev/urandom >" + shq(dir + "/boot.img") + " && head -c " +
                 std::to_string(kRootMiB) + "M /dev/urandom >" + shq(dir + "/rootfs.img")),
              0);
    testsupport::write_file(dir + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n"
                                                  "flash=mmc,0:rootfs:ext4:0x400000,0x4000000:rootfs.img;\n");
    testsupport::write_file(dir + "/info.conf", "title=" + title + "\n");
    testsupport::write_file(dir + "/env.conf", "bootargs=console=ttyS0\n");
}

// Whether the flash holds the set's images where its layout puts them.
bool holdsSet(const std::string &flash, const std::string &dir)
{
    return sh("cmp -s -n 1048576 -i 1048576:0 " + shq(flash) + " " + shq(dir + "/boot.img")) == 0 &&
           sh("cmp -s -n " + std::to_string(kRootMiB * MiB) + " -i 4194304:0 " + shq(flash) + " " +
              shq(dir + "/rootfs.img")) == 0;
}

// Requests of other processes that wait for the lock of a file, as the
// kernel lists them.
int lockWaiters(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return -1;
    char id[64];
    snprintf(id, sizeof id, " %02x:%02x:%llu ", major(st.st_dev), minor(st.st_dev),
             static_cast<unsigned long long>(st.st_ino));
    std::istringstream lines(testsupport::read_file("/proc/locks"));
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos)
            ++n;
    return n;
}

// One installer on the board, its files below the board's /tmp: its own
// folder (TMPDIR, XDG_RUNTIME_DIR: its log, scratch and claims) /tmp/<name>,
// its output /tmp/<name>.out, its status /tmp/<name>.status once it has
// ended, and /tmp/<name>/step once it has written the flash and reached its
// environment step, which goes on when /tmp/release appears.
struct Installer {
    std::string name;
    bool user = false;
    const SimBoard *board = nullptr;

    std::string outside(const std::string &suffix) const { return board->tmpDir() + "/" + name + suffix; }
    std::string out() const { return testsupport::read_file(outside(".out")); }
    std::string status() const { return testsupport::read_file(outside(".status")); }
    bool ended() const { return !status().empty(); }
    bool wrote() const { return testsupport::exists(outside("/step")); }
    // Started, as root or as the user with the disk group besides its own,
    // with the set; when gated, once it gets a shared lock of /tmp/gate.
    bool start(const std::string &fakes, gid_t disk, const std::string &set, bool gated) const
    {
        const std::string dir = "/tmp/" + name;
        const std::string id = std::to_string(kUser);
        const std::string as =
            user ? "setpriv --reuid=" + id + " --regid=" + id + " --groups=" + std::to_string(disk) + " -- " : "";
        const std::string program = std::string(gated ? "flock -s /tmp/gate true && " : "") + "exec " +
                                    shq(SimBoard::vellix()) + " -i " + shq(set) + " --auto-exit";
        const std::string run = "cd / && " + as + "env TMPDIR=" + dir + " XDG_RUNTIME_DIR=" + dir +
                                " VELLIX_TEST_STEP=" + dir + "/step QT_QPA_PLATFORM=offscreen PATH=" + shq(fakes) +
                                ":$PATH sh -c " + shq(program) + " >" + dir + ".out 2>&1 </dev/null; echo $? >" + dir +
                                ".status";
        const std::string own = user ? "chown " + id + ":" + id + " " + dir + " && " : "";
        return board->runInside("rm -rf " + dir + " " + dir + ".out " + dir + ".status && mkdir -m 700 " + dir +
                                " && " + own + "(" + run + ") >/dev/null 2>&1 </dev/null &") == 0;
    }
    std::string who() const { return user ? "user" : "root"; }
    std::string report() const { return name + " (" + who() + "), status " + status() + ":\n" + out(); }
};

bool refused(const Installer &run)
{
    const std::string out = run.out();
    const std::string status = run.status();
    return !status.empty() && status != "0\n" && !run.wrote() && out.find("Finish!") == std::string::npos &&
           (out.find("/dev/mmcblk1 is in use by another program.") != std::string::npos ||
            out.find("/dev/mmcblk1 is in use by another installation.") != std::string::npos);
}
} // namespace

TEST(InstallClaimOnBoard, OfARootAndAUsersInstallerStartedTogetherOneWritesAndTheOtherIsRefused)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    const struct group *diskGroup = getgrnam("disk");
    if (!diskGroup)
        GTEST_SKIP() << "this machine has no disk group";
    const gid_t disk = diskGroup->gr_gid;
    ASSERT_EQ(getpwuid(kUser), nullptr) << kUser << " names a user of this machine";
    if (sh("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "setpriv is missing";

    testsupport::TempDir media("media");
    testsupport::TempDir launcher("launcher");
    const std::string setOf[] = {media / "card/set-root", media / "card/set-user"};
    laySet(setOf[0], "Set A Debian");
    laySet(setOf[1], "Set B Debian");
    // The board's own program only mounts the card; the installers are
    // started from a shell. The environment tool tells that its installer
    // came this far, and waits.
    testsupport::write_file(launcher / "run", "#!/bin/sh\nmount /dev/mmcblk0p1 /mnt/sdcard || exit 90\n"
                                              "exec tail -f /dev/null\n");
    testsupport::write_file(launcher / "fw_setenv", "#!/bin/sh\n: >\"$VELLIX_TEST_STEP\"\nn=0\n"
                                                    "while [ ! -e /tmp/release ] && [ $n -lt 2400 ]; do sleep 0.05; "
                                                    "n=$((n + 1)); done\n");
    ASSERT_EQ(chmod(launcher.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod((launcher / "run").c_str(), 0755), 0);
    ASSERT_EQ(chmod((launcher / "fw_setenv").c_str(), 0755), 0);

    SimBoardOptions options;
    options.board = "h3-emmc";
    options.cardDir = media / "card";
    options.noUdisk = true;
    options.flashMiB = 200;
    options.program = launcher / "run";
    VELLIX_SIMBOARD_OR_SKIP(board, options);
    ASSERT_TRUE(board->waitForMount("/mnt/sdcard")) << board->output();
    const std::string setInside[] = {"/mnt/sdcard/set-root", "/mnt/sdcard/set-user"};

    const std::string gate = board->tmpDir() + "/gate";
    testsupport::write_file(gate, "");
    ASSERT_EQ(chmod(gate.c_str(), 0644), 0);
    const int gateFd = open(gate.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(gateFd, 0);

    std::string winners;
    for (int round = 1; round <= kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // The node as a system gives it to the disk group, the flash's
        // regions blank, no release of the last step yet.
        std::string out;
        ASSERT_EQ(board->runInside("rm -f /tmp/release && chgrp " + std::to_string(disk) +
                                       " /dev/mmcblk1 /dev/mmcblk1p* && chmod 660 /dev/mmcblk1 /dev/mmcblk1p* && "
                                       "dd if=/dev/zero of=/dev/mmcblk1 bs=1M count=8 conv=fsync status=none && "
                                       "stat -c '%a %U %g' /dev/mmcblk1",
                                   &out),
                  0)
            << out;
        ASSERT_EQ(out, "660 root " + std::to_string(disk) + "\n");

        const std::string n = std::to_string(round);
        const Installer runs[] = {{"root-" + n, false, board.get()}, {"user-" + n, true, board.get()}};
        ASSERT_EQ(flock(gateFd, LOCK_EX), 0);
        for (int i = 0; i < 2; ++i)
            ASSERT_TRUE(runs[i].start(launcher.path(), disk, setInside[i], true));
        // Both wait on the gate: let go, they start at once.
        ASSERT_TRUE(waitFor([&] { return lockWaiters(gate) == 2; }, 60000)) << lockWaiters(gate);
        ASSERT_EQ(flock(gateFd, LOCK_UN), 0);

        // Each has written (and waits in its last step) or has ended.
        const auto decided = [](const Installer &r) { return r.wrote() || r.ended(); };
        const bool bothDecided = waitFor([&] { return decided(runs[0]) && decided(runs[1]); }, 180000);
        const int wrote = int(runs[0].wrote()) + int(runs[1].wrote());
        int winner = runs[0].wrote() ? 0 : 1;
        if (bothDecided && wrote == 1) {
            const Installer &loser = runs[1 - winner];
            EXPECT_TRUE(refused(loser)) << loser.report();
            EXPECT_FALSE(runs[winner].ended()) << runs[winner].report();
            // While the winner sits in its last step, its exclusive open
            // given up for the step's tools, another of the loser's user.
            const Installer late{"late-" + n, loser.user, board.get()};
            ASSERT_TRUE(late.start(launcher.path(), disk, setInside[1 - winner], false));
            EXPECT_TRUE(waitFor([&] { return decided(late); }, 180000)) << late.report();
            EXPECT_TRUE(refused(late)) << late.report();
            EXPECT_FALSE(runs[winner].ended()) << runs[winner].report();
        }
        testsupport::write_file(board->tmpDir() + "/release", "");
        EXPECT_TRUE(bothDecided) << runs[0].report() << runs[1].report();
        ASSERT_EQ(wrote, 1) << "both or neither wrote the flash\n" << runs[0].report() << runs[1].report();
        ASSERT_TRUE(waitFor([&] { return runs[0].ended() && runs[1].ended(); }, 120000))
            << runs[0].report() << runs[1].report();
        EXPECT_EQ(runs[winner].status(), "0\n") << runs[winner].report();
        EXPECT_NE(runs[winner].out().find("Finish!,"), std::string::npos) << runs[winner].report();
        EXPECT_TRUE(holdsSet(board->flashLoop(), setOf[winner]))
            << "the flash holds not " << runs[winner].name << "'s set";
        EXPECT_FALSE(holdsSet(board->flashLoop(), setOf[1 - winner]));
        // The released claims left no lock file behind.
        const std::string folders =
            "/run/vellix /tmp/" + runs[0].name + "/vellix /tmp/" + runs[1].name + "/vellix /tmp/late-" + n + "/vellix";
        EXPECT_EQ(board->runInside("for d in " + folders + "; do [ ! -d $d ] || ls -A $d; done", &out), 0) << out;
        EXPECT_EQ(out, "");
        winners += (winners.empty() ? "" : " ") + runs[winner].who();
    }
    close(gateFd);
    std::cout << "winners by round: " << winners << std::endl;
    RecordProperty("winners", winners);
}
