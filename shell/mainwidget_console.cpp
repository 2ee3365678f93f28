// The console screens of the main window and the one-key backup. These
// stand in until the console screens are built: each does the least that
// keeps the window usable.
#include "shell/mainwidget.h"

#include "backup/backuprestoremodemainwidget.h"
#include "screens/tosselectwidget.h"

QString TMainWidget::getUSBStatusConsoleDisplayText()
{
    return QString();
}

QString TMainWidget::getTFStatusConsoleDisplayText()
{
    return QString();
}

void TMainWidget::reCalcTFCardSize()
{
    reCalcTFCardAvailableSize();
}

void TMainWidget::reCalcTFCardAvailableSize() {}

void TMainWidget::start1KeyBackup(bool) {}

void TMainWidget::userSayCancelFromConsole()
{
    osSelectWidget->updateConsoldIrozovo();
}

void TMainWidget::userSayFormatDriveFromConsole(int targetDevice)
{
    formatDriveTarget = targetDevice;
}

void TMainWidget::userConfirmFormatDriveFromConsole() {}

void TMainWidget::userSelectBackupFromConsole() {}

void TMainWidget::userOffAutoTaskFromConsole(QString) {}

void TMainWidget::userSwitchBackupTargetFromConsole(int targetDevice)
{
    backupRestoreWidget->switchTargetDevice(targetDevice);
}

void TMainWidget::userSetAutoInstallOSFromConsole(QString) {}

void TMainWidget::userNeedShowAutoInstallOSMenuFromConsole() {}
