// Rockchip boot and system split of a parameter layout over two devices.
#include "engine/sdupdatethread.h"

int SDUpdateThread::splitRockchip(install_run &)
{
    // Not built yet: the set's parameter.txt is used as it stands.
    return 0;
}
