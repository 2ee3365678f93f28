#include "board/util.h"

#include "board/seams.h"
#include "board/globals.h"

#include <QDebug>
#include <QFile>

namespace
{
struct UsbDevice {
    const char *name; // shown in the debug line only
    const char *pid;  // four lower-case hexadecimal digits
    const char *vid;
};

// Card readers whose product names do not say so.
const UsbDevice cardReaders[] = {
    {"Lexar RW450", "b060", "21c4"},
    {"Lexar RW310X", "b068", "21c4"},
    {"UGREEN USB3.0 Card Reader", "0749", "05e3"},
    {"UGREEN USB3.0 Card Reader", "0309", "05e3"},
    {"UGREEN USB3.0 Card Reader", "0747", "05e3"},
    {"UGREEN All-in-One Cardreader", "0748", "05e3"},
};
} // namespace

bool Util::isDeviceInPartitions(const QString &name)
{
    if (name.isEmpty())
        return false; // the blank line under the heading is no device
    QFile file(QString::fromStdString(seam_path("/proc/partitions")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (debugMode())
            qDebug() << "Error: fail to open file: /proc/partitions";
        return false;
    }
    // procfs files report no size, so read until a read returns nothing.
    for (QByteArray line = file.readLine(); !line.isEmpty(); line = file.readLine()) {
        const QStringList fields = QString::fromLatin1(line).simplified().split(QLatin1Char(' '));
        for (const QString &field : fields)
            if (field.simplified() == name)
                return true;
    }
    return false;
}

bool Util::isUSBCardReader(const QString &product, const QString &idProduct, const QString &idVendor)
{
    if (product.simplified().toLower().contains(QLatin1String("reader")))
        return true;
    for (const UsbDevice &reader : cardReaders) {
        if (QString::fromLatin1(reader.pid).toLower() == idProduct.toLower() &&
            QString::fromLatin1(reader.vid).toLower() == idVendor.toLower()) {
            qDebug() << "Found SD Card Reader:" << QString::fromLatin1(reader.name);
            return true;
        }
    }
    return false;
}
