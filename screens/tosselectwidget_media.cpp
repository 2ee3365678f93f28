// The OS-selection screen's side of the media: what a finished mount job, a
// changed USB drive and a finished format mean for the screen. The jobs, the
// uevent socket and the check timer are the MediaWatcher's.
#include "screens/tosselectwidget.h"

#include "backup/backupfile.h"
#include "board/udiskstatus.h"
#include "screens/macaddresses.h"
#include "screens/mediawatcher.h"
#include "shell/mainwidget.h"

int TOSSelectWidget::getHotplugSocket() const
{
    return media->hotplugSocket();
}

void TOSSelectWidget::dataReceivedFromHotPlug()
{
    media->readHotplugMessage();
}

void TOSSelectWidget::timerToCheckUSBDeviceTimeout()
{
    usbDevicesStateChanged();
}

void TOSSelectWidget::usbDevicesStateChanged()
{
    if (media->refreshUDiskPresence()) {
        update();
        udiskMountAndUnmound();
    }
    emit usbDevicesStateChangedSignal();
}

void TOSSelectWidget::udiskMountAndUnmound()
{
    media->udiskMountAndUnmound();
}

void TOSSelectWidget::mountMediaFinishAtStartup()
{
    // The watcher has scheduled the job for deletion.
    if (TMainWidget *mw = mainWidget())
        mw->reCalcTFCardSize();
    gUdiskStatus.reCalcUdiskStatus();
    gUdiskStatus.reCalcAvailableSize();
    // Started before this job is counted off, so that the rescan waits for it.
    media->mountAfterStaleUnmount();
    if (media->mountFinished()) {
        reinitUIByVellixConfig();
        reloadImageFiles();
    }
    emit usbMediaMountStatusChangedSignal();
    saveMacAddressIfAsked(this);
}

void TOSSelectWidget::applyMediaChangesHeldByJob()
{
    media->retryUnmountOfRemovedDrive();
}

bool TOSSelectWidget::udiskMountIsStale() const
{
    return media->udiskMountIsStale();
}

void TOSSelectWidget::mountSDCardFinish()
{
    if (QObject *job = sender())
        job->deleteLater();
    reloadImageFiles();
}

void TOSSelectWidget::usbDrivesWritten(const QStringList &holdingSystem)
{
    // A drive that now holds the system just installed is no medium: its
    // new root mounted read-write would change under that system.
    gUdiskStatus.setAsideInstalledSystems(holdingSystem);
    // Its old sets are gone with what was written over them, and the run
    // gave up the program's own mount of it to write it: they go from the
    // list now, and what the drive holds comes once it is mounted again.
    // These scans follow a job the user ran: like a rescan the user asks
    // for, they never start the automatic installation again.
    userAskedReload = true;
    gUdiskStatus.reCalcUdiskStatus();
    gUdiskStatus.reCalcAvailableSize();
    update();
    udiskMountAndUnmound();
    reloadImageFiles();
    emit usbDevicesStateChangedSignal();
    emit usbMediaMountStatusChangedSignal();
}

void TOSSelectWidget::formatDone(int target)
{
    if (target == BackupUSBDisk) {
        gUdiskStatus.reCalcUdiskStatus();
        update();
        udiskMountAndUnmound();
        emit usbDevicesStateChangedSignal();
    } else if (target == BackupTFCard) {
        reloadImageFiles();
        if (TMainWidget *mw = mainWidget())
            mw->reCalcTFCardSize();
    }
}
