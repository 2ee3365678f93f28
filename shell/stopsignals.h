// SIGTERM, SIGINT and SIGHUP end the program the way Cancel does: the job
// that runs (an installation or a backup) is stopped and cleans up after
// itself, then the event loop ends with 128 + the signal's number, on every
// road (also in an installation's end-of-install steps), and the normal way
// out removes the console's socket and shared memory and the
// scratch folders. The handler only writes the signal's number into a pipe
// (async-signal-safe); the main thread reads it through a socket notifier.
#pragma once

#include <QObject>

class QSocketNotifier;
class QTimer;
class TMainWidget;

class TStopSignals : public QObject
{
    Q_OBJECT
public:
    // Installs the handlers; one object per process.
    explicit TStopSignals(QObject *parent = nullptr);
    // Restores the default actions.
    ~TStopSignals() override;

    // The window whose jobs a signal stops; none: the loop just ends.
    void setMainWidget(TMainWidget *window) { mainWindow = window; }

private slots:
    void readSignal();
    void checkJobsEnded();

private:
    void stopJobs();

    QSocketNotifier *notifier = nullptr;
    QTimer *waitTimer = nullptr;
    TMainWidget *mainWindow = nullptr;
    int exitStatus = 0;
};
