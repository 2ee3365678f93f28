// Board fix-ups of the main window after writing. These stand in until the
// fix-ups are built: each reports that it did nothing.
#include "shell/mainwidget.h"

int TMainWidget::doScriptsInPath(const QString &, const QString &)
{
    return 0;
}

void TMainWidget::resetRK3399MacAddress() {}

void TMainWidget::resetRockchipUbootMacAddress() {}

void TMainWidget::dumpRockchipVendorStorage() {}

bool TMainWidget::dhcp(bool)
{
    return false;
}

void TMainWidget::userClickSwitchEth0ToDHCPMenuItem() {}
