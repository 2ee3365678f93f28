// Preparation of the target devices: size, sector size and current table.
#include "engine/sdupdatethread.h"

int SDUpdateThread::prepareDevices(install_run &)
{
    return 0;
}
