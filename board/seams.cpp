/*
 * Holds the process-wide settings that decide which paths, kernel release and program runner
 * callers get. Setters and getters share one mutex, which is not recursive, so no function here
 * calls another that locks while holding it. Strings handed out are copies, so a later change does
 * not reach them.
 */
#include "board/seams.h"

#include "board/stoprule.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/utsname.h>
#include <unistd.h>

namespace
{
std::mutex seam_lock;
std::string system_root = "/";
bool release_overridden = false;
std::string kernel_release;
std::string log_path = "/tmp/vellix-gui.log";
std::string scratch_dir = "/tmp";
std::string lock_parent; // empty: the default
shell_runner_fn shell_runner = nullptr;

// Takes a reference so that the copy is made at the return, under the lock; a by-value parameter
// would be copied before the lock is taken.
std::string locked_copy(const std::string &s)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    return s;
}
} // namespace

void seam_set_system_root(const char *root)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    system_root = (root && *root) ? root : "/";
}

std::string seam_system_root()
{
    return locked_copy(system_root);
}

std::string seam_path(const std::string &abs_path)
{
    std::string root = seam_system_root();
    if (root == "/")
        return abs_path;
    // Root /tmp/r/ and path /sys give /tmp/r/sys; a path without a leading slash gets one, and an
    // empty path gives the root alone.
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (!abs_path.empty() && abs_path.front() != '/')
        root += '/';
    return root + abs_path;
}

int seam_path(char *buf, size_t len, const char *abs_path)
{
    if (!buf || len == 0)
        return -EINVAL;
    std::string full = seam_path(std::string(abs_path ? abs_path : ""));
    // The terminator counts: /sys needs a len of at least 5.
    if (full.size() + 1 > len) {
        buf[0] = '\0';
        return -ENAMETOOLONG;
    }
    memcpy(buf, full.c_str(), full.size() + 1);
    return 0;
}

void seam_set_kernel_release(const char *release)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    // The flag keeps null apart from an empty string, as both leave kernel_release empty.
    release_overridden = release != nullptr;
    kernel_release = release ? release : "";
}

int seam_kernel_release(char *buf, size_t len)
{
    if (!buf || len == 0)
        return -EINVAL;
    std::string release;
    {
        std::lock_guard<std::mutex> guard(seam_lock);
        if (release_overridden) {
            if (kernel_release.empty())
                return -ENOENT; // tests use "" for an unreadable release
            release = kernel_release;
        }
    }
    // Empty here means no override, as an empty override has already returned.
    if (release.empty()) {
        struct utsname name;
        if (uname(&name) != 0)
            return -ENOENT;
        release = name.release;
    }
    snprintf(buf, len, "%s", release.c_str());
    return 0;
}

void seam_set_log_path(const char *path)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    log_path = (path && *path) ? path : "/tmp/vellix-gui.log";
}

std::string seam_log_path()
{
    return locked_copy(log_path);
}

void seam_set_scratch_dir(const char *dir)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    scratch_dir = (dir && *dir) ? dir : "/tmp";
}

std::string seam_scratch_dir()
{
    return locked_copy(scratch_dir);
}

void seam_set_lock_parent(const char *dir)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    lock_parent = dir ? dir : "";
}

std::string seam_lock_parent()
{
    {
        std::lock_guard<std::mutex> guard(seam_lock);
        if (!lock_parent.empty())
            return lock_parent;
    }
    // Root gets /run whatever XDG_RUNTIME_DIR says; for others a relative value is passed over.
    if (geteuid() == 0)
        return "/run";
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return runtime;
    return "/run/user/" + std::to_string(geteuid());
}

void seam_set_shell_runner(shell_runner_fn runner)
{
    std::lock_guard<std::mutex> guard(seam_lock);
    shell_runner = runner;
}

std::string shell_quote(const std::string &text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Closes the quotes, adds an escaped quote and opens them again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

int seam_default_runner(const char *const argv[])
{
    return run_stoppable(argv, nullptr);
}

int seam_run(const char *const argv[])
{
    shell_runner_fn runner;
    {
        // Only the pointer is read under the lock: a run may last long, and a runner that used
        // these settings would otherwise deadlock.
        std::lock_guard<std::mutex> guard(seam_lock);
        runner = shell_runner;
    }
    return runner ? runner(argv) : seam_default_runner(argv);
}
