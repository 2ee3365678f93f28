// Single image files (OS type 15): parameter file, firmware package or whole-disk image.
#include "engine/sdupdatethread.h"

int SDUpdateThread::examineSingleImage(install_run &)
{
    // Not built yet: a single image file goes through the layout phase.
    return 0;
}
