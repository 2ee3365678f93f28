#include "board/targetclaim.h"
#include "board/seams.h"
#include "tests/support/private_mounts.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <future>
#include <thread>
#include <chrono>
#include <sys/file.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <iostream>
#include <memory>
#include <optional>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

using namespace testsupport;

namespace
{
// A board root with two disks (plain files: a claim keys them by inode,
// as it keys block devices by number), and a parent of the lock folder of
// its own, as root's /run is: only its owner may write it.
struct ClaimRoot {
    FakeSysRoot root;
    TempDir run{"run"};
    ClaimRoot()
    {
        root.write("/dev/mmcblk2", "");
        root.write("/dev/sda", "");
        chmod(run.path().c_str(), 0755);
        seam_set_lock_parent(run.path().c_str());
    }
    ~ClaimRoot() { seam_set_lock_parent((seam_scratch_dir()).c_str()); }
    std::string folder() const { return run / "vellix"; }
};

// The lock file that stands for a plain file of the root, in the folder.
std::string lockFileOf(const ClaimRoot &r, const struct stat &st)
{
    return r.folder() + "/vellix-target-f" + QString::number(st.st_dev, 16).toStdString() + "-" +
           std::to_string(st.st_ino) + ".lock";
}

// A loop disk with two partitions and a second disk, as sysfs shows them,
// with their block device nodes; false when nodes cannot be made here.
bool layLoopDisks(const FakeSysRoot &root)
{
    const struct {
        const char *node, *sysDir, *dev;
        bool partition;
        unsigned maj, min;
    } devices[] = {
        {"loop0", "/sys/devices/virtual/block/loop0", "7:0", false, 7, 0},
        {"loop0p1", "/sys/devices/virtual/block/loop0/loop0p1", "259:0", true, 259, 0},
        {"loop0p2", "/sys/devices/virtual/block/loop0/loop0p2", "259:1", true, 259, 1},
        {"loop1", "/sys/devices/virtual/block/loop1", "7:1", false, 7, 1},
    };
    for (const auto &d : devices) {
        root.write(std::string(d.sysDir) + "/dev", std::string(d.dev) + "\n");
        if (d.partition)
            root.write(std::string(d.sysDir) + "/partition", "1\n");
        root.symlink(root.path() + d.sysDir, std::string("/sys/dev/block/") + d.dev);
        if (mknod((root.path() + "/dev/" + d.node).c_str(), S_IFBLK | 0600, makedev(d.maj, d.min)) != 0)
            return false;
    }
    return true;
}

// Takes a claim in a child process and holds it until the returned
// function ends the child; the child's answer to the claim in *result.
std::function<void()> claimInChild(const QStringList &nodes, int *result)
{
    int ready[2];
    if (pipe(ready) != 0) {
        *result = -errno;
        return [] {};
    }
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        TargetClaim claim;
        const int rc = claim.take(nodes, TargetClaim::Installation);
        if (write(ready[1], &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc))
            _exit(1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    *result = -ECHILD;
    if (child > 0 && read(ready[0], result, sizeof *result) != static_cast<ssize_t>(sizeof *result))
        *result = -ECHILD;
    close(ready[0]);
    return [child] {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    };
}
} // namespace

TEST(TargetClaim, ADiskAndItsPartitionsAreOneClaimInOneProcessAndInTwo)
{
    ClaimRoot r;
    if (!layLoopDisks(r.root))
        GTEST_SKIP() << "cannot make block device nodes here (not root?)";
    const struct {
        const char *first, *second;
        int result;
    } cases[] = {
        {"/dev/loop0", "/dev/loop0p1", -EBUSY},
        {"/dev/loop0p1", "/dev/loop0", -EBUSY},
        {"/dev/loop0p1", "/dev/loop0p2", -EBUSY},
        {"/dev/loop0p2", "/dev/loop1", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.first) + " then " + c.second);
        {
            TargetClaim first;
            ASSERT_EQ(first.take({c.first}, TargetClaim::Installation), 0);
            TargetClaim second;
            QString busy;
            EXPECT_EQ(second.take({c.second}, TargetClaim::Backup, &busy), c.result);
            if (c.result != 0) {
                EXPECT_EQ(busy, c.second);
            }
        }
        int childResult = 0;
        const auto endChild = claimInChild({c.first}, &childResult);
        EXPECT_EQ(childResult, 0);
        TargetClaim mine;
        EXPECT_EQ(mine.take({c.second}, TargetClaim::Installation), c.result) << "against another process";
        endChild();
        EXPECT_EQ(mine.take({c.second}, TargetClaim::Installation), 0) << "after the other process ended";
    }
}

TEST(TargetClaim, LockFilesLiveInAFolderOfTheirOwnAndAStrangersFileIsNoClaim)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const uid_t stranger = geteuid() + 4242;
    ClaimRoot r;
    struct stat disk;
    ASSERT_EQ(stat((r.root / "/dev/mmcblk2").c_str(), &disk), 0);
    const std::string folder = r.folder();
    const std::string lock = lockFileOf(r, disk);

    // Made for this user alone, the lock file for this user alone.
    {
        TargetClaim claim;
        ASSERT_EQ(claim.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
        struct stat st;
        ASSERT_EQ(stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, geteuid());
    }

    // Released claims leave no lock file behind.
    EXPECT_FALSE(exists(lock));

    // Another user's file under the name, locked by that user: the claim
    // neither waits for it nor writes into it.
    write_file(lock, "theirs\n");
    ASSERT_EQ(chown(lock.c_str(), stranger, stranger), 0);
    const int theirs = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(theirs, 0);
    ASSERT_EQ(flock(theirs, LOCK_EX | LOCK_NB), 0);
    {
        TargetClaim claim;
        EXPECT_EQ(claim.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
        struct stat st;
        ASSERT_EQ(stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        TargetClaim second;
        EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Backup), -EBUSY) << "the new file is the claim";
    }
    char text[16] = {};
    EXPECT_EQ(pread(theirs, text, sizeof text - 1, 0), 7);
    EXPECT_STREQ(text, "theirs\n");
    close(theirs);

    // A lock folder made first by someone else, or a link in its place,
    // neither blocks a claim nor is used for one: nothing is made in it or
    // where the link leads, and a claim of another program still meets it.
    r.root.mkdir("/tmp/elsewhere");
    const struct {
        const char *what;
        std::string make;
    } found[] = {
        {"another user's folder", "mkdir -m 0700 " + shq(folder) + " && chown 4242 " + shq(folder)},
        {"a folder others can write", "mkdir -m 0777 " + shq(folder) + " && chmod 0777 " + shq(folder)},
        {"a folder its group can write", "mkdir -m 0770 " + shq(folder) + " && chmod 0770 " + shq(folder)},
        {"a link to a folder", "ln -s " + shq(r.root / "/tmp/elsewhere") + " " + shq(folder)},
        {"a file", "echo x >" + shq(folder)},
    };
    for (const auto &f : found) {
        SCOPED_TRACE(f.what);
        ASSERT_EQ(sh("rm -rf " + shq(folder) + " " + shq(r.run.path()) + "/vellix.* && " + f.make), 0);
        ASSERT_TRUE(exists(folder));
        TargetClaim claim;
        ASSERT_EQ(claim.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
        int childResult = 0;
        const auto endChild = claimInChild({"/dev/mmcblk2"}, &childResult);
        EXPECT_EQ(childResult, -EBUSY) << "one claim for both";
        endChild();
        struct stat st;
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        std::string listing;
        sh("ls -A " + shq(r.root / "/tmp/elsewhere"), &listing);
        EXPECT_EQ(listing, "");
        sh("find " + shq(r.run.path()) + " -path '*/vellix.foreign-*/*'", &listing);
        EXPECT_EQ(listing, "") << "a lock file was made in what was found";
    }

    // A parent that others can write (as /run/lock is) is not used at all.
    ASSERT_EQ(chmod(r.run.path().c_str(), 01777), 0);
    TargetClaim claim;
    QString busy;
    const int rc = claim.take({"/dev/mmcblk2"}, TargetClaim::Installation, &busy);
    EXPECT_EQ(rc, -EPERM);
    EXPECT_FALSE(claim.held());
    EXPECT_EQ(TargetClaim::refusal(busy, rc, TargetClaim::Installation).toStdString(),
              "Fail to claim device: /dev/mmcblk2 (Operation not permitted)");
}

// Without a door set, the lock folder of root is /run's (root's alone),
// and a user's lies in the user's own runtime folder.
TEST(TargetClaim, TheLockFolderLiesWhereOnlyItsUserMayWrite)
{
    seam_set_lock_parent(nullptr);
    const std::string parent = seam_lock_parent();
    seam_set_lock_parent(seam_scratch_dir().c_str());
    if (geteuid() == 0) {
        EXPECT_EQ(parent, "/run");
    } else if (const char *runtime = getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        EXPECT_EQ(parent, runtime);
    } else {
        EXPECT_EQ(parent, "/run/user/" + std::to_string(geteuid()));
    }
}

TEST(TargetClaim, ASecondClaimOfADiskIsRefusedUntilTheFirstEnds)
{
    ClaimRoot r;
    const struct {
        TargetClaim::Purpose first;
        const char *text;
    } cases[] = {{TargetClaim::Installation, "/dev/mmcblk2 is in use by another installation."},
                 {TargetClaim::Backup, "/dev/mmcblk2 is in use by a backup."},
                 {TargetClaim::Format, "/dev/mmcblk2 is in use by a format."}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        auto first = std::make_unique<TargetClaim>();
        ASSERT_EQ(first->take({"/dev/mmcblk2"}, c.first), 0);
        EXPECT_TRUE(first->held());

        TargetClaim second;
        QString busy;
        TargetClaim::Purpose holder = c.first == TargetClaim::Backup ? TargetClaim::Installation : TargetClaim::Backup;
        EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Installation, &busy, &holder), -EBUSY);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(TargetClaim::refusal(busy, -EBUSY, holder).toStdString(), c.text);
        // Another disk is free.
        EXPECT_EQ(second.take({"/dev/sda"}, TargetClaim::Backup), 0);

        // Both ways of letting go free the disk.
        if (c.first == TargetClaim::Installation)
            first->release();
        else
            first.reset();
        EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
    }
}

TEST(TargetClaim, ClaimsAllDisksOrNone)
{
    ClaimRoot r;
    TargetClaim system;
    ASSERT_EQ(system.take({"/dev/sda"}, TargetClaim::Installation), 0);
    TargetClaim both;
    QString busy;
    EXPECT_EQ(both.take({"/dev/mmcblk2", "/dev/sda"}, TargetClaim::Installation, &busy), -EBUSY);
    EXPECT_EQ(busy, "/dev/sda");
    TargetClaim boot;
    EXPECT_EQ(boot.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0) << "the refused claim kept a disk";

    // One disk named twice (boot and system device alike), and a node that
    // does not exist, are no obstacle.
    boot.release();
    system.release();
    EXPECT_EQ(both.take({"/dev/mmcblk2", "/dev/mmcblk2", "/dev/nvme0n1"}, TargetClaim::Installation), 0);
}

// A disk made anew under a node of a held claim (a unit that a rescan
// replaced), claimed on its own and then handed over: the claim holds it
// until its own release, the one that took it lets nothing go, and the
// disk that the node named before is no longer held.
TEST(TargetClaim, AnAdoptedDiskIsHeldUntilTheAdoptingClaimEnds)
{
    ClaimRoot r;
    TargetClaim run;
    ASSERT_EQ(run.take({"/dev/mmcblk2", "/dev/sda"}, TargetClaim::Installation), 0);
    struct stat before;
    ASSERT_EQ(stat((r.root.path() + "/dev/sda").c_str(), &before), 0);
    // Kept aside, so that the new file cannot get the old one's inode.
    ASSERT_EQ(rename((r.root.path() + "/dev/sda").c_str(), (r.root.path() + "/dev/sda.factory").c_str()), 0);
    r.root.write("/dev/sda", "");
    TargetClaim unit;
    ASSERT_EQ(unit.take({"/dev/sda"}, TargetClaim::Installation), 0);
    EXPECT_EQ(access(lockFileOf(r, before).c_str(), F_OK), 0);

    run.adopt(unit);
    EXPECT_FALSE(unit.held());
    unit.release();
    TargetClaim other;
    EXPECT_EQ(other.take({"/dev/sda"}, TargetClaim::Backup), -EBUSY) << "the new disk was let go";
    EXPECT_EQ(other.take({"/dev/mmcblk2"}, TargetClaim::Backup), -EBUSY) << "the other disk was let go";
    EXPECT_NE(access(lockFileOf(r, before).c_str(), F_OK), 0) << "the replaced disk is still held";
    EXPECT_EQ(other.take({"/dev/sda.factory"}, TargetClaim::Backup), 0);
    other.release();

    run.release();
    EXPECT_EQ(other.take({"/dev/sda", "/dev/mmcblk2"}, TargetClaim::Backup), 0);
}

TEST(TargetClaim, ADiskIsOneClaimWhateverNodeNamesIt)
{
    ClaimRoot r;
    // Two nodes of one block device, as a second /dev or a node made again
    // after a partition re-read would have.
    const dev_t disk = makedev(7, 250);
    if (mknod((r.root.path() + "/dev/mmcblk2boot").c_str(), S_IFBLK | 0600, disk) != 0 ||
        mknod((r.root.path() + "/dev/loopalias").c_str(), S_IFBLK | 0600, disk) != 0)
        GTEST_SKIP() << "cannot make block device nodes here (not root?)";
    TargetClaim first;
    ASSERT_EQ(first.take({"/dev/mmcblk2boot"}, TargetClaim::Installation), 0);
    TargetClaim second;
    EXPECT_EQ(second.take({"/dev/loopalias"}, TargetClaim::Backup), -EBUSY);
}

TEST(TargetClaim, AKilledHolderLeavesNothingBehindNotEvenInItsChildren)
{
    ClaimRoot r;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(ready[0]);
        TargetClaim claim;
        if (claim.take({"/dev/mmcblk2"}, TargetClaim::Installation) != 0)
            _exit(1);
        // A command it started (a daemon, say) outlives it.
        pid_t sleeper = 0;
        const char *const argv[] = {"sleep", "60", nullptr};
        if (posix_spawnp(&sleeper, "sleep", nullptr, nullptr, const_cast<char *const *>(argv), environ) != 0)
            _exit(2);
        if (write(ready[1], &sleeper, sizeof sleeper) != static_cast<ssize_t>(sizeof sleeper))
            _exit(3);
        pause();
        _exit(0);
    }
    close(ready[1]);
    pid_t sleeper = 0;
    const bool started = read(ready[0], &sleeper, sizeof sleeper) == static_cast<ssize_t>(sizeof sleeper);
    close(ready[0]);
    TargetClaim mine;
    if (started) {
        EXPECT_EQ(mine.take({"/dev/mmcblk2"}, TargetClaim::Installation), -EBUSY) << "the holder holds nothing";
        // posix_spawn returns once the child has its new program, a moment
        // before the child's descriptors that close on exec are closed.
        const std::string fds = "/proc/" + std::to_string(sleeper) + "/fd";
        for (int i = 0; i < 1200; ++i) {
            std::string open;
            sh("ls -l " + shq(fds) + " 2>/dev/null | grep -c " + shq(r.folder()), &open);
            if (open == "0\n")
                break;
            usleep(50 * 1000);
        }
    }
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(started) << "the holder could not claim";
    EXPECT_EQ(kill(sleeper, 0), 0) << "its child should still run";
    EXPECT_EQ(mine.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
    if (sleeper > 0)
        kill(sleeper, SIGKILL); // the holder's child, reparented: not ours to wait for
}

TEST(TargetClaim, APlantedLinkIsNotFollowed)
{
    ClaimRoot r;
    struct stat st;
    ASSERT_EQ(stat((r.root.path() + "/dev/mmcblk2").c_str(), &st), 0);
    const std::string name = lockFileOf(r, st);
    ASSERT_EQ(mkdir(r.folder().c_str(), 0700), 0);
    r.root.write("/etc/precious", "keep me\n");
    ASSERT_EQ(symlink((r.root.path() + "/etc/precious").c_str(), name.c_str()), 0);
    TargetClaim claim;
    QString busy;
    const int rc = claim.take({"/dev/mmcblk2"}, TargetClaim::Installation, &busy);
    EXPECT_LT(rc, 0);
    EXPECT_NE(rc, -EBUSY);
    EXPECT_EQ(busy, "/dev/mmcblk2");
    EXPECT_EQ(read_file(r.root.path() + "/etc/precious"), "keep me\n");
    EXPECT_EQ(TargetClaim::refusal(busy, rc, TargetClaim::Installation).left(30).toStdString(),
              "Fail to claim device: /dev/mmc");
}

namespace
{
// The descriptors of this process open on path, as /proc lists them.
int descriptorsOn(const std::string &path)
{
    std::string count;
    sh("ls -l /proc/" + std::to_string(getpid()) + "/fd | grep -c -F -- " + shq(" -> " + path) + " || true", &count);
    return std::atoi(count.c_str());
}
} // namespace

// A target path that is no disk's node is never opened, also where a link
// leads to it: a FIFO would block the claim for ever, a character device
// may act on the open. The claim of such a path returns at once, held by
// its lock file alone. A plain file stands in for a disk and keeps the
// lock of every user.
TEST(TargetClaim, ANodeThatIsNoDisksIsNeitherOpenedNorFollowed)
{
    ClaimRoot r;
    const std::string node = r.root / "/dev/mmcblk2";
    const struct {
        const char *what;
        std::function<int()> make;
        int result;
        int opened; // descriptors of the claim on the node
    } kinds[] = {
        {"a FIFO", [&] { return mkfifo(node.c_str(), 0600); }, 0, 0},
        {"a character device", [&] { return mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)); }, 0, 0},
        {"a link to a FIFO",
         [&] { return mkfifo((r.root / "/dev/fifo").c_str(), 0600) || symlink("fifo", node.c_str()); }, 0, 0},
        {"a plain file", [&] { return close(open(node.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)); }, 0, 1},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        unlink(node.c_str());
        if (k.make() != 0) {
            // Only root makes device nodes.
            ASSERT_EQ(errno, EPERM) << strerror(errno);
            continue;
        }
        TargetClaim claim;
        std::promise<int> taken;
        std::future<int> answer = taken.get_future();
        std::thread taker([&] { taken.set_value(claim.take({"/dev/mmcblk2"}, TargetClaim::Installation)); });
        // Only a guard: a claim that blocks in the open of the FIFO is let
        // go by a writer, and fails.
        const bool returned = answer.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        if (!returned)
            close(open(node.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        taker.join();
        ASSERT_TRUE(returned) << "the claim blocked";
        EXPECT_EQ(answer.get(), k.result);
        EXPECT_EQ(claim.held(), k.result == 0);
        EXPECT_EQ(descriptorsOn(r.root / "/dev/"), k.opened);
        if (k.result == 0) {
            TargetClaim second;
            EXPECT_EQ(second.take({"/dev/mmcblk2"}, TargetClaim::Backup), -EBUSY) << "still one claim";
        }
    }
}

namespace
{
// A loop disk of two partitions, the first an ext4 file system.
std::optional<LoopDevice> partitionedDisk(const TempDir &dir, std::string *why)
{
    auto loop = LoopDevice::attach(dir / "disk.img", 64 << 20, 512, why);
    if (!loop)
        return loop;
    if (sh("printf 'label: dos\\n,16M\\n,16M\\n' | sfdisk -q " + shq(loop->node()) + " && partx -a " +
           shq(loop->node()) + " 2>/dev/null; udevadm settle 2>/dev/null; mkfs.ext4 -q -F " +
           shq(loop->node() + "p1")) != 0) {
        *why = "cannot lay partitions on " + loop->node();
        return std::nullopt;
    }
    return loop;
}

// This test's mounts in a namespace of its own (ctest runs each test in a
// process of its own).
bool privateMounts(std::string *why)
{
    const testsupport::PrivateMounts plan = testsupport::plan_private_mounts();
    if (!plan.why.empty()) {
        *why = plan.why;
        return false;
    }
    if (unshare(CLONE_NEWNS) != 0 || testsupport::make_mounts_private(plan) != 0) {
        *why = std::string("no mount namespace: ") + strerror(errno);
        return false;
    }
    return true;
}
} // namespace

// The kernel's own answer: a disk a partition of which is mounted cannot be
// held for writing, and the refusal says where; a disk held so can be
// neither mounted nor formatted nor held by another program, its table is
// re-read only through the hold, and once the hold is given up for the
// end-of-install tools the claim still stands.
TEST(TargetClaim, AWrittenDiskIsHeldExclusivelyAndAMountedPartitionIsNamed)
{
    ClaimRoot r;
    seam_set_system_root(nullptr);
    TempDir dir{"excl"};
    std::string why;
    auto loop = partitionedDisk(dir, &why);
    if (!loop)
        GTEST_SKIP() << why;
    if (!privateMounts(&why))
        GTEST_SKIP() << why;
    const QString disk = QString::fromStdString(loop->node());
    const std::string part = loop->node() + "p1";
    const std::string mnt = dir / "mount point";
    ASSERT_EQ(sh("mkdir -p " + shq(mnt) + " && mount " + shq(part) + " " + shq(mnt)), 0);
    const std::string mounted = loop->node() + " is in use: " + part + " is mounted at " + mnt + ".";

    for (const QString &node : {disk, QString::fromStdString(loop->node() + "p2")}) {
        SCOPED_TRACE(node.toStdString());
        TargetClaim claim;
        ASSERT_EQ(claim.take({node}, TargetClaim::Installation), 0);
        QString refusal;
        EXPECT_EQ(claim.holdExclusive(&refusal), -EBUSY);
        EXPECT_EQ(refusal.toStdString(), node.toStdString() + " is in use: " + part + " is mounted at " + mnt + ".");
        EXPECT_FALSE(claim.holdsExclusive());
    }
    EXPECT_EQ(TargetClaim::writeRefusal(disk).toStdString(), mounted);
    EXPECT_EQ(TargetClaim::useRefusal(disk, true).toStdString(), mounted) << "a read-write mount refuses a copy";
    ASSERT_EQ(sh("mount -o remount,ro " + shq(mnt)), 0);
    EXPECT_EQ(TargetClaim::useRefusal(disk, true).toStdString(), "") << "a read-only one does not";
    ASSERT_EQ(sh("umount " + shq(mnt)), 0);

    // Another program's exclusive open, which sysfs and the mount table
    // do not show.
    {
        const int other = open(loop->node().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        ASSERT_GE(other, 0);
        TargetClaim claim;
        ASSERT_EQ(claim.take({disk}, TargetClaim::Installation), 0);
        QString refusal;
        EXPECT_EQ(claim.holdExclusive(&refusal), -EBUSY);
        EXPECT_EQ(refusal.toStdString(), loop->node() + " is in use by another program.");
        EXPECT_EQ(TargetClaim::writeRefusal(disk).toStdString(), loop->node() + " is in use by another program.");
        close(other);
    }

    // A loop device over a partition, which the kernel lets the exclusive
    // open pass: sysfs names what it reads. A copy does not fear it.
    {
        auto over = LoopDevice::attach(loop->node() + "p2", 0, 512, &why);
        ASSERT_TRUE(over) << why;
        const std::string looped =
            loop->node() + " is in use: " + loop->node() + "p2 is the backing file of " + over->node() + ".";
        TargetClaim claim;
        ASSERT_EQ(claim.take({disk}, TargetClaim::Installation), 0);
        QString refusal;
        EXPECT_EQ(claim.holdExclusive(&refusal), -EBUSY);
        EXPECT_EQ(refusal.toStdString(), looped);
        EXPECT_FALSE(claim.holdsExclusive());
        EXPECT_EQ(TargetClaim::writeRefusal(disk).toStdString(), looped);
        EXPECT_EQ(TargetClaim::useRefusal(disk, true).toStdString(), "");
    }

    TargetClaim claim;
    ASSERT_EQ(claim.take({disk}, TargetClaim::Installation), 0);
    QString refusal;
    ASSERT_EQ(claim.holdExclusive(&refusal), 0) << refusal.toStdString();
    EXPECT_TRUE(claim.holdsExclusive());
    EXPECT_NE(sh("mount " + shq(part) + " " + shq(mnt) + " 2>/dev/null"), 0) << "mounted while held";
    EXPECT_NE(sh("mkfs.ext4 -q -F " + shq(part) + " 2>/dev/null"), 0) << "formatted while held";
    const int writer = open(loop->node().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_EQ(ioctl(writer, BLKRRPART, 0), -1);
    EXPECT_EQ(errno, EBUSY) << "the kernel takes a re-read only through the hold";
    EXPECT_EQ(target_claim_reread_partitions(writer), 0) << strerror(errno);

    claim.yieldExclusive();
    EXPECT_EQ(ioctl(writer, BLKRRPART, 0), 0) << strerror(errno);
    errno = 0;
    EXPECT_EQ(target_claim_reread_partitions(writer), -1);
    EXPECT_EQ(errno, ENOENT);
    close(writer);
    loop->addPartitions();
    EXPECT_EQ(sh("mount " + shq(part) + " " + shq(mnt)), 0) << "the end-of-install tools may mount";
    TargetClaim second;
    EXPECT_EQ(second.take({disk}, TargetClaim::Backup), -EBUSY) << "the claim stays";
    sh("umount " + shq(mnt));
}

// A give-way to a step whose tools open one partition trades the disk's
// hold for holds of its other partitions: the step may mount its own, and
// still no other program holds the disk exclusively or mounts another of
// its partitions, and a disk the step does not touch stays held whole. A
// disk that something took while it gave way is told once, however often
// it is tried again, and the other disks stay held.
TEST(TargetClaim, AGiveWayKeepsTheRestOfTheDiskHeldAndALostDiskIsToldOnce)
{
    ClaimRoot r;
    seam_set_system_root(nullptr);
    TempDir dir{"giveway"};
    std::string why;
    auto a = partitionedDisk(dir, &why);
    if (!a)
        GTEST_SKIP() << why;
    TempDir dirB{"giveway-b"};
    auto b = partitionedDisk(dirB, &why);
    if (!b)
        GTEST_SKIP() << why;
    if (!privateMounts(&why))
        GTEST_SKIP() << why;
    ASSERT_EQ(sh("mkfs.ext4 -q -F " + shq(a->node() + "p2")), 0);
    const std::string stepMount = dir / "step", other = dir / "other";
    ASSERT_EQ(sh("mkdir -p " + shq(stepMount) + " " + shq(other)), 0);
    const auto exclusiveRefused = [](const std::string &node) {
        const int fd = open(node.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == EBUSY;
    };
    const auto mounts = [](const std::string &part, const std::string &at) {
        if (sh("mount " + shq(part) + " " + shq(at) + " 2>/dev/null") != 0)
            return false;
        sh("umount " + shq(at));
        return true;
    };

    TargetClaim claim;
    ASSERT_EQ(
        claim.take({QString::fromStdString(a->node()), QString::fromStdString(b->node())}, TargetClaim::Installation),
        0);
    QString refusal;
    ASSERT_EQ(claim.holdExclusive(&refusal), 0) << refusal.toStdString();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        claim.giveWay({QString::fromStdString(a->node() + "p1")});
        ASSERT_EQ(sh("mount " + shq(a->node() + "p1") + " " + shq(stepMount)), 0) << "the step's own mount";
        EXPECT_TRUE(exclusiveRefused(a->node())) << "the disk was free during the give-way";
        EXPECT_FALSE(mounts(a->node() + "p2", other)) << "another partition was mounted during the give-way";
        EXPECT_TRUE(exclusiveRefused(b->node())) << "a disk the step does not touch was given up";
        EXPECT_FALSE(mounts(b->node() + "p1", other));
        ASSERT_EQ(sh("umount " + shq(stepMount)), 0);
        EXPECT_EQ(claim.retakeExclusive(), 0);
        EXPECT_TRUE(exclusiveRefused(a->node()));
        EXPECT_FALSE(mounts(a->node() + "p1", other)) << "the disk is not held whole after the give-way";
        EXPECT_TRUE(claim.takeLostHolds().isEmpty());
    }

    // Another program mounts the step's partition and keeps it.
    claim.giveWay({QString::fromStdString(a->node() + "p1")});
    ASSERT_EQ(sh("mount " + shq(a->node() + "p1") + " " + shq(other)), 0);
    EXPECT_EQ(claim.retakeExclusive(), -EBUSY);
    EXPECT_EQ(claim.takeLostHolds(), QStringList{QString::fromStdString(a->node() + " is in use: " + a->node() +
                                                                        "p1 is mounted at " + other + ".")});
    EXPECT_TRUE(exclusiveRefused(b->node())) << "the other disk was given up with the lost one";
    EXPECT_FALSE(mounts(a->node() + "p2", stepMount)) << "what could be held of the lost disk was given up";
    EXPECT_EQ(claim.retakeExclusive(), -EBUSY);
    EXPECT_TRUE(claim.takeLostHolds().isEmpty()) << "a lost disk told again";
    // A later step that opens the lost disk's other partition gets it.
    claim.giveWay({QString::fromStdString(a->node() + "p2")});
    EXPECT_TRUE(mounts(a->node() + "p2", stepMount));
    sh("umount " + shq(other));
    EXPECT_EQ(claim.retakeExclusive(), 0);
    EXPECT_TRUE(exclusiveRefused(a->node()));
    EXPECT_TRUE(claim.takeLostHolds().isEmpty());
    claim.release();
    EXPECT_TRUE(mounts(a->node() + "p2", other)) << "a partition hold outlived the release";
}

// A program of root and one of a user who may write the disk (its group),
// started at the same moment, meet on the disk's node: one holds it, the
// other is refused, round after round. A user who may not write the disk
// can neither claim it nor keep anyone from claiming it.
TEST(TargetClaim, ARootProgramAndAUsersProgramExcludeEachOther)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a program as another user";
    ClaimRoot r;
    seam_set_system_root(nullptr);
    // A folder every user can reach, as /dev is. The disk stands in as a
    // file with a disk node's owner and mode (this /tmp allows no device
    // nodes): the lock is taken on it in the same way.
    char reachable[] = "/tmp/vellix-claim-users-XXXXXX";
    ASSERT_NE(mkdtemp(reachable), nullptr);
    const std::string nodes = reachable;
    ASSERT_EQ(chmod(nodes.c_str(), 0755), 0);
    constexpr uid_t kUser = 4251, kStranger = 4252;
    constexpr gid_t kDiskGroup = 4250;
    // The disk's node as /dev has it: root's, writable by its group.
    const std::string node = nodes + "/disk";
    write_file(node, "");
    ASSERT_EQ(chmod(node.c_str(), 0660), 0);
    ASSERT_EQ(chown(node.c_str(), 0, kDiskGroup), 0);

    // Runs take() as uid (0: root, as this process) once go is readable;
    // the answer goes to done, and the claim is held until the write end
    // of hold (closed in the child) is closed.
    const auto claimant = [&](uid_t uid, int go, int done, int hold, int holdEnd) {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        close(holdEnd);
        if (uid != 0) {
            const std::string runtime = nodes + "/run-" + std::to_string(uid);
            mkdir(runtime.c_str(), 0700);
            const gid_t groups[] = {kDiskGroup};
            if (chown(runtime.c_str(), uid, uid) != 0 || setgroups(uid == kUser ? 1 : 0, groups) != 0 ||
                setgid(uid) != 0 || setuid(uid) != 0)
                _exit(1);
            seam_set_lock_parent(runtime.c_str());
        }
        char byte;
        if (read(go, &byte, 1) != 1)
            _exit(2);
        TargetClaim claim;
        QString busy;
        TargetClaim::Purpose holder = TargetClaim::Installation;
        int rc = claim.take({QString::fromStdString(node)}, TargetClaim::Installation, &busy, &holder);
        const QString text = TargetClaim::refusal(busy, rc, holder);
        if (write(done, &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc))
            _exit(3);
        const QByteArray bytes = text.toUtf8();
        if (write(done, bytes.constData(), bytes.size() + 1) < 0)
            _exit(3);
        if (read(hold, &byte, 1) < 0)
            _exit(4);
        _exit(0);
    };
    const auto answer = [](int fd, std::string *text) {
        int rc = -ECHILD;
        if (read(fd, &rc, sizeof rc) != static_cast<ssize_t>(sizeof rc))
            return -ECHILD;
        char c;
        text->clear();
        while (read(fd, &c, 1) == 1 && c)
            *text += c;
        return rc;
    };

    int rootWins = 0, userWins = 0;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int go[2], doneRoot[2], doneUser[2], hold[2];
        ASSERT_EQ(pipe(go) | pipe(doneRoot) | pipe(doneUser) | pipe(hold), 0);
        const pid_t a = claimant(0, go[0], doneRoot[1], hold[0], hold[1]);
        const pid_t b = claimant(kUser, go[0], doneUser[1], hold[0], hold[1]);
        for (int fd : {go[0], doneRoot[1], doneUser[1], hold[0]})
            close(fd);
        ASSERT_EQ(write(go[1], "gg", 2), 2); // both go at once
        std::string rootText, userText;
        const int rootRc = answer(doneRoot[0], &rootText);
        const int userRc = answer(doneUser[0], &userText);
        close(hold[1]);
        for (pid_t p : {a, b})
            waitpid(p, nullptr, 0);
        for (int fd : {go[1], doneRoot[0], doneUser[0]})
            close(fd);
        ASSERT_TRUE((rootRc == 0 && userRc == -EBUSY) || (rootRc == -EBUSY && userRc == 0))
            << "root: " << rootRc << " " << rootText << "; user: " << userRc << " " << userText;
        const std::string &loser = rootRc == 0 ? userText : rootText;
        EXPECT_EQ(loser, node + " is in use by another program.");
        (rootRc == 0 ? rootWins : userWins)++;
    }
    std::cout << "root held the disk " << rootWins << " times, the user " << userWins << " times\n";

    // A user outside the disk's group: refused, and root is not kept out.
    int go[2], doneStranger[2], hold[2];
    ASSERT_EQ(pipe(go) | pipe(doneStranger) | pipe(hold), 0);
    const pid_t s = claimant(kStranger, go[0], doneStranger[1], hold[0], hold[1]);
    close(doneStranger[1]);
    ASSERT_EQ(write(go[1], "g", 1), 1);
    std::string text;
    EXPECT_EQ(answer(doneStranger[0], &text), -EACCES) << text;
    EXPECT_EQ(text, "Fail to claim device: " + node + " (Permission denied)");
    TargetClaim mine;
    EXPECT_EQ(mine.take({QString::fromStdString(node)}, TargetClaim::Installation), 0);
    close(hold[1]);
    waitpid(s, nullptr, 0);
    for (int fd : {go[0], go[1], doneStranger[0], hold[0]})
        close(fd);
    mine.release();
    std::string listing;
    sh("ls -A " + shq(r.folder()), &listing);
    EXPECT_EQ(listing, "") << "released claims leave no lock files";
    sh("rm -rf " + shq(nodes));
}
