// Writes of the open device that run behind the writer on a thread of their
// own, so that reading or decompressing the next piece of an image overlaps
// the device write of the last one. Writes are made in the order they were
// queued, through mmc_write_direct; the first one that fails or comes out
// short stops every write queued after it. What is written to a file is
// sent on to the disk in steps of a few MiB as the writes go (the flush
// at release then has less left to write).
//
// The thread issues each queued write in pieces sized to the device: a
// piece takes a few tenths of a second however slow the device is, so that
// a cancel, which drops every piece not yet issued, waits for one piece at
// most. Progress counts what the device has taken: each write carries the
// caller's progress mark (its image position once the write is done), and
// the thread that waits or queues reports the mark of the pieces done.
//
// One session at a time in the whole program, run by one thread: the
// writer that began it queues, waits and ends it. A buffer handed to a
// queued write stays untouched until that write is done (write_behind_wait
// on its ticket, or the end of the session).
#pragma once

#include <cstdint>

// The first failed write of a session: what mmc_write_direct returned and
// the length it was asked for.
struct write_behind_failure {
    int result;
    int64_t length;
};

constexpr uint64_t WRITE_BEHIND_ALL = UINT64_MAX;

// Begins a session for the open device. For a device that is no block
// device, unless files_too, or when no thread can be had, every write is
// made at once in write_behind_queue instead. files_too suits a writer bound
// by the processor (decompression): the copy into the page cache then runs
// on another core. With a progress_total of 0 or more, a threaded session
// reports the marks of what the device has taken through stream_report
// (against that total) from write_behind_queue, write_behind_wait and
// write_behind_end; progress_start is the mark before the first write.
void write_behind_begin(const char *dev, bool files_too = false, int64_t progress_total = -1,
                        int64_t progress_start = 0);
// True while the writes of the session run on a thread of their own.
bool write_behind_threaded();
// Queues a write of length bytes from buf at offset of the open device and
// returns its ticket. Nothing is queued once a write has failed. mark is the
// progress once the write is done (-1: that of the write before it); the
// pieces of the write advance it evenly from the mark before.
uint64_t write_behind_queue(int64_t offset, const void *buf, int64_t length, int64_t mark = -1);
// Queues mmc_write_zeroes of length bytes at offset; zeros holds as many
// zero bytes for a device that cannot zero a range itself.
uint64_t write_behind_queue_zeroes(int64_t offset, const void *zeros, int64_t length, int64_t mark = -1);
// Waits until the write with the ticket and all before it are done, or one
// has failed, or a cancel of the stream is requested. 0, -1 after a
// failure, -ECANCELED for a cancel requested before it returns (also one
// requested in a progress report it made), the writes done or not.
int write_behind_wait(uint64_t ticket);
// True once a write of the session has failed; *failure (may be null) then
// tells which.
bool write_behind_failed(write_behind_failure *failure);
// Ticket of the last write queued so far (0 before the first).
uint64_t write_behind_last_ticket();
// Ends the session: makes the queued writes up to the ticket keep_through,
// drops the pieces after it that have not been issued (a cancelled writer
// passes 0), and stops the thread. Keeping all, it waits for them as
// write_behind_wait does; a cancel requested meanwhile drops the rest. 0,
// -1 when a write failed, -ECANCELED when a cancel came while it waited.
// Closes the uncached descriptor of the device. Nothing happens without a
// session.
int write_behind_end(uint64_t keep_through = WRITE_BEHIND_ALL);
// True between write_behind_begin and write_behind_end.
bool write_behind_active();

// The call that makes each piece of a write: by default mmc_write_direct,
// or mmc_write_zeroes for a queued zeroing, with the same result. For
// tests, which stand in a device of a speed they choose; null restores the
// default. Set only while no session runs.
typedef int (*write_behind_piece_fn)(bool zeroes, int64_t offset, int64_t length, const void *buf);
void write_behind_set_piece_writer(write_behind_piece_fn fn);
