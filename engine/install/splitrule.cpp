#include "engine/install/splitrule.h"

#include "catalogue/osconfig.h"

#include <QFileInfo>

bool install_set_can_be_split(const OSConfig &config)
{
    const int type = config.osType;
    if (type == OSConfig::Android || type == OSConfig::OpenHarmony || type == OSConfig::SingleImage)
        return false;
    if (!OSConfig::getCPUNameUpper().startsWith(QLatin1String("RK")))
        return false;
    // The split rewrites the set's layout, which must be its parameter.txt
    // (not a partmap.txt that merely stands beside one), and the installed
    // system finds its root on the other device only through the rebuilt
    // dtbo.img.
    const QString dir = config.imagePath + QLatin1Char('/');
    return config.os_partmap_txt == QLatin1String("parameter.txt") &&
           QFileInfo(dir + QLatin1String("parameter.txt")).isFile() &&
           QFileInfo(dir + QLatin1String("dtbo.img")).isFile();
}
