// The media behind the OS-selection screen. MediaWatcher owns the mount and
// unmount jobs of the installer card and the USB drive (and their count
// while they run), the kernel's uevent socket with its read notifier, and
// the single-shot timer that turns a burst of USB uevents into one check.
// What the screen does with a finished job or a changed drive stays with
// the screen; it hears of them through the three signals.
#pragma once

#include <QObject>
#include <QStringList>

class QSocketNotifier;
class QTimer;

class MediaWatcher : public QObject
{
    Q_OBJECT
public:
    explicit MediaWatcher(QObject *parent = nullptr);
    // Waits for the jobs still running, then closes the socket.
    ~MediaWatcher() override;

    // The start-up: the USB drive's mount when it is there unmounted, the
    // uevent socket, the installer card's mount when it is not mounted.
    void mountAtStartup();
    // Mounts the USB drive that came, or unmounts the one that went, from
    // the drive status as last refreshed. A drive that came back while the
    // mount of its last insertion is still there has that mount taken off
    // first, and is mounted afresh once the unmount has ended.
    void udiskMountAndUnmound();
    // A removal whose unmount failed (a job held files on the drive) is
    // tried again: called when such a job has ended.
    void retryUnmountOfRemovedDrive();
    // Called with the drive status refreshed after a job ended: the mount
    // of a drive that went is gone once nothing is mounted there, and a
    // drive whose old mount was just taken off is mounted now. True when
    // it started that mount.
    bool mountAfterStaleUnmount();
    // What is mounted at the USB mount point belongs to a drive that was
    // pulled: no image set may be offered from it.
    bool udiskMountIsStale() const { return staleUdiskMount; }
    // Reads one uevent; a USB device that came or went (re)starts the check
    // timer with 500 ms.
    void readHotplugMessage();
    // Asks the kernel whether the USB drive is there; when that differs from
    // the status, refreshes the status and answers true.
    bool refreshUDiskPresence();
    // Counts one finished job; true when it was the last one pending.
    bool mountFinished();

    int pendingMounts() const { return pending; }
    // The uevent socket; -1 when it could not be opened.
    int hotplugSocket() const { return socketFd; }

signals:
    // A mount or unmount job ended (the job is already scheduled for deletion).
    void mountJobFinished();
    // The uevent socket is readable.
    void hotplugReadable();
    // The check timer ran out.
    void usbCheckDue();

private slots:
    void jobFinished();

private:
    void startMountJob(const QStringList &args);
    void openHotplugSocket();

    int pending = 0;
    bool staleUdiskMount = false;
    bool remountAfterUnmount = false;
    int socketFd = -1;
    QSocketNotifier *hotplugNotifier = nullptr;
    QTimer *usbCheckTimer = nullptr;
};
