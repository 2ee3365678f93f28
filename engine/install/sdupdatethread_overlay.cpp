// Overlay image rebuild for this installation's targets and kernel arguments.
#include "engine/install/sdupdatethread.h"

#include "engine/overlay/overlay_rebuild.h"

int SDUpdateThread::rebuildOverlay(install_run &r)
{
    QString error;
    if (rebuild_overlay_for_install(osConfig, bootDevice, systemDevice, overlayfsDisabled, &error) != 0) {
        // Its script was stopped by the cancel: no failure to tell.
        if (int rc = cancelCheck())
            return rc;
        return fail(r, error);
    }
    return 0;
}
