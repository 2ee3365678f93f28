// Single image files (OS type 15): parameter file, firmware package or whole-disk image.
#include "engine/install/sdupdatethread.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "engine/rockchip/afptool.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/image_format.h"
#include "engine/rockchip/idbloader.h"
#include "engine/rockchip/img_unpack.h"
#include "engine/writers/mmc.h"
#include "engine/install/sdupdatethreadevent.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Unpacking a package needs room for the decompressed package, the update
// image and the extracted files at once.
constexpr uint64_t UNPACK_MIN_FREE_MB = 100;
// Below this, a failed decompression is taken as a full file system.
constexpr uint64_t DECOMPRESS_LOW_FREE_MB = 10;
constexpr int PARAMETER_TEST_LINES = 101;
constexpr int PARAMETER_MIN_POINTS = 3;
constexpr int LINE_MAX_LEN = 4096;

QString text(const char *s)
{
    return QFile::decodeName(s);
}

QString text(const QByteArray &s)
{
    return QFile::decodeName(s);
}

QString errorText(int err)
{
    return QString::fromLocal8Bit(strerror(err));
}

// Key lines of a Rockchip parameter file among the first 101 lines that are
// not comments; the file is left rewound.
int parameterPoints(FILE *file)
{
    char line[LINE_MAX_LEN];
    int counted = 0;
    int points = 0;
    while (counted < PARAMETER_TEST_LINES && fgets(line, sizeof line, file)) {
        if (line[0] == '#')
            continue;
        ++counted;
        if (strstr(line, "MANUFACTURER:") || strstr(line, "FIRMWARE_VER:") || strstr(line, "MACHINE_MODEL:") ||
            (strstr(line, "TYPE:") && strstr(line, "GPT")) || (strstr(line, "CMDLINE:") && strstr(line, "mtdparts")))
            ++points;
    }
    rewind(file);
    return points;
}

bool startsWithFirmwareSignature(FILE *file)
{
    char magic[4];
    return pread(fileno(file), magic, sizeof magic, 0) == static_cast<ssize_t>(sizeof magic) &&
           memcmp(magic, "RKFW", 4) == 0;
}

int64_t sizeOfOpenFile(FILE *file)
{
    struct stat st;
    if (fstat(fileno(file), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// The package list's parameter name below the unpack directory, confined
// to it: the path it resolves to must stay inside and be a regular file.
// Empty when the package names none that qualifies.
QByteArray confinedParameterPath(const QByteArray &dir, const QByteArray &name)
{
    if (name.isEmpty())
        return QByteArray();
    const QByteArray path = dir + '/' + name;
    char real[PATH_MAX];
    char realDir[PATH_MAX];
    if (!realpath(path.constData(), real) || !realpath(dir.constData(), realDir))
        return QByteArray();
    const size_t n = strlen(realDir);
    struct stat st;
    if (strncmp(real, realDir, n) != 0 || real[n] != '/' || stat(real, &st) != 0 || !S_ISREG(st.st_mode))
        return QByteArray();
    return path;
}

// The name on the package list's line that begins with "parameter", all
// white space removed.
QByteArray parameterNameOf(FILE *list)
{
    char line[LINE_MAX_LEN];
    while (fgets(line, sizeof line, list)) {
        if (strncmp(line, "parameter", 9) != 0)
            continue;
        QByteArray name;
        for (const char *c = line + 9; *c; ++c)
            if (*c != '\t' && *c != '\n' && *c != ' ' && *c != '\r')
                name += *c;
        return name;
    }
    return QByteArray();
}

// What a step came to: 0 to go on (1: a whole-disk image was written),
// -ECANCELED without a message, or a failure with the message to post.
struct Outcome {
    int rc = 0;
    QString error;
};

Outcome failure(const QString &message)
{
    return {-1, message};
}

QByteArray dirOf(const QByteArray &path)
{
    const int slash = path.lastIndexOf('/');
    if (slash < 0)
        return QByteArrayLiteral(".");
    if (slash == 0)
        return QByteArrayLiteral("/");
    return path.left(slash);
}

// Unpacks a firmware package below a new directory beside the image (kept in
// r.tmpPackageDir for the clean-up) and makes its parameter file the boot
// device's layout, with the built-in idbloader beside it.
Outcome unpackFirmware(install_run &r, FILE *file, bool gzip, const std::function<int()> &cancelCheck)
{
    const char *path = r.rawImageFile;
    log2file("rockchip firmware format: %s\n", path);

    // The package is unpacked beside the image: that file system needs the room.
    const QByteArray imageDir = dirOf(QByteArray(path));
    if (get_available_disksize_mb(imageDir.constData()) < UNPACK_MIN_FREE_MB)
        return failure(QStringLiteral("Not enough free disk space."));

    const QByteArray templ = imageDir + "/img.XXXXXX";
    if (!putField(r.tmpPackageDir, sizeof r.tmpPackageDir, templ))
        return failure(QStringLiteral("Failed to mkdtemp."));
    if (!mkdtemp(r.tmpPackageDir)) {
        r.tmpPackageDir[0] = '\0';
        return failure(QStringLiteral("Failed to mkdtemp."));
    }
    const QByteArray tmp(r.tmpPackageDir);

    // The package is read from the descriptor that was checked; a gzip one
    // from the copy that this run inflated from it into its own folder.
    QByteArray package;
    if (gzip) {
        const QByteArray raw = tmp + "/raw.img";
        log2file("%s", LOG_RULE_64);
        log2file("extracting: %s\n", path);
        FILE *out = fopen(raw.constData(), "wbx");
        if (!out) {
            const int err = errno;
            return failure(QStringLiteral("Failed to create %1, ret = %2.").arg(text(raw), errorText(err)));
        }
        int ret = decompress_gz(out, file, sizeOfOpenFile(file));
        if (fclose(out) != 0 && ret == 0)
            ret = -3;
        if (ret == -ECANCELED)
            return {ret, QString()};
        if (ret != 0) {
            if (get_available_disksize_mb(tmp.constData()) < DECOMPRESS_LOW_FREE_MB)
                return failure(QStringLiteral("Failed to decompress file, out of storage."));
            return failure(QStringLiteral("Failed to decompress file, out of memory."));
        }
        package = raw;
    }
    if (int rc = cancelCheck())
        return {rc, QString()};

    const QByteArray unpacked = tmp + "/unpack.img";
    log2file("%s", LOG_RULE_64);
    log2file("unpacking: %s\n", gzip ? package.constData() : path);
    if ((gzip ? unpack_rom(package.constData(), unpacked.constData())
              : unpack_rom_file(file, path, unpacked.constData())) != 0)
        return failure(QStringLiteral("Failed to unpack rk firmware."));
    errno = 0;
    if (unpack_update(unpacked.constData(), tmp.constData()) != 0) {
        const int err = errno ? errno : EIO;
        return failure(QStringLiteral("Failed to unpack update %1, ret = %2.").arg(text(unpacked), errorText(err)));
    }

    FILE *list = fopen((tmp + "/package-file").constData(), "r");
    if (!list) {
        const int err = errno;
        return failure(QStringLiteral("Failed to parse rk package-file, ret = %1.").arg(errorText(err)));
    }
    const QByteArray name = parameterNameOf(list);
    fclose(list);

    // The package is outside input: its parameter file, and the idbloader
    // written beside it, stay inside the unpack directory.
    const QByteArray parameter = confinedParameterPath(tmp, name);
    if (parameter.isEmpty())
        return failure(QStringLiteral("Not found parameter file in this package."));
    const QByteArray layoutDir = dirOf(parameter);
    const QByteArray idbloader = layoutDir + "/idbloader.img";
    install_device &boot = r.devices[0];
    if (idbloader.size() >= INSTALL_PATH_LEN || !putField(boot.partmap_file, sizeof boot.partmap_file, parameter) ||
        !putField(r.layoutImageDir, sizeof r.layoutImageDir, layoutDir))
        return failure(QStringLiteral("Path too long: %1").arg(text(parameter)));

    switch (gen_idbloader_img(OSConfig::getCPUNameUpper().toLatin1().constData(), idbloader.constData())) {
    case 0:
        return {};
    case -1:
        return failure(QStringLiteral("Dose not support this model."));
    case -2:
        return failure(QStringLiteral("Failed to create file %1.").arg(text(idbloader)));
    default:
        return failure(QStringLiteral("Failed to write file %1.").arg(text(idbloader)));
    }
}

// Checks the open whole-disk image against the boot device, before
// anything is written: what it holds, then its size. The file is closed
// when it is refused.
Outcome checkWholeDisk(const install_run &r, FILE *file, int64_t size, bool gzip)
{
    const char *path = r.rawImageFile;
    const auto refuse = [file](const QString &message) {
        fclose(file);
        return failure(message);
    };
    if (size <= 0)
        return refuse(QStringLiteral("Cannot get file size: %1.").arg(text(path)));
    image_format format{};
    if (const int err = image_format_of_file(file, &format))
        return refuse(QStringLiteral("Failed to read file, ret = %1.").arg(errorText(-err)));
    if (const QString why = imageFormatRefusal(text(path), format, true); !why.isEmpty())
        return refuse(why);
    // A gzip image is compared by its compressed size (what it expands to is
    // known only once it is read); any other by the writer's own rule, so
    // that a short, malformed or too large sparse image is refused before
    // the device's tables are cleared, with the result its writer gives.
    const int64_t deviceBytes = r.devices[0].capacity * PART_SECTOR_SIZE;
    const int check = gzip ? 0 : image_file_check(file, size, deviceBytes);
    if (size > deviceBytes || check == WRITE_TOO_BIG)
        return refuse(QStringLiteral("File too big: %1.").arg(text(path)));
    if (check < 0)
        return refuse(
            QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(text(path), QString::number(check)));
    return {};
}

// Zeroes the first and the last MiB of the open device (the whole device
// when it is smaller), where the GPT headers and entry arrays of every
// sector size lie. 0 or -1.
int clearTableAreas(const install_device &boot)
{
    constexpr int64_t AREA = 1024 * 1024;
    static const std::vector<char> zeros(AREA, 0);
    const int64_t deviceBytes = boot.capacity * PART_SECTOR_SIZE;
    const int64_t head = std::min(AREA, deviceBytes);
    const int64_t tailStart = std::max(head, deviceBytes - AREA);
    const struct {
        int64_t offset, length;
    } areas[] = {{0, head}, {tailStart, deviceBytes - tailStart}};
    for (const auto &a : areas) {
        if (a.length > 0 && mmc_write(boot.dev_path, a.offset, a.length, zeros.data()) != a.length) {
            log2file("failed to clear 0x%llx bytes at 0x%llx of %s\n", static_cast<long long>(a.length),
                     static_cast<long long>(a.offset), boot.dev_name);
            return -1;
        }
    }
    return 0;
}

// Writes the checked image over the boot device from byte 0, after the
// tables at both ends are cleared; closes the image.
Outcome writeWholeDiskImage(const install_run &r, FILE *file, int64_t size, bool gzip)
{
    const install_device &boot = r.devices[0];
    const char *path = r.rawImageFile;
    if (mmc_open(boot.dev_path) < 0) {
        const int err = errno;
        fclose(file);
        const QString node = text(boot.dev_name);
        return failure(TargetClaim::openFailure(node, err, QStringLiteral("Fail to call mmc_open on %1.").arg(node)));
    }
    // An image shorter than the device would leave an old GPT's backup at
    // the device's end in place, which partitioning tools then take for the
    // valid table over the image's own. Both GPT areas are cleared instead:
    // afterwards the device holds exactly the image's own table.
    log2file("cleanup (backup) GPT:\n");
    int rc = clearTableAreas(boot);
    if (rc < 0) {
        fclose(file);
        return failure(
            QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(text(path), QString::number(rc)));
    }

    log2file("%s", LOG_RULE_77);
    log2file("copy from: %s to %s\n", path, boot.dev_name);
    const int64_t deviceBytes = boot.capacity * PART_SECTOR_SIZE;
    if (gzip)
        rc = write_raw_gz(boot.dev_path, 0, deviceBytes, file, size, path, "root", 1, 1);
    else
        rc = write_image(boot.dev_path, 0, deviceBytes, file, size, path, "root", 1, 1);
    fclose(file);
    if (rc == -ECANCELED)
        return {rc, QString()};
    if (rc < 0)
        return failure(wholeDiskWriteFailure(text(path), rc));

    if (mmc_rrpart(boot.dev_path) < 0)
        log2file("re-reading the partitions of %s was refused: %s\n", boot.dev_name, strerror(errno));
    // The image is on the device only once the flush and close succeed.
    rc = mmc_release();
    if (rc < 0) {
        log2file("release of %s failed: %s\n", boot.dev_name, strerror(-rc));
        return failure(
            QStringLiteral("Failed to write image file: %1, retcode: %2.").arg(text(path), QString::number(rc)));
    }
    postProgressMessage(false, text(path), QStringLiteral("root"), 100, 1, 1);
    log2file(" : done.\n");
    return {1, QString()};
}
} // namespace

int SDUpdateThread::examineSingleImage(install_run &r)
{
    if (osConfig.osType != OSConfig::SingleImage)
        return 0;
    const auto result = [&](const Outcome &o) { return o.error.isEmpty() ? o.rc : fail(r, o.error); };
    const char *path = r.rawImageFile;

    // What is read from here on is this descriptor's file, whatever the
    // path leads to by now.
    FILE *file = nullptr;
    int64_t size = 0;
    if (int rc = openChecked(r, path, &file, &size))
        return rc;

    // A firmware package carries its parameter text inside, often among
    // its first lines: its signature decides before the key lines count.
    if (!startsWithFirmwareSignature(file) && parameterPoints(file) >= PARAMETER_MIN_POINTS) {
        // A parameter layout; its images stand beside it in the set
        // directory. The layout is parsed from this very descriptor.
        install_device &boot = r.devices[0];
        memcpy(boot.partmap_file, path, strlen(path) + 1);
        boot.layout_file = file;
        boot.layout_size = size;
        return 0;
    }

    const bool gzip = is_gzip_file(file);
    unsigned char header[RKFW_HEADER_LEN];
    // The error shown is the failed call's own. A file shorter than the
    // header is no package and no read error: it goes on as a whole-disk
    // image, which has its own size checks.
    bool package = false;
    errno = 0;
    if (gzip) {
        if (gzip_read(file, header, sizeof header) != 0) {
            // Without an error of the system the compressed data was damaged,
            // or the file ends before the header's bytes: a cut is named as
            // the writer names it.
            const int err = errno ? errno : EBADMSG;
            image_format format{};
            const bool cut = image_format_of_file(file, &format) == 0 && format.kind == IMAGE_KIND_GZIP_TRUNCATED;
            fclose(file);
            if (cut)
                return fail(r, wholeDiskWriteFailure(text(path), WRITE_TRUNCATED));
            return fail(r, QStringLiteral("Failed to decompress file, ret = %1.").arg(errorText(err)));
        }
        package = memcmp(header, "RKFW", 4) == 0;
    } else {
        const size_t got = fread(header, 1, sizeof header, file);
        const int err = errno;
        if (got != sizeof header && ferror(file)) {
            fclose(file);
            return fail(r, QStringLiteral("Failed to read file, ret = %1.").arg(errorText(err ? err : EIO)));
        }
        package = got == sizeof header && memcmp(header, "RKFW", 4) == 0;
    }

    if (package) {
        const Outcome unpacked = unpackFirmware(r, file, gzip, [this] { return cancelCheck(); });
        fclose(file);
        return result(unpacked);
    }

    memcpy(r.wholeDiskImage, path, strlen(path) + 1);
    // A Null target is never written.
    if (isNullRecord(r.devices[0])) {
        fclose(file);
        return 1;
    }
    const Outcome checked = checkWholeDisk(r, file, size, gzip);
    if (checked.rc < 0)
        return result(checked);
    // The writers read from the start of the file.
    rewind(file);
    r.wholeDiskFile = file;
    r.wholeDiskSize = size;
    r.wholeDiskGzip = gzip;
    return 1;
}

int SDUpdateThread::writeWholeDisk(install_run &r)
{
    FILE *file = r.wholeDiskFile;
    if (!file)
        return 0;
    r.wholeDiskFile = nullptr;
    // The low format belongs to the preparation; the image step begins now.
    postProgressMessage(false, text(r.rawImageFile), QStringLiteral("root"), 0, 1, 1);
    const Outcome written = writeWholeDiskImage(r, file, r.wholeDiskSize, r.wholeDiskGzip);
    if (!written.error.isEmpty())
        return fail(r, written.error);
    return written.rc < 0 ? written.rc : 0;
}
