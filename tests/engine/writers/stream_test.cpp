#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"

#include <cerrno>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
long long vm_size_bytes()
{
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmSize:") {
            long long kib = 0;
            in >> kib;
            return kib * 1024;
        }
    }
    return -1;
}
// Bytes of the transfer buffer in memory.
long long resident_buffer_bytes()
{
    const size_t len = static_cast<size_t>(BUFFER_SIZE) + STREAM_BUFFER_EXTRA;
    std::vector<unsigned char> pages((len + 4095) / 4096);
    if (!stream_buffer() || mincore(stream_buffer(), len, pages.data()) != 0)
        return -1;
    long long in = 0;
    for (unsigned char p : pages)
        in += p & 1;
    return in * 4096;
}
} // namespace

// The buffer holds BUFFER_SIZE, but a write touches only the slots it has
// in flight, whether they are written behind the reading (a block device)
// or at once (a file): the memory in use follows them, not the buffer.
TEST(Stream, AWriteTouchesOnlyTheSlotsItHasInFlight)
{
    TempDir t;
    ASSERT_EQ(sh("head -c 32M /dev/urandom >" + shq(t / "raw.img") + " && : >" + shq(t / "target.img")), 0);
    ASSERT_EQ(BUFFER_SIZE, 64u * MiB);
    std::string why;
    const auto loop = LoopDevice::attach(t / "backing", 40 * MiB, 512, &why);
    std::vector<std::pair<const char *, std::string>> targets{{"file", t / "target.img"}};
    if (loop)
        targets.emplace_back("loop device", loop->node());
    for (const auto &[name, target] : targets) {
        SCOPED_TRACE(name);
        Hooks hooks;
        long long most = 0;
        // Pages once touched stay until the buffer is freed: the largest
        // count is that of every page the write touched.
        hooks.whenProgress = [&](const ProgressReport &) { most = std::max(most, resident_buffer_bytes()); };
        ASSERT_EQ(write_through(write_image, target, t / "raw.img", 0, 40 * MiB), 0);
        EXPECT_EQ(sh("cmp -n 33554432 " + shq(target) + " " + shq(t / "raw.img")), 0);
        EXPECT_GT(most, 0);
        // Two slots of 4 MiB, and room for huge pages where the kernel
        // gives them.
        EXPECT_LE(most, 10 * MiB);
    }
    if (!loop)
        GTEST_SKIP() << why;
}

TEST(Stream, OneGibInSixtyFourMibChunksReportsEachPercentChangeOnce)
{
    TempDir t;
    ASSERT_EQ(sh("truncate -s 1G " + shq(t / "big.img")), 0); // holes: costs no disk
    Hooks hooks;
    ASSERT_EQ(BUFFER_SIZE, 64u * MiB);
    // The Null target: every chunk is read and written, nothing is kept.
    EXPECT_EQ(write_through(write_raw, "/dev/null", t / "big.img", 0, 0, "imag\xc3\xa9.img", "rootfs"), 0);

    EXPECT_EQ(hooks.percents(), (std::vector<int>{6, 12, 18, 25, 31, 37, 43, 50, 56, 62, 68, 75, 81, 87, 93, 100}));
    for (const auto &p : hooks.progress) {
        EXPECT_FALSE(p.erasing);
        EXPECT_EQ(p.image, QString::fromUtf8("imag\xc3\xa9.img")); // a path in the file system's encoding
        EXPECT_EQ(p.part, "rootfs");
        EXPECT_EQ(p.count, 3);
        EXPECT_EQ(p.index, 2);
    }
    // One speed report after each progress report, and the closing one.
    ASSERT_EQ(hooks.speed.size(), 17u);
    for (size_t i = 0; i < hooks.speed.size(); ++i) {
        EXPECT_EQ(hooks.speed[i].done, std::min<int64_t>(i + 1, 16) * 64 * MiB);
        EXPECT_EQ(hooks.speed[i].total, 1024 * MiB);
        if (i > 0) {
            EXPECT_GE(hooks.speed[i].ms, hooks.speed[i - 1].ms);
        }
    }
}

TEST(Stream, EmptyImagesReportHundredOnce)
{
    TempDir t;
    write_file(t / "empty", "");
    write_file(t / "dev", "device bytes");
    Hooks hooks;
    EXPECT_EQ(write_through(write_raw, t / "dev", t / "empty", 0, 0), 0);
    EXPECT_EQ(hooks.percents(), std::vector<int>{100});
    ASSERT_EQ(hooks.speed.size(), 2u);
    EXPECT_EQ(hooks.speed[1].done, 0);
    EXPECT_EQ(hooks.speed[1].total, 0);

    // A copy of 0 device bytes leaves the file empty.
    hooks.progress.clear();
    FILE *out = fopen((t / "backup.raw").c_str(), "wb");
    ASSERT_TRUE(out);
    EXPECT_EQ(read_raw((t / "dev").c_str(), 0, 0, out, 0, "b", "p", 1, 1), 0);
    fclose(out);
    EXPECT_EQ(hooks.percents(), std::vector<int>{100});
    EXPECT_EQ(file_size_of(t / "backup.raw"), 0);
    EXPECT_EQ(read_file(t / "dev"), "device bytes");
}

TEST(Stream, ReadsAreBoundedAndShortTransfersLeaveThePosition)
{
    TempDir t;
    write_file(t / "f", pattern_bytes(10000, 1));
    Hooks hooks;
    BUFFER_SIZE = 4096;
    stream_set_labels("f", "p", 1, 1);
    EXPECT_EQ(stream_buffer(), nullptr);

    FILE *f = fopen((t / "f").c_str(), "rb");
    ASSERT_TRUE(f);
    ASSERT_EQ(stream_init(f, 10000), 0);
    unsigned char *buf = stream_buffer();
    ASSERT_NE(buf, nullptr);
    const struct {
        int64_t ask;
        int got;
    } reads[] = {{1000000, 4096}, {100, 100}, {4096, 4096}, {1000000, 1708}, {10, 0}};
    for (const auto &r : reads)
        EXPECT_EQ(stream_read(buf, r.ask), r.got) << r.ask;
    EXPECT_EQ(stream_show_stat(), 100);
    EXPECT_EQ(stream_show_stat(), 100); // no progress in between: no second report
    EXPECT_EQ(hooks.percents(), std::vector<int>{100});
    stream_release();
    EXPECT_EQ(stream_buffer(), nullptr);

    // The size claims more than the file holds.
    Log log;
    rewind(f);
    ASSERT_EQ(stream_init(f, 20000), 0);
    buf = stream_buffer();
    EXPECT_EQ(stream_read(buf, 8192), 4096);
    EXPECT_EQ(stream_read(buf, 8192), 4096);
    EXPECT_EQ(stream_read(buf, 4096), 1808); // fewer than asked: the position stays
    EXPECT_EQ(stream_show_stat(), 40);
    EXPECT_TRUE(log.has(": fail read file 4096, ret = 1808, err = "));
    stream_release();
    fclose(f);

    // A file that takes nothing.
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_TRUE(full);
    setvbuf(full, nullptr, _IONBF, 0);
    ASSERT_EQ(stream_init(full, 4096), 0);
    EXPECT_EQ(stream_write(stream_buffer(), 4096), 0);
    EXPECT_TRUE(log.has(": fail write file 4096, ret = 0, err = No space left on device\n"));
    stream_release();
    fclose(full);
}

TEST(Stream, NullHooksAreNotCalledAndTheOwnerNameIsBounded)
{
    TempDir t;
    write_file(t / "img", pattern_bytes(10000, 2));
    write_file(t / "dev", std::string(10000, '.'));
    Hooks hooks;
    gui_setup_progress_report_function(std::string(300, 'o').c_str(), nullptr, nullptr);
    EXPECT_EQ(std::string(stream_hook_owner()), std::string(254, 'o'));
    BUFFER_SIZE = 4096;
    EXPECT_EQ(write_through(write_raw, t / "dev", t / "img", 0, 0), 0);
    EXPECT_EQ(read_file(t / "dev"), read_file(t / "img"));
    EXPECT_TRUE(hooks.progress.empty());
}

TEST(Stream, FailedBufferAllocationIsReturned)
{
    TempDir t;
    write_file(t / "img", pattern_bytes(4096, 3));
    write_file(t / "dev", "");
    Hooks hooks;
    ASSERT_GE(mmc_open((t / "dev").c_str()), 0);
    FILE *f = fopen((t / "img").c_str(), "rb");
    ASSERT_TRUE(f);
    Log log;

    // The address space ends a little above what the process uses now, so
    // the 68 MiB of the transfer buffer cannot be had.
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(vm_size_bytes() + 16 * MiB);
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    const int raw = write_raw((t / "dev").c_str(), 0, 4096, f, 4096, "img", "p", 1, 1);
    const int image = write_image((t / "dev").c_str(), 0, 4096, f, 4096, "img", "p", 1, 1);
    setrlimit(RLIMIT_AS, &saved);

    EXPECT_EQ(raw, -ENOMEM);
    EXPECT_EQ(image, -ENOMEM);
    EXPECT_TRUE(log.has(": fail alloc buffer (67108864), ret = Cannot allocate memory\n"));
    EXPECT_EQ(fgetc(f), static_cast<unsigned char>(read_file(t / "img")[0])); // still open, untouched
    fclose(f);
    EXPECT_TRUE(hooks.progress.empty());
    EXPECT_EQ(file_size_of(t / "dev"), 0);
}

// Every writer stops between chunks when asked, gives the device up and
// says so with its own code; a job started after the request is cleared
// runs whole.
TEST(Stream, CancelStopsEveryWriterBetweenChunks)
{
    TempDir t;
    const std::string data = pattern_bytes(8 * MiB, 4);
    write_file(t / "plain.img", data);
    SparseImage sp;
    sp.raw(data.substr(0, 4 * MiB)).fill(0, 256).raw(data.substr(5 * MiB, 3 * MiB));
    write_file(t / "sparse.img", sp.bytes());
    ASSERT_EQ(sh("gzip -1 -c " + shq(t / "plain.img") + " > " + shq(t / "plain.img.gz")), 0);
    // The gzip writer inflates ahead of the device into a ring of 16 MiB:
    // everything of a shorter image may be queued, and written, before its
    // first report. Its image is longer than the ring, so that what lies
    // beyond the ring can only be written if a cancel is missed.
    constexpr int64_t kGzRing = 16 * MiB;
    const std::string bigData = pattern_bytes(24 * MiB, 5);
    write_file(t / "big.img", bigData);
    ASSERT_EQ(sh("gzip -1 -c " + shq(t / "big.img") + " > " + shq(t / "big.img.gz")), 0);

    enum Kind { Raw, Image, Sparse, Backup, Gz, Decompress };
    const struct {
        const char *name;
        Kind kind;
    } writers[] = {{"write_raw", Raw},   {"write_image raw", Image}, {"write_image sparse", Sparse},
                   {"read_raw", Backup}, {"write_raw_gz", Gz},       {"decompress_gz", Decompress}};
    for (const auto &w : writers) {
        for (bool atStart : {true, false}) {
            if (w.kind == Decompress && !atStart)
                continue; // reports to no hook: asked before it starts only
            SCOPED_TRACE(std::string(w.name) + (atStart ? " cancelled before it starts" : " cancelled at 1st report"));
            const std::string old = std::string(w.kind == Gz ? 26 * MiB : 10 * MiB, '#');
            const int64_t room = static_cast<int64_t>(old.size());
            write_file(t / "dev", old);
            write_file(t / "out", "");
            Hooks hooks;
            BUFFER_SIZE = 256 * 1024;
            const int baseline = open_fd_count();
            if (atStart)
                stream_request_cancel();
            else
                hooks.whenProgress = [](const ProgressReport &) { stream_request_cancel(); };

            auto run = [&] {
                const std::string dev = t / "dev";
                const std::string in = w.kind == Sparse       ? t / "sparse.img"
                                       : w.kind == Gz         ? t / "big.img.gz"
                                       : w.kind == Decompress ? t / "plain.img.gz"
                                       : w.kind == Backup     ? t / "dev"
                                                              : t / "plain.img";
                if (mmc_open(dev.c_str()) < 0)
                    return -1000;
                FILE *src = fopen(in.c_str(), "rb");
                FILE *out = fopen((t / "out").c_str(), "wb");
                const int64_t size = w.kind == Backup ? 8 * MiB : file_size_of(in);
                int ret = -1001;
                switch (w.kind) {
                case Raw:
                    ret = write_raw(dev.c_str(), 0, room, src, size, "i", "p", 1, 1);
                    break;
                case Image:
                case Sparse:
                    ret = write_image(dev.c_str(), 0, room, src, size, "i", "p", 1, 1);
                    break;
                case Backup:
                    ret = read_raw(dev.c_str(), 0, room, out, size, "i", "p", 1, 1);
                    break;
                case Gz:
                    ret = write_raw_gz(dev.c_str(), 0, room, src, size, "i", "p", 1, 1);
                    break;
                case Decompress:
                    ret = decompress_gz(out, src, size);
                    break;
                }
                fclose(src);
                fclose(out);
                return ret;
            };
            EXPECT_EQ(run(), -ECANCELED);
            EXPECT_EQ(mmc_fd, -1) << "device kept open";
            EXPECT_EQ(open_fd_count(), baseline);
            EXPECT_EQ(stream_buffer(), nullptr);
            EXPECT_LE(hooks.progress.size(), atStart ? 0u : 1u);
            // Nothing, or only what came before the request, was moved.
            const std::string dev = read_file(t / "dev");
            const std::string out = read_file(t / "out");
            if (atStart) {
                EXPECT_TRUE(dev == old);
                EXPECT_EQ(out.size(), 0u);
            } else if (w.kind == Backup || w.kind == Decompress) {
                EXPECT_LT(out.size(), 8 * MiB);
            } else {
                EXPECT_NE(dev.substr(0, 1024), old.substr(0, 1024));
                const int64_t untouched = w.kind == Gz ? kGzRing : 6 * MiB;
                EXPECT_TRUE(dev.substr(untouched) == old.substr(untouched));
            }

            // Cleared: the same job runs to its end.
            stream_clear_cancel();
            hooks.whenProgress = nullptr;
            write_file(t / "dev", old);
            write_file(t / "out", "");
            ASSERT_EQ(run(), 0);
            if (w.kind == Backup)
                EXPECT_TRUE(read_file(t / "out") == old.substr(0, 8 * MiB));
            else if (w.kind == Decompress)
                EXPECT_TRUE(read_file(t / "out") == data);
            else if (w.kind == Sparse)
                EXPECT_TRUE(read_file(t / "dev").substr(4 * MiB, MiB) == std::string(MiB, '\0'));
            else if (w.kind == Gz)
                EXPECT_TRUE(read_file(t / "dev").substr(0, 24 * MiB) == bigData);
            else
                EXPECT_TRUE(read_file(t / "dev").substr(0, 8 * MiB) == data);
        }
    }
}

// A backup reads its device in pieces far smaller than a chunk: its
// progress moves within the chunk, and a cancel stops it there, not once
// the whole chunk has been read (a minute at 1 MB/s for 64 MiB).
TEST(Stream, ABackupReportsAndAnswersACancelWithinItsChunk)
{
    TempDir t;
    ASSERT_EQ(sh("head -c 24M /dev/urandom >" + shq(t / "dev")), 0);
    ASSERT_EQ(BUFFER_SIZE, 64u * MiB);
    for (bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled at its first report" : "to its end");
        Hooks hooks;
        if (cancelled)
            hooks.whenProgress = [](const ProgressReport &) { stream_request_cancel(); };
        FILE *out = fopen((t / "backup.raw").c_str(), "wb");
        ASSERT_TRUE(out);
        const int ret = read_raw((t / "dev").c_str(), 0, 0, out, 24 * MiB, "b", "root", 1, 1);
        fclose(out);
        ASSERT_FALSE(hooks.progress.empty());
        EXPECT_LT(hooks.progress.front().percent, 100);
        if (cancelled) {
            EXPECT_EQ(ret, -ECANCELED);
            EXPECT_EQ(hooks.progress.size(), 1u);
            EXPECT_LT(file_size_of(t / "backup.raw"), 24 * MiB);
        } else {
            EXPECT_EQ(ret, 0);
            EXPECT_EQ(sh("cmp " + shq(t / "dev") + " " + shq(t / "backup.raw")), 0);
            EXPECT_GT(hooks.progress.size(), 3u);
            EXPECT_EQ(hooks.percents().back(), 100);
        }
    }
}
