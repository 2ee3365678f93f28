#include "engine/writers/write_behind.h"

#include "engine/writers/mmc.h"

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
};

// The one session of the process. The mutex guards everything the writing
// thread shares: the queue, the done count, the failure and the stop flag.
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
bool failed = false;
write_behind_failure failure{0, 0};
uint64_t last_queued = 0;
uint64_t last_done = 0;
const char *device = "";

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

// Makes one write; on a failure records it and gives up what is queued.
// Called with the lock held by the caller's unique_lock, which it releases
// for the write itself.
void make_write(std::unique_lock<std::mutex> &held, const queued_write &w)
{
    held.unlock();
    const int put = w.zeroes ? mmc_write_zeroes(device, w.offset, w.length, w.buf)
                             : mmc_write_direct(device, w.offset, w.length, w.buf);
    if (early_writeback && !w.zeroes && put == w.length)
        send_on(w.offset, w.length);
    held.lock();
    if (put != w.length && !failed) {
        failed = true;
        failure = {put, w.length};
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
} // namespace

void write_behind_begin(const char *dev, bool files_too)
{
    if (active)
        write_behind_end();
    device = dev ? dev : "";
    queue.clear();
    stopping = false;
    failed = false;
    failure = {0, 0};
    last_queued = 0;
    last_done = 0;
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
uint64_t queue_write(int64_t offset, const void *buf, int64_t length, bool zeroes)
{
    std::unique_lock<std::mutex> held(lock);
    if (failed)
        return last_queued;
    const queued_write w{++last_queued, offset, buf, length, zeroes};
    if (!threaded) {
        make_write(held, w);
        return w.ticket;
    }
    queue.push_back(w);
    work_arrived.notify_one();
    return w.ticket;
}
} // namespace

uint64_t write_behind_queue(int64_t offset, const void *buf, int64_t length)
{
    return queue_write(offset, buf, length, false);
}

uint64_t write_behind_queue_zeroes(int64_t offset, const void *zeros, int64_t length)
{
    return queue_write(offset, zeros, length, true);
}

int write_behind_wait(uint64_t ticket)
{
    std::unique_lock<std::mutex> held(lock);
    write_done.wait(held, [ticket] { return failed || last_done >= ticket; });
    return failed ? -1 : 0;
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
    {
        std::lock_guard<std::mutex> held(lock);
        while (!queue.empty() && queue.back().ticket > keep_through)
            queue.pop_back();
        stopping = true;
    }
    work_arrived.notify_one();
    if (writer.joinable())
        writer.join();
    active = false;
    threaded = false;
    mmc_close_direct();
    return failed ? -1 : 0;
}

bool write_behind_active()
{
    return active;
}
