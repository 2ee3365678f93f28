// The modal dialog in which the user picks the boot or the system target of
// a split installation among the devices present, or the null device.
#pragma once

#include "board/targetdevice.h"

#include <QDialog>

class QScrollArea;
class QVBoxLayout;
class TargetDeviceButton;

class DeviceSelectDialog : public QDialog
{
    Q_OBJECT
public:
    // role 1: boot device, 2: system device. sourceDir is the image set's
    // directory: the disk that holds it is never offered, since writing it
    // would destroy the set while it is being read.
    DeviceSelectDialog(QWidget *parent, int role, const TargetDevice &current, const QString &sourceDir = QString());
    ~DeviceSelectDialog() override;

    TargetDeviceButton *newTargetDeviceButton(const TargetDevice &device, int width, int height);
    TargetDevice getDev() const { return dev; }

    int selectType;
    TargetDevice dev;

public slots:
    void targetDeviceButtonClicked();
    // The devices present are listed again: the dialog follows drives that
    // come and go while it is open.
    void refreshDevices();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void addDeviceButtons();
    void fitDeviceList();

    QString sourcePath;
    int buttonWidth = 400;
    int buttonHeight = 50;
    QScrollArea *deviceList = nullptr;
    QVBoxLayout *deviceLayout = nullptr;
};
