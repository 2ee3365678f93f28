// The write-behind's pieces against a device of a chosen speed: a stand-in
// piece writer that takes as long as such a device would and records when
// each piece began and ended.
#include "engine/writers/devio_util.h"
#include "engine/writers/write_behind.h"
#include "tests/engine/engine_support.h"

#include <gtest/gtest.h>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

using namespace enginetest;
using testsupport::MiB;

namespace
{
using clock_type = std::chrono::steady_clock;

struct Piece {
    int64_t offset, length;
    clock_type::duration took;
};

// The slow device: bytes per second, and what it has taken so far.
struct SlowDevice {
    static inline std::mutex lock;
    static inline double rate = 1e9;
    static inline std::vector<Piece> pieces;
    static inline bool holding = false;
    static inline std::condition_variable released, tookPiece;

    static int write(bool, int64_t offset, int64_t length, const void *)
    {
        {
            std::unique_lock<std::mutex> held(lock);
            released.wait(held, [] { return !holding; });
        }
        const auto start = clock_type::now();
        const auto end = start + std::chrono::duration_cast<clock_type::duration>(
                                     std::chrono::duration<double>(static_cast<double>(length) / rate));
        // A piece far too long for the device is cut short once the test
        // has given up on it, so that a failing run ends.
        while (clock_type::now() < end &&
               !(stream_cancel_requested() && clock_type::now() - start > std::chrono::seconds(1)))
            std::this_thread::sleep_for(
                std::min<clock_type::duration>(end - clock_type::now(), std::chrono::milliseconds(5)));
        {
            std::lock_guard<std::mutex> held(lock);
            pieces.push_back({offset, length, clock_type::now() - start});
        }
        tookPiece.notify_all();
        return static_cast<int>(length);
    }
    // The device takes nothing until it is let go.
    static void hold()
    {
        std::lock_guard<std::mutex> held(lock);
        holding = true;
    }
    static void letGo()
    {
        {
            std::lock_guard<std::mutex> held(lock);
            holding = false;
        }
        released.notify_all();
    }
    // Waits until the device has taken this many bytes in all; false when
    // it has not within the guard's time.
    static bool waitForTaken(int64_t bytes)
    {
        std::unique_lock<std::mutex> held(lock);
        return tookPiece.wait_for(held, std::chrono::seconds(60), [bytes] {
            int64_t sum = 0;
            for (const Piece &p : pieces)
                sum += p.length;
            return sum >= bytes;
        });
    }
    static std::vector<Piece> taken()
    {
        std::lock_guard<std::mutex> held(lock);
        return pieces;
    }
};

// Puts the slow device in place of the real writes while it lives.
struct SlowDeviceInPlace {
    explicit SlowDeviceInPlace(double bytesPerSecond)
    {
        SlowDevice::rate = bytesPerSecond;
        SlowDevice::pieces.clear();
        write_behind_set_piece_writer(&SlowDevice::write);
    }
    ~SlowDeviceInPlace()
    {
        SlowDevice::letGo();
        if (write_behind_active())
            write_behind_end(0);
        write_behind_set_piece_writer(nullptr);
        stream_clear_cancel();
    }
};

double ms(clock_type::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}
} // namespace

// Many small writes (the chunks of a sparse image) are quick on any device;
// the large write after them must still go out in pieces that a cancel can
// wait for. On a fast device the pieces still grow to long ones.
TEST(WriteBehind, PiecesStayShortOnASlowDeviceAfterManySmallWrites)
{
    struct Case {
        const char *name;
        double rate;            // bytes per second
        int64_t longestAtLeast; // of the large write's pieces
    };
    const Case cases[] = {
        {"5.65 s per MiB", MiB / 5.65, 64 * 1024},
        {"2 MB/s", 2e6, 128 * 1024},
        {"20 MB/s", 20e6, 1 * MiB},
        {"400 MB/s", 400e6, 16 * MiB},
    };
    constexpr int kSmall = 48;
    constexpr int64_t kSmallLen = 4096;
    constexpr int64_t kLargeLen = 64 * MiB;
    // Nothing is written from it: the stand-in only takes its time.
    static std::vector<unsigned char> data(kLargeLen);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SlowDeviceInPlace device(c.rate);
        write_behind_begin("slow", true);
        ASSERT_TRUE(write_behind_threaded());
        int64_t at = 0;
        for (int i = 0; i < kSmall; ++i, at += kSmallLen)
            write_behind_wait(write_behind_queue(at, data.data(), kSmallLen));
        const size_t smallPieces = SlowDevice::taken().size();
        ASSERT_EQ(smallPieces, static_cast<size_t>(kSmall));
        const uint64_t large = write_behind_queue(at, data.data(), kLargeLen);
        // Cancelled after long enough for several pieces at any of the
        // speeds, unless the write ended before.
        std::thread canceller([] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            stream_request_cancel();
        });
        const int rc = write_behind_wait(large);
        const auto askedToStop = clock_type::now();
        write_behind_end(0);
        EXPECT_LT(ms(clock_type::now() - askedToStop), 600) << "the cancel waited for a long piece";
        canceller.join();
        EXPECT_TRUE(rc == 0 || rc == -ECANCELED) << rc;

        const std::vector<Piece> pieces = SlowDevice::taken();
        ASSERT_GT(pieces.size(), smallPieces) << "no piece of the large write was made";
        int64_t longest = 0;
        int64_t next = at;
        for (size_t i = smallPieces; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].offset, next) << "piece " << i;
            next += pieces[i].length;
            longest = std::max(longest, pieces[i].length);
        }
        for (size_t i = 0; i < pieces.size(); ++i)
            EXPECT_LE(ms(pieces[i].took), 500) << "piece " << i << " of " << pieces[i].length << " bytes";
        EXPECT_GE(longest, c.longestAtLeast) << "the pieces did not grow";
        stream_clear_cancel();
    }
}

namespace
{
// A session of eight 1 MiB writes onto a 100 MB/s device whose reports run
// the hook given; the ticket of the last write. The device takes its first
// piece only once all eight are queued, so that no report is made while
// they are.
constexpr int kEightWrites = 8;
uint64_t queueEightWrites(Hooks &hooks, std::function<void(const ProgressReport &)> whenProgress)
{
    static std::vector<unsigned char> data(MiB);
    stream_start_clock();
    stream_report(0, kEightWrites); // from whatever an earlier transfer left
    hooks.progress.clear();
    hooks.whenProgress = std::move(whenProgress);
    SlowDevice::hold();
    write_behind_begin("slow", true, kEightWrites, 0);
    uint64_t last = 0;
    for (int i = 0; i < kEightWrites; ++i)
        last = write_behind_queue(i * MiB, data.data(), MiB, i + 1);
    SlowDevice::letGo();
    return last;
}
} // namespace

// The mark of the last write is reported even when the writes end while the
// waiting thread is inside a report.
TEST(WriteBehind, TheLastMarkIsReportedAtTheEnd)
{
    Hooks hooks;
    SlowDeviceInPlace device(100e6);
    // The first report, made once the first piece is done, lasts until the
    // device has taken all the writes.
    bool allTakenInside = false;
    queueEightWrites(hooks, [&](const ProgressReport &) {
        allTakenInside = allTakenInside || SlowDevice::waitForTaken(kEightWrites * MiB);
    });
    ASSERT_EQ(write_behind_end(), 0);
    EXPECT_TRUE(allTakenInside) << "the writes did not end inside a report";
    ASSERT_FALSE(hooks.progress.empty());
    EXPECT_EQ(hooks.progress.back().percent, 100);
}

// Once a report has asked for a cancel nothing more is reported, though the
// writer went on taking data while that report ran.
TEST(WriteBehind, NothingIsReportedAfterACancelAskedInAReport)
{
    Hooks hooks;
    SlowDeviceInPlace device(100e6);
    bool tookMoreInside = false;
    const uint64_t last = queueEightWrites(hooks, [&](const ProgressReport &) {
        stream_request_cancel();
        tookMoreInside = SlowDevice::waitForTaken(kEightWrites * MiB);
    });
    EXPECT_EQ(write_behind_wait(last), -ECANCELED);
    write_behind_end();
    EXPECT_EQ(hooks.progress.size(), 1u);
    EXPECT_TRUE(tookMoreInside) << "the writer took nothing more while the report ran";
    stream_clear_cancel();
}
