// The one rule by which every program that the installer starts is stopped
// early: it runs in a process group of its own, a stop sends SIGTERM to that
// group, SIGKILL follows once the grace period has passed without its end,
// and whatever of the group is left after its leader's end is killed too.
//
// Two requests stand for a stop: the job's (a cancel answered Yes, until the
// next job begins) and the program's (a stop signal, for good). Programs
// started through the engine's runner (seam_run) obey both; the command
// threads obey their own request and the program's.
#pragma once

#include <cstdint>
#include <sys/types.h>

// How long a program asked to end may take before it is killed.
constexpr int kStopGraceMs = 3000;

// The job that runs is to stop (Cancel answered Yes).
void stop_request_job();
// A new job begins: the last one's request goes; the program's stays.
void stop_clear_job();
// The whole program stops (a stop signal). Async-signal-safe.
void stop_request_program();
bool stop_requested();
bool stop_program_requested();

// The grace period of the runner; tests set a shorter one (0 restores kStopGraceMs).
void stop_set_grace_ms(int ms);
int stop_grace_ms();

// One program being stopped by the rule.
struct child_stop {
    pid_t pid;       // the program; with group, also its process group
    bool group;      // it leads a process group of its own
    int64_t term_ms; // when SIGTERM went, on a monotonic clock; -1: not yet
    bool killed;
};
void child_stop_init(child_stop *s, pid_t pid, bool group);
// Called between the waits for the program's end once a stop is asked:
// SIGTERM the first time, SIGKILL once grace_ms have passed since.
void child_stop_step(child_stop *s, int grace_ms);
// After the program's end (it is reaped): what is left of its group is
// killed, and waited for (up to grace_ms, at least a second), so that no
// member of it outlives the step that started it.
void child_stop_end_group(const child_stop *s, int grace_ms);

// Runs argv[0] (looked up on PATH) with its arguments, standard input on
// /dev/null, in a process group of its own, and waits for its end; a stop
// request ends it by the rule. A program started while a stop is already
// asked (a clean-up after it) first gets the grace period to end by itself.
// The exit code, or -1 when it could not start or was ended by a signal;
// *stopped (may be null) tells that a stop ended it or came during it.
int run_stoppable(const char *const argv[], bool *stopped);
