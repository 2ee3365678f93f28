/*
 * Gives tests a temporary directory that serves as the root of a real program, and control over
 * the processes started there. PrivateRoot prepares the tree; its start forks a child that enters
 * its own mount and network namespaces, changes root and executes the program. Reaper makes the
 * test process adopt detached descendants, so that daemons can be awaited and killed, and run
 * joins both for programs that simply finish. The uevent functions build messages in the kernel's
 * layout and send them from a helper process inside the daemon's network namespace.
 */
#include "tests/tools/private_root.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <filesystem>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace testsupport;

namespace toolstest
{

namespace
{
constexpr long kProcSuperMagic = 0x9fa0;

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so setting the system time does not stretch or cut a timeout.
int elapsedMs(Clock::time_point since)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

[[noreturn]] void child_fail(const char *what)
{
    // Taken first, because the writes below may change errno. The message goes to descriptor 2,
    // which start has already led to the caller's pipe.
    const char *err = strerror(errno);
    if (write(2, what, strlen(what)) < 0 || write(2, ": ", 2) < 0 || write(2, err, strlen(err)) < 0)
        _exit(127);
    // _exit leaves out the exit handlers and unwritten stdio buffers that the fork copied from the
    // test.
    _exit(127);
}

pid_t parent_of(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The last parenthesis counts, since the program name may itself contain some: "42 (a) b) S 7"
    // yields parent 7.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return -1;
    return ppid;
}
} // namespace

std::string tool_binary(const char *program)
{
    return std::string(VELLIX_BINARY_DIR) + "/bin/" + program;
}

// Where a sanitizer build keeps, inside the root, its suppressions and reports.
const char *const kSanitizerDir = "/.sanitizer";
// The host's folders of shared libraries, bound read-only into the root.
const char *const kLibraries[] = {"/usr/lib", "/usr/lib64"};

PrivateRoot::PrivateRoot()
{
    for (const char *d : {"/dev", "/proc", "/sys", "/tmp", "/etc", "/var/run", "/usr/bin"})
        std::filesystem::create_directories(dir.path() + d);
    write_file(dir / "dev/null", "");           // mount point for the host's /dev/null
    write_file(dir / "proc/sysrq-trigger", ""); // the stand-in trigger
    if (!kSanitizerBuild)
        return;
    // The run-time libraries read /proc/self (their maps), which the root's
    // /proc lacks: it leads to a real /proc that the child mounts beside.
    std::filesystem::create_directories(dir.path() + kSanitizerDir + "/proc");
    // The absolute target is meant for a process after chroot, where it leads into this tree; from
    // outside it would name a path of the host.
    std::filesystem::create_directory_symlink(std::string(kSanitizerDir) + "/proc/self", dir.path() + "/proc/self");
    std::filesystem::create_directories(dir.path() + kSanitizerDir + "/reports");
    for (const char *lib : kLibraries)
        if (std::filesystem::is_directory(lib))
            std::filesystem::create_directories(dir.path() + lib);
    // Debian's /lib and /lib64 are links into /usr.
    std::filesystem::create_directory_symlink("usr/lib", dir.path() + "/lib");
    // Relative targets stay within the tree, seen from inside or outside.
    std::filesystem::create_directory_symlink("usr/lib64", dir.path() + "/lib64");
    std::filesystem::copy_file(VELLIX_SOURCE_DIR "/tests/sanitizer/lsan.supp",
                               dir.path() + kSanitizerDir + "/lsan.supp");
    // Given last, so that they win over what the test's own options say.
    for (const char *name : {"ASAN", "UBSAN", "LSAN"}) {
        const std::string var = std::string(name) + "_OPTIONS";
        // An empty variable counts as unset, so the value does not begin with a colon.
        const char *own = getenv(var.c_str());
        std::string lower(name);
        for (char &c : lower)
            c = static_cast<char>(tolower(c));
        // With "a=1" in ASAN_OPTIONS the entry ends up as
        // "ASAN_OPTIONS=a=1:log_path=/.sanitizer/reports/asan:detect_leaks=0". The path is the one
        // seen after chroot.
        std::string value = var + "=" + (own && *own ? std::string(own) + ":" : std::string()) +
                            "log_path=" + kSanitizerDir + "/reports/" + lower;
        // The leak check at exit lists the threads by /proc/<pid>, which the
        // root does not show: it runs in the tests' own processes only.
        if (std::string(name) == "ASAN" || std::string(name) == "LSAN")
            value += ":detect_leaks=0";
        if (std::string(name) == "LSAN")
            value += std::string(":suppressions=") + kSanitizerDir + "/lsan.supp";
        sanitizerOptions.push_back(value);
    }
}

// A daemon's sanitizer report does not reach the test by itself, so files in the report folder are
// turned into a failure here. The processes should have ended by now, since a later report would
// not be seen.
PrivateRoot::~PrivateRoot()
{
    if (!kSanitizerBuild)
        return;
    const std::string reports = dir.path() + kSanitizerDir + "/reports";
    if (!text_of("ls -A " + shq(reports) + " 2>/dev/null").empty())
        ADD_FAILURE() << "a sanitizer reported in a program of the private root:\n"
                      << text_of("for f in " + shq(reports) + "/*; do echo \"== $f\"; cat \"$f\"; done");
}

void PrivateRoot::write(const std::string &abs, const std::string &content) const
{
    std::filesystem::create_directories(std::filesystem::path(dir.path() + abs).parent_path());
    write_file(dir.path() + abs, content);
}

std::string PrivateRoot::read(const std::string &abs) const
{
    return read_file(dir.path() + abs);
}

bool PrivateRoot::exists(const std::string &abs) const
{
    struct stat st;
    // lstat does not follow a link, so an absolute one is not looked up on the host, and a
    // dangling one counts as existing.
    return lstat((dir.path() + abs).c_str(), &st) == 0;
}

void PrivateRoot::remove(const std::string &abs) const
{
    // Takes a whole folder or one file, and a path that does not exist is no error.
    std::filesystem::remove_all(dir.path() + abs);
}

void PrivateRoot::install(const char *program) const
{
    std::string target = dir.path() + "/usr/bin/" + program;
    std::filesystem::copy_file(tool_binary(program), target, std::filesystem::copy_options::overwrite_existing);
    chmod(target.c_str(), 0755);
}

bool PrivateRoot::triggerIsStandIn() const
{
    struct stat rootSt, procSt, triggerSt;
    struct statfs procFs;
    if (stat(dir.path().c_str(), &rootSt) != 0 || stat((dir / "proc").c_str(), &procSt) != 0 ||
        lstat((dir / "proc/sysrq-trigger").c_str(), &triggerSt) != 0 || statfs((dir / "proc").c_str(), &procFs) != 0)
        return false;
    // The file type alone proves little, as the real trigger is a regular file too. The equal
    // device numbers show that nothing is mounted over the root's proc, and the file system type
    // rules out a real one.
    return S_ISREG(triggerSt.st_mode) && procSt.st_dev == rootSt.st_dev && triggerSt.st_dev == rootSt.st_dev &&
           procFs.f_type != kProcSuperMagic;
}

// Returns the pid, or -1 when nothing was started. Later failures, such as a refused mount, appear
// as exit status 127 with a message on the pipe. The caller owns the descriptor in outFd and has
// to wait for the pid.
pid_t PrivateRoot::start(const std::vector<std::string> &argv, int *outFd, const RunLimits &limits) const
{
    if (!triggerIsStandIn() || !mounts.why.empty())
        return -1;
    // Everything the child needs is prepared here: after fork it only makes
    // system calls.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char **e = environ; *e; ++e) {
        const std::string var(*e);
        // The name keeps its equals sign, so "ASAN_OPTIONS=" cannot match a longer variable name.
        // Inherited entries are dropped rather than followed by ours, because a lookup commonly
        // stops at the first of two.
        const std::string name = var.substr(0, var.find('=') + 1);
        if (std::none_of(sanitizerOptions.begin(), sanitizerOptions.end(),
                         [&](const std::string &o) { return o.rfind(name, 0) == 0; }))
            environment.push_back(var);
    }
    environment.insert(environment.end(), sanitizerOptions.begin(), sanitizerOptions.end());
    std::vector<char *> envp;
    for (const std::string &e : environment)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string devNull = dir / "dev/null";
    const char *root = dir.path().c_str();
    // A sanitizer build: the real /proc beside the root's own.
    const std::string realProc = dir.path() + kSanitizerDir + "/proc";
    std::vector<std::pair<std::string, std::string>> libraries;
    for (const char *lib : kLibraries)
        if (std::filesystem::is_directory(lib))
            libraries.emplace_back(lib, dir.path() + lib);
    int fds[2];
    // Close-on-exec applies to these two descriptors but not to the copies made as 1 and 2, so the
    // program inherits just its output streams.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        // The separate network namespace confines the tests' uevents to this program; the mount
        // namespace does the same for the mounts below.
        if (unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
            child_fail("unshare");
        // Comes before the first mount, which could otherwise spread to the host's mount
        // namespace.
        if (make_mounts_private(mounts) != 0)
            child_fail("private mounts");
        // Done before chroot, after which the host's /dev/null can no longer be named.
        if (mount("/dev/null", devNull.c_str(), nullptr, MS_BIND, nullptr) != 0)
            child_fail("bind /dev/null");
        if (kSanitizerBuild) {
            // Two calls per folder, because a bind mount ignores the read-only flag until it is
            // remounted.
            for (const auto &[host, inside] : libraries)
                if (mount(host.c_str(), inside.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
                    mount(nullptr, inside.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                    child_fail("bind the libraries");
            // Read-only: nothing written there reaches the kernel.
            if (mount("proc", realProc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr) != 0)
                child_fail("a real /proc beside the root's own");
        }
        // Without chdir the working directory would remain outside the new root and give a way
        // back to the host's files.
        if (chroot(root) != 0 || chdir("/") != 0)
            child_fail("chroot");
        // Gives created files the same modes whatever the tester's umask is.
        umask(022);
        if (limits.fileSize != RLIM_INFINITY) {
            // An ignored signal stays ignored across execve, so a write past the limit returns an
            // error to the program instead of killing it.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit rl = {limits.fileSize, limits.fileSize};
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                child_fail("file size limit");
        }
        execve(args[0], args.data(), envp.data());
        child_fail(args[0]);
    }
    // As long as the parent held this end, a reader would not see the end of the output.
    close(fds[1]);
    if (outFd)
        *outFd = fds[0];
    else
        close(fds[0]);
    return pid;
}

// Returns the exit status, or -1 when the program could not be started or did not end in time; in
// the latter case it is killed. Output read until then is still handed over.
int PrivateRoot::run(const std::vector<std::string> &argv, std::string *out, int timeoutMs,
                     const RunLimits &limits) const
{
    Reaper reaper;
    int fd = -1;
    pid_t pid = start(argv, &fd, limits);
    if (pid < 0)
        return -1;
    auto begin = Clock::now();
    std::string text;
    for (;;) {
        // The remaining time is worked out anew for each chunk, so steady output cannot extend the
        // limit.
        int left = timeoutMs - elapsedMs(begin);
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        if (::poll(&p, 1, left) <= 0)
            break;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    if (out)
        *out = text;
    // Leaves at least 100 ms for the exit itself: with a limit of 5000 ms and 4980 used by
    // reading, the wait is 100 ms, not 20.
    int status = reaper.waitExit(pid, std::max(100, timeoutMs - elapsedMs(begin)));
    if (status < 0)
        reaper.killChild(pid);
    return status;
}

Reaper::Reaper()
{
    // Orphans of our children (a daemon and its first-generation parents)
    // come to us, so we can wait for them and end them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Shared by all Reaper objects, because the kernel hands out an exit status once and one object
// may collect a child that another asks about.
std::map<pid_t, int> &Reaper::ended()
{
    static std::map<pid_t, int> exits;
    return exits;
}

void Reaper::poll()
{
    int st;
    pid_t p;
    // Collects whichever children have ended, without blocking. An exit code is kept as it is and
    // a signal becomes 128 plus its number, so SIGKILL gives 137.
    while ((p = waitpid(-1, &st, WNOHANG)) > 0)
        ended()[p] = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

bool Reaper::hasEnded(pid_t pid)
{
    poll();
    return ended().count(pid) != 0;
}

int Reaper::waitExit(pid_t pid, int timeoutMs)
{
    bool done = wait_until(timeoutMs, [&] { return hasEnded(pid); });
    // Stored statuses are not negative, so -1 can stand for the timeout.
    return done ? ended()[pid] : -1;
}

bool Reaper::waitAnyExitWith(int status, pid_t except, int timeoutMs)
{
    // Also accepts an exit recorded before the call, so a process that ended early is not missed.
    return wait_until(timeoutMs, [&] {
        poll();
        for (const auto &[pid, st] : ended())
            if (pid != except && st == status)
                return true;
        return false;
    });
}

bool Reaper::signalChild(pid_t pid, int sig)
{
    // kill takes zero and negative pids as groups of processes, hence the first test. After the
    // others the pid cannot have passed to a stranger: a child that dies now stays a zombie until
    // poll collects it.
    if (pid <= 0 || hasEnded(pid) || parent_of(pid) != getpid())
        return false;
    return kill(pid, sig) == 0;
}

void Reaper::killChild(pid_t pid)
{
    // Waits after the kill so that the exit is collected; a pid that was refused is not waited
    // for.
    if (signalChild(pid, SIGKILL))
        waitExit(pid, 5000);
}

bool wait_until(int timeoutMs, const std::function<bool()> &done)
{
    auto begin = Clock::now();
    for (;;) {
        // Tested before the clock, so the condition is tried once even with a timeout of 0, and
        // again after the last pause.
        if (done())
            return true;
        if (elapsedMs(begin) >= timeoutMs)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

pid_t read_pid_file(const std::string &path)
{
    std::string text = read_file(path);
    // The daemon writes the number followed by a zero byte.
    if (text.empty() || text.back() != '\0')
        return -1;
    // The zero byte proves that the number is complete: "1234" with it gives 1234, while "12"
    // caught in the middle of writing gives -1.
    text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    return static_cast<pid_t>(std::stol(text));
}

std::string uevent(const std::string &action, const std::string &devpath, const std::vector<std::string> &fields)
{
    // The head and the fields end in a zero byte each, giving "remove@/devices/x",
    // "ACTION=remove", "DEVPATH=/devices/x" and then the caller's fields.
    std::string m = action + "@" + devpath;
    m.push_back('\0');
    for (const std::string &f : std::vector<std::string>{"ACTION=" + action, "DEVPATH=" + devpath})
        m += f + '\0';
    for (const std::string &f : fields)
        m += f + '\0';
    return m;
}

bool send_uevents(pid_t netnsOf, const std::vector<std::string> &messages, int repeat, std::string *why, Reaper &reaper)
{
    const std::string ns = "/proc/" + std::to_string(netnsOf) + "/ns/net";
    // A separate process does the sending, because setns moves its caller and the test itself has
    // to stay in its own network namespace.
    pid_t pid = fork();
    if (pid < 0) {
        *why = "fork failed";
        return false;
    }
    if (pid == 0) {
        int fd = open(ns.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
            _exit(2);
        int s = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
        if (s < 0)
            _exit(3);
        struct sockaddr_nl dst;
        memset(&dst, 0, sizeof dst);
        dst.nl_family = AF_NETLINK;
        // The multicast group in which uevent listeners receive the kernel's messages.
        dst.nl_groups = 1;
        // Repeats the whole list in its order, so two messages sent twice arrive as first, second,
        // first, second.
        for (int r = 0; r < repeat; r++)
            for (const std::string &m : messages)
                if (sendto(s, m.data(), m.size(), 0, reinterpret_cast<sockaddr *>(&dst), sizeof dst) < 0)
                    _exit(4);
        _exit(0);
    }
    int status = reaper.waitExit(pid, 30000);
    if (status == 0)
        return true;
    // Indexed by the helper's exit codes 2, 3 and 4 from above; a change there has to be made here
    // too. A timeout or a death by signal falls outside the range and gets the general text.
    static const char *const reasons[] = {"", "", "cannot enter the network namespace", "no uevent socket",
                                          "send failed"};
    *why = status > 0 && status < 5 ? reasons[status] : "sender did not finish";
    if (status < 0)
        reaper.killChild(pid);
    return false;
}

} // namespace toolstest
