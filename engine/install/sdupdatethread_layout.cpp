// The writing phase: the layout file of each device (partition-map entries
// and Rockchip parameter lines), the checks of every entry and image, the
// partition table, and the image of every entry through the writer its kind
// selects.
//
// Everything that can be checked is checked before the first byte reaches a
// device: both layouts are parsed and bounded, every image is opened, what
// it holds and its size compared with its partition, and it stays open; only
// then are the devices low-formatted (when asked), and each device gets its
// table and its images in turn, each image from the descriptor checked.
#include "engine/install/sdupdatethread.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/image_format.h"
#include "engine/tables/gpt.h"
#include "engine/rockchip/idbloader.h"
#include "engine/writers/mmc.h"
#include "engine/rockchip/rkimage.h"
#include "engine/install/sdupdatethread_rocknix.h"
#include "engine/install/sdupdatethreadevent.h"

#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace
{

constexpr int LINE_MAX_CHARS = 4095;
constexpr size_t FIELD_MAX_CHARS = 255;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A hexadecimal byte count, "0x" optional, blanks around it allowed (layout
// files write "0x100000, 0x100000"): digits only, no sign, no overflow.
bool parse_hex(const std::string &field, int64_t *out)
{
    size_t first = 0, last = field.size();
    while (first < last && is_blank(field[first]))
        first++;
    while (last > first && is_blank(field[last - 1]))
        last--;
    const std::string text = field.substr(first, last - first);
    size_t i = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        i = 2;
    if (i == text.size())
        return false;
    uint64_t v = 0;
    for (; i < text.size(); i++) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        if (v > (static_cast<uint64_t>(INT64_MAX) >> 4))
            return false;
        v = v << 4 | static_cast<uint64_t>(digit);
    }
    if (v > static_cast<uint64_t>(INT64_MAX))
        return false;
    *out = static_cast<int64_t>(v);
    return true;
}

// Splits "w1=w2,w3:name:kind:start,size:image;" into its fields, each a
// non-empty run up to its delimiter (the last one may also end the line).
// Returns the number of fields matched from the left.
int scan_entry(const char *line, std::string fields[8])
{
    static const char delims[8] = {'=', ',', ':', ':', ':', ',', ':', ';'};
    const char *p = line;
    int n = 0;
    for (int k = 0; k < 8; k++) {
        const char *e = p;
        while (*e && *e != delims[k])
            e++;
        if (e == p)
            break;
        fields[k].assign(p, static_cast<size_t>(e - p));
        n++;
        if (*e != delims[k])
            break;
        p = e + 1;
    }
    return n;
}

// An image name of the set: relative, without a ".." component.
bool stays_in_set(const std::string &name)
{
    if (name.empty() || name[0] == '/')
        return false;
    size_t pos = 0;
    while (pos <= name.size()) {
        size_t end = name.find('/', pos);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(pos, end - pos, "..") == 0 && end - pos == 2)
            return false;
        pos = end + 1;
    }
    return true;
}

std::string part_name(const partinfo &p)
{
    return std::string(p.name, strnlen(p.name, sizeof p.name));
}

struct layout_input {
    install_device *d;
    const char *set_dir;      // images of partition-map entries
    const char *rk_image_dir; // images of parameter-file partitions
    bool drop_userdata;       // the overlay switch is off for a set that has a user-data partition
};

// Adds one partition-map entry; 0, 1 when the line is no entry, or -1 with
// the reason in *why.
int add_map_entry(const layout_input &in, const char *line, std::string *why)
{
    install_device &d = *in.d;
    std::string f[8];
    const int n = scan_entry(line, f);
    if (n < 7)
        return 1;
    for (int k = 0; k < n; k++) {
        if (f[k].size() > FIELD_MAX_CHARS) {
            *why = "a field is longer than 255 characters";
            return -1;
        }
    }
    int64_t start = 0, size = 0;
    if (!parse_hex(f[5], &start) || !parse_hex(f[6], &size)) {
        *why = "start or size is not a hexadecimal number";
        return -1;
    }
    // Rounding down would move the partition off what the image set expects.
    if (start % PART_SECTOR_SIZE != 0 || size % PART_SECTOR_SIZE != 0) {
        *why = "start or size is not a multiple of 512 bytes";
        return -1;
    }
    const bool has_image = n == 8 && !f[7].empty();
    if (has_image && !stays_in_set(f[7])) {
        *why = "image name " + f[7] + " leaves the set directory";
        return -1;
    }
    if (in.drop_userdata && (f[3] == "userdata" || (has_image && f[7] == "userdata.img")))
        return 0;
    if (d.map_part_count >= MAP_PARTS_MAX) {
        *why = "more than 32 entries";
        return -1;
    }

    partinfo &p = d.map_parts[d.map_part_count];
    p.start = start / PART_SECTOR_SIZE;
    p.size = size / PART_SECTOR_SIZE;
    p.flags = part_fs_lookup(f[4].c_str());
    p.is_mbr = (p.flags & PART_FS_MBR_MASK) != 0;
    if (p.is_mbr) {
        // Its own bound: a CMDLINE line between entries starts the records
        // anew, but not the MBR list.
        if (d.new_mbr_count >= MBR_PARTS_MAX) {
            *why = "more than 32 MBR partitions";
            return -1;
        }
        p.index = static_cast<uint32_t>(d.new_mbr_count);
        d.new_mbr_parts[d.new_mbr_count].start = p.start;
        d.new_mbr_parts[d.new_mbr_count].size = p.size;
        d.new_mbr_count++;
    }
    if (has_image) {
        const int len = snprintf(p.image, sizeof p.image, "%s/%s", in.set_dir, f[7].c_str());
        if (len < 0 || static_cast<size_t>(len) >= sizeof p.image) {
            *why = "image path of " + f[7] + " is too long";
            return -1;
        }
    }
    d.map_part_count++;
    log2file("part.%d %s=%s,%s:%s:%s:0x%llx,0x%llx:%s:[%s] %s\n", d.map_part_count, f[0].c_str(), f[1].c_str(),
             f[2].c_str(), f[3].c_str(), f[4].c_str(), static_cast<long long>(start), static_cast<long long>(size),
             n == 8 ? f[7].c_str() : "", p.is_mbr ? "MBR" : "RAW", p.image);
    return 0;
}

// Reads one line, without its line feed, into buf (NUL-terminated). A line
// longer than the buffer is read to its end and reported as too long; a NUL
// byte anywhere in it is reported too. False at the end of the file.
bool read_line(FILE *file, char *buf, size_t size, size_t *len, bool *too_long, bool *has_nul)
{
    size_t n = 0;
    bool any = false;
    *too_long = *has_nul = false;
    int c;
    while ((c = getc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        if (c == '\0')
            *has_nul = true;
        if (n + 1 < size)
            buf[n++] = static_cast<char>(c);
        else
            *too_long = true;
    }
    buf[n] = '\0';
    *len = n;
    return any;
}

// Parses the device's layout file, open and checked in d.layout_file, into
// its records. 0; -1 with *why for a layout that is refused; -3 with *why
// for one that does not fit the device.
int parse_layout(const layout_input &in, std::string *why)
{
    install_device &d = *in.d;
    FILE *file = d.layout_file;
    rewind(file);
    log2file("%s", LOG_RULE_77);
    log2file("parsing %s:\n", d.partmap_file);

    char line[LINE_MAX_CHARS + 1];
    int line_no = 0;
    int rc = 0;
    size_t len = 0;
    bool too_long = false, has_nul = false;
    while (rc == 0 && read_line(file, line, sizeof line, &len, &too_long, &has_nul)) {
        line_no++;
        // A text file holds no NUL: one would hide the rest of its line
        // from every check below.
        if (has_nul) {
            *why = "line " + std::to_string(line_no) + " holds a NUL byte";
            rc = -1;
            break;
        }
        if (too_long) {
            if (line[0] == '#')
                continue;
            *why = "line " + std::to_string(line_no) + " is longer than 4095 characters";
            rc = -1;
            break;
        }
        while (len > 0 && line[len - 1] == '\r')
            line[--len] = '\0';
        if (line[0] == '#')
            continue;
        if (d.map_part_count >= 0 && d.map_part_count < MAP_PARTS_MAX)
            memset(&d.map_parts[d.map_part_count], 0, sizeof(partinfo));

        if (strstr(line, "MANUFACTURER:") && strstr(line, "RK"))
            d.table_type = PART_TABLE_TYPE_RK;
        else if (strstr(line, "TYPE:") && strstr(line, "GPT"))
            d.table_type = PART_TABLE_TYPE_GPT;

        if (strstr(line, "CMDLINE:") && strstr(line, "mtdparts")) {
            // The parameter block holds this very text.
            d.map_part_count = rkparm_part_parse(line, d.map_parts, in.rk_image_dir, d.table_type, d.partmap_file);
            if (d.map_part_count < 0) {
                *why = "the mtdparts list was refused (" + std::to_string(d.map_part_count) + ")";
                rc = -1;
            }
            if (d.table_type != PART_TABLE_TYPE_GPT)
                d.table_type = PART_TABLE_TYPE_RK;
            continue;
        }
        if (const char *uuid = strstr(line, "uuid:")) {
            if (d.map_part_count >= 1)
                rkparm_uuid_parse(uuid + 5, d.map_parts, d.map_part_count);
            continue;
        }
        std::string reason;
        if (add_map_entry(in, line, &reason) < 0) {
            *why = "line " + std::to_string(line_no) + ": " + reason;
            rc = -1;
        }
    }
    if (rc == 0 && ferror(file)) {
        *why = "it cannot be read";
        rc = -1;
    }
    if (rc != 0)
        return rc;

    // Every entry must lie on the device: a table or image running past its
    // end would be cut short or refused half-way through the writing.
    for (int i = 0; i < d.map_part_count; i++) {
        const partinfo &p = d.map_parts[i];
        const bool fits =
            p.start >= 0 && p.size >= 0 && p.start < d.capacity && (p.size == 0 || p.size <= d.capacity - p.start);
        if (!fits) {
            *why = "entry " + std::to_string(i + 1) + " ends beyond the device";
            return -3;
        }
    }
    return 0;
}

enum image_state { IMAGE_OPEN, IMAGE_NONE, IMAGE_EXCLUDED, IMAGE_MISSING, IMAGE_ERROR };

// Opens the entry's image. IMAGE_OPEN leaves *file open and *size set;
// IMAGE_ERROR sets *message.
image_state open_entry_image(const partinfo &p, const QStringList &excluded, FILE **file, int64_t *size,
                             QString *message)
{
    *file = nullptr;
    *size = 0;
    if (!p.image[0])
        return IMAGE_NONE;
    const QString path = QFile::decodeName(p.image);
    if (!excluded.isEmpty() && excluded.contains(QFileInfo(path).fileName()))
        return IMAGE_EXCLUDED;
    const int err = open_regular_file(p.image, file, size);
    // Only an image that is not there is left out; one that is there but
    // cannot be read would leave its partition silently stale.
    if (err == ENOENT)
        return IMAGE_MISSING;
    if (err) {
        *message = QStringLiteral("Fail to open file: %1, errno: %2.").arg(path, QString::number(err));
        return IMAGE_ERROR;
    }
    return IMAGE_OPEN;
}

// The image of the parameter area that a parameter layout makes: the
// layout's own open descriptor, handed over from the record, rewound.
// IMAGE_ERROR when it was handed over already.
image_state layout_image(install_device &d, const QStringList &excluded, FILE **file, int64_t *size)
{
    *file = nullptr;
    *size = 0;
    if (!excluded.isEmpty() && excluded.contains(QFileInfo(QFile::decodeName(d.partmap_file)).fileName()))
        return IMAGE_EXCLUDED;
    if (!d.layout_file)
        return IMAGE_ERROR;
    *file = d.layout_file;
    *size = d.layout_size;
    d.layout_file = nullptr;
    rewind(*file);
    return IMAGE_OPEN;
}

// The bytes each entry's image may take from its start: its size, or for
// an entry without one, up to where its table lets it end. A GPT keeps its
// backup entry array and header behind its last usable block, which an
// image running to the device's end would overwrite; an MBR partition and
// an entry outside any table reach the device's end.
void entry_rooms(const install_device &d, int64_t *rooms)
{
    int64_t gpt_ends[MAP_PARTS_MAX] = {};
    // The first entry is the loader area of Rockchip layouts, not a partition.
    const bool gpt =
        d.table_type == PART_TABLE_TYPE_GPT && d.map_part_count > 1 &&
        gpt_part_table_ends(d.capacity, d.sector_size, &d.map_parts[1], d.map_part_count - 1, gpt_ends + 1) == 0;
    for (int k = 0; k < d.map_part_count; k++) {
        const partinfo &p = d.map_parts[k];
        const int64_t end = p.size != 0 ? p.start + p.size : (gpt && k > 0 ? gpt_ends[k] : d.capacity);
        rooms[k] = std::max<int64_t>(0, end - p.start) * PART_SECTOR_SIZE;
    }
}

writer_fn writer_for(const partinfo &p)
{
    if (p.is_mbr || (p.flags & PART_FS_RKPARM))
        return write_image;
    if (p.flags & (PART_FS_2ND | PART_FS_BOOT))
        return write_2nd_boot;
    if (p.flags & PART_FS_IDB)
        return write_rk_idb;
    if (p.flags & PART_FS_PARM)
        return write_rk_parm;
    return write_raw;
}

// The writer's own limits, so that an image it would refuse is found
// before anything is written: 0, -EFBIG or -EINVAL as the checks of
// idbloader.h and the image check of fs_write.h give them.
int writer_limit(const partinfo &p, FILE *file, int64_t size, int64_t part_bytes)
{
    const writer_fn writer = writer_for(p);
    if (writer == write_image) {
        const int rc = image_file_check(file, size, part_bytes);
        return rc == WRITE_TOO_BIG ? -EFBIG : (rc < 0 ? -EINVAL : 0);
    }
    if (writer == write_2nd_boot)
        return write_2nd_boot_check(part_bytes, file, size);
    if (writer == write_rk_idb)
        return write_rk_idb_check(part_bytes, size);
    if (writer == write_rk_parm)
        return write_rk_parm_check(part_bytes, size);
    return 0;
}

void log_entry_tag(const partinfo &p, int entry)
{
    if (p.is_mbr)
        log2file("[MBR.%d] ", p.index);
    else
        log2file("[RAW.%d] ", entry);
}
} // namespace

int SDUpdateThread::checkDevices(install_run &r)
{
    const int type = osConfig.osType;
    const bool dropUserdata = overlayfsDisabled && type != OSConfig::Android && type != OSConfig::OpenHarmony &&
                              type != OSConfig::SingleImage;

    // Parse and check both layouts and all their images first.
    int named = 0, present = 0;
    for (int i = 0; i < 2; i++) {
        install_device &d = r.devices[i];
        if (!recordUsed(d))
            continue;
        const layout_input in{&d, r.imagePath, r.layoutImageDir[0] ? r.layoutImageDir : r.imagePath, dropUserdata};
        const QString layout = QFile::decodeName(d.partmap_file);
        // Opened once, as every image: by the time the parameter block is
        // written, the path may lead to another text.
        if (!d.layout_file) {
            if (const int err = open_regular_file(d.partmap_file, &d.layout_file, &d.layout_size)) {
                log2file("fail open %s, ret = %s\n", d.partmap_file, strerror(err));
                return fail(r, QStringLiteral("Fail to open file: %1, errno: %2.").arg(layout, QString::number(err)));
            }
        }
        if (int rc = checkReadFrom(r, d.partmap_file, fileno(d.layout_file)))
            return rc;
        std::string why;
        const int rc = parse_layout(in, &why);
        if (rc == -3) {
            log2file("%s: %s\n", d.partmap_file, why.c_str());
            return fail(r, QStringLiteral("Device %1 is too small for the partition layout %2.")
                               .arg(QFile::decodeName(d.dev_name), QFileInfo(layout).fileName()));
        }
        // A layout that names no partition would write nothing and still
        // end as a success (after a low format, an erased device).
        if (rc < 0 || d.map_part_count <= 0) {
            if (rc == 0)
                why = "no partition to write";
            log2file("%s: %s\n", d.partmap_file, why.c_str());
            return fail(r,
                        QStringLiteral("Invalid partition layout, please check %1.").arg(QFileInfo(layout).fileName()));
        }
        int64_t rooms[MAP_PARTS_MAX];
        entry_rooms(d, rooms);
        for (int k = 0; k < d.map_part_count; k++) {
            const partinfo &p = d.map_parts[k];
            const int64_t room = rooms[k];
            FILE *file = nullptr;
            int64_t size = 0;
            QString message;
            // The parameter area that a parameter layout makes holds that layout.
            const bool ownText = (p.flags & PART_FS_PARM) && strcmp(p.image, d.partmap_file) == 0;
            const image_state state = ownText ? layout_image(d, excludedFiles, &file, &size)
                                              : open_entry_image(p, excludedFiles, &file, &size, &message);
            if (state == IMAGE_ERROR)
                return fail(r, message.isEmpty() ? QStringLiteral("Failed to write image file: %1.").arg(layout)
                                                 : message);
            d.images[k] = {state, nullptr, 0, room};
            // The parameter area holds the layout itself, not an image of the set.
            if (state != IMAGE_NONE && !(p.flags & PART_FS_PARM)) {
                named++;
                present += state != IMAGE_MISSING;
            }
            if (state != IMAGE_OPEN)
                continue;
            if (int rc = checkReadFrom(r, p.image, fileno(file))) {
                fclose(file);
                return rc;
            }
            // No writer of a layout inflates anything.
            image_format format{};
            const int read = image_format_of_file(file, &format);
            const QString refusal = read < 0 ? QStringLiteral("Fail to open file: %1, errno: %2.")
                                                   .arg(QFile::decodeName(p.image), QString::number(-read))
                                             : imageFormatRefusal(QFile::decodeName(p.image), format, false);
            if (!refusal.isEmpty()) {
                fclose(file);
                return fail(r, refusal);
            }
            // An empty image would be written as done with nothing there.
            const int limit = size == 0 ? -EINVAL : size > room ? -EFBIG : writer_limit(p, file, size, room);
            if (limit < 0)
                fclose(file);
            else
                d.images[k] = {state, file, size, room};
            if (limit == -EFBIG) {
                log2file("copy part.%d start : 0x%llx size 0x%llx (0x%llx) more than capacity %llx : %s\n", k + 1,
                         static_cast<long long>(p.start) * PART_SECTOR_SIZE, static_cast<long long>(room),
                         static_cast<long long>(size), static_cast<long long>(d.capacity) * PART_SECTOR_SIZE, p.image);
                return fail(r, QStringLiteral("Image file %1 too big.").arg(QFile::decodeName(p.image)));
            }
            if (limit < 0)
                return fail(r, QStringLiteral("Failed to write image file: %1.").arg(QFile::decodeName(p.image)));
        }
        // Parsed, and not the image of a parameter block: read no more.
        if (d.layout_file) {
            fclose(d.layout_file);
            d.layout_file = nullptr;
        }
        if (int rc = checkTable(r, d))
            return rc;
        if (int c = cancelCheck())
            return c;
    }
    // Single images may be missing; a set that has none of the images its
    // layout names would get only a partition table and still end as a
    // success.
    if (named > 0 && present == 0)
        return fail(r, QStringLiteral("Not found any image file in %1.")
                           .arg(QFile::decodeName(r.layoutImageDir[0] ? r.layoutImageDir : r.imagePath)));
    return checkRocknixUboot(r);
}

int SDUpdateThread::writeDevices(install_run &r)
{
    for (int i = 0; i < 2; i++) {
        install_device &d = r.devices[i];
        if (!recordUsed(d))
            continue;
        if (int rc = writeDevice(r, i))
            return rc;
    }
    return 0;
}

// The table writeDevice will make, checked by the table writer's own rules;
// the messages are those of a failed write.
int SDUpdateThread::checkTable(install_run &r, const install_device &d)
{
    if (d.table_type == PART_TABLE_TYPE_GPT && d.map_part_count > 1) {
        const int ret = gpt_part_table_check(d.capacity, d.sector_size, &d.map_parts[1], d.map_part_count - 1);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail make gpt-part table, ret = %1.").arg(ret));
    } else if (d.table_type == PART_TABLE_TYPE_RK && d.map_part_count > 1) {
        const int ret = gpt_part_table_check(d.capacity, d.sector_size, nullptr, 0);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail to create empty GPT, ret = %1.").arg(ret));
    } else if (d.table_type == PART_TABLE_TYPE_MBR && d.new_mbr_count >= 1) {
        const int ret = disk_part_table_check(d.capacity, d.sector_size, d.new_mbr_parts, d.new_mbr_count);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail make mbr-part table, ret = %1.").arg(ret));
    }
    return 0;
}

// A ROCKNIX set's u-boot goes in after the images: whether it has room
// there is known once the boot device's layout is.
int SDUpdateThread::checkRocknixUboot(install_run &r)
{
    if (!osConfig.isRocknix || bootDevice.type == TargetDevice::NullDevice || !recordUsed(r.devices[0]))
        return 0;
    const install_device &boot = r.devices[0];
    const QString uboot = osConfig.imagePath + QLatin1Char('/') + osConfig.os_rocknix_uboot_bin;
    const int64_t deviceBytes = boot.capacity * PART_SECTOR_SIZE;
    // Kept open: the u-boot is written from this descriptor after the images.
    if (int rc = openChecked(r, r.rocknixUboot, &r.rocknixUbootFile, &r.rocknixUbootSize))
        return rc;
    FILE *file = r.rocknixUbootFile;
    const int64_t size = r.rocknixUbootSize;
    QString error;
    int rc = rocknix_uboot_check(boot, deviceBytes, size, uboot, &error);
    // The writer's own rule too, within the room it will be given.
    if (rc == 0 &&
        image_file_check(file, size, std::min(ROCKNIX_UBOOT_AREA, rocknix_uboot_room(boot, deviceBytes))) < 0) {
        error = QStringLiteral("Failed to write image file %1 to %2.").arg(uboot, QFile::decodeName(boot.dev_name));
        rc = -1;
    }
    return rc != 0 ? fail(r, error) : 0;
}

int SDUpdateThread::writeDevice(install_run &r, int index)
{
    install_device &d = r.devices[index];
    const QString node = QFile::decodeName(d.dev_name);
    if (mmc_open(d.dev_path) < 0) {
        const int err = errno; // before the text is built
        return fail(r, TargetClaim::openFailure(node, err, QStringLiteral("Fail to call mmc_open on %1.").arg(node)));
    }

    bool tableWritten = false;
    if (d.table_type == PART_TABLE_TYPE_GPT && d.map_part_count > 1) {
        log2file("create new GPT %d:\n", d.map_part_count - 1);
        // The first entry is the loader area of Rockchip layouts, not a partition.
        const int ret = gpt_part_table_make(d.dev_path, d.capacity, d.sector_size, &d.map_parts[1],
                                            d.map_part_count - 1, mmc_write);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail make gpt-part table, ret = %1.").arg(ret));
        tableWritten = true;
    } else if (d.table_type == PART_TABLE_TYPE_RK && d.map_part_count > 1) {
        log2file("create empty GPT:\n");
        const int ret = gpt_part_table_make(d.dev_path, d.capacity, d.sector_size, nullptr, 0, mmc_write);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail to create empty GPT, ret = %1.").arg(ret));
        tableWritten = true;
    } else if (d.table_type == PART_TABLE_TYPE_MBR && d.new_mbr_count >= 1) {
        log2file("%s", LOG_RULE_64);
        log2file("create new MBR %d:\n", d.new_mbr_count);
        for (int k = 0; k < d.new_mbr_count; k++)
            log2file("[MBR.%d] start : 0x%010llx size 0x%010llx \n", k,
                     static_cast<long long>(d.new_mbr_parts[k].start) * PART_SECTOR_SIZE,
                     static_cast<long long>(d.new_mbr_parts[k].size) * PART_SECTOR_SIZE);
        const int ret =
            disk_part_table_make(d.dev_path, d.capacity, d.sector_size, d.new_mbr_parts, d.new_mbr_count, mmc_write);
        if (ret < 0)
            return fail(r, QStringLiteral("Fail make mbr-part table, ret = %1.").arg(ret));
        tableWritten = true;
    }
    if (tableWritten && mmc_rrpart(d.dev_path) < 0)
        log2file("re-reading the partitions of %s was refused: %s\n", d.dev_name, strerror(errno));

    log2file("%s", LOG_RULE_64);
    log2file("copy from: %s to %s\n", r.imagePath, d.dev_name);
    int width = 0;
    for (int k = 0; k < d.map_part_count; k++)
        width = std::max(width, static_cast<int>(strlen(d.map_parts[k].image)));

    const int count = d.map_part_count;
    for (int k = 0; k < count; k++) {
        if (int c = cancelCheck())
            return c;
        const partinfo &p = d.map_parts[k];
        const int step = k + 1;
        const QString image = QFile::decodeName(p.image);
        const std::string name = part_name(p);
        const QString partName = QString::fromStdString(name);
        checked_image &checked = d.images[k];
        const int64_t partBytes = checked.room;
        postProgressMessage(false, image, partName, 0, count, step);

        FILE *file = checked.file;
        const int64_t size = checked.size;
        checked.file = nullptr;
        switch (static_cast<image_state>(checked.state)) {
        case IMAGE_NONE:
            log2file("devices[%d].map_parts[%d] pt->image is empty, continue ...\n", index, k);
            postProgressMessage(false, image, partName, 100, count, step);
            continue;
        case IMAGE_EXCLUDED:
            log_entry_tag(p, step);
            log2file("part.%d : %11lld %-*s ", step, static_cast<long long>(partBytes), width, p.image);
            log2file(" : skip.\n");
            postProgressMessage(false, image, partName, 100, count, step);
            continue;
        case IMAGE_MISSING:
            log2file("devices[%d].map_parts[%d] %s file not found, continue ...\n", index, k, p.image);
            postProgressMessage(false, image, partName, 100, count, step);
            continue;
        case IMAGE_ERROR:
        case IMAGE_OPEN:
            break;
        }
        if (!file)
            return fail(r, QStringLiteral("Failed to write image file: %1.").arg(image));
        // The size is the one checked: a file grown since is written no
        // further, one cut short since fails its writer.
        log2file(p.is_mbr ? " [MBR.%2d]" : " [RAW.%2d]", p.is_mbr ? static_cast<int>(p.index) : step);
        log2file(": %8lld KB | %-*s ", std::max(1LL, static_cast<long long>(size / 1024)), width, p.image);

        const int ret = writer_for(p)(d.dev_path, p.start * PART_SECTOR_SIZE, partBytes, file, size, p.image,
                                      name.c_str(), count, step);
        fclose(file);
        if (ret < 0) {
            if (ret == -ECANCELED && isCancelled())
                return -ECANCELED;
            return fail(r, QStringLiteral("Failed to write image file: %1.").arg(image));
        }
        postProgressMessage(false, image, partName, 100, count, step);
        log2file(" : done.\n");
    }
    // The table and every image written through the page cache are on the
    // device only once this flush and close succeed.
    if (const int ret = mmc_release(); ret < 0) {
        log2file("release of %s failed: %s\n", d.dev_name, strerror(-ret));
        return fail(r, QStringLiteral("Failed to write image file: %1.").arg(node));
    }
    return 0;
}
