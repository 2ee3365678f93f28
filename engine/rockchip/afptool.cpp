/*
 * Unpacks an RKAF image in fixed stages: header and magic, the CRC over everything before the
 * stored value, a pass that checks the entries into a list, and only then a pass that makes
 * directories and copies files. All stages share one open stream whose position every read moves,
 * so the copy seeks to its own offset first. filestream_crc does not seek: it starts wherever its
 * caller left the stream, which is why a rewind precedes it.
 */
#include "engine/rockchip/afptool.h"

#include "board/log2file.h"
#include "engine/rockchip/crc32_rk.h"
#include "engine/tables/part.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int COPY_PIECE = 1024;
constexpr size_t OUTPUT_PATH_MAX = 4095;

struct update_part {
    std::string name;
    std::string file;
    uint32_t pos; // as listed
    uint32_t size;
    int64_t data_pos; // what is extracted
    int64_t data_size;
};

// A name field is NUL-terminated unless it fills its field; either way it
// ends there.
std::string field_text(const uint8_t *field, size_t len)
{
    return std::string(reinterpret_cast<const char *>(field), strnlen(reinterpret_cast<const char *>(field), len));
}

// A file name must name a file below the output directory: relative, no
// ".." component, and ending in a file name.
bool stays_below(const std::string &name)
{
    // The loop walks the name component by component: "a/../b" fails at "..", "a/." fails because
    // its last component names no file, and "a/./b" passes.
    if (name.empty() || name.front() == '/' || name.back() == '/')
        return false;
    size_t start = 0;
    for (;;) {
        size_t end = name.find('/', start);
        const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part == "..")
            return false;
        if (end == std::string::npos)
            return part != ".";
        start = end + 1;
    }
}

} // namespace

int copy_to_new_file(FILE *in, int64_t offset, int64_t length, const char *path)
{
    // O_EXCL makes the open fail on an existing name, so -2 leaves whatever stood at path
    // untouched. After this point the file is new, and the failure paths may unlink it.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -2;
    FILE *out = fdopen(fd, "wb");
    if (!out) {
        close(fd);
        unlink(path);
        return -1;
    }
    bool ok = offset >= 0 && length >= 0 && fseeko(in, offset, SEEK_SET) == 0;
    char piece[COPY_PIECE];
    for (int64_t left = length; ok && left > 0;) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, COPY_PIECE));
        ok = fread(piece, 1, want, in) == want && fwrite(piece, 1, want, out) == want;
        left -= static_cast<int64_t>(want);
    }
    // fclose writes out what is still buffered, so a full disk may show up only here; the copy
    // counts as done only after this check.
    if (fclose(out) != 0)
        ok = false;
    if (!ok) {
        unlink(path);
        return -1;
    }
    return 0;
}

int extract_file(FILE *file, int64_t offset, int64_t length, const char *output_path)
{
    int ret = copy_to_new_file(file, offset, length, output_path);
    if (ret == -2)
        log2file("Can't open/create file: %s\n", output_path);
    return ret < 0 ? -1 : 0;
}

uint32_t filestream_crc(FILE *file, int64_t n)
{
    // The result of one piece is the start value of the next, so the piece size does not affect
    // the CRC. Bytes of a short read are still included.
    uint32_t crc = 0;
    char piece[COPY_PIECE];
    while (n > 0) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(n, COPY_PIECE));
        const size_t got = fread(piece, 1, want, file);
        crc = crc32_rk(crc, piece, got);
        if (got != want)
            break;
        n -= static_cast<int64_t>(got);
    }
    return crc;
}

int create_dir(const char *path)
{
    std::string dir(path);
    // Searching from index 1 skips the root slash of an absolute path, and the last component is
    // not created: "out/a/b.img" makes "out" and "out/a".
    for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1)) {
        const std::string parent = dir.substr(0, slash);
        if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
            printf("Can't create directory: %s\n", parent.c_str());
            return -1;
        }
    }
    return 0;
}

int unpack_update(const char *image_path, const char *output_dir)
{
    FILE *f = fopen(image_path, "rbe");
    if (!f) {
        fprintf(stderr, "can't open file \"%s\": %s\n", image_path, strerror(errno));
        return -1;
    }
    auto fail = [f]() {
        fclose(f);
        return -1;
    };

    uint8_t header[RKAF_HEADER_LEN];
    if (fread(header, 1, sizeof header, f) != sizeof header) {
        fprintf(stderr, "Can't read image header\n");
        return fail();
    }
    if (memcmp(header, "RKAF", 4) != 0) {
        fprintf(stderr, "Invalid header magic\n");
        return fail();
    }
    const uint32_t image_len = part_get_le32(header + RKAF_LENGTH_OFFSET);
    uint8_t stored[4];
    // image_len counts the bytes before the CRC, so the stored value starts exactly there; reading
    // it also shows that the file is long enough.
    if (fseeko(f, image_len, SEEK_SET) != 0 || fread(stored, 1, sizeof stored, f) != sizeof stored) {
        fprintf(stderr, "Can't read crc checksum\n");
        return fail();
    }

    log2file("Check file...");
    fflush(stdout);
    rewind(f);
    if (filestream_crc(f, image_len) != part_get_le32(stored)) {
        log2file("Fail\n");
        return fail();
    }
    log2file("OK\n");
    log2file("------- UNPACK -------\n");

    // Every entry is checked before the first file is written, so that a
    // bad image leaves nothing behind.
    const uint32_t count = part_get_le32(header + RKAF_COUNT_OFFSET);
    // This bound keeps the entry reads inside header: entry 17 ends at 140 + 17 * 112 = 2044 of
    // 2048 bytes.
    if (count > RKAF_PARTS_MAX)
        return fail();
    std::vector<update_part> parts;
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t *entry = header + RKAF_PARTS_OFFSET + i * RKAF_PART_LEN;
        update_part p{field_text(entry, RKAF_PART_NAME_LEN),
                      field_text(entry + RKAF_PART_FILE_OFFSET, RKAF_PART_FILE_LEN),
                      part_get_le32(entry + RKAF_PART_POS_OFFSET),
                      part_get_le32(entry + RKAF_PART_SIZE_OFFSET),
                      0,
                      0};
        p.data_pos = p.pos;
        p.data_size = p.size;
        // Any name that begins with "parameter" counts. A size of 512 gives 500 bytes of text from
        // pos + 8; a size below 12 turns negative, which the signed field keeps visible to the
        // check below.
        if (p.name.compare(0, 9, "parameter") == 0) {
            p.data_pos += RKAF_PARM_HEAD_LEN;
            p.data_size -= RKAF_PARM_EXTRA_LEN;
        }
        // SELF is exempt because it is not extracted, and the packer gives it the image length
        // plus the CRC, which would exceed image_len.
        if (p.file != "SELF") {
            const size_t path_len = strlen(output_dir) + 1 + p.file.size();
            if (p.data_size < 0 || p.data_pos + p.data_size > image_len || !stays_below(p.file) ||
                path_len > OUTPUT_PATH_MAX) {
                fprintf(stderr, "Invalid part: %s\n", p.name.c_str());
                return fail();
            }
        }
        parts.push_back(std::move(p));
    }

    for (const update_part &p : parts) {
        log2file("%s\t0x%08X\t0x%08X\n", p.file.c_str(), p.pos, p.size);
        if (p.file == "SELF") {
            log2file("Skip SELF file.\n");
            continue;
        }
        const std::string path = std::string(output_dir) + "/" + p.file;
        if (create_dir(path.c_str()) != 0 || extract_file(f, p.data_pos, p.data_size, path.c_str()) != 0)
            return fail();
    }
    fclose(f);
    return 0;
}
