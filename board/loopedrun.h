// A program that the GUI thread must wait for (an unmount before or after
// the restore scripts), run so that the thread's event loop goes on: a
// touch, a console line, a panel key or a stop signal is still taken while
// it runs, and a Cancel answered Yes can still end it.
#pragma once

// Runs argv through the shell runner (seam_run) on a worker thread and waits
// for its end in a local event loop; on any other thread than the
// application's, or without an application, it simply runs it there. The
// program is stopped by the one stop rule (stoprule.h): the job's request
// (stop_request_job, as a Cancel answered Yes sets it) or the program's.
// The runner's result: the exit code, or -1.
int runKeepingEventLoop(const char *const argv[]);
