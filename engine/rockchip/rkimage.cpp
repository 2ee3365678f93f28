/*
 * Turns a parameter text into partition records and into the PARM block written to the device.
 * rkparm_part_parse puts the fixed areas first and then appends the listed partitions, testing
 * each against all records before it; rkparm_uuid_parse can afterwards set a GUID on one of those
 * records by name. rkimg_build_parameter is independent of the records and works in place on the
 * caller's buffer.
 */
#include "engine/rockchip/rkimage.h"

#include "engine/rockchip/crc32_rk.h"
#include "engine/tables/mtdparts.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

namespace
{

// In 512-byte sectors: the area starts at 4 MiB and is 4 MiB long, behind the idbloader area,
// which ends at sector 5184.
constexpr int64_t PARM_START = 8192;
constexpr int64_t PARM_SIZE = 8192;
const char *const raw_names[] = {"uboot", "trust", "misc", "dtbo", "resource", "kernel"};

int set_path(char *field, const char *dir, const char *name, const char *suffix)
{
    // snprintf returns the length the whole path would have had, so a result of PART_IMAGE_LEN or
    // more means it was cut. The field is then emptied so that no shortened path can be taken for
    // a real one.
    int n = snprintf(field, PART_IMAGE_LEN, "%s/%s%s", dir, name, suffix);
    if (n < 0 || n >= PART_IMAGE_LEN) {
        field[0] = '\0';
        printf("** Fail: image path too long: %s/%s%s **\n", dir, name, suffix);
        return -ENAMETOOLONG;
    }
    return 0;
}

bool ends_with(const std::string &s, const char *suffix)
{
    size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A size of 0 reaches the end of the device.
bool overlaps(const partinfo &a, const partinfo &b)
{
    const int64_t a_end = a.size ? a.start + a.size : INT64_MAX;
    const int64_t b_end = b.size ? b.start + b.size : INT64_MAX;
    // The ranges are half open, so neighbours may touch: the idbloader area covers 64 to 5183, and
    // a partition starting at 5184 does not overlap it.
    return a.start < b_end && b.start < a_end;
}

} // namespace

int rkpart_init_idb(partinfo *record, const char *image_dir)
{
    memset(record, 0, sizeof *record);
    strcpy(record->name, "idbloader.img");
    record->start = RKPARM_IDB_START;
    record->size = RKPARM_IDB_SIZE;
    record->flags = PART_FS_IDB;
    return set_path(record->image, image_dir, "idbloader.img", "");
}

int rkparm_part_parse(const char *text, partinfo *records, const char *image_dir, int table_type,
                      const char *parameter_image)
{
    if (!text || !records || !image_dir)
        return -EINVAL;
    mtdparts_list list;
    const std::string_view all(text);
    if (all.find("CMDLINE:") == std::string_view::npos)
        return -EINVAL;
    int ret = rkpart_init_idb(&records[0], image_dir);
    if (ret < 0)
        return ret;
    const bool gpt = table_type == PART_TABLE_TYPE_GPT;
    // The number of records filled so far, which is also the index of the next one.
    int count = 1;
    int64_t bias = 0;
    if (!gpt) {
        partinfo &p = records[1];
        memset(&p, 0, sizeof p);
        strcpy(p.name, "parameter.txt");
        p.start = PARM_START;
        p.size = PARM_SIZE;
        p.flags = PART_FS_PARM;
        p.index = 1;
        if (parameter_image && parameter_image[0]) {
            if (strlen(parameter_image) >= PART_IMAGE_LEN) {
                printf("** Fail: image path too long: %s **\n", parameter_image);
                return -ENAMETOOLONG;
            }
            strcpy(p.image, parameter_image);
        } else if ((ret = set_path(p.image, image_dir, "parameter.txt", "")) < 0) {
            return ret;
        }
        count = 2;
        // A listed offset of 8192 becomes sector 16384, exactly where the parameter area ends; a
        // smaller one runs into that area and is refused by the overlap test.
        bias = RKPARM_LEGACY_BIAS;
    }

    const int items = mtdparts_read(all.data(), all.size(), &list);
    if (items < 0)
        return items;
    for (int n = 0; n < items; n++) {
        const mtdparts_item &item = list.items[n];
        // The bias is taken off the limit rather than added to the item, so that start plus size
        // still stays within MTDPARTS_SECTORS_MAX once the bias is applied.
        if (item.offset + item.size > MTDPARTS_SECTORS_MAX - static_cast<uint64_t>(bias)) {
            printf("** Fail: invalid mtdparts item at \"%s\" **\n", text + item.begin);
            return -EINVAL;
        }
        // The fixed records count too: a GPT list has room for MAP_PARTS_MAX - 1 partitions, a
        // legacy one for one fewer.
        if (count >= MAP_PARTS_MAX) {
            printf("** Fail: more than %d partitions **\n", MAP_PARTS_MAX);
            return -E2BIG;
        }
        std::string name(text + item.name_begin, item.name_len);

        partinfo &p = records[count];
        memset(&p, 0, sizeof p);
        p.start = static_cast<int64_t>(item.offset) + bias;
        p.size = static_cast<int64_t>(item.size);
        p.flags = PART_FS_RKPARM;
        p.index = static_cast<uint32_t>(count);
        p.bootable = item.bootable ? 1 : 0;
        // A longer name is cut at PART_NAME_LEN; the memset above supplies the zeros behind a
        // shorter one.
        memcpy(p.name, name.data(), std::min(name.size(), static_cast<size_t>(PART_NAME_LEN)));

        // Both slots of an A/B pair take the one image file.
        std::string file = name;
        // In GPT mode boot_a and boot_b both look for boot.img; a legacy list keeps the suffix in
        // the file name.
        if (gpt && (ends_with(file, "_a") || ends_with(file, "_b")))
            file.resize(file.size() - 2);
        if ((ret = set_path(p.image, image_dir, file.c_str(), ".img")) < 0)
            return ret;
        // A missing image is no error: the partition stays in the list with an empty path.
        if (access(p.image, F_OK) != 0)
            p.image[0] = '\0';

        // Since size 0 reaches the end of the device, a partition listed after such a record and
        // lying behind it is refused as well.
        for (int i = 0; i < count; i++) {
            if (overlaps(p, records[i])) {
                printf("** Fail: overlapped part %s (0x%lx < 0x%llx) **\n", name.c_str(), static_cast<long>(p.start),
                       static_cast<unsigned long long>(records[i].start + records[i].size));
                return -1;
            }
        }
        // The whole name must match, so uboot_a keeps PART_FS_RKPARM.
        for (const char *raw : raw_names)
            if (name == raw)
                p.flags = PART_FS_RAW;
        count++;
    }
    return count;
}

int rkparm_uuid_parse(const char *text, partinfo *records, int count)
{
    if (!text || !records || count < 1)
        return 0;
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", text);
    char *eq = strchr(buf, '=');
    if (!eq)
        return 0;
    const size_t key_len = static_cast<size_t>(eq - buf);
    // An empty key would be a prefix of every name and hit the first record.
    if (key_len == 0 || key_len > PART_NAME_LEN)
        return 0;
    if (count > MAP_PARTS_MAX)
        count = MAP_PARTS_MAX;
    for (int i = 0; i < count; i++) {
        partinfo &p = records[i];
        // Only the key's length is compared, so "root" also takes a record named "rootfs" if that
        // comes first.
        if (strnlen(p.name, PART_NAME_LEN) < key_len || memcmp(p.name, buf, key_len) != 0)
            continue;
        memset(p.uuid, 0, sizeof p.uuid);
        // 36 characters are the text form of a GUID; what follows a full one is dropped.
        strncpy(p.uuid, eq + 1, 36);
        printf("%.*s: %s\n", PART_NAME_LEN, p.name, p.uuid);
        return 1;
    }
    return 0;
}

int rkimg_build_parameter(uint8_t *buffer, int length)
{
    if (!buffer || length < 0)
        return -EINVAL;
    const size_t n = static_cast<size_t>(length);
    // The CRC covers the text alone and must be taken before the header overwrites the text's
    // first 8 bytes.
    const uint32_t crc = crc32_rk(0, buffer, n);
    // Source and target overlap, which memcpy does not allow.
    memmove(buffer + 8, buffer, n);
    memcpy(buffer, "PARM", 4);
    part_put_le32(buffer + 4, static_cast<uint32_t>(length));
    // For 10 text bytes the header fills 0 to 7, the text 8 to 17 and the CRC 18 to 21; the result
    // is 18, which leaves the CRC out.
    part_put_le32(buffer + 8 + n, crc);
    return length + 8;
}
