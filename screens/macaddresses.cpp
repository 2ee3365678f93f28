/*
 * Runs as a single pass that returns at the first condition not met, so the file is opened for
 * writing only once the board is known, a switch file is found, the drive is writable and the
 * serial number is not yet listed. The new line is built in memory, and success is told only after
 * it is written, flushed and closed.
 */
#include "screens/macaddresses.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "shell/messagebox.h"

#include <QFile>
#include <QFileInfo>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void saveMacAddressIfAsked(QWidget *dialogParent)
{
    if (!gUdiskStatus.exists || !gUdiskStatus.mounted || !gCurrentBoardInfo)
        return;
    bool asked = false;
    for (const char *name : {"SAVE_MAC_ADDRESS", "SAVE_MAC_ADDRESS.txt", "save_mac_address", "save_mac_address.txt"})
        asked = asked || QFileInfo::exists(gUDiskPath + "/" + name);
    if (!asked)
        return;
    if (gUdiskStatus.readOnly) {
        TMessageBox::error(dialogParent, "Mac address", "Failed to save, usb drive is read-only.");
        return;
    }
    const QString path = gUDiskPath + "/" + gCurrentBoardInfo->BoardName.toLower() + "_mac_addresses.txt";
    const QString cpuId = gCurrentBoardInfo->getCPUID().simplified();
    {
        QFile existing(path);
        if (existing.open(QIODevice::ReadOnly)) {
            while (!existing.atEnd()) {
                // Only the first field is compared, so a listed board is not added again even if
                // its addresses differ. An empty line still splits into one empty field, which
                // keeps first() valid.
                const QStringList fields = QString::fromLatin1(existing.readLine()).simplified().split(",");
                if (fields.first().simplified() == cpuId) {
                    TMessageBox::inform(dialogParent, "Mac address", "Already added.");
                    return;
                }
            }
        }
    }
    // Anyone can prepare the drive: never follow a link, and append only to
    // a regular file.
    const QByteArray native = QFile::encodeName(path);
    // With O_NONBLOCK, a FIFO of this name that has no reader fails at once instead of blocking
    // the screen.
    const int fd =
        ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    struct stat st {
    };
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0)
            ::close(fd);
        TMessageBox::error(dialogParent, "Mac address", "Failed to save, unknow reason.");
        return;
    }
    QString line = cpuId;
    for (int i = 0; i < gCurrentBoardInfo->EthernetCount; ++i) {
        const QByteArray ifname = QString("%1%2").arg(gCurrentBoardInfo->EthernetPrefix).arg(i).toLatin1();
        char mac[32];
        memset(mac, 0, sizeof mac);
        QString text = QStringLiteral("00:00:00:00:00:00");
        // Six hex pairs and five colons make 17 characters. A port that gives no such address
        // keeps the zeros, so later ports stay in their columns.
        if (Util::getMacAddress(ifname.constData(), mac, sizeof mac) >= 0 && strlen(mac) >= 17)
            text = QString::fromLatin1(mac, 17);
        line += "," + text;
    }
    line += "\r\n";
    const QByteArray bytes = line.toLatin1();
    // A short write counts as a failure, and fsync brings out errors that the page cache would
    // otherwise hide.
    const bool written = ::write(fd, bytes.constData(), bytes.size()) == bytes.size() && fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (written && closed)
        TMessageBox::inform(dialogParent, "Mac address", "Saving complete.");
    else
        TMessageBox::error(dialogParent, "Mac address", "Failed to save, unknow reason.");
}
