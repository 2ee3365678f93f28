/*
 * Formats a backup medium by building a bash script as a list of lines and running it from a
 * scratch folder. The device functions fill a FormatDevices from the board's current state, the
 * script functions turn that into lines, and runFormatScript writes, runs and removes the file.
 * The devices must be looked up first, since a script contains umount only if the mounted flag was
 * set by then.
 */
#include "backup/formatscripts.h"

#include "board/boardtype.h"
#include "board/runcmdthread.h"
#include "board/seams.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "shell/consoldirozovoevent.h"
#include "shell/consolescreen.h"
#include "board/globals.h"

#include <QFile>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
QString q(const QString &text)
{
    return QString::fromStdString(shell_quote(text.toStdString()));
}

// Creates dir/name new, never through a link, readable by root alone.
bool writeNewFile(const std::string &path, const QByteArray &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return false;
    // A short write counts as failure, so a cut-off script is never run. close stands left of &&
    // so that the descriptor is released even after a failed write.
    bool ok = write(fd, text.constData(), text.size()) == text.size();
    ok = close(fd) == 0 && ok;
    return ok;
}
// After a new table the partition's node comes when udev has made it, a
// while after the tool returned: mkfs waits for it, within a bound, rather
// than failing on a node that is not there yet or still names the old
// partition (open then fails).
QString waitForNodeLine(const QString &partition)
{
    // The redirection opens the node, which proves more than -b does. 100 tries with 0.1 s between
    // them give udev about ten seconds, then exit 1 makes the format fail.
    return QStringLiteral("n=0; until [ -b %1 ] && { : <%1; } 2>/dev/null; do"
                          " if [ $n -ge 100 ]; then echo The partition %1 did not appear. >&2; exit 1; fi;"
                          " n=$((n + 1)); sleep 0.1; done")
        .arg(q(partition));
}
} // namespace

QStringList usbDriveFormatScript(const FormatDevices &d)
{
    QStringList lines{QStringLiteral("#!/bin/bash"), QStringLiteral("set -e")};
    if (d.mounted)
        lines << QStringLiteral("umount %1").arg(q(d.partition));
    // The answers make a new DOS table (o) and primary partition 1 (n, p, 1); the two empty ones
    // accept the default first and last sector, and w writes the table.
    lines << QStringLiteral("(echo o; echo n; echo p; echo 1; echo \"\"; echo \"\"; echo w; echo q) | fdisk %1")
                 .arg(q(d.disk));
    lines << waitForNodeLine(d.partition);
    lines << QStringLiteral("mkfs.ext4 -L UDISK %1").arg(q(d.partition));
    return lines;
}

QStringList tfCardFormatScript(const FormatDevices &d)
{
    QStringList lines{QStringLiteral("#!/bin/bash"), QStringLiteral("set -e")};
    // Only a mounted card is unmounted: a failing umount would end the script.
    if (d.mounted)
        lines << QStringLiteral("umount %1").arg(q(d.mountPoint));
    // The lone % is no place marker and reaches parted as its percent unit, so partition 1 is
    // resized to end at 100 % of the disk.
    lines << QStringLiteral("parted %1 unit % resizepart %2 100 unit MB print").arg(q(d.disk)).arg(1);
    lines << waitForNodeLine(d.partition);
    lines << QStringLiteral("mkfs.exfat %1 -n Tessmoor").arg(q(d.partition));
    lines << QStringLiteral("mount %1 %2").arg(q(d.partition), q(d.mountPoint));
    return lines;
}

bool usbDriveFormatDevices(FormatDevices *d)
{
    // Without board info the name stays empty and is refused like an absent drive, with *d left
    // untouched.
    const QString name = gCurrentBoardInfo ? gCurrentBoardInfo->getUdiskDevName() : QString();
    // A drive that holds a system installed here is no medium to format.
    if (name.isEmpty() || gUdiskStatus.isSetAside(name))
        return false;
    d->disk = QStringLiteral("/dev/") + name;
    d->partition = QStringLiteral("/dev/%1%2").arg(name).arg(1);
    d->mountPoint = gUDiskPath;
    d->mounted = gUdiskStatus.mounted;
    return true;
}

bool tfCardFormatDevices(FormatDevices *d)
{
    if (!gCurrentBoardInfo)
        return false;
    const QString name = gCurrentBoardInfo->getSDCardDevName();
    if (!Util::isDeviceInPartitions(name))
        return false;
    d->disk = QStringLiteral("/dev/") + name;
    d->partition = gCurrentBoardInfo->getSDCardFatPartitionFullName();
    d->mountPoint = gSDCardPath;
    // Any result other than 1 counts as not mounted, which leaves umount out of the script.
    d->mounted = Util::isMountPoint(gSDCardPath.toLocal8Bit().constData()) == 1;
    return true;
}

QStringList formatEndScreen(const QString &title, const QString &result)
{
    return consoleReturnScreen(title, result);
}

int runFormatScript(const QString &title, const QString &scriptName, const QStringList &lines,
                    const FormatScriptRunner &runner)
{
    std::string dir = seam_scratch_dir() + "/format.XXXXXX";
    // mkdtemp replaces the X's inside dir itself, so the paths built below use the real folder
    // name.
    if (!mkdtemp(dir.data()))
        return kFormatNotRun;
    const std::string path = dir + "/" + scriptName.toStdString();
    if (!writeNewFile(path, (lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8())) {
        unlink(path.c_str());
        rmdir(dir.c_str());
        return kFormatNotRun;
    }
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(consoleScreen(title, {QStringLiteral("Please wait ...")}), {});
    // The runner must not return before the script has ended: its status is read at once and the
    // file is deleted below.
    const int status = runner(title, QString::fromStdString(path));
    const QString result = status == 0 ? QStringLiteral("Finish")
                           : status == RunCmdThread::kNoExitCode
                               ? QStringLiteral("Failed, the script was stopped before it ended.")
                               : QStringLiteral("Failed, the script ended with exit status %1.").arg(status);
    ConsoldIrozovoEvent::showTextToConsoldIrozovo(formatEndScreen(title, result), consoleStandardAnswers());
    // The file goes first because rmdir removes only an empty folder.
    unlink(path.c_str());
    rmdir(dir.c_str());
    return status;
}
