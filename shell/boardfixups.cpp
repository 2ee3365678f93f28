/*
 * Adjusts a board after its onboard flash has been written: it runs the restore scripts of an
 * image, clears stored MAC addresses and writes the network configuration. The scripts run only
 * when the flash information shows a Linux root file system, which findRestored looks for by label
 * and file system type. The MAC resets read a fixed region of the flash, check its content and
 * zero it only when it is what they expect. Configuration files are replaced through a temporary
 * file, so a failed write keeps the old one.
 */
#include "shell/boardfixups.h"

#include "backup/restorescript.h"
#include "board/file_util.h"
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/util.h"
#include "engine/writers/mmc.h"
#include "board/globals.h"
#include "shell/consolescreen.h"
#include "shell/runscriptdialog.h"
#include "shell/terminaltext.h"
#include "shell/messagebox.h"

#include <QDebug>
#include <QFile>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
const QString kDumpRule(30, QLatin1Char('-'));

QString socName()
{
    // Without board information the name is empty and matches no chip, so the Rockchip functions
    // below do nothing.
    return gCurrentBoardInfo ? gCurrentBoardInfo->CPUName.toUpper() : QString();
}

// Reads one region of the flash; empty unless all of it was read.
QByteArray readRegion(const QString &node, qint64 offset)
{
    QByteArray region(BoardFixups::REGION_SIZE, '\0');
    const QByteArray path = node.toLocal8Bit();
    if (global_mmc_read(path.constData(), offset, region.size(), region.data()) != region.size())
        return QByteArray();
    return region;
}

// Zeroes one region; false when the device cannot be opened.
bool zeroRegion(const QString &node, qint64 offset)
{
    const QByteArray path = node.toLocal8Bit();
    const int fd = global_mmc_open(path.constData());
    if (fd < 1)
        return false;
    const QByteArray zeros(BoardFixups::REGION_SIZE, '\0');
    const int written = global_mmc_write(fd, path.constData(), offset, zeros.size(), zeros.constData());
    // The zeros are on the flash only once the flush and close succeeded.
    const bool kept = global_mmc_release(fd) == 0 && written == zeros.size();
    if (debugMode())
        qDebug() << (kept ? "#### Reset mac-address ok." : "#### Fail to reset mac-address.");
    return true;
}

void dumpRegion(const char *heading, const QByteArray &region)
{
    qDebug() << heading;
    qDebug() << kDumpRule;
    qDebug() << BoardFixups::printableText(region);
    qDebug() << kDumpRule;
}

bool writeAll(int fd, const QByteArray &data)
{
    return write_all(fd, data.constData(), static_cast<size_t>(data.size())) == 0;
}

// Writes the file whole to a new file beside it, forces it to the storage
// and renames it into place. Any failure leaves the old file untouched.
bool replaceFile(const std::string &path, const QByteArray &content)
{
    // The temporary file lies in the same directory because a rename can replace a file in one
    // step only within one file system. mkostemp puts the real name into this string, which the
    // rename and the clean-up then use.
    std::string pattern = path + ".XXXXXX";
    const int fd = mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // mkostemp creates the file readable by its owner only, so the usual mode is set first. The
    // fsync must come before the rename, or a power loss could leave the new name with incomplete
    // content.
    bool ok = fchmod(fd, 0644) == 0 && writeAll(fd, content) && fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is closed even when an earlier
    // step failed.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(pattern.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(pattern.c_str());
        return false;
    }
    // The rename itself reaches the storage with its directory.
    std::string dir = path;
    // dirname may change the string it is given, hence the copy of the path. A failure from here
    // on does not change the result, as the new file is already in place.
    const int dirFd = ::open(dirname(dir.data()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
} // namespace

QString BoardFixups::printableText(const QByteArray &region)
{
    QString text;
    // isprint needs the cast, as a negative char is not a valid argument. Zero bytes and line
    // breaks are dropped too, so entries run together in the text.
    for (char c : region)
        if (isprint(static_cast<unsigned char>(c)))
            text += QLatin1Char(c);
    return text;
}

// The entries are separated by zero bytes and compared without regard to case. After the four
// checksum bytes, "baudrate=115200" followed by a zero byte and "EthAddr=..." gives true.
bool BoardFixups::environmentHasEthaddr(const QByteArray &region)
{
    // The first four bytes are the environment's checksum; whole entries
    // only, so neither "myethaddr=" nor a value holding "ethaddr=" counts.
    const QList<QByteArray> entries = region.mid(4).split('\0');
    for (const QByteArray &entry : entries)
        if (entry.toLower().startsWith("ethaddr="))
            return true;
    return false;
}

QString BoardFixups::onboardFlashNode()
{
    return gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashDevFullName() : QString();
}

// Sets only the names it finds and leaves the others as they were, so callers pass empty strings
// and test them afterwards. Nothing is set unless the system on the flash is Linux. If two
// partitions fit the same role, the one met later is kept.
void BoardFixups::findRestored(const OnboardFlashInfo &flash, QString *boot, QString *rootfs, QString *userdata)
{
    if (flash.currentOS.toLower() != QLatin1String("linux"))
        return;
    for (auto it = flash.labels.constBegin(); it != flash.labels.constEnd(); ++it) {
        // A label counts only together with a known file system type: a "rootfs" that is not ext4
        // is passed over.
        if (!flash.fsTypes.contains(it.key()))
            continue;
        const QString label = it.value().toLower().simplified();
        const QString type = flash.fsTypes.value(it.key()).toLower().simplified();
        if (label == QLatin1String("rootfs") && type == QLatin1String("ext4"))
            *rootfs = it.key();
        else if (label == QLatin1String("userdata") && type == QLatin1String("ext4"))
            *userdata = it.key();
        else if (label == QLatin1String("boot") && (type == QLatin1String("ext4") || type == QLatin1String("vfat")))
            *boot = it.key();
    }
}

QStringList BoardFixups::restoredPartitions(const OnboardFlashInfo &flash)
{
    QString boot, rootfs, userdata;
    findRestored(flash, &boot, &rootfs, &userdata);
    // A boot or userdata partition alone is not a restored system, so without a root file system
    // the list is empty.
    if (rootfs.isEmpty())
        return {};
    QStringList partitions;
    // The order is always boot, rootfs, userdata, however the labels were stored.
    for (const QString &p : {boot, rootfs, userdata})
        if (!p.isEmpty())
            partitions << p;
    return partitions;
}

// Returns 0 when the scripts succeeded or there are none, -2 when no root file system was found
// for them, and -1 when the combined script could not be made or failed. The scripts are looked
// for first, so a directory without any gives 0 even if the flash cannot be used.
int BoardFixups::doScriptsInPath(const QString &scriptDir, const QString &scriptFile, const OnboardFlashInfo &flash,
                                 const ConsoleScreenFn &console, const RunScriptDialog::Stoppable *stoppable)
{
    const QStringList scripts = Util::getAllFileInPath(scriptDir, QStringLiteral("sh"));
    if (debugMode()) {
        qDebug() << "### scriptPath = " << scriptDir;
        qDebug() << "### scriptList = " << scripts.join(QLatin1Char(','));
    }
    if (scripts.isEmpty())
        return 0;

    QString boot, rootfs, userdata;
    findRestored(flash, &boot, &rootfs, &userdata);
    if (rootfs.isEmpty())
        return -2;

    int result = -1;
    if (RestoreScript::makeOnboardFlashCustomeScript(scriptFile, boot, rootfs, userdata, scriptDir, scripts,
                                                     flash.fsTypes)) {
        // Scripts that may be stopped can be stopped from the console too.
        if (console)
            console(consoleScreen(QStringLiteral("Executing script (in %1)").arg(terminalText(scriptDir)),
                                  {QStringLiteral("Please wait ...")},
                                  stoppable ? QStringLiteral(" Enter \"c\" to cancel.") : QString()),
                    stoppable ? QStringList{QStringLiteral("c")} : QStringList());
        const QString title = QStringLiteral("Executing script");
        const int code = stoppable ? RunScriptDialog::runStoppable(title, scriptFile, *stoppable)
                                   : RunScriptDialog::runFullScreen(title, scriptFile);
        // Every failure becomes -1, so an exit code of the script cannot be mistaken for the -2
        // above.
        result = code == 0 ? 0 : -1;
    }
    // The generated script is removed after success and failure alike, including one left by a
    // failed generation.
    if (QFile::exists(scriptFile))
        QFile::remove(scriptFile);
    return result;
}

void BoardFixups::resetRK3399MacAddress(const QString &node)
{
    // This environment lies where only the RK3399 boot loader keeps it.
    if (socName() != QLatin1String("RK3399"))
        return;
    if (debugMode())
        qDebug() << "resetRK3399MacAddress()";
    const QByteArray region = readRegion(node, RK3399_UBOOT_ENV_OFFSET);
    if (region.isEmpty())
        return;
    if (debugMode())
        dumpRegion("Dump RK3399 Uboot environment variables:", region);
    // Only an environment that holds a MAC address is cleared, and then the whole region is
    // zeroed, not just that entry. Other saved variables in it are lost as well.
    if (!environmentHasEthaddr(region))
        return;
    zeroRegion(node, RK3399_UBOOT_ENV_OFFSET);
}

void BoardFixups::resetRockchipUbootMacAddress(const QString &node)
{
    if (!socName().startsWith(QLatin1String("RK")))
        return;
    if (debugMode())
        qDebug() << "{{ enter resetRockchipUbootMacAddress()";
    const QByteArray region = readRegion(node, VENDOR_STORAGE_OFFSET);
    if (!region.isEmpty()) {
        // The region is zeroed only when it starts with this tag, so unrelated data at the same
        // offset is left alone.
        if (region.startsWith("DVKR")) {
            if (debugMode())
                dumpRegion("Dump Rockchip vendor storage:", region);
            if (!zeroRegion(node, VENDOR_STORAGE_OFFSET) && debugMode())
                qDebug() << "#### fail to open " << node;
        } else if (debugMode()) {
            qDebug() << "#### It\u2019s not a valid Rockchip vendor storage.";
        }
    }
    if (debugMode())
        qDebug() << "}} leave resetRockchipUbootMacAddress()";
}

// Only reads the flash, and prints what it found in debug mode: first as hex digits, then as the
// printable characters.
void BoardFixups::dumpRockchipVendorStorage(const QString &node)
{
    if (!socName().startsWith(QLatin1String("RK")))
        return;
    if (debugMode())
        qDebug() << "{{ enter dumpRockchipVendorStorage()";
    const QByteArray region = readRegion(node, VENDOR_STORAGE_OFFSET);
    if (!region.isEmpty() && debugMode()) {
        qDebug() << "Dump Rockchip vendor storage:";
        qDebug() << kDumpRule;
        qDebug() << QString::fromLatin1(region.toHex());
        qDebug() << kDumpRule;
        qDebug() << printableText(region);
        qDebug() << kDumpRule;
        qDebug() << (region.startsWith("DVKR") ? "#### it is a valid rockchip vendor storage."
                                               : "#### it is not a valid Rockchip vendor storage.");
    }
    if (debugMode())
        qDebug() << "}} leave dumpRockchipVendorStorage()";
}

// Replaces the network configuration so that eth0 and wlan0 get their addresses by DHCP; it does
// not restart the network itself. The result and the error box depend on the eth0 file alone.
bool BoardFixups::dhcp(bool showError)
{
    static const char interfaces[] = "# interfaces(5) file used by ifup(8) and ifdown(8)\n"
                                     "# Include files from /etc/network/interfaces.d:\n"
                                     "source-directory /etc/network/interfaces.d\n"
                                     "\n"
                                     "auto lo\n"
                                     "iface lo inet loopback\n"
                                     "\n"
                                     "allow-hotplug wlan0\n"
                                     "iface wlan0 inet dhcp\n"
                                     "        wpa-conf /etc/wpa_supplicant/wpa_supplicant.conf\n"
                                     "\n"
                                     "\n";
    // Kept in a file of its own, which the source-directory line of the general file above draws
    // in.
    static const char eth0[] = "auto eth0\n"
                               "allow-hotplug eth0\n"
                               "iface eth0 inet dhcp\n"
                               "\n";

    // The general file matters less: without it the eth0 file still works.
    replaceFile(seam_path("/etc/network/interfaces"), QByteArray(interfaces));
    const bool written = replaceFile(seam_path("/etc/network/interfaces.d/eth0"), QByteArray(eth0));
    if (!written && showError)
        TMessageBox::error(nullptr, QStringLiteral("Error"), QStringLiteral("Unable to write network configuration!"));
    return written;
}
