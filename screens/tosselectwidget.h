// The first screen: the list of installable OS image sets, and the main
// menu of the USB panel and of the text console. This stands in for the
// full screen until it is built; the main window already calls and connects
// everything declared here.
#pragma once

#include "catalogue/osconfig.h"

#include <QString>
#include <QStringList>
#include <QWidget>

class TOSSelectWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TOSSelectWidget(QWidget *parent = nullptr);
    ~TOSSelectWidget() override;

    // Posts the OS list to the USB panel, and the console main menu.
    void updateUSBLCDDisplay();
    void updateConsoldIrozovo();
    // Titles and identifiers of the OS entries, in list order.
    QStringList enmuOSNames();
    QStringList enmuOSIds();

signals:
    void usbDevicesStateChangedSignal();
    void usbMediaMountStatusChangedSignal();
    void simBackButtonPressedForDownloadUI();
    void simBackButtonPressedForBKUI();
    void userSelectBackupFromConsole();
    void userClickBackupRestoreMenuItem();
    void userClickSwitchEth0ToDHCPMenuItem();
    void user1KeyBackupMenuItem();
    void osSelected(const OSConfig &os);
    void osSelectedFromUSBLCD(const OSConfig &os);
    void osSelectedFromConsole(const OSConfig &os);
    void userSayYesFromConsole(const OSConfig &os);
    void userSayCancelFromConsole();
    void userClickBackupRestoreButton();
    void userSayFormatDriveFromConsole(int targetDevice);
    void userConfirmFormatDriveFromConsole();
    void userOffAutoTaskFromConsole(const QString &task);
    void userSwitchBackupTargetFromConsole(int targetDevice);
    void userSetAutoInstallOSFromConsole(const QString &pathOrFile);
    void userNeedShowAutoInstallOSMenuFromConsole();

public slots:
    // Connected by the main window, so they stay reachable from it.
    void usblcdKeyPressed(int key);
    void consoldIrozovoMessageReceived(QString text);
    void autoStartOSChanged();
    void usbMediaMountStatusChanged();
    void formatDone(int target);
};
