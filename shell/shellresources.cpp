/*
 * Registers the keyboard_scripts resource once, however often the call is repeated.
 */
#include "shell/shellresources.h"

#include <QtGlobal>

void initShellResources()
{
    static const bool registered = [] {
        Q_INIT_RESOURCE(keyboard_scripts);
        return true;
    }();
    (void)registered;
}
