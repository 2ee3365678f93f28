#include "tests/support/run_folders.h"

#include "tests/support/support.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <glob.h>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace testsupport
{

namespace
{
constexpr const char *kRunFolders = "/vellix-test-";
constexpr const char *kMark = "/.in-use";
} // namespace

std::string run_folder_base()
{
    const char *base = getenv("TMPDIR");
    return base && *base ? base : "/tmp";
}

std::string make_run_folder()
{
    std::string dir = run_folder_base() + kRunFolders + "XXXXXX";
    if (!mkdtemp(dir.data()))
        return std::string();
    // Locked first and only then given its name, so that a mark which can be
    // found is always held while its process lives; the lock goes with the
    // process, however it ends.
    const std::string fresh = dir + kMark + ".new";
    const int fd = open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || flock(fd, LOCK_EX) != 0 || rename(fresh.c_str(), (dir + kMark).c_str()) != 0) {
        if (fd >= 0)
            close(fd);
        return dir; // usable, only never reclaimed
    }
    return dir; // fd stays open for the life of the process
}

void reclaim_killed_runs()
{
    if (geteuid() != 0)
        return;
    glob_t marks{};
    if (glob((run_folder_base() + kRunFolders + "??????" + kMark).c_str(), GLOB_NOSORT, nullptr, &marks) != 0)
        return;
    for (size_t i = 0; i < marks.gl_pathc; i++) {
        const std::string mark = marks.gl_pathv[i];
        const std::string dir = mark.substr(0, mark.size() - std::string(kMark).size());
        const int fd = open(mark.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: the run lives, or another process is reclaiming it right now.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            continue;
        }
        // Its boards first: their processes keep the loop devices busy.
        sh("for w in " + shq(dir) + "/simboard-*/; do [ -f \"$w.simboard-work\" ] && " +
           shq(std::string(VELLIX_SOURCE_DIR) + "/scripts/simboard") + " teardown \"$w\"; done >/dev/null 2>&1");
        std::string list;
        sh(tool("losetup") + " -l -n -O NAME,BACK-FILE 2>/dev/null", &list);
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);) {
            const size_t gap = line.find(' ');
            if (gap == std::string::npos)
                continue;
            const std::string node = line.substr(0, gap);
            std::string file = line.substr(line.find_first_not_of(' ', gap));
            if (file.rfind(dir + "/", 0) != 0 || node.rfind("/dev/loop", 0) != 0)
                continue;
            sh(tool("partx") + " -d " + shq(node) + " >/dev/null 2>&1; " + tool("losetup") + " -d " + shq(node) +
               " >/dev/null 2>&1");
        }
        sh("rm -rf -- " + shq(dir));
        close(fd);
    }
    globfree(&marks);
}

} // namespace testsupport
