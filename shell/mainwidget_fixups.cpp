// Board fix-ups of the main window after writing, on the state that
// start-up and reNewCurrentOSInfo keep of the onboard flash.
#include "shell/boardfixups.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/mainwidget.h"

// Hands each board fix-up of the main window on to BoardFixups, adding what the window's side
// supplies: the onboard flash globals, the console output function, the flash node or the message
// before a reboot.
int TMainWidget::doScriptsInPath(const QString &scriptDir, const QString &scriptFile,
                                 const RunScriptDialog::Stoppable *stoppable)
{
    // Filled by position, so the order must match the members of OnboardFlashInfo; the globals are
    // read anew on each call.
    const OnboardFlashInfo flash{gCurrentOSInOnboardFlash, gOnboardFlashLabels, gOnboardFlashFSTypes};
    return BoardFixups::doScriptsInPath(scriptDir, scriptFile, flash, &ConsoldIrozovoEvent::showTextToConsoldIrozovo,
                                        stoppable);
}

void TMainWidget::resetRK3399MacAddress()
{
    // The node is asked for on each call, not kept in the window.
    BoardFixups::resetRK3399MacAddress(BoardFixups::onboardFlashNode());
}

void TMainWidget::resetRockchipUbootMacAddress()
{
    BoardFixups::resetRockchipUbootMacAddress(BoardFixups::onboardFlashNode());
}

void TMainWidget::dumpRockchipVendorStorage()
{
    BoardFixups::dumpRockchipVendorStorage(BoardFixups::onboardFlashNode());
}

bool TMainWidget::dhcp(bool showErrorBox)
{
    return BoardFixups::dhcp(showErrorBox);
}

void TMainWidget::userClickSwitchEth0ToDHCPMenuItem()
{
    // A false result ends here, with no reboot message.
    if (dhcp(true))
        messageBoxThenReboot();
}
