// The packer of update images: the opposite of unpack_update.
#include "engine/rockchip/afptool.h"

#include "board/log2file.h"
#include "engine/rockchip/crc32_rk.h"
#include "engine/tables/part.h"
#include "engine/rockchip/rkimage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{
constexpr int BLOCK = 2048;
constexpr int MAX_PARTITIONS = 32;
constexpr uint32_t UNKNOWN_OFFSET = 0xFFFFFFFFu;
constexpr uint32_t GROW_SIZE = 0xFFFFFFFFu; // "-": to the end of the flash

struct partition {
    char name[RKAF_PART_NAME_LEN];
    uint32_t start; // sectors
    uint32_t size;  // sectors
};

// The text arrays have the same lengths as their header fields, because write_header copies them
// whole, padding included.
struct update_image {
    uint32_t version;
    char model[RKAF_MODEL_LEN];
    char id[RKAF_ID_LEN];
    char manufacturer[RKAF_MANUFACTURER_LEN];
    partition partitions[MAX_PARTITIONS];
    int num_partitions;
    rkaf_package packages[RKAF_PARTS_MAX];
    int num_packages;
};

// The state of one packing run, shared by the parsers, the import and the header writer.
// pack_update clears it at the start; afterwards it keeps the packages for find_package_byname.
update_image package_image;
// The parameter area in front of every listed partition.
const partition first_partition = {"parameter", 0, 8192};

// Copies text into a NUL-terminated field; false when it does not fit.
bool set_field(char *field, size_t size, const char *text, size_t len)
{
    // The terminating NUL needs a byte too, so a 32-byte name field takes at most 31 characters. A
    // text that does not fit leaves the field as it was.
    if (len >= size)
        return false;
    memcpy(field, text, len);
    field[len] = '\0';
    return true;
}

std::string trimmed(const std::string &s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// Base 0 lets the prefix choose the base, so "0x2000" and "8192" give the same value. Trailing
// characters and values above 32 bits are refused. A leading sign needs its own test, because
// strtoull accepts one. The result is stored only on success.
bool parse_number(const std::string &text, uint32_t *value)
{
    if (text.empty())
        return false;
    errno = 0;
    char *end = nullptr;
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (errno || *end || v > 0xFFFFFFFFull || text[0] == '-' || text[0] == '+')
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

// "size@offset(name[:flags])" entries separated by commas, after the
// first ':' of "mtdparts=<flash>:".
int parse_partitions(const std::string &list)
{
    // For "mtdparts=flash:0x2000@0x4000(uboot),-@0x6000(rootfs:grow)" the first entry gets size
    // 8192, start 16384 and name "uboot"; the second gets GROW_SIZE, start 24576 and name
    // "rootfs", its flag cut off. Nothing after the colon means no partitions and is no error.
    const size_t colon = list.find(':');
    if (colon == std::string::npos)
        return -1;
    size_t at = colon + 1;
    while (at < list.size()) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string item = list.substr(at, end - at);
        at = end + 1;
        // The '@' has to come before the '(' and the '(' before the last ')', so the substr
        // lengths below cannot go negative. A full table is refused here too, before its next slot
        // is touched.
        const size_t sep = item.find('@'), open = item.find('('), close = item.rfind(')');
        if (sep == std::string::npos || open == std::string::npos || close == std::string::npos || sep > open ||
            open > close || package_image.num_partitions == MAX_PARTITIONS) {
            fprintf(stderr, "Invalid partition: %s\n", item.c_str());
            return -1;
        }
        // The slot after the last counted partition is filled in place. The count rises only once
        // size, start and name are valid, so find_partition_byname does not see a refused entry.
        partition &p = package_image.partitions[package_image.num_partitions];
        const std::string sizeText = item.substr(0, sep);
        std::string name = item.substr(open + 1, close - open - 1);
        name = name.substr(0, name.find(':'));
        if (!(sizeText == "-" ? (p.size = GROW_SIZE, true) : parse_number(sizeText, &p.size)) ||
            !parse_number(item.substr(sep + 1, open - sep - 1), &p.start) ||
            !set_field(p.name, sizeof p.name, name.c_str(), name.size())) {
            fprintf(stderr, "Invalid partition: %s\n", item.c_str());
            return -1;
        }
        package_image.num_partitions++;
    }
    return 0;
}

// Unknown keys give 0 and are thereby ignored; any other result would end the reading of the
// parameter file.
int action_parse_key(const std::string &key, const std::string &value)
{
    if (key == "FIRMWARE_VER") {
        unsigned major = 0, minor = 0, patch = 0;
        if (sscanf(value.c_str(), "%u.%u.%u", &major, &minor, &patch) != 3 || major > 255 || minor > 255 ||
            patch > 0xFFFF) {
            fprintf(stderr, "Invalid FIRMWARE_VER: %s\n", value.c_str());
            return -1;
        }
        // Major and minor take 8 bits each and patch takes 16, hence the limits above: 1.2.3
        // becomes 0x01020003.
        package_image.version = major << 24 | minor << 16 | patch;
    } else if (key == "MACHINE_MODEL") {
        if (!set_field(package_image.model, sizeof package_image.model, value.c_str(), value.size()))
            return -1;
    } else if (key == "MACHINE_ID") {
        if (!set_field(package_image.id, sizeof package_image.id, value.c_str(), value.size()))
            return -1;
    } else if (key == "MANUFACTURER") {
        if (!set_field(package_image.manufacturer, sizeof package_image.manufacturer, value.c_str(), value.size()))
            return -1;
    } else if (key == "CMDLINE") {
        // A command line without mtdparts is accepted and adds no partitions. Otherwise the list
        // ends at the next space, where further kernel arguments may follow.
        const size_t mtd = value.find("mtdparts=");
        if (mtd == std::string::npos)
            return 0;
        const size_t end = value.find(' ', mtd);
        return parse_partitions(value.substr(mtd, end == std::string::npos ? std::string::npos : end - mtd));
    }
    return 0;
}

// Hands each line of the text file to the reader until it gives a result
// other than 0, and returns that result; -1 when the file cannot be opened.
template <typename LineReader> int read_lines(const std::string &path, LineReader reader)
{
    FILE *f = fopen(path.c_str(), "re");
    if (!f) {
        fprintf(stderr, "Can't open file %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    char line[4096];
    int ret = 0;
    while (ret == 0 && fgets(line, sizeof line, f))
        ret = reader(std::string(line));
    fclose(f);
    return ret;
}

int parse_parameter(const std::string &path)
{
    const int ret = read_lines(path, [](const std::string &line) {
        const std::string text = trimmed(line);
        if (text.empty() || text[0] == '#')
            return 0;
        // Only the first colon separates key and value, so the colons inside a CMDLINE value,
        // which parse_partitions needs, survive. A line without a colon is skipped.
        const size_t colon = text.find(':');
        if (colon == std::string::npos)
            return 0;
        return action_parse_key(trimmed(text.substr(0, colon)), trimmed(text.substr(colon + 1)));
    });
    if (ret != 0)
        fprintf(stderr, "Invalid parameter file: %s\n", path.c_str());
    return ret;
}

const partition *find_partition_byname(const char *name)
{
    // The built-in parameter area is tried first, so it wins over a listed partition of the same
    // name. Among listed duplicates the first one wins.
    if (strcmp(name, first_partition.name) == 0)
        return &first_partition;
    for (int i = 0; i < package_image.num_partitions; i++)
        if (strcmp(package_image.partitions[i].name, name) == 0)
            return &package_image.partitions[i];
    return nullptr;
}

// The flash place is looked up right here, so the parameter file must have been parsed before.
// Image offset and sizes stay 0 until import_package or, for a SELF entry, pack_update fills them
// in.
int append_package(const char *name, const char *file)
{
    if (package_image.num_packages == RKAF_PARTS_MAX) {
        fprintf(stderr, "Too many packages: %s\n", name);
        return -1;
    }
    rkaf_package &p = package_image.packages[package_image.num_packages];
    memset(&p, 0, sizeof p);
    if (!set_field(p.name, sizeof p.name, name, strlen(name)) ||
        !set_field(p.file, sizeof p.file, file, strlen(file))) {
        fprintf(stderr, "Name too long: %s %s\n", name, file);
        return -1;
    }
    const partition *where = find_partition_byname(name);
    p.flash_offset = where ? where->start : UNKNOWN_OFFSET;
    p.flash_size = where ? where->size : 0;
    package_image.num_packages++;
    return 0;
}

int get_packages(const std::string &path)
{
    return read_lines(path, [](const std::string &line) {
        // A '#' cuts the line wherever it stands, while parse_parameter skips only lines that
        // begin with one. Without a '#', find gives npos and the whole line is kept.
        const std::string text = trimmed(line.substr(0, line.find('#')));
        if (text.empty())
            return 0;
        // Only the first blank separates: "boot  img/boot.img" gives "boot" and "img/boot.img",
        // and a file name may itself contain blanks.
        const size_t blank = text.find_first_of(" \t");
        if (blank == std::string::npos) {
            fprintf(stderr, "Package without a file: %s\n", text.c_str());
            return -1;
        }
        return append_package(text.substr(0, blank).c_str(), trimmed(text.substr(blank)).c_str());
    });
}

// Works in pieces of at most one block: 5000 bytes go out as 2048, 2048 and 904. A count of 0
// writes nothing and succeeds.
bool write_zeros(FILE *out, long n)
{
    static const char zeros[BLOCK] = {};
    for (; n > 0; n -= BLOCK)
        if (fwrite(zeros, 1, static_cast<size_t>(n < BLOCK ? n : BLOCK), out) !=
            static_cast<size_t>(n < BLOCK ? n : BLOCK))
            return false;
    return true;
}

// Appends one package's file at the end of the image, zero-padded to whole
// blocks; a parameter file goes in as its PARM block.
int import_package(FILE *out, rkaf_package *p, const std::string &path)
{
    FILE *in = fopen(path.c_str(), "rbe");
    if (!in) {
        fprintf(stderr, "Can't open file %s: %s\n", path.c_str(), strerror(errno));
        return -1;
    }
    // The header and each earlier package fill whole blocks, so start is a multiple of 2048. It
    // has to fit the entry's 32-bit offset field.
    const off_t start = ftello(out);
    bool ok = start >= 0 && start <= 0xFFFFFFFF;
    uint64_t size = 0;
    if (ok && strncmp(p->name, "parameter", 9) == 0) {
        uint8_t block[RKAF_PARM_TEXT_MAX + RKAF_PARM_EXTRA_LEN + 1];
        // One byte more than the limit is requested, so that a longer file is noticed instead of
        // cut. The longest text, 2036 bytes, and the 12 extra bytes fill one block exactly.
        const size_t n = fread(block, 1, RKAF_PARM_TEXT_MAX + 1, in);
        if (n > RKAF_PARM_TEXT_MAX) {
            fprintf(stderr, "Parameter file too long: %s\n", path.c_str());
            ok = false;
        } else {
            // The text lies at the start of block and the PARM block is written from the same
            // buffer, so it has to be built in place.
            rkimg_build_parameter(block, static_cast<int>(n));
            size = n + RKAF_PARM_EXTRA_LEN;
            ok = fwrite(block, 1, size, out) == size;
        }
    } else {
        char piece[BLOCK];
        size_t n;
        while (ok && (n = fread(piece, 1, sizeof piece, in)) > 0) {
            ok = fwrite(piece, 1, n, out) == n;
            size += n;
        }
        // fread returns 0 at the end of the file and on an error alike; only ferror tells them
        // apart.
        ok = ok && !ferror(in);
    }
    fclose(in);
    // Rounds up to whole blocks: 5000 bytes become 6144, with 1144 zeros appended, and an exact
    // multiple gets none. The entry records the unpadded size as well, which is what unpack_update
    // extracts by.
    const uint64_t padded = (size + BLOCK - 1) / BLOCK * BLOCK;
    if (!ok || static_cast<uint64_t>(start) + padded > 0xFFFFFFFFull || !write_zeros(out, long(padded - size))) {
        fprintf(stderr, "Can't import package %s\n", p->name);
        return -1;
    }
    p->image_offset = static_cast<uint32_t>(start);
    p->image_size = static_cast<uint32_t>(size);
    p->padded_size = static_cast<uint32_t>(padded);
    log2file("%s\t0x%08X\t0x%08X\n", p->file, p->image_offset, p->image_size);
    return 0;
}

void write_header(uint8_t *header, uint32_t image_len)
{
    // The caller's buffer is uninitialised; clearing it makes unused entries and the gaps between
    // fields zero in the image.
    memset(header, 0, RKAF_HEADER_LEN);
    memcpy(header, "RKAF", 4);
    part_put_le32(header + RKAF_LENGTH_OFFSET, image_len);
    memcpy(header + RKAF_MODEL_OFFSET, package_image.model, sizeof package_image.model);
    memcpy(header + RKAF_ID_OFFSET, package_image.id, sizeof package_image.id);
    memcpy(header + RKAF_MANUFACTURER_OFFSET, package_image.manufacturer, sizeof package_image.manufacturer);
    part_put_le32(header + RKAF_VERSION_OFFSET, package_image.version);
    part_put_le32(header + RKAF_COUNT_OFFSET, static_cast<uint32_t>(package_image.num_packages));
    for (int i = 0; i < package_image.num_packages; i++) {
        const rkaf_package &p = package_image.packages[i];
        uint8_t *e = header + RKAF_PARTS_OFFSET + i * RKAF_PART_LEN;
        memcpy(e, p.name, sizeof p.name);
        memcpy(e + RKAF_PART_FILE_OFFSET, p.file, sizeof p.file);
        part_put_le32(e + RKAF_PART_FLASH_SIZE_OFFSET, p.flash_size);
        part_put_le32(e + RKAF_PART_POS_OFFSET, p.image_offset);
        part_put_le32(e + RKAF_PART_FLASH_OFFSET_OFFSET, p.flash_offset);
        part_put_le32(e + RKAF_PART_PADDED_OFFSET, p.padded_size);
        part_put_le32(e + RKAF_PART_SIZE_OFFSET, p.image_size);
    }
}

// The Rockchip CRC of everything written so far, appended.
int append_crc(FILE *out, uint32_t image_len)
{
    // The stream has been written to and is now read, which needs a flush or a seek in between.
    // The header must already be in place, because the CRC covers it.
    if (fflush(out) != 0 || fseeko(out, 0, SEEK_SET) != 0)
        return -1;
    const uint32_t crc = filestream_crc(out, image_len);
    uint8_t bytes[4];
    part_put_le32(bytes, crc);
    // The seek is needed again to go from reading back to writing, and it puts the CRC right
    // behind the bytes it covers.
    if (fseeko(out, image_len, SEEK_SET) != 0 || fwrite(bytes, 1, 4, out) != 4)
        return -1;
    return 0;
}
} // namespace

const rkaf_package *find_package_byname(const char *name)
{
    // The returned pointer leads into the shared state, so its contents last only until the next
    // pack_update clears them.
    for (int i = 0; i < package_image.num_packages; i++)
        if (strcmp(package_image.packages[i].name, name) == 0)
            return &package_image.packages[i];
    return nullptr;
}

void usage()
{
    log2file("Usage:\n\tpack_update <source dir> <update image>\n\tunpack_update <update image> <output dir>\n");
}

int pack_update(const char *source_dir, const char *image_path)
{
    memset(&package_image, 0, sizeof package_image);
    const std::string dir(source_dir);
    log2file("------ PACKAGE ------\n");
    // The parameter file comes first because append_package looks up its partitions. A failure
    // here returns before image_path is opened, so an existing image stays as it was.
    if (parse_parameter(dir + "/parameter") != 0 || get_packages(dir + "/package-file") != 0)
        return -1;

    FILE *out = fopen(image_path, "w+be");
    if (!out) {
        fprintf(stderr, "can't open file \"%s\": %s\n", image_path, strerror(errno));
        return -1;
    }
    uint8_t header[RKAF_HEADER_LEN];
    // Zeros hold the header's place, since offsets and sizes are known only after the packages are
    // written.
    bool ok = write_zeros(out, RKAF_HEADER_LEN);
    rkaf_package *self = nullptr;
    for (int i = 0; ok && i < package_image.num_packages; i++) {
        rkaf_package *p = &package_image.packages[i];
        // SELF stands for the image being built, so no file is read for it, and its size has to
        // wait until the end is known.
        if (strcmp(p->file, "SELF") == 0) {
            self = p;
            continue;
        }
        ok = import_package(out, p, dir + "/" + p->file) == 0;
    }
    const off_t end = ok ? ftello(out) : -1;
    // The limit leaves room for the CRC: 0xFFFFFFFB + 4 is the largest 32-bit value.
    ok = ok && end > 0 && end <= 0xFFFFFFFB;
    if (ok) {
        const uint32_t image_len = static_cast<uint32_t>(end);
        // The image itself, as a package: its length with the CRC.
        if (self) {
            // With 10240 bytes before the CRC, the size is 10244 and the padded size 10752. This
            // must precede write_header, which copies the entry.
            self->image_size = image_len + 4;
            self->padded_size = (self->image_size + 511) / 512 * 512;
        }
        write_header(header, image_len);
        ok = fseeko(out, 0, SEEK_SET) == 0 && fwrite(header, 1, sizeof header, out) == sizeof header &&
             append_crc(out, image_len) == 0;
    }
    // Buffered data may fail to reach the disk only at this point, so success is decided after
    // closing.
    if (fclose(out) != 0)
        ok = false;
    if (!ok) {
        fprintf(stderr, "Can't write update image %s\n", image_path);
        unlink(image_path);
        return -1;
    }
    log2file("------ OK ------\n");
    return 0;
}
