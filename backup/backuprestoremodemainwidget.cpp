#include "backup/backuprestoremodemainwidget.h"

#include <QThread>

BackupRestoreModeMainWidget::BackupRestoreModeMainWidget(QWidget *parent) : QWidget(parent) {}

BackupRestoreModeMainWidget::~BackupRestoreModeMainWidget() = default;

void BackupRestoreModeMainWidget::resetView() {}

void BackupRestoreModeMainWidget::switchTargetDevice(int t)
{
    if (t == 1 || t == 2)
        target = t;
}

void BackupRestoreModeMainWidget::cancel(bool)
{
    emit cancelButtonClicked();
}

QString BackupRestoreModeMainWidget::genBackupFileName(int)
{
    return QString();
}

void BackupRestoreModeMainWidget::startBackupToFile(const QString &) {}

void BackupRestoreModeMainWidget::formatUSBDrive() {}

void BackupRestoreModeMainWidget::formatTFCard() {}

int BackupRestoreModeMainWidget::getTargetDevice() const
{
    return target;
}

int BackupRestoreModeMainWidget::getBackupAndRestoreTimes() const
{
    return backupsFinished;
}

bool BackupRestoreModeMainWidget::isBackupRunning() const
{
    // Until the backup thread exists, a running thread of this screen is
    // the backup.
    const auto threads = findChildren<QThread *>();
    for (const QThread *thread : threads) {
        if (thread->isRunning())
            return true;
    }
    return false;
}

void BackupRestoreModeMainWidget::handleBackupEvent(QEvent *) {}
