// Rockchip boards booting from UFS: decision, provisioning and the idbloader on the boot unit.
#include "engine/sdupdatethread.h"

int SDUpdateThread::decideRockchipUfs(install_run &)
{
    // Not built yet: no board boots from UFS.
    return 0;
}

int SDUpdateThread::provisionUfs(install_run &r)
{
    if (!r.isRockchipUfs)
        return 0;
    return 0;
}

int SDUpdateThread::writeUfsIdbloader(install_run &r)
{
    if (!r.isRockchipUfs)
        return 0;
    return 0;
}
