/*
 * Tests the generated bash wrapper that runs user scripts on a restored system, and the cleanup
 * script built into the program. A wrapper test makes a companion directory of scripts, has the
 * wrapper written to a path, runs it under bash and then compares exit code, output, a record file
 * and the mounts. Two tests use real partitions of a prepared disk, while the others put fake
 * mount tools in place and compare the recorded calls. The mount directories are derived from the
 * wrapper's own path, so the expectations are computed from that path too. The cleanup tests run
 * the script on a directory tree laid out as a restored root, and on values of ROOTDIR it has to
 * refuse.
 */
#include "backup/restorescript.h"
#include "board/seams.h"
#include "board/util.h"
#include "tests/support/restored_disk.h"
#include "tests/support/support.h"

#include <QFile>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace testsupport;

namespace
{
std::string qs(const QString &s)
{
    return s.toStdString();
}

// A user script that writes down what it finds, then leaves a mark on the
// restored system and on the boot partition.
std::string recorder(const std::string &record)
{
    // ${BOOTDIR-unset} prints "unset" only when the variable does not exist; an empty one would
    // print nothing after the equals sign, so the record tells the two apart. The closing true
    // matters on a layout without a boot partition: there the test before it ends with status 1,
    // and a script that ends in failure fails the whole run.
    return "{\n"
           "  echo \"BOOTDIR=${BOOTDIR-unset}\"\n"
           "  echo \"ROOTDIR=$ROOTDIR\"\n"
           "  mountpoint -q \"$ROOTDIR\" && echo root-mounted\n"
           "  [ -n \"$BOOTDIR\" ] && mountpoint -q \"$BOOTDIR\" && echo boot-mounted\n"
           "  cat \"$ROOTDIR/etc/hostname\"\n"
           "} >" +
           shq(record) +
           "\n"
           "echo from-script >\"$ROOTDIR/etc/from-script\"\n"
           "[ -n \"$BOOTDIR\" ] && echo from-script >\"$BOOTDIR/from-script\"\n"
           "true\n";
}

bool mounted(const QString &dir)
{
    // mountpoint also fails for a directory that does not exist, so false covers both "not
    // mounted" and "already removed".
    return sh("mountpoint -q " + shq(qs(dir))) == 0;
}

// The companion directory, with a name that shell text must not take apart.
std::string companionDir(const TempDir &work)
{
    // The quote would end a single-quoted string early, the $(...) would run inside double quotes,
    // and the spaces would split an unquoted name. If the command does run, it leaves a file
    // called pwned in the current directory, which the tests look for.
    const std::string dir = work / "it's $(touch pwned) backup.raw.d";
    sh("mkdir -p " + shq(dir));
    return dir;
}
} // namespace

// The wrapper mounts each layout where the scripts expect it, sources the
// scripts in order, and leaves nothing mounted.
TEST(RestoreWrapper, RunsScriptsOnTheRestoredPartitions)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    std::string why;
    // An empty boot or userdata name passed to the wrapper means that the layout has no such
    // partition; the two flags choose which names are passed and which results are expected.
    const struct {
        const char *layout;
        bool boot;
        bool userdata;
    } layouts[] = {{"boot and rootfs", true, false}, {"rootfs alone", false, false}, {"overlay root", true, true}};
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.layout);
        TempDir work;
        const std::string content = work / "content";
        sh("mkdir -p " + shq(content + "/etc") + " && echo restored >" + shq(content + "/etc/hostname"));
        auto disk = RestoredDisk::make(work, content, l.userdata, &why);
        if (!disk)
            GTEST_SKIP() << why;

        const std::string dir = companionDir(work);
        const std::string record = work / "record";
        write_file(dir + "/a record.sh", recorder(record));
        // The first script truncates the record and this one appends, so "second" at the end of
        // the record proves the order: run the other way round, this line would be wiped out.
        write_file(dir + "/b.sh", "echo second >>" + shq(record) + "\n");
        // File system types are looked up by device node. The userdata partition gets no entry, so
        // the wrapper has to mount it without a given type.
        QMap<QString, QString> types;
        types[QString::fromStdString(disk->boot)] = "ext4";
        types[QString::fromStdString(disk->rootfs)] = "ext4";
        // The object owns the folder that holds the wrapper and removes it when it goes out of
        // scope, so it has to live until bash has run the file.
        const RestoreScriptFile wrapperFile;
        const QString wrapper = wrapperFile.path();
        ASSERT_TRUE(RestoreScript::makeOnboardFlashCustomeScript(
            wrapper, l.boot ? QString::fromStdString(disk->boot) : QString(), QString::fromStdString(disk->rootfs),
            QString::fromStdString(disk->userdata), QString::fromStdString(dir), {"a record.sh", "b.sh"}, types));

        std::string out;
        // Running from the work directory makes a stray "touch pwned" land exactly where the check
        // below looks for it.
        EXPECT_EQ(sh("cd " + shq(work.path()) + " && bash " + shq(qs(wrapper)) + " 2>&1", &out), 0) << out;
        EXPECT_NE(out.find("---- " + dir + "/a record.sh ----"), std::string::npos) << out;
        EXPECT_NE(out.find("---- " + dir + "/b.sh ----"), std::string::npos) << out;
        EXPECT_NE(out.find("All done."), std::string::npos) << out;
        EXPECT_NE(access((work / "pwned").c_str(), F_OK), 0) << "a directory name ran as a command";

        // With the rootfs alone this comes to "BOOTDIR=unset", "ROOTDIR=" and the root directory,
        // "root-mounted", "restored" and "second", one per line. "restored" is the hostname from
        // the content the disk was made with, so it shows that the right partition is mounted and
        // not an empty directory.
        const std::string seen = std::string("BOOTDIR=") + (l.boot ? qs(RestoreScript::bootDir(wrapper)) : "unset") +
                                 "\n" + "ROOTDIR=" + qs(RestoreScript::rootDir(wrapper)) + "\nroot-mounted\n" +
                                 (l.boot ? "boot-mounted\n" : "") + "restored\nsecond\n";
        EXPECT_EQ(read_file(record), seen);
        EXPECT_FALSE(mounted(RestoreScript::rootDir(wrapper)));
        // The boot, lower and data directories are checked on every layout, including those that
        // have no use for them.
        EXPECT_FALSE(mounted(RestoreScript::bootDir(wrapper)));
        EXPECT_FALSE(mounted(RestoreScript::lowerDir(wrapper)));
        EXPECT_FALSE(mounted(RestoreScript::dataDir(wrapper)));

        // What the script wrote is on the restored partitions; an overlay
        // root keeps its lower layer as it was.
        if (l.userdata) {
            // The overlay's upper layer is the directory root on the userdata partition, so a file
            // written to /etc of the merged system is found there under root/etc.
            EXPECT_EQ(RestoredDisk::inspect(work, disk->userdata, "cat root/etc/from-script"), "from-script\n");
            // An absent file gives empty output; "leaked" would mean that the write went to the
            // lower layer.
            EXPECT_EQ(RestoredDisk::inspect(work, disk->rootfs, "test -e etc/from-script && echo leaked"), "");
        } else {
            EXPECT_EQ(RestoredDisk::inspect(work, disk->rootfs, "cat etc/from-script"), "from-script\n");
        }
        if (l.boot) {
            EXPECT_EQ(RestoredDisk::inspect(work, disk->boot, "cat from-script"), "from-script\n");
        }
    }
}

// A script that exits, or a partition that does not mount, ends the wrapper
// with a failure and still leaves nothing mounted.
TEST(RestoreWrapper, UnmountsOnEveryWayOut)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    std::string why;
    TempDir work;
    const std::string content = work / "content";
    sh("mkdir -p " + shq(content + "/etc"));
    auto disk = RestoredDisk::make(work, content, false, &why);
    if (!disk)
        GTEST_SKIP() << why;

    // The wrapper sources the scripts, so an exit in one ends the wrapper's own shell: code 3
    // comes out, the second script never starts, and the unmounting still has to happen. A script
    // that merely ends in failure lets the loop go on, and the run answers 1 at the end.
    const struct {
        const char *way;
        // The node with p9 does not exist on the disk, so the root mount fails. The first script
        // would exit with 3 there; a result of 1 and an empty record show that no script was
        // reached.
        std::string rootfs;
        std::string first; // the first script's last line
        int code;
        std::string ran;
    } ways[] = {
        {"a script exits", disk->rootfs, "exit 3", 3, "first\n"},
        // A failed script fails the run; the next one still runs.
        {"a script fails", disk->rootfs, "false", 1, "first\nsecond\n"},
        {"the root does not mount", disk->loop.node() + "p9", "exit 3", 1, ""},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.way);
        const std::string dir = companionDir(work);
        const std::string record = work / "ran";
        // The three cases share one work directory and the scripts only append, so a record left
        // by the case before would be counted as this one's.
        sh("rm -f " + shq(record));
        write_file(dir + "/1.sh", "echo first >>" + shq(record) + "\n" + w.first + "\n");
        write_file(dir + "/2.sh", "echo second >>" + shq(record) + "\n");
        const RestoreScriptFile wrapperFile;
        const QString wrapper = wrapperFile.path();
        ASSERT_TRUE(RestoreScript::makeOnboardFlashCustomeScript(wrapper, QString::fromStdString(disk->boot),
                                                                 QString::fromStdString(w.rootfs), QString(),
                                                                 QString::fromStdString(dir), {"1.sh", "2.sh"}, {}));
        std::string out;
        EXPECT_EQ(sh("bash " + shq(qs(wrapper)) + " 2>&1", &out), w.code) << out;
        // The closing message stands for success alone, so it must be missing even when the later
        // scripts have run.
        EXPECT_EQ(out.find("All done."), std::string::npos) << out;
        EXPECT_EQ(read_file(record), w.ran);
        EXPECT_FALSE(mounted(RestoreScript::rootDir(wrapper)));
        EXPECT_FALSE(mounted(RestoreScript::bootDir(wrapper)));
    }
}

// Without root: the wrapper's commands against fake mount tools, the
// unmount of partitions mounted while it is written, and a file that
// cannot be created.
TEST(RestoreWrapper, WritesItsCommandsWithQuotedNames)
{
    TempDir work;
    FakeTools tools;
    tools.addMountTools();
    FakeSysRoot root;
    // The first two partitions are listed as mounted and the third is not, which is why both
    // layouts below expect the same two unmounts and none for /dev/mmcblk2p3.
    root.write("/proc/mounts", "/dev/mmcblk2p1 /media/boot vfat rw 0 0\n/dev/mmcblk2p2 /media/root ext4 rw 0 0\n");
    // The runner below is a lambda without captures, so it can reach this list only because it is
    // static. A static also outlives the test body, hence the clear before use.
    static std::vector<std::string> unmounted;
    unmounted.clear();
    seam_set_shell_runner([](const char *const argv[]) {
        std::string call;
        // The argument list ends with a null pointer. The words are joined with single spaces, so
        // a call reads as "umount /dev/mmcblk2p1".
        for (int i = 0; argv[i]; ++i)
            call += std::string(i ? " " : "") + argv[i];
        unmounted.push_back(call);
        return 0;
    });

    const std::string dir = companionDir(work);
    const std::string record = work / "record";
    // The script overwrites the record, so each layout reads its own values and not those of the
    // run before.
    write_file(dir + "/fix'it.sh", "echo \"$ROOTDIR|${BOOTDIR}\" >" + shq(record) + "\n");
    const QString wrapper = QString::fromStdString(work / "wrapper.sh");
    // A link planted at the wrapper's name is replaced, never written through.
    const std::string victim = work / "victim";
    write_file(victim, "keep");
    sh("ln -s " + shq(victim) + " " + shq(qs(wrapper)));

    const struct {
        const char *layout;
        QString userdata;
        // Unmounts made through the shell runner while the wrapper is being written, before bash
        // has started it.
        std::vector<std::string> unmountedNow;
        // The arguments of the wrapper's mount calls, one call per line and in order. For an
        // overlay the read-only lower layer and the data partition have to come before the overlay
        // that is built from them.
        std::string mounts;
    } layouts[] = {
        {"plain root",
         "",
         {"umount /dev/mmcblk2p1", "umount /dev/mmcblk2p2"},
         "-t vfat /dev/mmcblk2p1 " + qs(RestoreScript::bootDir(wrapper)) + "\n-t ext4 /dev/mmcblk2p2 " +
             qs(RestoreScript::rootDir(wrapper)) + "\n"},
        {"overlay root",
         "/dev/mmcblk2p3",
         {"umount /dev/mmcblk2p1", "umount /dev/mmcblk2p2"},
         "-t vfat /dev/mmcblk2p1 " + qs(RestoreScript::bootDir(wrapper)) + "\n-o ro /dev/mmcblk2p2 " +
             qs(RestoreScript::lowerDir(wrapper)) + "\n/dev/mmcblk2p3 " + qs(RestoreScript::dataDir(wrapper)) +
             "\n-t overlay overlay -olowerdir=" + qs(RestoreScript::lowerDir(wrapper)) + ",upperdir=" +
             qs(RestoreScript::dataDir(wrapper)) + "/root,workdir=" + qs(RestoreScript::dataDir(wrapper)) + "/work " +
             qs(RestoreScript::rootDir(wrapper)) + "\n"},
    };
    for (const auto &l : layouts) {
        SCOPED_TRACE(l.layout);
        unmounted.clear();
        // The fake tools append to these files, so they are removed to leave only the calls of
        // this layout.
        sh("rm -f " + shq(tools.dir() + "/mount.calls") + " " + shq(tools.dir() + "/umount.calls"));
        // The mount points are made new by each run.
        sh("cd " + shq(work.path()) + " && rmdir emmc-boot emmc-rootfs mnt/root mnt/data mnt 2>/dev/null");
        // The type given for /dev/mmcblk2p2 shows up only as "-t ext4" for the plain root; as the
        // lower layer of an overlay the same partition is mounted with "-o ro" and no type.
        QMap<QString, QString> types{{"/dev/mmcblk2p1", "vfat"}, {"/dev/mmcblk2p2", "ext4"}};
        ASSERT_TRUE(RestoreScript::makeOnboardFlashCustomeScript(wrapper, "/dev/mmcblk2p1", "/dev/mmcblk2p2",
                                                                 l.userdata, QString::fromStdString(dir), {"fix'it.sh"},
                                                                 types));
        // Compared before the wrapper runs: these partitions must already be free when its own
        // mounts begin.
        EXPECT_EQ(unmounted, l.unmountedNow);
        EXPECT_EQ(read_file(victim), "keep");
        struct stat st;
        // lstat looks at the name itself. stat would follow a link that was still there and report
        // the victim, which is a regular file as well.
        ASSERT_EQ(lstat(qs(wrapper).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));

        std::string out;
        EXPECT_EQ(sh("bash " + shq(qs(wrapper)) + " 2>&1", &out), 0) << out;
        EXPECT_EQ(read_file(record),
                  qs(RestoreScript::rootDir(wrapper)) + "|" + qs(RestoreScript::bootDir(wrapper)) + "\n");
        EXPECT_EQ(tools.calls("mount"), l.mounts);
        // Boot is released by its device node and the root by its directory. With an overlay the
        // two layers follow in a single call, and they must come after the root, because a mounted
        // overlay keeps its layers busy.
        std::string umounts = "/dev/mmcblk2p1\n" + qs(RestoreScript::rootDir(wrapper)) + "\n";
        if (!l.userdata.isEmpty())
            umounts += qs(RestoreScript::lowerDir(wrapper)) + " " + qs(RestoreScript::dataDir(wrapper)) + "\n";
        EXPECT_EQ(tools.calls("umount"), umounts);
        EXPECT_NE(access((work / "pwned").c_str(), F_OK), 0);
    }
    // The runner is shared by the whole process, so it is put back before the list it fills could
    // collect calls from other tests.
    seam_set_shell_runner(nullptr);

    EXPECT_FALSE(RestoreScript::makeOnboardFlashCustomeScript(QString::fromStdString(work / "no/such/dir/w.sh"), "",
                                                              "/dev/mmcblk2p2", "", "/x", {}, {}));
}

// Every run gets a wrapper file of its own in a folder only root may enter,
// under the scratch directory: a name made there first by someone else, as
// a file or as a link, neither stops the wrapper nor is written through.
TEST(RestoreWrapper, EachRunHasAPrivateFileUnderTheScratchFolder)
{
    TempDir scratch("scratch");
    // The old folder is saved by the member's initializer, which runs before the constructor body
    // sets the new one. The destructor puts it back even when an ASSERT leaves the test early, and
    // it runs before the temporary folder is deleted because that was declared first.
    struct ScratchSeam {
        std::string old = seam_scratch_dir();
        explicit ScratchSeam(const std::string &dir) { seam_set_scratch_dir(dir.c_str()); }
        ~ScratchSeam() { seam_set_scratch_dir(old.c_str()); }
    } seam(scratch.path());
    const std::string victim = scratch / "victim";
    write_file(victim, "keep");
    sh("ln -s " + shq(victim) + " " + shq(scratch / "vellix-restore-custome-script.sh"));
    // This name has the same beginning as the private folders, so a folder of that kind already
    // exists when the first object is made.
    sh("mkdir " + shq(scratch / "vellix-restore.d"));

    std::string first;
    {
        // Both objects are alive at once, so their paths have to differ and cannot be one name
        // used twice in turn.
        const RestoreScriptFile one, two;
        first = qs(one.path());
        EXPECT_NE(one.path(), two.path());
        const std::string folder = first.substr(0, first.rfind('/'));
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        EXPECT_EQ(folder.rfind(scratch.path() + "/vellix-restore.", 0), 0u) << folder;
        EXPECT_EQ(first.substr(folder.size()), "/vellix-restore-custome-script.sh");
        struct stat st;
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits and keeps the permission and special bits, so a set
        // sticky or setgid bit would fail the comparison too.
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());

        // With an empty list of scripts the companion directory is not needed, so /x may be a
        // made-up name.
        ASSERT_TRUE(RestoreScript::makeOnboardFlashCustomeScript(one.path(), "", "/dev/mmcblk2p2", "", "/x", {}, {}));
        EXPECT_EQ(read_file(victim), "keep");
        EXPECT_EQ(read_file(first).rfind("#!/bin/bash\n", 0), 0u);
    }
    // The folder goes with the object, wrapper and all.
    EXPECT_NE(access(first.substr(0, first.rfind('/')).c_str(), F_OK), 0);

    // Links planted at the mount points' old fixed names in the scratch
    // folder: the wrapper makes and mounts only in its own folder.
    const std::string elsewhere = scratch / "elsewhere";
    sh("mkdir -p " + shq(elsewhere) + " && ln -s " + shq(elsewhere) + " " + shq(scratch / "emmc-rootfs") +
       " && ln -s " + shq(elsewhere) + " " + shq(scratch / "emmc-boot") + " && ln -s " + shq(elsewhere) + " " +
       shq(scratch / "mnt"));
    FakeTools tools;
    tools.addMountTools();
    for (const bool overlay : {false, true}) {
        SCOPED_TRACE(overlay ? "overlay root" : "plain root");
        const RestoreScriptFile run;
        const QString wrapper = run.path();
        ASSERT_TRUE(RestoreScript::makeOnboardFlashCustomeScript(wrapper, "/dev/mmcblk2p1", "/dev/mmcblk2p2",
                                                                 overlay ? "/dev/mmcblk2p3" : "", "/x", {}, {}));
        sh("rm -f " + shq(tools.dir() + "/mount.calls"));
        std::string out;
        EXPECT_EQ(sh("bash " + shq(qs(wrapper)) + " 2>&1", &out), 0) << out;
        // Keeps the closing slash: for a wrapper /s/f/w.sh this is "/s/f/", to which a mount
        // point's name is added directly.
        const std::string own = qs(wrapper).substr(0, qs(wrapper).rfind('/') + 1);
        const std::string mounts = tools.calls("mount");
        // This matches only a mount point directly in the scratch folder; one in the private
        // folder has that folder's name in between and is not found.
        EXPECT_EQ(mounts.find(scratch / "emmc-"), std::string::npos) << mounts;
        EXPECT_EQ(mounts.find(scratch / "mnt"), std::string::npos) << mounts;
        EXPECT_NE(mounts.find(own + "emmc-rootfs"), std::string::npos) << mounts;
        std::string madeThrough;
        // Directories made through a planted link would show up here: making mnt/root by way of
        // the mnt link, for example, would leave a root in this folder.
        sh("ls -A " + shq(elsewhere), &madeThrough);
        EXPECT_EQ(madeThrough, "");
    }
}

namespace
{
// Runs the compiled-in cleanup script with the given ROOTDIR (nullptr:
// unset) and a private TMPDIR; answers its exit code.
int runCleanup(const TempDir &work, const char *rootDir, std::string *out)
{
    // The script is unpacked once for each work directory and reused by later calls. The check is
    // an EXPECT because an ASSERT cannot be used in a function that returns a value.
    const std::string script = work / "cleanup.sh";
    if (access(script.c_str(), F_OK) != 0) {
        EXPECT_TRUE(Util::writeResourceToFile(RestoreScript::cleanupScriptResource(), QString::fromStdString(script)));
    }
    // A null pointer and an empty string are different cases. The unset is a command of its own,
    // ended by the semicolon, so that a ROOTDIR from the test's own environment does not reach the
    // script; otherwise the value is a prefix that holds for the bash call alone.
    const std::string env = rootDir ? "ROOTDIR=" + shq(rootDir) : "unset ROOTDIR;";
    return sh("cd " + shq(work.path()) + " && " + env + " TMPDIR=" + shq(work.path()) + " bash " + shq(script) +
                  " 2>&1",
              out);
}
} // namespace

// Fills a tree with files that all hold the same text, adds links that lead out of it, runs the
// cleanup once, and then compares each listed path with the state it should have.
TEST(CleanupScript, CleansTheRestoredRoot)
{
    TempDir work;
    const std::string r = work / "root";
    const std::string outside = work / "outside-machine-id";
    write_file(outside, "host-id\n");
    const char *files[] = {"etc/machine-id",
                           "var/lib/dbus/machine-id",
                           "etc/pointercal",
                           "etc/fs.resized",
                           "etc/corvane-release",
                           "root/running-state-file",
                           "etc/firstuse",
                           "var/cache/apt/archives/lock",
                           "var/cache/apt/archives/pkg_1.0.deb",
                           "var/lib/dpkg/lock",
                           "var/lib/dpkg/lock-frontend",
                           "etc/udev/rules.d/70-persistent-net.rules",
                           "var/log/journal/abc/system.journal",
                           "tmp/junk/file",
                           "var/log/syslog",
                           "var/log/apt/history.log",
                           "var/tmp/x",
                           "root/.bash_history",
                           "home/pi/.bash_history",
                           "var/lib/NetworkManager/dhclient-eth0.lease",
                           "var/lib/NetworkManager/secret_key",
                           "var/lib/NetworkManager/timestamps",
                           "var/lib/NetworkManager/NetworkManager.state",
                           "dev/console",
                           "etc/keep.conf"};
    for (const char *f : files) {
        // mkdir -p makes the full path as directories and rmdir takes the last one away again, so
        // for etc/machine-id the directory etc remains and the file can be written into it.
        sh("mkdir -p " + shq(r + "/" + f) + " && rmdir " + shq(r + "/" + f));
        write_file(r + "/" + f, "content\n");
    }
    sh("mkdir -p " + shq(r + "/dev/pts") + " " + shq(r + "/var/lib/systemd") + " " +
       shq(r + "/var/lib/apt/lists/partial") + " " + shq(r + "/var/cache/apt/archives/partial"));
    // The user _apt gets the unusual number 4242, so that a lookup in the running system's user
    // list instead of the restored one would give a different owner below.
    write_file(r + "/etc/passwd", "root:x:0:0::/root:/bin/bash\n_apt:x:4242:65534::/nonexistent:/usr/sbin/nologin\n");
    // A link in the restored system that points at the host's file.
    sh("mkdir -p " + shq(r + "/usr/lib") + " && ln -s " + shq(outside) + " " + shq(r + "/usr/lib/os-id"));
    // Emptying or rewriting a file through either of these links would change the file outside the
    // tree, which is compared at the end.
    sh("ln -s " + shq(outside) + " " + shq(r + "/etc/hostid"));

    std::string out;
    ASSERT_EQ(runCleanup(work, r.c_str(), &out), 0) << out;
    EXPECT_NE(out.find("done."), std::string::npos);
    // The marker holds the root that was cleaned. It is found in the work directory, which is both
    // the current directory and TMPDIR for the script.
    EXPECT_EQ(read_file(work / "cleanup_rootfs_done"), r + "\n");

    const struct {
        const char *path;
        // "gone" means the path no longer exists, "empty" that it exists with no content, and
        // "kept" that it still has the text written above. var/lib/systemd/clock was never laid
        // out, so "empty" there means that the cleanup made it.
        const char *state; // "gone", "empty", "kept"
    } expect[] = {
        {"etc/machine-id", "empty"},
        {"etc/pointercal", "gone"},
        {"etc/fs.resized", "gone"},
        {"etc/corvane-release", "gone"},
        {"root/running-state-file", "gone"},
        {"etc/firstuse", "gone"},
        {"var/cache/apt/archives/lock", "gone"},
        {"var/cache/apt/archives/pkg_1.0.deb", "gone"},
        {"var/lib/dpkg/lock", "gone"},
        {"var/lib/dpkg/lock-frontend", "gone"},
        {"etc/udev/rules.d/70-persistent-net.rules", "empty"},
        {"var/log/journal/abc", "gone"},
        {"tmp/junk", "gone"},
        {"var/log/syslog", "gone"},
        {"var/log/apt/history.log", "gone"},
        {"var/tmp/x", "gone"},
        {"root/.bash_history", "empty"},
        {"home/pi/.bash_history", "empty"},
        {"var/lib/NetworkManager/dhclient-eth0.lease", "gone"},
        {"var/lib/NetworkManager/secret_key", "gone"},
        {"var/lib/NetworkManager/timestamps", "gone"},
        {"var/lib/NetworkManager/NetworkManager.state", "kept"},
        {"var/lib/systemd/clock", "empty"},
        {"dev/console", "gone"},
        {"etc/keep.conf", "kept"},
    };
    for (const auto &e : expect) {
        const std::string p = r + "/" + e.path;
        const bool exists = access(p.c_str(), F_OK) == 0;
        if (std::string(e.state) == "gone")
            EXPECT_FALSE(exists) << e.path;
        else if (std::string(e.state) == "empty")
            EXPECT_TRUE(exists && read_file(p).empty()) << e.path;
        else
            EXPECT_EQ(read_file(p), "content\n") << e.path;
    }
    // readlink adds no terminating zero; the zeroed buffer and the size less one supply it. The
    // link is read and not followed, because its absolute target would lead to the running
    // system's /etc/machine-id here.
    char link[256] = {};
    ASSERT_GT(readlink((r + "/var/lib/dbus/machine-id").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "/etc/machine-id");
    struct stat st;
    ASSERT_EQ(stat((r + "/tmp").c_str(), &st), 0);
    // mkdir does not set the sticky bit on an ordinary new directory, so the 1 in 01777 has to
    // come from the cleanup.
    EXPECT_EQ(st.st_mode & 07777, 01777u);
    // The files in dev go, but this directory has to stay.
    EXPECT_EQ(access((r + "/dev/pts").c_str(), F_OK), 0);
    // Only root may give a directory to another user, so the ownership is checked only then.
    if (geteuid() == 0) {
        ASSERT_EQ(stat((r + "/var/lib/apt/lists/partial").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4242u);
        EXPECT_EQ(st.st_gid, 0u);
    }
    EXPECT_EQ(read_file(outside), "host-id\n");
}

// Only ever a restored system: no ROOTDIR, an empty one, or one that is the
// running system's own root is refused before anything is touched.
TEST(CleanupScript, RefusesTheInstallersOwnRoot)
{
    TempDir work;
    sh("ln -s / " + shq(work / "slash"));
    // The four values differ in how they reach the script: no variable, an empty one, the plain
    // root, and a spelling that is the root only once the path is resolved.
    const struct {
        const char *what;
        const char *rootDir;
    } cases[] = {{"unset", nullptr}, {"empty", ""}, {"root", "/"}, {"root spelt otherwise", "/./"}};
    const std::string slash = work / "slash";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string out;
        EXPECT_EQ(runCleanup(work, c.rootDir, &out), 1) << out;
        // Exit code 1 could come from any failure; the word in the output shows that it was the
        // refusal.
        EXPECT_NE(out.find("refusing"), std::string::npos) << out;
        // No marker may appear, since it would say that a cleanup was completed.
        EXPECT_NE(access((work / "cleanup_rootfs_done").c_str(), F_OK), 0);
    }
    std::string out;
    // The path looks like an ordinary directory in the work folder and leads to / only through the
    // link, so comparing the text of ROOTDIR with "/" would not be enough.
    EXPECT_EQ(runCleanup(work, slash.c_str(), &out), 1) << out;
    // The work directory itself, as the current directory, is untouched.
    EXPECT_NE(access((work / "tmp").c_str(), F_OK), 0);
}
