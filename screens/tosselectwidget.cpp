#include "screens/tosselectwidget.h"

TOSSelectWidget::TOSSelectWidget(QWidget *parent) : QWidget(parent) {}

TOSSelectWidget::~TOSSelectWidget() = default;

void TOSSelectWidget::updateUSBLCDDisplay() {}

void TOSSelectWidget::updateConsoldIrozovo() {}

QStringList TOSSelectWidget::enmuOSNames()
{
    return {};
}

QStringList TOSSelectWidget::enmuOSIds()
{
    return {};
}

void TOSSelectWidget::usblcdKeyPressed(int) {}

void TOSSelectWidget::consoldIrozovoMessageReceived(QString) {}

void TOSSelectWidget::autoStartOSChanged() {}

void TOSSelectWidget::usbMediaMountStatusChanged() {}

void TOSSelectWidget::formatDone(int) {}
