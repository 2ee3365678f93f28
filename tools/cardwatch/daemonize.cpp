#include "tools/cardwatch/daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

static const char *const kLogPath = "/tmp/cardwatch.log";

// Steers the log: standard output goes to /dev/null once detached.
static int is_run_in_background = 0;

void cardwatch_printf(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (!is_run_in_background) {
        vprintf(format, ap);
        fflush(stdout);
    } else {
        // Root appends to this file in a shared /tmp: never through a planted link.
        int fd = open(kLogPath, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        FILE *f = fd >= 0 ? fdopen(fd, "a+") : NULL;
        if (!f && fd >= 0)
            close(fd);
        if (f) {
            vfprintf(f, format, ap);
            fclose(f);
        }
    }
    va_end(ap);
}

static void close_all_below(rlim_t limit)
{
    if (limit == 0)
        return;
    // One call where the kernel offers it; a limit can be large.
    unsigned last = limit - 1 > (rlim_t)~0U ? ~0U : (unsigned)(limit - 1);
    if (close_range(0, last, 0) == 0)
        return;
    for (rlim_t fd = 0; fd < limit; fd++)
        close((int)fd);
}

// The parent ends here; the child goes on.
static void go_on_in_child(const char *name)
{
    const pid_t pid = fork();
    if (pid < 0) {
        printf("%s: can't fork\n", name);
        exit(1);
    }
    if (pid != 0)
        exit(0);
}

void daemonize(const char *name)
{
    umask(0);

    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) < 0) {
        printf("%s: can't get file limit\n", name);
        exit(1);
    }

    go_on_in_child(name);

    setsid();
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, NULL) < 0) {
        printf("%s: can't ignore SIGHUP\n", name);
        exit(1);
    }

    // The second child is no session leader, so it can never regain a
    // controlling terminal.
    go_on_in_child(name);

    if (chdir("/") < 0) {
        printf("%s: can't change directory to /\n", name);
        exit(1);
    }

    close_all_below(rl.rlim_max == RLIM_INFINITY ? 1024 : rl.rlim_max);

    int fd0 = open("/dev/null", O_RDWR);
    int fd1 = dup(0);
    int fd2 = dup(0);

    openlog(name, LOG_CONS, LOG_DAEMON);
    if (fd0 != 0 || fd1 != 1 || fd2 != 2) {
        printf("unexpected file descriptors %d %d %d\n", fd0, fd1, fd2);
        exit(1);
    }
    is_run_in_background = 1;
}
