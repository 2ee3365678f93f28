#include "board/stoprule.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace
{
std::atomic<bool> job_stop{false};
// Set from a signal handler: it must be lock-free there.
std::atomic<bool> program_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<int> grace_ms{0};

// How often a wait for a program looks at the stop requests.
constexpr int kPollMs = 20;

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(int ms)
{
    timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
} // namespace

void stop_request_job()
{
    job_stop.store(true);
}

void stop_clear_job()
{
    job_stop.store(false);
}

void stop_request_program()
{
    program_stop.store(true);
}

bool stop_requested()
{
    return job_stop.load() || program_stop.load();
}

bool stop_program_requested()
{
    return program_stop.load();
}

void stop_set_grace_ms(int ms)
{
    grace_ms.store(std::max(ms, 0));
}

int stop_grace_ms()
{
    const int ms = grace_ms.load();
    return ms > 0 ? ms : kStopGraceMs;
}

void child_stop_init(child_stop *s, pid_t pid, bool group)
{
    s->pid = pid;
    s->group = group;
    s->term_ms = -1;
    s->killed = false;
}

void child_stop_step(child_stop *s, int grace)
{
    const pid_t target = s->group ? -s->pid : s->pid;
    if (s->term_ms < 0) {
        ::kill(target, SIGTERM);
        s->term_ms = now_ms();
    } else if (!s->killed && now_ms() - s->term_ms >= grace) {
        ::kill(target, SIGKILL);
        s->killed = true;
    }
}

void child_stop_end_group(const child_stop *s, int grace)
{
    if (!s->group)
        return;
    // A group with a member left keeps its number from any other process,
    // so the signal reaches only what this program started.
    const int64_t until = now_ms() + std::max(grace, 1000);
    while (::kill(-s->pid, SIGKILL) == 0 && now_ms() < until)
        sleep_ms(10);
}

int run_stoppable(const char *const argv[], bool *stopped)
{
    if (stopped)
        *stopped = false;
    if (!argv || !argv[0])
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own group: a stop ends what the program started as well, and the
    // terminal's signals reach the installer alone.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid;
    const int rc = posix_spawnp(&pid, argv[0], &actions, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;

    const int grace = stop_grace_ms();
    // A clean-up after a stop runs, but never for longer than the grace.
    const bool lateStart = stop_requested();
    const int64_t started = now_ms();
    child_stop stop;
    child_stop_init(&stop, pid, true);
    bool asked = false;
    int status = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            // Never ours to wait for (SIGCHLD ignored): nothing left to stop.
            status = -1;
            break;
        }
        if (stop_requested() && (!lateStart || now_ms() - started >= grace)) {
            asked = true;
            child_stop_step(&stop, grace);
        }
        sleep_ms(kPollMs);
    }
    if (asked)
        child_stop_end_group(&stop, grace);
    if (stopped)
        *stopped = asked || (!lateStart && stop_requested());
    if (status == -1 || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}
