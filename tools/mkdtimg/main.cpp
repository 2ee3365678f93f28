// mkdtimg create IMAGE DTB...
//
// Packs flattened device-tree blobs, in the order given, into one overlay
// table image: a 32-byte header, one 32-byte entry per blob, then the blobs
// back to back. Every field is a big-endian 32-bit word.
//
//   header: magic 0xd7b7ab1e, total size, header size (32), entry size (32),
//           entry count, offset of the first entry (32), page size, version
//   entry:  blob size, blob offset, id, revision, four custom words
//
// Exit status 0 on success, 1 when an input or the image fails (no image is
// left behind then), 2 on a usage error.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

constexpr uint32_t kImageMagic = 0xd7b7ab1e;
constexpr uint32_t kFdtMagic = 0xd00dfeed;
constexpr uint32_t kHeaderSize = 32;
constexpr uint32_t kEntrySize = 32;
constexpr uint32_t kPageSize = 2048;
constexpr uint32_t kFdtHeaderSize = 40;

void put_be32(std::vector<unsigned char> &out, size_t at, uint32_t v)
{
    out[at] = static_cast<unsigned char>(v >> 24);
    out[at + 1] = static_cast<unsigned char>(v >> 16);
    out[at + 2] = static_cast<unsigned char>(v >> 8);
    out[at + 3] = static_cast<unsigned char>(v);
}

uint32_t get_be32(const std::vector<unsigned char> &in, size_t at)
{
    return static_cast<uint32_t>(in[at]) << 24 | static_cast<uint32_t>(in[at + 1]) << 16 |
           static_cast<uint32_t>(in[at + 2]) << 8 | static_cast<uint32_t>(in[at + 3]);
}

int fail(const std::string &what, int err)
{
    fprintf(stderr, "mkdtimg: %s%s%s\n", what.c_str(), err ? ": " : "", err ? strerror(err) : "");
    return 1;
}

// Reads one blob and checks that it is a flattened device tree; the blob is
// cut to the size its own header declares.
int read_blob(const char *path, std::vector<unsigned char> &blob)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(std::string("cannot open ") + path, errno);
    blob.clear();
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            int err = errno;
            close(fd);
            return fail(std::string("cannot read ") + path, err);
        }
        if (n == 0)
            break;
        blob.insert(blob.end(), buf, buf + n);
        if (blob.size() > UINT32_MAX) {
            close(fd);
            return fail(std::string(path) + " is too large", 0);
        }
    }
    close(fd);
    if (blob.size() < kFdtHeaderSize || get_be32(blob, 0) != kFdtMagic)
        return fail(std::string(path) + " is not a flattened device tree", 0);
    const uint32_t declared = get_be32(blob, 4);
    if (declared < kFdtHeaderSize || declared > blob.size())
        return fail(std::string(path) + " has a bad total size", 0);
    blob.resize(declared);
    return 0;
}

int write_image(const char *path, const std::vector<unsigned char> &head,
                const std::vector<std::vector<unsigned char>> &blobs)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(std::string("cannot create ") + path, errno);
    auto put = [fd](const std::vector<unsigned char> &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return n < 0 ? errno : EIO;
            done += static_cast<size_t>(n);
        }
        return 0;
    };
    int err = put(head);
    for (size_t i = 0; !err && i < blobs.size(); ++i)
        err = put(blobs[i]);
    if (close(fd) != 0 && !err)
        err = errno;
    if (err) {
        unlink(path);
        return fail(std::string("cannot write ") + path, err);
    }
    return 0;
}

int create(const char *image, int count, char **inputs)
{
    std::vector<std::vector<unsigned char>> blobs(static_cast<size_t>(count));
    uint64_t offset = kHeaderSize + static_cast<uint64_t>(kEntrySize) * static_cast<uint64_t>(count);
    std::vector<unsigned char> head(static_cast<size_t>(offset), 0);
    for (int i = 0; i < count; ++i) {
        if (read_blob(inputs[i], blobs[static_cast<size_t>(i)]) != 0)
            return 1;
        const uint64_t size = blobs[static_cast<size_t>(i)].size();
        if (offset + size > UINT32_MAX)
            return fail("the image would exceed 4 GiB", 0);
        const size_t entry = kHeaderSize + kEntrySize * static_cast<size_t>(i);
        put_be32(head, entry, static_cast<uint32_t>(size));
        put_be32(head, entry + 4, static_cast<uint32_t>(offset));
        // id, revision and the custom words stay 0.
        offset += size;
    }
    put_be32(head, 0, kImageMagic);
    put_be32(head, 4, static_cast<uint32_t>(offset));
    put_be32(head, 8, kHeaderSize);
    put_be32(head, 12, kEntrySize);
    put_be32(head, 16, static_cast<uint32_t>(count));
    put_be32(head, 20, kHeaderSize);
    put_be32(head, 24, kPageSize);
    put_be32(head, 28, 0);
    return write_image(image, head, blobs);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 4 || strcmp(argv[1], "create") != 0) {
        fprintf(stderr, "usage: mkdtimg create <image> <dtb>...\n");
        return 2;
    }
    return create(argv[2], argc - 3, argv + 3);
}
