// The narrow doors through which the program reaches the real machine.
// Each has a default that is the real thing; only tests change them.
#pragma once

#include <cstddef>
#include <string>

// Root under which /sys, /proc and device-node existence checks are looked up.
void seam_set_system_root(const char *root); // nullptr or "" restores "/"
std::string seam_system_root();

// Builds system root + absolute path ("/sys/...") into buf.
// Returns 0, or -ENAMETOOLONG when it does not fit (buf then holds "").
int seam_path(char *buf, size_t len, const char *abs_path);
std::string seam_path(const std::string &abs_path);

// Release string of the running kernel; nullptr restores the uname answer.
void seam_set_kernel_release(const char *release);
// Copies the release string into buf; 0, or a negative errno.
int seam_kernel_release(char *buf, size_t len);

// The log file (default /tmp/vellix-gui.log) and the base of scratch files (default /tmp).
void seam_set_log_path(const char *path);
std::string seam_log_path();
void seam_set_scratch_dir(const char *dir);
std::string seam_scratch_dir();

// The folder in which the claims keep their lock folder: by default /run
// (that only root may write) when the program runs as root, else the
// user's own runtime folder ($XDG_RUNTIME_DIR, or /run/user/<uid>).
void seam_set_lock_parent(const char *dir); // nullptr or "" restores the default
std::string seam_lock_parent();

// Quotes a text as one word for /bin/sh and bash: single quotes, with each
// single quote inside written as '\''. Any byte is safe inside.
std::string shell_quote(const std::string &text);

// Runs argv[0] (looked up on PATH) with the given arguments, standard input
// closed, and waits. Returns the exit code, or -1 when the program could not
// start or was ended by a signal. The default runner stops the program by
// the installer's one stop rule (stoprule.h): a caller tells a stop by
// stop_requested() after the run. Tests may replace the runner.
typedef int (*shell_runner_fn)(const char *const argv[]);
void seam_set_shell_runner(shell_runner_fn runner); // nullptr restores the default
int seam_run(const char *const argv[]);
int seam_default_runner(const char *const argv[]);
