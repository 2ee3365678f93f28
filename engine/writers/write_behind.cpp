#include "engine/writers/write_behind.h"

#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "engine/writers/piece_pace.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace
{
struct queued_write {
    uint64_t ticket;
    int64_t offset;
    const void *buf;
    int64_t length;
    bool zeroes;
    int64_t mark_from; // progress before the write and once it is done
    int64_t mark_to;
};

using clock_type = std::chrono::steady_clock;

// The one session of the process. The mutex guards everything the writing
// thread shares: the queue, the done count, the progress taken, the failure
// and the stop flags.
std::mutex lock;
std::condition_variable work_arrived;
std::condition_variable write_done;
std::deque<queued_write> queue;
std::thread writer;
bool active = false;
bool threaded = false;
bool early_writeback = false;
// What the thread making the writes has written to a file and not yet sent
// on to the disk: sent in steps, as one call per small write cost more
// than the overlap gained.
constexpr int64_t WRITEBACK_STEP = 8 * 1024 * 1024;
int64_t unsent_start = 0;
int64_t unsent_end = 0;
bool stopping = false;
// Pieces of writes with a later ticket are not issued any more.
uint64_t issue_through = WRITE_BEHIND_ALL;
bool failed = false;
write_behind_failure failure{0, 0};
uint64_t last_queued = 0;
uint64_t last_done = 0;
const char *device = "";

// Progress: the mark of the last queued write, the mark the device has
// taken, and (for the thread that reports) the last mark reported.
int64_t progress_total = -1;
int64_t queued_mark = 0;
int64_t taken_mark = 0;
int64_t reported_mark = 0;

// Pieces (piece_pace.h): a cancel waits for one short piece.
piece_pace pace;

int default_piece_writer(bool zeroes, int64_t offset, int64_t length, const void *buf)
{
    return zeroes ? mmc_write_zeroes(device, offset, length, buf) : mmc_write_direct(device, offset, length, buf);
}
write_behind_piece_fn piece_writer = default_piece_writer;

// How often a waiting writer looks for a cancel request.
constexpr auto CANCEL_POLL = std::chrono::milliseconds(50);

void send_on(int64_t offset, int64_t length)
{
    if (offset != unsent_end) {
        mmc_start_writeback(unsent_start, unsent_end - unsent_start);
        unsent_start = offset;
    }
    unsent_end = offset + length;
    if (unsent_end - unsent_start >= WRITEBACK_STEP) {
        mmc_start_writeback(unsent_start, unsent_end - unsent_start);
        unsent_start = unsent_end;
    }
}

int64_t mark_at(const queued_write &w, int64_t done)
{
    if (done >= w.length || w.length <= 0)
        return w.mark_to;
    return w.mark_from + static_cast<int64_t>(static_cast<double>(w.mark_to - w.mark_from) * static_cast<double>(done) /
                                              static_cast<double>(w.length));
}

// Makes one write in pieces; on a failure records it and gives up what is
// queued. Called with the lock held by the caller's unique_lock, which it
// releases for the pieces themselves.
void make_write(std::unique_lock<std::mutex> &held, const queued_write &w)
{
    int64_t done = 0;
    int put = 0;
    int64_t asked = 0;
    bool dropped = false;
    while (done < w.length) {
        if (w.ticket > issue_through) {
            dropped = true;
            break;
        }
        asked = std::min(pace.len, w.length - done);
        held.unlock();
        const auto start = clock_type::now();
        const void *from = static_cast<const unsigned char *>(w.buf) + done;
        put = piece_writer(w.zeroes, w.offset + done, asked, from);
        if (early_writeback && !w.zeroes && put == asked)
            send_on(w.offset + done, asked);
        piece_pace_adapt(&pace, asked, !w.zeroes,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - start).count());
        held.lock();
        if (put != asked)
            break;
        done += asked;
        if (!failed)
            taken_mark = mark_at(w, done);
        write_done.notify_all();
    }
    if (dropped) {
        // Not done, and nobody waits for it any more: the session ends.
    } else if (done != w.length && !failed) {
        failed = true;
        failure = {put, asked};
        queue.clear();
        last_done = last_queued;
    } else if (!failed) {
        last_done = w.ticket;
    }
    write_done.notify_all();
}

void writer_loop()
{
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        work_arrived.wait(held, [] { return stopping || !queue.empty(); });
        if (queue.empty())
            return;
        const queued_write w = queue.front();
        queue.pop_front();
        make_write(held, w);
    }
}

// Reports the progress the device has taken since the last report, from
// the thread that runs the session; the lock is let go for the report. Once
// a cancel is asked for (in a report, say) nothing more is reported: the
// writer thread may have taken more while the report ran, and the caller
// only stops at its next wait.
void report_taken(std::unique_lock<std::mutex> &held)
{
    if (!threaded || progress_total < 0 || taken_mark == reported_mark || stream_cancel_requested())
        return;
    reported_mark = taken_mark;
    const int64_t mark = reported_mark;
    held.unlock();
    stream_report(mark, progress_total);
    held.lock();
}

int wait_locked(std::unique_lock<std::mutex> &held, uint64_t ticket)
{
    for (;;) {
        report_taken(held);
        if (failed)
            return -1;
        const bool done = last_done >= ticket;
        // The writes may have ended while the report above let go of the
        // lock: their mark is still reported.
        if (done)
            report_taken(held);
        // A cancel asked for in a report is answered as one asked for
        // while waiting, whether the writes are done or not.
        if (stream_cancel_requested())
            return -ECANCELED;
        if (done)
            return 0;
        write_done.wait_for(held, CANCEL_POLL);
    }
}
} // namespace

void write_behind_begin(const char *dev, bool files_too, int64_t total, int64_t start)
{
    if (active)
        write_behind_end();
    device = dev ? dev : "";
    queue.clear();
    stopping = false;
    issue_through = WRITE_BEHIND_ALL;
    failed = false;
    failure = {0, 0};
    last_queued = 0;
    last_done = 0;
    progress_total = total;
    queued_mark = taken_mark = reported_mark = start;
    pace = piece_pace{};
    active = true;
    // A file gains nothing from a second thread when reading is as cheap as
    // writing: both only copy, and measured on a shared machine, with the
    // copy done in two threads the raw and sparse writers used more time,
    // not less.
    const bool block_device = mmc_is_block_device();
    threaded = files_too || block_device;
    // What a file's writes leave in the page cache is sent on to the disk
    // while the writer works on, not all at once by the flush at release.
    early_writeback = !block_device;
    unsent_start = 0;
    unsent_end = 0;
    if (threaded) {
        try {
            writer = std::thread(writer_loop);
        } catch (const std::system_error &) {
            threaded = false;
        }
    }
}

bool write_behind_threaded()
{
    return active && threaded;
}

namespace
{
uint64_t queue_write(int64_t offset, const void *buf, int64_t length, bool zeroes, int64_t mark)
{
    std::unique_lock<std::mutex> held(lock);
    if (failed)
        return last_queued;
    const int64_t from = queued_mark;
    if (mark >= 0)
        queued_mark = mark;
    const queued_write w{++last_queued, offset, buf, length, zeroes, from, queued_mark};
    if (!threaded) {
        // Written at once, and whole: the pieces only matter to a thread
        // that has more queued behind them.
        const int64_t keep = pace.len;
        pace.len = std::max<int64_t>(length, 1);
        make_write(held, w);
        pace.len = keep;
        return w.ticket;
    }
    queue.push_back(w);
    work_arrived.notify_one();
    report_taken(held);
    return w.ticket;
}
} // namespace

uint64_t write_behind_queue(int64_t offset, const void *buf, int64_t length, int64_t mark)
{
    return queue_write(offset, buf, length, false, mark);
}

uint64_t write_behind_queue_zeroes(int64_t offset, const void *zeros, int64_t length, int64_t mark)
{
    return queue_write(offset, zeros, length, true, mark);
}

int write_behind_wait(uint64_t ticket)
{
    std::unique_lock<std::mutex> held(lock);
    return wait_locked(held, ticket);
}

bool write_behind_failed(write_behind_failure *out)
{
    std::lock_guard<std::mutex> held(lock);
    if (failed && out)
        *out = failure;
    return failed;
}

uint64_t write_behind_last_ticket()
{
    std::lock_guard<std::mutex> held(lock);
    return last_queued;
}

int write_behind_end(uint64_t keep_through)
{
    if (!active)
        return 0;
    int rc = 0;
    {
        std::unique_lock<std::mutex> held(lock);
        if (keep_through >= last_queued && threaded) {
            rc = wait_locked(held, last_queued);
            if (rc == -ECANCELED)
                keep_through = 0;
        }
        while (!queue.empty() && queue.back().ticket > keep_through)
            queue.pop_back();
        issue_through = keep_through;
        stopping = true;
    }
    work_arrived.notify_one();
    if (writer.joinable())
        writer.join();
    active = false;
    threaded = false;
    mmc_close_direct();
    if (failed)
        return -1;
    return rc == -ECANCELED ? rc : 0;
}

bool write_behind_active()
{
    return active;
}

void write_behind_set_piece_writer(write_behind_piece_fn fn)
{
    piece_writer = fn ? fn : default_piece_writer;
}
