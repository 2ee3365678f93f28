// Runs the companion programs as real processes inside a private root: a
// fresh directory, entered with chroot from new mount and network
// namespaces, that holds fake kernel files and a regular file in place of
// the SysRq trigger, so nothing a program does there reaches the host. The
// programs of a sanitizer build, linked against shared run-time libraries
// that read /proc/self, find the host's libraries and a real /proc (both
// read-only) beside the root's own /proc, whose "self" leads there.
#pragma once

#include "tests/support/private_mounts.h"
#include "tests/support/support.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace toolstest
{

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitizerBuild = true;
#else
constexpr bool kSanitizerBuild = false;
#endif

struct RunLimits {
    rlim_t fileSize = RLIM_INFINITY; // RLIMIT_FSIZE; SIGXFSZ is ignored when set
};

class PrivateRoot
{
public:
    PrivateRoot();
    // In a sanitizer build, a report of a program that ran here fails the test.
    ~PrivateRoot();
    const std::string &path() const { return dir.path(); }
    std::string operator/(const std::string &abs) const { return dir.path() + abs; }
    void write(const std::string &abs, const std::string &content) const;
    std::string read(const std::string &abs) const;
    bool exists(const std::string &abs) const;
    void remove(const std::string &abs) const;
    // Copies the built program into /usr/bin of the root.
    void install(const char *program) const;
    // True when /proc/sysrq-trigger of the root is our own regular file,
    // not the kernel's.
    bool triggerIsStandIn() const;
    // Why programs cannot be started here on this machine; empty when they can.
    const std::string &whyUnusable() const { return mounts.why; }

    // Starts argv (paths inside the root) in new mount and network
    // namespaces, chrooted here, standard output and error on a pipe.
    // Returns the pid, or -1 when it refuses (see triggerIsStandIn and
    // whyUnusable).
    pid_t start(const std::vector<std::string> &argv, int *outFd, const RunLimits &limits = {}) const;
    // Runs argv to its end within the timeout; the exit status (255 for -1),
    // or -1 when it did not end in time (it is then killed).
    int run(const std::vector<std::string> &argv, std::string *out, int timeoutMs = 60000,
            const RunLimits &limits = {}) const;

private:
    testsupport::TempDir dir{"root"};
    testsupport::PrivateMounts mounts = testsupport::plan_private_mounts();
    // In a sanitizer build, the options of the programs (NAME=VALUE) that keep
    // their suppressions and reports inside; they replace the test's own.
    std::vector<std::string> sanitizerOptions;
};

// Collects the exits of our children and of the orphans that the test
// process adopts as a subreaper (the daemon and its intermediate parents).
class Reaper
{
public:
    Reaper();
    // Exit status of pid once it has ended, or -1 after the timeout.
    int waitExit(pid_t pid, int timeoutMs);
    // Waits for some process other than `except` to end with `status`.
    bool waitAnyExitWith(int status, pid_t except, int timeoutMs);
    bool hasEnded(pid_t pid);
    // Sends sig only to a live child of ours (so never to pid 0 or -1);
    // false when pid is none or the signal was not sent.
    bool signalChild(pid_t pid, int sig);
    // Kills pid when it is still our child, then waits for its end.
    void killChild(pid_t pid);

private:
    void poll();
    // Shared by every Reaper of the process: whoever reaps an exit records it.
    static std::map<pid_t, int> &ended(); // pid -> exit status (128 + signal)
};

// Sends each message to uevent multicast group 1 inside the network
// namespace of pid, as the kernel does; `repeat` times over. False with a
// reason when that fails.
bool send_uevents(pid_t netnsOf, const std::vector<std::string> &messages, int repeat, std::string *why,
                  Reaper &reaper);

// Builds a uevent as the kernel frames it: header, then KEY=value fields,
// each ended by a zero byte.
std::string uevent(const std::string &action, const std::string &devpath, const std::vector<std::string> &fields);

// Polls until the predicate holds or the timeout passes.
bool wait_until(int timeoutMs, const std::function<bool()> &done);

// Pid written by the daemon into its lock file, or -1.
pid_t read_pid_file(const std::string &path);

std::string tool_binary(const char *program);

} // namespace toolstest

// Skips the current test unless programs can run in the private root.
#define VELLIX_PRIVATE_ROOT_OR_SKIP(root)                                                                              \
    do {                                                                                                               \
        VELLIX_REQUIRE_ROOT();                                                                                         \
        if (!(root).whyUnusable().empty())                                                                             \
            GTEST_SKIP() << (root).whyUnusable();                                                                      \
    } while (0)
