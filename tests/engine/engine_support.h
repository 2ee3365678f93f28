// Shared pieces of the storage-engine tests: recorded hooks, the log file,
// the chunk size, a stand-in built-in idbloader, little-endian fields and
// images written through the open device.
#pragma once

#include "board/seams.h"
#include "engine/rockchip/idbloader.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "tests/support/support.h"

#include <QString>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace enginetest
{

struct ProgressReport {
    bool erasing;
    QString image, part;
    int percent, count, index;
};
struct SpeedReport {
    QString image, part;
    qint64 done, total;
    double ms;
};

// Registers recording hooks while it lives; restores BUFFER_SIZE, the
// cancel request and the open device afterwards.
class Hooks
{
public:
    Hooks()
    {
        current() = this;
        gui_setup_progress_report_function("engine_test", &Hooks::onProgress, &Hooks::onSpeed);
    }
    ~Hooks()
    {
        gui_setup_progress_report_function("", nullptr, nullptr);
        current() = nullptr;
        BUFFER_SIZE = savedBufferSize;
        stream_clear_cancel();
        mmc_release();
    }
    std::vector<int> percents() const
    {
        std::vector<int> out;
        for (const auto &p : progress)
            out.push_back(p.percent);
        return out;
    }

    std::vector<ProgressReport> progress;
    std::vector<SpeedReport> speed;
    std::function<void(const ProgressReport &)> whenProgress; // runs inside the hook

private:
    static Hooks *&current()
    {
        static Hooks *h = nullptr;
        return h;
    }
    static void onProgress(bool erasing, const QString &image, const QString &part, int percent, int count, int index)
    {
        Hooks *h = current();
        h->progress.push_back({erasing, image, part, percent, count, index});
        if (h->whenProgress)
            h->whenProgress(h->progress.back());
    }
    static void onSpeed(const QString &image, const QString &part, qint64 done, qint64 total, double ms)
    {
        current()->speed.push_back({image, part, done, total, ms});
    }
    uint32_t savedBufferSize = BUFFER_SIZE;
};

inline std::string log_text()
{
    return testsupport::read_file(seam_log_path());
}
inline void clear_log()
{
    testsupport::write_file(seam_log_path(), "");
}

// The log file of this test process, emptied on construction.
class Log
{
public:
    Log() { clear_log(); }
    std::string text() const { return log_text(); }
    bool has(const std::string &part) const { return text().find(part) != std::string::npos; }
};

// The writers' chunk size while it lives.
struct ChunkSize {
    explicit ChunkSize(uint32_t bytes) { BUFFER_SIZE = bytes; }
    ~ChunkSize() { BUFFER_SIZE = saved; }
    uint32_t saved = BUFFER_SIZE;
};

// A SoC's built-in idbloader replaced by these bytes while it lives.
class BuiltinIdbloader
{
public:
    BuiltinIdbloader(const char *soc, std::string bytes) : soc(soc), data(std::move(bytes))
    {
        idbloader_set_image(soc, reinterpret_cast<const unsigned char *>(data.data()), len());
    }
    ~BuiltinIdbloader() { idbloader_set_image(soc, nullptr, 0); }
    BuiltinIdbloader(const BuiltinIdbloader &) = delete;
    BuiltinIdbloader &operator=(const BuiltinIdbloader &) = delete;
    uint32_t len() const { return static_cast<uint32_t>(data.size()); }

    const char *const soc;
    const std::string data;
};

// Descriptors this process holds open.
inline int open_fd_count()
{
    int n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// Little-endian 32-bit fields of on-disk formats.
inline std::string le32(uint32_t v)
{
    std::string s;
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}
inline uint32_t le32_at(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<uint8_t>(s[at + i]);
    return v;
}

// Files grow no further than the limit while it lives; a write across it is
// cut short instead of ending the process.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &saved);
        rlimit tight = saved;
        tight.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &tight);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &saved);
        signal(SIGXFSZ, oldHandler);
    }

private:
    rlimit saved;
    sighandler_t oldHandler;
};

// The data as one gzip member, as gzip itself writes it.
inline std::string gzip_of(const std::string &data)
{
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return "";
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return rc == Z_STREAM_END ? out : "";
}

// Opens the target, runs a writer over the opened image (as step 2 of 3)
// and releases.
template <typename Writer>
int write_through(Writer writer, const std::string &target, const std::string &image, int64_t offset, int64_t part_size,
                  const char *image_name = "img", const char *part_name = "part")
{
    if (mmc_open(target.c_str()) < 0)
        return -1000;
    FILE *f = fopen(image.c_str(), "rb");
    if (!f) {
        mmc_release();
        return -1001;
    }
    int ret =
        writer(target.c_str(), offset, part_size, f, testsupport::file_size_of(image), image_name, part_name, 3, 2);
    fclose(f);
    mmc_release();
    return ret;
}

// A hand-built Android sparse image.
struct SparseImage {
    uint32_t magic = 0xED26FF3A;
    uint16_t major = 1;
    uint16_t file_hdr_sz = 28;
    uint16_t chunk_hdr_sz = 12;
    uint32_t blk_sz = 4096;
    uint32_t blocks = 0; // blocks the chunks cover
    uint32_t chunks = 0;
    std::string body;

    static void put16(std::string &s, uint16_t v)
    {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    }
    static void put32(std::string &s, uint32_t v) { s += le32(v); }
    // A chunk with the given payload; total_sz is computed unless given.
    SparseImage &chunk(uint16_t type, uint32_t nblocks, const std::string &payload, int64_t total_sz = -1)
    {
        put16(body, type);
        put16(body, 0);
        put32(body, nblocks);
        put32(body, static_cast<uint32_t>(total_sz >= 0 ? total_sz : chunk_hdr_sz + payload.size()));
        body += std::string(chunk_hdr_sz > 12 ? chunk_hdr_sz - 12 : 0, '\x55'); // header extension, skipped
        body += payload;
        blocks += nblocks;
        ++chunks;
        return *this;
    }
    SparseImage &raw(const std::string &data) { return chunk(0xCAC1, data.size() / blk_sz, data); }
    SparseImage &fill(uint32_t value, uint32_t nblocks)
    {
        std::string v;
        put32(v, value);
        return chunk(0xCAC2, nblocks, v);
    }
    SparseImage &dont_care(uint32_t nblocks) { return chunk(0xCAC3, nblocks, ""); }
    SparseImage &crc(uint32_t value)
    {
        std::string v;
        put32(v, value);
        return chunk(0xCAC4, 0, v);
    }
    // The whole file; total blocks and chunk count as covered unless given.
    std::string bytes(int64_t total_blks = -1, int64_t total_chunks = -1) const
    {
        std::string s;
        put32(s, magic);
        put16(s, major);
        put16(s, 0);
        put16(s, file_hdr_sz);
        put16(s, chunk_hdr_sz);
        put32(s, blk_sz);
        put32(s, static_cast<uint32_t>(total_blks >= 0 ? total_blks : blocks));
        put32(s, static_cast<uint32_t>(total_chunks >= 0 ? total_chunks : chunks));
        put32(s, 0);
        s += std::string(file_hdr_sz > 28 ? file_hdr_sz - 28 : 0, '\x66');
        return s + body;
    }
};

} // namespace enginetest
