// Shared pieces of the storage-engine tests: recorded hooks, the log file,
// pattern-filled targets and images written through the open device.
#pragma once

#include "board/seams.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "tests/support/support.h"

#include <QString>
#include <csignal>
#include <cstdio>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The log file of this test process, emptied on construction.
class Log
{
public:
    Log() { truncate(seam_log_path().c_str(), 0); }
    std::string text() const { return testsupport::read_file(seam_log_path()); }
    bool has(const std::string &part) const { return text().find(part) != std::string::npos; }
};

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

// Deterministic bytes that differ at every offset (not compressible to
// nothing, not a sparse header).
inline std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

inline long long file_size_of(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// cmp over a byte range of two files; true when equal.
inline bool same_range(const std::string &a, long long a_off, const std::string &b, long long b_off, long long n)
{
    using testsupport::sh;
    using testsupport::shq;
    return sh("cmp -s -i " + std::to_string(a_off) + ":" + std::to_string(b_off) + " -n " + std::to_string(n) + " " +
              shq(a) + " " + shq(b)) == 0;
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
    int ret = writer(target.c_str(), offset, part_size, f, file_size_of(image), image_name, part_name, 3, 2);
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
    static void put32(std::string &s, uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
    }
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
