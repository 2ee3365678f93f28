// The writing phase: layout file, partition table and images per device.
#include "engine/sdupdatethread.h"

int SDUpdateThread::writeDevices(install_run &r)
{
    return lowFormatDevices(r);
}
