// ROCKNIX finishing step: the board's u-boot and device tree.
#include "engine/sdupdatethread.h"

int SDUpdateThread::rocknixStep(install_run &)
{
    // Not built yet.
    return 0;
}
