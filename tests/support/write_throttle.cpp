/*
 * Builds one control group per object, writes the device's limit into it, and lets the kernel slow
 * whichever processes add() moves in. make() decides between the v1 and v2 hierarchy once, and the
 * file names and line formats used later follow from that choice. The device's "major:minor" text
 * is the key both for setting the limit and for finding the device's line in the counters. The
 * destructor has to empty the group before the kernel lets it be removed.
 */
#include "tests/support/write_throttle.h"

#include "tests/support/support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace testsupport
{

namespace
{
bool put(const std::string &path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    // The kernel refuses a bad value at the write itself, which the stream delays until it is
    // flushed. Without the flush the state returned here would still look good.
    out.flush();
    return static_cast<bool>(out);
}
} // namespace

std::unique_ptr<WriteThrottle> WriteThrottle::make(const std::string &device, long long bytesPerSecond,
                                                   std::string *why)
{
    struct stat st;
    if (stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        *why = device + " is no block device";
        return nullptr;
    }
    std::unique_ptr<WriteThrottle> t(new WriteThrottle);
    t->majmin = std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    static std::atomic<int> serial{0};
    // The process id keeps test processes apart and the counter keeps the throttles of one process
    // apart.
    const std::string name = "vellix-test-throttle-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
    if (access("/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device", F_OK) == 0) {
        t->base = "/sys/fs/cgroup/blkio";
    } else if (read_file("/sys/fs/cgroup/cgroup.subtree_control").find("io") != std::string::npos) {
        t->base = "/sys/fs/cgroup";
        t->v2 = true;
    } else {
        *why = "no block-I/O control group to hold writes with (blkio, or io enabled below the cgroup2 root)";
        return nullptr;
    }
    const std::string group = t->base + "/" + name;
    if (mkdir(group.c_str(), 0755) != 0) {
        *why = "cannot make the control group " + group;
        return nullptr;
    }
    // Recorded only once mkdir has succeeded, so the destructor never touches a group this object
    // did not make, yet still removes it when setting the limit fails.
    t->group = group;
    // For device 7:0 and 1048576 bytes per second, v2 gets "7:0 wbps=1048576" and v1 "7:0
    // 1048576".
    const bool set =
        t->v2 ? put(group + "/io.max", t->majmin + " wbps=" + std::to_string(bytesPerSecond))
              : put(group + "/blkio.throttle.write_bps_device", t->majmin + " " + std::to_string(bytesPerSecond));
    if (!set) {
        *why = "cannot set the write limit of " + group;
        return nullptr;
    }
    return t;
}

WriteThrottle::~WriteThrottle()
{
    if (group.empty())
        return;
    // Only processes this test moved in can be left here.
    for (int round = 0; round < 50; ++round) {
        std::istringstream procs(read_file(group + "/cgroup.procs"));
        std::string pid;
        bool any = false;
        while (std::getline(procs, pid))
            if (!pid.empty()) {
                any = true;
                // One id per write, as the kernel takes them.
                put(base + "/cgroup.procs", pid);
            }
        // rmdir on a group works although it shows files inside, but fails while processes remain.
        // With 50 rounds 0.1 s apart, the destructor gives up after about 5 s.
        if (!any && rmdir(group.c_str()) == 0)
            return;
        usleep(100000);
    }
}

bool WriteThrottle::add(long long pid) const
{
    // The kernel reads a 0 here as the writing process, so without the check a bad id could
    // throttle the test itself.
    return pid > 0 && put(group + "/cgroup.procs", std::to_string(pid));
}

long long WriteThrottle::written() const
{
    std::istringstream in(read_file(group + (v2 ? "/io.stat" : "/blkio.throttle.io_service_bytes")));
    std::string line;
    while (std::getline(in, line)) {
        // The space after the number keeps 7:1 from matching the line of 7:10.
        if (line.rfind(majmin + " ", 0) != 0)
            continue;
        if (v2) {
            const size_t at = line.find("wbytes=");
            if (at != std::string::npos)
                return std::atoll(line.c_str() + at + 7);
        } else if (line.find(" Write ") != std::string::npos) {
            return std::atoll(line.c_str() + line.rfind(' ') + 1);
        }
    }
    // A device without a line, as before its first transfer, counts as 0, and so does a counter
    // file that cannot be read.
    return 0;
}

} // namespace testsupport
