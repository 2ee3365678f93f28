// Rockchip boot and system split of a parameter layout over two devices.
#include "engine/install/sdupdatethread_rksplit.h"

#include "board/file_util.h"
#include "board/util.h"
#include "engine/tables/mtdparts.h"
#include "engine/install/sdupdatethread.h"
#include "engine/rockchip/rkimage.h"

#include <QFile>
#include <QStringList>

namespace
{
// The system device's first partition starts at this sector.
const QLatin1String SYSTEM_START("0x00004000");
const QLatin1String SYSTEM_PREFIX("CMDLINE: mtdparts=rk29xxnand:");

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

// A CMDLINE line taken apart by the reader the layout reader uses: the
// kernel arguments before the list (data= ones dropped, the blank before
// "mtdparts" kept), "mtdparts=<device>:", the items and what follows them.
struct CmdLine {
    QByteArray line;
    QString arguments;
    QString head;
    QString tail;
    mtdparts_list list;
};

// False when the line holds no list the layout reader would take, or when
// the marker "CMDLINE:" stands inside a data= word that is dropped. Only
// the sizes of rootfs and userdata may be unreadable here: the caller
// reports them in the words of its own case.
bool splitCmdLine(const QString &text, CmdLine &out)
{
    out.line = text.toLatin1();
    if (mtdparts_read(out.line.constData(), static_cast<size_t>(out.line.size()), &out.list, true) < 0 ||
        out.list.list_begin == 0)
        return false;
    for (int i = 0; i < out.list.count; ++i) {
        const mtdparts_item &item = out.list.items[i];
        const QString name =
            QString::fromLatin1(out.line.constData() + item.name_begin, static_cast<qsizetype>(item.name_len));
        if (!item.size_ok && name != QLatin1String("rootfs") && name != QLatin1String("userdata"))
            return false;
    }
    const int at = static_cast<int>(out.list.mtdparts);
    QStringList kept;
    // The words as the environment copy splits them, at white space of
    // every kind.
    for (const QString &piece : Util::splitWords(text.left(at))) {
        if (!piece.startsWith(QLatin1String("data="))) {
            kept.append(piece);
            continue;
        }
        // A data= word run together with the line's marker would take the
        // marker with it, and the copy would hold no partition list.
        if (piece.contains(QLatin1String("CMDLINE:")))
            return false;
    }
    out.arguments = kept.join(QLatin1Char(' '));
    out.head = text.mid(at, static_cast<int>(out.list.list_begin) - at);
    out.tail = text.mid(static_cast<int>(out.list.list_end),
                        static_cast<int>(out.list.line_end) - static_cast<int>(out.list.list_end));
    return true;
}

QString itemText(const CmdLine &c, const mtdparts_item &item)
{
    return QString::fromLatin1(c.line.constData() + item.begin, static_cast<qsizetype>(item.end - item.begin));
}

QString itemName(const CmdLine &c, const mtdparts_item &item)
{
    return QString::fromLatin1(c.line.constData() + item.name_begin, static_cast<qsizetype>(item.name_len));
}

// The size as the list writes it ("-" or a number).
QString sizeText(const CmdLine &c, const mtdparts_item &item)
{
    return QString::fromLatin1(c.line.constData() + item.begin, static_cast<qsizetype>(item.at - item.begin));
}

QString joinCmdLine(const CmdLine &c, const QStringList &items)
{
    return c.arguments + c.head + items.join(QLatin1Char(',')) + c.tail;
}

// Without a system device and without user data: the root file system takes
// the room up to the next region of the boot copy that follows it (a listed
// partition, or the loader area that every list gets in front of its
// partitions), or to the end of the device. Empty when the line cannot be
// read.
QString bootLineWithoutUserdata(const QString &line)
{
    CmdLine c;
    if (!splitCmdLine(line, c))
        return QString();
    QStringList items;
    const mtdparts_item *rootfs = nullptr;
    int rootfsAt = -1;
    for (int i = 0; i < c.list.count; ++i) {
        const mtdparts_item &item = c.list.items[i];
        const QString name = itemName(c, item);
        if (name == QLatin1String("userdata"))
            continue;
        if (!item.size_ok)
            return QString();
        if (name == QLatin1String("rootfs")) {
            rootfs = &item;
            rootfsAt = items.size();
        }
        items.append(itemText(c, item));
    }
    if (rootfs) {
        // In a legacy layout the list's offsets count from behind the
        // parameter area, so that no partition parses in front of the
        // loader area; in a GPT layout one may.
        uint64_t next = rootfs->offset < static_cast<uint64_t>(RKPARM_IDB_START) ? RKPARM_IDB_START : 0;
        for (int i = 0; i < c.list.count; ++i) {
            const mtdparts_item &item = c.list.items[i];
            if (&item != rootfs && itemName(c, item) != QLatin1String("userdata") && item.offset > rootfs->offset &&
                (next == 0 || item.offset < next))
                next = item.offset;
        }
        const QString place = itemText(c, *rootfs).mid(static_cast<int>(rootfs->at - rootfs->begin));
        items[rootfsAt] =
            (next == 0 ? QStringLiteral("-") : Util::int64ToHexString(static_cast<int64_t>(next - rootfs->offset))) +
            place;
    }
    return joinCmdLine(c, items);
}

// A size the boot line left out: absent, growing to the end of the device
// ("-" or 0), or a number of sectors with its text.
struct LeftOut {
    bool present = false;
    bool readable = false;
    bool grows = false;
    uint64_t sectors = 0;
    QString text;
};

// The system device's CMDLINE line from what the boot line left out. Every
// sum is checked against the bound of the list's values before it is made.
QString systemLine(const LeftOut &rootfs, const LeftOut &userdata, bool hasOpt, bool overlayOn, QString &error)
{
    const uint64_t o = 0x4000;
    const auto sum = [](uint64_t a, uint64_t b, uint64_t *out) {
        if (a > MTDPARTS_SECTORS_MAX - b)
            return false;
        *out = a + b;
        return true;
    };
    const auto hex = [](uint64_t v) { return Util::int64ToHexString(static_cast<int64_t>(v)); };
    if ((rootfs.present && rootfs.grows) || (!overlayOn && !hasOpt))
        return SYSTEM_PREFIX + QStringLiteral("-@") + SYSTEM_START + QStringLiteral("(rootfs)");
    uint64_t ro = 0;
    const bool okR = rootfs.readable && sum(rootfs.sectors, o, &ro);
    if (!overlayOn) {
        if (!okR) {
            error = unknownError(1);
            return QString();
        }
        return SYSTEM_PREFIX + rootfs.text + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),-@") + hex(ro) +
               QStringLiteral("(opt:grow)");
    }
    if (!okR) {
        error = unknownError(2);
        return QString();
    }
    if (!hasOpt || (userdata.present && userdata.grows))
        return SYSTEM_PREFIX + rootfs.text + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),-@") + hex(ro) +
               QStringLiteral("(userdata:grow)");
    uint64_t uro = 0;
    if (!userdata.readable || !sum(userdata.sectors, ro, &uro)) {
        error = unknownError(3);
        return QString();
    }
    return SYSTEM_PREFIX + rootfs.text + QLatin1Char('@') + SYSTEM_START + QStringLiteral("(rootfs),") + userdata.text +
           QLatin1Char('@') + hex(ro) + QStringLiteral("(userdata),-@") + hex(uro) + QStringLiteral("(opt:grow)");
}

// The boot line, and what it left out.
QString bootLineForSystemDevice(const QString &cmdline, LeftOut &rootfs, LeftOut &userdata, bool &hasOpt)
{
    hasOpt = false;
    CmdLine c;
    // What was read before a refused item is still reported.
    const bool ok = splitCmdLine(cmdline, c);
    QStringList kept;
    for (int i = 0; i < c.list.count; ++i) {
        const mtdparts_item &item = c.list.items[i];
        const QString name = itemName(c, item);
        if (name == QLatin1String("opt")) {
            hasOpt = true;
        } else if (name == QLatin1String("userdata") || name == QLatin1String("rootfs")) {
            LeftOut &out = name == QLatin1String("rootfs") ? rootfs : userdata;
            out.present = true;
            out.readable = item.size_ok;
            out.grows = item.size_ok && item.size == 0;
            out.sectors = item.size;
            out.text = sizeText(c, item);
        } else {
            kept.append(itemText(c, item));
        }
    }
    return ok ? joinCmdLine(c, kept) : QString();
}

// A line the layout reader takes for the CMDLINE line.
bool isCmdLine(const QString &raw)
{
    return !raw.startsWith(QLatin1Char('#')) && raw.contains(QLatin1String("CMDLINE:")) &&
           raw.contains(QLatin1String("mtdparts"));
}

// The CMDLINE line as the layout reader takes it: it ends at the first CR
// after "CMDLINE:", and nothing behind that CR is read by anyone.
QString cmdLineAsRead(const QString &raw)
{
    const qsizetype cr = raw.indexOf(QLatin1Char('\r'), raw.indexOf(QLatin1String("CMDLINE:")));
    return cr < 0 ? raw : raw.left(cr);
}

} // namespace

QString getRKNewCmdLineResetTargetDevice(const QString &cmdline, QString &rootfsSize, QString &userdataSize,
                                         bool &hasOpt)
{
    LeftOut rootfs, userdata;
    const QString boot = bootLineForSystemDevice(cmdline, rootfs, userdata, hasOpt);
    if (rootfs.present)
        rootfsSize = rootfs.text;
    if (userdata.present)
        userdataSize = userdata.text;
    return boot;
}

QString splitRockchipParameter(const QString &source, bool hasSystemDevice, bool overlayfsDisabled, RockchipSplit &out)
{
    out = RockchipSplit();
    // The layout reader refuses a text with a NUL in it; so does the split.
    if (source.contains(QChar(0)))
        return invalidLayout();
    QStringList lines = source.split(QLatin1Char('\n'));
    if (source.endsWith(QLatin1Char('\n')))
        lines.removeLast();
    bool found = false;
    for (const QString &raw : std::as_const(lines)) {
        if (!isCmdLine(raw)) {
            const QString line = raw.simplified();
            out.bootCopy += line + QLatin1Char('\n');
            out.systemCopy += line + QLatin1Char('\n');
            continue;
        }
        found = true;
        // Simplified as it stood, a CR inside the line would become a blank
        // and bring in items that the reader of the source never saw.
        const QString line = cmdLineAsRead(raw).simplified();
        QString boot;
        QString system;
        if (hasSystemDevice) {
            LeftOut rootfs, userdata;
            QString error;
            bool hasOpt = false;
            boot = bootLineForSystemDevice(line, rootfs, userdata, hasOpt);
            if (boot.isEmpty())
                return invalidLayout();
            system = systemLine(rootfs, userdata, hasOpt, !overlayfsDisabled, error);
            if (!error.isEmpty())
                return error;
            if (rootfs.present && rootfs.grows)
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
    if (!found)
        return QStringLiteral("Not found mtdparts in parameter.txt");
    return QString();
}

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
        if (hasSystemDevice && !isNullRecord(system))
            return fail(r, QStringLiteral("This image set cannot be split: install it without a separate system "
                                          "device (%1).")
                               .arg(QFile::decodeName(system.dev_name)));
        return 0;
    }
    if (!hasSystemDevice && !overlayfsDisabled)
        return 0;

    const QString tmp = osConfig.getTmpImagePath(true);
    if (tmp.isEmpty())
        return fail(r, QStringLiteral("Fail to make tmp img path"));
    const QString bootCopy = QStringLiteral("%1/%2").arg(tmp, QStringLiteral("parameter.txt"));
    const QString systemCopy = QStringLiteral("%1/%2").arg(tmp, QStringLiteral("parameter-sys.txt"));
    if (QFile::encodeName(bootCopy).size() >= INSTALL_PATH_LEN ||
        QFile::encodeName(systemCopy).size() >= INSTALL_PATH_LEN)
        return fail(r, QStringLiteral("Path too long: %1").arg(systemCopy));
    QFile::remove(bootCopy);
    QFile::remove(systemCopy);

    const QString sourcePath = QStringLiteral("%1/%2").arg(osConfig.imagePath, QStringLiteral("parameter.txt"));
    // A regular file only, opened without waiting on it: a FIFO there
    // would hold the run for ever. Not in text mode: a CR stays where it
    // stands, as the layout reader sees it.
    FILE *sourceFile = nullptr;
    int64_t sourceSize = 0;
    QFile source;
    if (open_regular_file(QFile::encodeName(sourcePath).constData(), &sourceFile, &sourceSize) != 0)
        return fail(r, QStringLiteral("Fail to open %1").arg(sourcePath));
    if (!source.open(sourceFile, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        fclose(sourceFile);
        return fail(r, QStringLiteral("Fail to open %1").arg(sourcePath));
    }
    // New files only: nothing that appeared under these names is followed.
    QFile bootFile(bootCopy);
    if (!bootFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        return fail(r, QStringLiteral("Fail to create and open %1").arg(bootCopy));
    QFile systemFile(systemCopy);
    if (!systemFile.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Text))
        return fail(r, QStringLiteral("Fail to create and open %1").arg(systemCopy));

    RockchipSplit split;
    const QString error =
        splitRockchipParameter(QString::fromLatin1(source.readAll()), hasSystemDevice, overlayfsDisabled, split);
    if (!error.isEmpty())
        return fail(r, error);
    const QByteArray bootBytes = split.bootCopy.toLatin1();
    const QByteArray systemBytes = split.systemCopy.toLatin1();
    if (bootFile.write(bootBytes) != bootBytes.size() || !bootFile.flush())
        return fail(r, QStringLiteral("Fail to create and open %1").arg(bootCopy));
    if (systemFile.write(systemBytes) != systemBytes.size() || !systemFile.flush())
        return fail(r, QStringLiteral("Fail to create and open %1").arg(systemCopy));
    bootFile.close();
    systemFile.close();

    if (split.overlayTurnedOff)
        overlayfsDisabled = true;
    putField(boot.partmap_file, sizeof boot.partmap_file, QFile::encodeName(bootCopy));
    if (hasSystemDevice)
        putField(system.partmap_file, sizeof system.partmap_file, QFile::encodeName(systemCopy));
    return 0;
}
