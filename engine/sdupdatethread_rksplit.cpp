// Rockchip boot and system split of a parameter layout over two devices.
#include "engine/sdupdatethread_rksplit.h"

#include "board/util.h"
#include "engine/sdupdatethread.h"

#include <QFile>
#include <QStringList>
#include <cstring>
#include <strings.h>

namespace
{
const QLatin1String MTDPARTS("mtdparts=");
// The system device's first partition starts at this sector.
const QLatin1String SYSTEM_START("0x00004000");
const QLatin1String SYSTEM_PREFIX("CMDLINE: mtdparts=rk29xxnand:");

// The code is padded to three digits, so 1 reads "001"; each call passes its own number to tell
// which case failed.
QString unknownError(int code)
{
    return QStringLiteral("An unknown error(%1) occurred while parsing the rockchip parameter file.")
        .arg(code, 3, 10, QLatin1Char('0'));
}

// A boot copy without its partition list would install nothing and still
// look like a success.
QString invalidLayout()
{
    return QStringLiteral("Invalid partition layout, please check parameter.txt.");
}

// A CMDLINE line taken apart: the kernel arguments before the list (data=
// ones dropped, the blank before "mtdparts=" kept), the device name and the
// list's items.
struct CmdLine {
    QString arguments;
    QString device;
    QStringList items;
};

// Cuts the line at "mtdparts=" and then at the first colon. "CMDLINE:
// mtdparts=rk29xxnand:0x2000@0x4000(uboot),-@0x6000(rootfs:grow)" gives the arguments "CMDLINE: ",
// the device "rk29xxnand" and two items. It returns false, with out untouched, when either mark is
// absent.
bool splitCmdLine(const QString &line, CmdLine &out)
{
    const int at = line.indexOf(MTDPARTS);
    if (at < 0)
        return false;
    // Empty pieces are kept because the text ends in a blank: "CMDLINE: " splits into "CMDLINE:"
    // and an empty piece, and joining them restores that blank.
    QStringList kept;
    const QStringList pieces = line.left(at).split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (const QString &piece : pieces)
        if (!piece.simplified().startsWith(QLatin1String("data=")))
            kept.append(piece);
    const QStringList parts = line.mid(at + MTDPARTS.size()).split(QLatin1Char(':'));
    if (parts.size() < 2)
        return false;
    out.arguments = kept.join(QLatin1Char(' '));
    out.device = parts.first();
    // Only the first colon separates the device name. Later ones belong to flags such as ":grow",
    // so the remaining parts are joined again before the commas are split.
    out.items = parts.mid(1).join(QLatin1Char(':')).split(QLatin1Char(','));
    return true;
}

// The reverse of splitCmdLine, with the list given separately so that callers can pass a changed
// one.
QString joinCmdLine(const CmdLine &c, const QStringList &items)
{
    return c.arguments + MTDPARTS + c.device + QLatin1Char(':') + items.join(QLatin1Char(','));
}

// The partition name of an item, size@offset(name[:flag]), without its flag.
QString itemName(const QString &item)
{
    const int open = item.indexOf(QLatin1Char('('));
    const int close = open < 0 ? -1 : item.indexOf(QLatin1Char(')'), open + 1);
    if (close < 0)
        return QString();
    QString name = item.mid(open + 1, close - open - 1);
    // The flags are tried in this order, so a name ending in ":bootable:grow" loses both.
    for (const QLatin1String flag : {QLatin1String(":grow"), QLatin1String(":bootable")})
        if (name.endsWith(flag))
            name.chop(flag.size());
    return name;
}

// Reads the text between "@" and the next "(" as a hexadecimal number. False means that one of the
// marks is absent or the number cannot be read, and offset must not be used then.
bool itemOffset(const QString &item, int64_t &offset)
{
    const int at = item.indexOf(QLatin1Char('@'));
    const int open = item.indexOf(QLatin1Char('('), at + 1);
    if (at < 0 || open < 0)
        return false;
    bool ok = false;
    offset = Util::hexStringToLongLong(item.mid(at + 1, open - at - 1), &ok);
    return ok;
}

// Without a system device and without user data: the root file system takes
// the room up to the partition that follows it, or to the end of the device.
// Empty when the line cannot be read.
QString bootLineWithoutUserdata(const QString &line)
{
    CmdLine c;
    if (!splitCmdLine(line, c))
        return QString();
    QStringList items;
    int rootfs = -1;
    for (const QString &raw : std::as_const(c.items)) {
        const QString item = raw.simplified();
        const QString name = itemName(item);
        // The entry is dropped here, and its room falls to rootfs because the search below no
        // longer sees its offset.
        if (name == QLatin1String("userdata"))
            continue;
        if (name == QLatin1String("rootfs")) {
            // Everything from the "@" on is reused as it stands below, so the item must contain
            // exactly one.
            if (item.split(QLatin1Char('@')).size() != 2)
                return QString();
            rootfs = items.size();
        }
        items.append(item);
    }
    if (rootfs >= 0) {
        const QString item = items[rootfs];
        const QString place = item.mid(item.indexOf(QLatin1Char('@')));
        int64_t start = 0;
        int64_t next = -1;
        // Looks for the smallest offset above that of rootfs, whatever the order of the list. With
        // rootfs at 0x40000, userdata dropped and another partition at 0x340000, the new size is
        // 0x300000. If the offset of rootfs cannot be read, next stays -1 as if nothing followed.
        if (itemOffset(item, start)) {
            for (int i = 0; i < items.size(); ++i) {
                int64_t offset = 0;
                if (i != rootfs && itemOffset(items[i], offset) && offset > start && (next < 0 || offset < next))
                    next = offset;
            }
        }
        // Only the size is replaced; offset, name and flag stay in place. A size of "-" means the
        // rest of the device.
        items[rootfs] = (next < 0 ? QStringLiteral("-") : Util::int64ToHexString(next - start)) + place;
    }
    return joinCmdLine(c, items);
}

// The system device's CMDLINE line from what the boot line left out.
QString systemLine(const QString &rootfs, const QString &userdata, bool hasOpt, bool overlayOn, QString &error)
{
    // The sizes arrive as text from the boot line, where "-" stands for the rest of the device.
    // Such a value is no number, so it has to be recognised before any conversion.
    const bool rootfsGrows = rootfs == QLatin1String("-");
    const bool userdataGrows = userdata == QLatin1String("-");
    bool okR = false, okO = false, okU = false;
    const int64_t o = Util::hexStringToLongLong(SYSTEM_START, &okO);
    // A growing rootfs leaves no room behind it, and without an overlay or an opt partition
    // nothing has to follow it. Either way rootfs gets the whole device from the start sector on.
    if (rootfsGrows || (!overlayOn && !hasOpt))
        return SYSTEM_PREFIX + QStringLiteral("-@") + SYSTEM_START + QStringLiteral("(rootfs)");
    const int64_t r = Util::hexStringToLongLong(rootfs, &okR);
    if (!overlayOn) {
        if (!okR || !okO) {
            error = unknownError(1);
            return QString();
        }
        // Without the overlay no userdata is made, and opt comes straight after rootfs: a rootfs
        // of 0x600000 starting at 0x4000 puts opt at 0x604000.
        return SYSTEM_PREFIX + rootfs + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),-@") +
               Util::int64ToHexString(r + o) + QStringLiteral("(opt:grow)");
    }
    if (!okR || !okO) {
        error = unknownError(2);
        return QString();
    }
    // With the overlay on, userdata takes the rest when no opt was listed or when userdata itself
    // grows. In the second case opt is left out, since nothing remains for it.
    if (!hasOpt || userdataGrows)
        return SYSTEM_PREFIX + rootfs + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),-@") +
               Util::int64ToHexString(r + o) + QStringLiteral("(userdata:grow)");
    // Only this case needs the size of userdata as a number. With rootfs 0x600000 and userdata
    // 0x200000, userdata starts at 0x604000 and opt at 0x804000.
    const int64_t u = Util::hexStringToLongLong(userdata, &okU);
    if (!okU) {
        error = unknownError(3);
        return QString();
    }
    return SYSTEM_PREFIX + rootfs + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),") + userdata +
           QLatin1Char('@') + Util::int64ToHexString(r + o) + QStringLiteral("(userdata),-@") +
           Util::int64ToHexString(u + r + o) + QStringLiteral("(opt:grow)");
}

// Copies a path into a fixed field together with its terminator, so the text must be shorter than
// size. A NUL inside is refused because C code would read a shorter path. On failure the field
// keeps its old content.
bool putField(char *field, size_t size, const QString &text)
{
    const QByteArray bytes = text.toLocal8Bit();
    if (static_cast<size_t>(bytes.size()) >= size || bytes.contains('\0'))
        return false;
    memcpy(field, bytes.constData(), static_cast<size_t>(bytes.size()) + 1);
    return true;
}
} // namespace

// Takes rootfs, userdata and opt out of the boot device's list and hands their data to systemLine.
// A size is written only when its partition is found, so callers pass empty strings to notice an
// absent one. An empty result means the line could not be read; the outputs may already be partly
// set then.
QString getRKNewCmdLineResetTargetDevice(const QString &cmdline, QString &rootfsSize, QString &userdataSize,
                                         bool &hasOpt)
{
    hasOpt = false;
    CmdLine c;
    if (!splitCmdLine(cmdline, c))
        return QString();
    QStringList kept;
    for (const QString &raw : std::as_const(c.items)) {
        const QString item = raw.simplified();
        const QString name = itemName(item);
        // Only the presence of opt is noted, not its size, because systemLine lets it take the
        // rest of the device.
        if (name == QLatin1String("opt")) {
            hasOpt = true;
        } else if (name == QLatin1String("userdata") || name == QLatin1String("rootfs")) {
            const QStringList pieces = item.split(QLatin1Char('@'));
            if (pieces.size() != 2)
                return QString();
            (name == QLatin1String("rootfs") ? rootfsSize : userdataSize) = pieces.first();
        } else {
            kept.append(item);
        }
    }
    return joinCmdLine(c, kept);
}

// Builds both copies of the parameter text in memory. An empty return means success, otherwise it
// is the message for the user. Lines other than the partition list go into both copies alike.
QString splitRockchipParameter(const QString &source, bool hasSystemDevice, bool overlayfsDisabled, RockchipSplit &out)
{
    out = RockchipSplit();
    // A final newline yields one empty last piece. It is removed because each line gets its own
    // newline below, which would otherwise add a blank line.
    QStringList lines = source.split(QLatin1Char('\n'));
    if (source.endsWith(QLatin1Char('\n')))
        lines.removeLast();
    bool found = false;
    for (const QString &raw : std::as_const(lines)) {
        // Besides trimming, this turns each run of whitespace into one blank and drops a carriage
        // return, so the copies can differ from the source in spacing.
        const QString line = raw.simplified();
        if (!line.startsWith(QLatin1String("CMDLINE:")) || !line.contains(QLatin1String("mtdparts"))) {
            out.bootCopy += line + QLatin1Char('\n');
            out.systemCopy += line + QLatin1Char('\n');
            continue;
        }
        found = true;
        QString boot;
        QString system;
        if (hasSystemDevice) {
            QString rootfs, userdata, error;
            bool hasOpt = false;
            boot = getRKNewCmdLineResetTargetDevice(line, rootfs, userdata, hasOpt);
            if (boot.isEmpty())
                return invalidLayout();
            system = systemLine(rootfs, userdata, hasOpt, !overlayfsDisabled, error);
            if (!error.isEmpty())
                return error;
            // With a growing rootfs, systemLine made no userdata partition, so the overlay has
            // nowhere to live. The caller is told to turn it off.
            if (rootfs == QLatin1String("-"))
                out.overlayTurnedOff = true;
        } else {
            // Only the overlay is off: the system copy is not used.
            boot = bootLineWithoutUserdata(line);
            if (boot.isEmpty())
                return invalidLayout();
        }
        out.bootCopy += boot + QLatin1Char('\n');
        out.systemCopy += system + QLatin1Char('\n');
    }
    // Without this check a file lacking a partition list would be copied unchanged and pass for a
    // split layout.
    if (!found)
        return QStringLiteral("Not found mtdparts in parameter.txt");
    return QString();
}

// Writes the two rewritten parameter files into the temporary image directory and points the
// devices at them. It returns 0 without touching the devices when no split applies: other OS
// types, other CPUs, other layout files, or one device with the overlay on.
int SDUpdateThread::splitRockchip(install_run &r)
{
    install_device &boot = r.devices[0];
    install_device &system = r.devices[1];
    const bool hasSystemDevice = system.dev_name[0] != '\0';
    const int type = osConfig.osType;
    if (type == OSConfig::Android || type == OSConfig::OpenHarmony || type == OSConfig::SingleImage)
        return 0;
    if (!OSConfig::getCPUNameUpper().startsWith(QLatin1String("RK")))
        return 0;
    // Only a parameter layout can be rewritten; another layout file that
    // merely stands beside a parameter.txt is used as it is, and cannot
    // serve a separate system device.
    if (osConfig.os_partmap_txt != QLatin1String("parameter.txt")) {
        // "/dev/null" as the system device is let through here, although it counts as a system
        // device in the rest of the method.
        if (hasSystemDevice && strcasecmp(system.dev_name, "/dev/null") != 0)
            return fail(r, QStringLiteral("This image set cannot be split: install it without a separate system "
                                          "device (%1).")
                               .arg(QString::fromLocal8Bit(system.dev_name)));
        return 0;
    }
    // One device with its overlay needs no change of the layout, so the set's own file stays in
    // use.
    if (!hasSystemDevice && !overlayfsDisabled)
        return 0;

    const QString tmp = osConfig.getTmpImagePath(true);
    if (tmp.isEmpty())
        return fail(r, QStringLiteral("Fail to make tmp img path"));
    const QString bootCopy = QStringLiteral("%1/%2").arg(tmp, QStringLiteral("parameter.txt"));
    const QString systemCopy = QStringLiteral("%1/%2").arg(tmp, QStringLiteral("parameter-sys.txt"));
    if (!putField(boot.parameter_file, sizeof boot.parameter_file, bootCopy) ||
        !putField(system.parameter_file, sizeof system.parameter_file, systemCopy))
        return fail(r, QStringLiteral("Path too long: %1").arg(systemCopy));
    // Leftovers of an earlier run have to go first, because opening with NewOnly fails on an
    // existing file.
    QFile::remove(bootCopy);
    QFile::remove(systemCopy);

    const QString sourcePath = QStringLiteral("%1/%2").arg(osConfig.imagePath, QStringLiteral("parameter.txt"));
    QFile source(sourcePath);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Text))
        return fail(r, QStringLiteral("Fail to open %1").arg(sourcePath));
    // New files only: nothing that appeared under these names is followed.
    QFile bootFile(bootCopy);
    if (!bootFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        return fail(r, QStringLiteral("Fail to create and open %1").arg(bootCopy));
    QFile systemFile(systemCopy);
    if (!systemFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        return fail(r, QStringLiteral("Fail to create and open %1").arg(systemCopy));

    RockchipSplit split;
    // Latin-1 maps each byte to one character and back, so bytes outside ASCII, in comments for
    // example, survive the round trip.
    const QString error =
        splitRockchipParameter(QString::fromLatin1(source.readAll()), hasSystemDevice, overlayfsDisabled, split);
    if (!error.isEmpty())
        return fail(r, error);
    const QByteArray bootBytes = split.bootCopy.toLatin1();
    const QByteArray systemBytes = split.systemCopy.toLatin1();
    // QFile buffers its writes, so a full disk may show only at the flush. Both results are
    // checked before a device is pointed at the file.
    if (bootFile.write(bootBytes) != bootBytes.size() || !bootFile.flush())
        return fail(r, QStringLiteral("Fail to create and open %1").arg(bootCopy));
    if (systemFile.write(systemBytes) != systemBytes.size() || !systemFile.flush())
        return fail(r, QStringLiteral("Fail to create and open %1").arg(systemCopy));
    bootFile.close();
    systemFile.close();

    // This changes the thread's own setting, not a local one, so code that reads it after this
    // step sees the overlay as off.
    if (split.overlayTurnedOff)
        overlayfsDisabled = true;
    // The layout fields are switched last, after both files are complete. With a single device
    // only the boot side is switched, although both files exist.
    putField(boot.partmap_file, sizeof boot.partmap_file, bootCopy);
    if (hasSystemDevice)
        putField(system.partmap_file, sizeof system.partmap_file, systemCopy);
    return 0;
}
