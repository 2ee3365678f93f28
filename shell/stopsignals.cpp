#include "shell/stopsignals.h"

#include "backup/backuprestoremodemainwidget.h"
#include "board/log2file.h"
#include "board/stoprule.h"
#include "screens/installationrun.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tprogresswidget.h"
#include "shell/mainwidget.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace
{
const int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
// How often the end of a stopped job is looked for.
constexpr int kJobPollMs = 50;

int pipeFds[2] = {-1, -1};

void onSignal(int signalNumber)
{
    const int saved = errno;
    // At once, not through the event loop: a program that the GUI thread
    // waits for (an unmount before the restore scripts) is stopped by it
    // even while the loop cannot run.
    stop_request_program();
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // A full pipe already holds a stop request.
    [[maybe_unused]] const ssize_t n = write(pipeFds[1], &byte, 1);
    errno = saved;
}
} // namespace

TStopSignals::TStopSignals(QObject *parent) : QObject(parent)
{
    if (pipeFds[0] >= 0 || pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        log2file("stop signals: no pipe, the signals keep their default action\n");
        return;
    }
    notifier = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &TStopSignals::readSignal);
    waitTimer = new QTimer(this);
    waitTimer->setInterval(kJobPollMs);
    connect(waitTimer, &QTimer::timeout, this, &TStopSignals::checkJobsEnded);
    struct sigaction action = {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Interrupted reads and writes of the workers go on.
    action.sa_flags = SA_RESTART;
    for (const int s : kSignals)
        sigaction(s, &action, nullptr);
}

TStopSignals::~TStopSignals()
{
    if (!notifier)
        return;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int s : kSignals)
        sigaction(s, &action, nullptr);
    delete notifier;
    notifier = nullptr;
    close(pipeFds[0]);
    close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TStopSignals::readSignal()
{
    unsigned char bytes[16];
    ssize_t n = 0;
    int last = 0;
    while ((n = read(pipeFds[0], bytes, sizeof bytes)) > 0)
        last = bytes[n - 1];
    // One stop at a time; a second signal while the job stops changes nothing.
    if (last == 0 || exitStatus != 0)
        return;
    exitStatus = 128 + last;
    log2file("signal %d: stopping\n", last);
    stopJobs();
    checkJobsEnded();
    if (exitStatus != 0 && !waitTimer->isActive())
        waitTimer->start();
}

void TStopSignals::stopJobs()
{
    TMainWidget *w = mainWindow;
    if (!w)
        return;
    // Through the run, as Cancel does: a run that writes is cancelled; one
    // that has finished writing has its end-of-install step ended (the
    // restore scripts too) and ends incomplete, and one that is failing
    // ends by itself. The loop ends once nothing goes on.
    TProgressWidget *page = w->downloadDetailWidget ? w->downloadDetailWidget->progressWidget : nullptr;
    if (InstallationRun *run = page ? page->run() : nullptr)
        run->cancel();
    if (w->isBackingUp() && w->backupRestoreWidget)
        w->backupRestoreWidget->cancel(false);
}

void TStopSignals::checkJobsEnded()
{
    if (mainWindow && mainWindow->isBusy())
        return;
    waitTimer->stop();
    // 128 + the signal on every road, whatever the job reached: a script
    // tells a stop from a failed step (3) by the status alone.
    QCoreApplication::exit(exitStatus);
}
