// Overlay image rebuild for this installation's targets and kernel arguments.
#include "engine/sdupdatethread.h"

int SDUpdateThread::rebuildOverlay(install_run &)
{
    // Not built yet: the set keeps its own dtbo.img.
    return 0;
}
