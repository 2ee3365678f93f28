/*
 * Proves a firmware container by its trailing checksum and only then copies the embedded image
 * out. unpack_rom opens the path and hands the stream to unpack_rom_file, which tests the magic,
 * logs the header, has check_md5sum hash everything up to the image's end and passes the same
 * offset and length to export_data. They share one file position, so each step that depends on it
 * seeks first or continues exactly where the last read ended.
 */
#include "engine/rockchip/img_unpack.h"

#include "board/log2file.h"
#include "engine/rockchip/afptool.h"
#include "engine/tables/part.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <openssl/evp.h>
#include <strings.h>

namespace
{

constexpr int COPY_PIECE = 1024;

} // namespace

int check_md5sum(FILE *file, int64_t n)
{
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    if (!ctx)
        return -1;
    // The seek is needed because the caller has already read the header from this stream.
    bool ok = n >= 0 && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1 && fseeko(file, 0, SEEK_SET) == 0;
    char piece[COPY_PIECE];
    for (int64_t left = n; ok && left > 0;) {
        // With n = 2500 the pieces are 1024, 1024 and 452 bytes.
        const size_t want = static_cast<size_t>(std::min<int64_t>(left, COPY_PIECE));
        ok = fread(piece, 1, want, file) == want && EVP_DigestUpdate(ctx, piece, want) == 1;
        left -= static_cast<int64_t>(want);
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // A 16-byte digest gives the 32 characters that the buffers below are sized for.
    ok = ok && EVP_DigestFinal_ex(ctx, digest, &digest_len) == 1 && digest_len * 2 == RKFW_MD5_LEN;
    EVP_MD_CTX_free(ctx);

    char stored[RKFW_MD5_LEN];
    // The stream now stands right behind byte n, so the stored digest is read without a seek.
    if (!ok || fread(stored, 1, sizeof stored, file) != sizeof stored)
        return -1;
    char hex[RKFW_MD5_LEN + 1];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // needs the extra byte of hex.
    for (unsigned int i = 0; i < digest_len; i++)
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return strncasecmp(hex, stored, RKFW_MD5_LEN) == 0 ? 0 : -1;
}

int export_data(const char *output_path, uint32_t offset, uint32_t length, FILE *file)
{
    int ret = copy_to_new_file(file, offset, length, output_path);
    if (ret == -2)
        log2file("can't open output file \"%s\": %s\n", output_path, strerror(errno));
    return ret < 0 ? -1 : 0;
}

int unpack_rom(const char *firmware_path, const char *output_path)
{
    FILE *f = fopen(firmware_path, "rbe");
    if (!f) {
        log2file("Can't open file %s\n, reason: %s\n", firmware_path, strerror(errno));
        return -1;
    }
    const int ret = unpack_rom_file(f, firmware_path, output_path);
    fclose(f);
    return ret;
}

int unpack_rom_file(FILE *f, const char *firmware_path, const char *output_path)
{
    uint8_t h[RKFW_HEADER_LEN];
    if (fseeko(f, 0, SEEK_SET) != 0 || fread(h, 1, sizeof h, f) != sizeof h)
        return -1;
    if (memcmp(h, "RKFW", 4) != 0) {
        log2file("The file is not a rockchip firmware format file: %s\n", firmware_path);
        return -1;
    }

    const uint32_t version = part_get_le32(h + RKFW_VERSION_OFFSET);
    const uint8_t *t = h + RKFW_BUILD_TIME_OFFSET;
    // 0x08010003 is logged as 8.1.3.
    log2file("rom version: %x.%x.%x\n", version >> 24, (version >> 16) & 0xFF, version & 0xFFFF);
    log2file("build time: %d-%02d-%02d %02d:%02d:%02d\n", part_get_le16(t), t[2], t[3], t[4], t[5], t[6]);
    log2file("chip: %x\n", part_get_le32(h + RKFW_CHIP_OFFSET));
    log2file("checking md5sum....");
    fflush(stdout);

    const uint32_t offset = part_get_le32(h + RKFW_IMAGE_OFFSET_OFFSET);
    const uint32_t length = part_get_le32(h + RKFW_IMAGE_LENGTH_OFFSET);
    // In 64 bits: the two 32-bit fields may add up beyond 4 GiB.
    if (check_md5sum(f, static_cast<int64_t>(offset) + length) != 0) {
        log2file("Not match!\n");
        return -1;
    }
    log2file("OK\n");
    return export_data(output_path, offset, length, f);
}
