#include "engine/writers/devio_util.h"

#include "board/log2file.h"
#include "engine/writers/mmc.h"

#include <QFile>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>

uint32_t BUFFER_SIZE = 64u * 1024 * 1024;

namespace
{
// The one transfer of the process (see the header for who touches what).
int64_t file_size = 0;
int64_t file_pos = 0;
FILE *stream = nullptr;
timespec start_time{};
timespec end_time{};
unsigned char *buffer = nullptr;
int percent = 0;
progress_hook_fn post_progress = nullptr;
speed_hook_fn post_speed = nullptr;
const char *curr_img_filename = "";
const char *curr_pt_name = "";
int curr_file_count = 0;
int curr_file_index = 0;
char func_owner[255] = "";

std::atomic<bool> cancel_requested{false};

constexpr size_t READ_PIECE = 1024 * 1024;

// Image names are paths in the file system's encoding.
QString label(const char *text)
{
    return QFile::decodeName(text ? text : "");
}

double to_ms(const timespec &t)
{
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1000000.0;
}

void report_speed(int64_t done, int64_t total)
{
    clock_gettime(CLOCK_MONOTONIC, &end_time);
    if (post_speed)
        post_speed(label(curr_img_filename), label(curr_pt_name), done, total, to_ms(end_time) - to_ms(start_time));
}
} // namespace

void gui_setup_progress_report_function(const char *owner, progress_hook_fn progress, speed_hook_fn speed)
{
    snprintf(func_owner, sizeof func_owner, "%s", owner ? owner : "");
    post_progress = progress;
    post_speed = speed;
}

const char *stream_hook_owner()
{
    return func_owner;
}

void stream_report_step(const QString &image, const QString &partition, int percent, int stepCount, int stepIndex)
{
    if (post_progress)
        post_progress(false, image, partition, percent, stepCount, stepIndex);
}

void stream_set_labels(const char *image_name, const char *part_name, int step_count, int step_index)
{
    curr_img_filename = image_name;
    curr_pt_name = part_name;
    curr_file_count = step_count;
    curr_file_index = step_index;
}

void stream_start_clock()
{
    clock_gettime(CLOCK_MONOTONIC, &start_time);
    // A new stream's figures start from nothing: the percent the step
    // before ended on would swallow every report of this one that reaches
    // the same figure, and its speed with it.
    percent = 0;
}

int stream_init(FILE *file, int64_t size)
{
    stream_start_clock();
    // Page-aligned so that the kernel copies whole pages in and out of the
    // page cache.
    const size_t bytes = static_cast<size_t>(BUFFER_SIZE) + STREAM_BUFFER_EXTRA;
    void *mem = nullptr;
    int err = posix_memalign(&mem, 4096, bytes);
    if (err != 0) {
        log2file(": fail alloc buffer (%d), ret = %s\n", static_cast<int>(BUFFER_SIZE), strerror(err));
        return -ENOMEM;
    }
    free(buffer);
    buffer = static_cast<unsigned char *>(mem);
    stream = file;
    // Images are read once from start to end: a larger read-ahead keeps
    // the reading ahead of the device writes.
    posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL);
    file_size = size;
    file_pos = 0;
    percent = 0;
    return 0;
}

unsigned char *stream_buffer()
{
    return buffer;
}

int stream_read(void *buf, int64_t count)
{
    if (stream_cancel_requested())
        return -ECANCELED;
    int64_t want = count;
    if (want > BUFFER_SIZE)
        want = BUFFER_SIZE;
    if (want > file_size - file_pos)
        want = file_size - file_pos;
    if (want <= 0)
        return 0;
    // In pieces: one read call for a whole chunk makes the kernel read the
    // file in synchronous steps, while pieces of a few hundred KiB keep its
    // read-ahead running ahead of the copy.
    size_t got = 0;
    while (static_cast<int64_t>(got) < want) {
        const size_t piece = std::min<size_t>(READ_PIECE, static_cast<size_t>(want) - got);
        const size_t n = fread(static_cast<unsigned char *>(buf) + got, 1, piece, stream);
        got += n;
        if (n != piece)
            break;
    }
    if (static_cast<int64_t>(got) != want) {
        log2file(": fail read file %ld, ret = %ld, err = %s\n", static_cast<long>(want), static_cast<long>(got),
                 ferror(stream) ? strerror(errno) : "end of file");
        return static_cast<int>(got);
    }
    file_pos += want;
    return static_cast<int>(want);
}

int stream_write(const void *buf, int count)
{
    if (stream_cancel_requested())
        return -ECANCELED;
    if (count <= 0)
        return 0;
    size_t put = fwrite(buf, 1, static_cast<size_t>(count), stream);
    if (put != static_cast<size_t>(count)) {
        log2file(": fail write file %ld, ret = %ld, err = %s\n", static_cast<long>(count), static_cast<long>(put),
                 strerror(errno));
        return static_cast<int>(put);
    }
    file_pos += count;
    return count;
}

int stream_percent(int64_t done, int64_t total)
{
    if (done == total)
        return 100;
    if (total <= 0 || done > total)
        return 100; // a caller's size that is off must not divide by zero or pass 100
    if (done <= 0)
        return 0;
    return static_cast<int>(static_cast<float>(done) * 100.0f / static_cast<float>(total));
}

int stream_report(int64_t done, int64_t total)
{
    int now = stream_percent(done, total);
    if (now != percent) {
        percent = now;
        log2file("\b\b\b\b%3d%%", percent);
        if (post_progress)
            post_progress(false, label(curr_img_filename), label(curr_pt_name), percent, curr_file_count,
                          curr_file_index);
        report_speed(done, total);
    }
    return percent;
}

FILE *stream_file()
{
    return stream;
}

int64_t stream_position()
{
    return file_pos;
}

int64_t stream_size()
{
    return file_size;
}

int stream_show_stat()
{
    return stream_report(file_pos, file_size);
}

void postSpeedToGui()
{
    report_speed(file_pos, file_size);
}

void stream_release()
{
    free(buffer);
    buffer = nullptr;
    stream = nullptr;
    file_pos = 0;
    file_size = 0;
}

void stream_request_cancel()
{
    cancel_requested.store(true);
}

void stream_clear_cancel()
{
    cancel_requested.store(false);
}

bool stream_cancel_requested()
{
    return cancel_requested.load(std::memory_order_relaxed);
}

int stream_finish(int ret, bool final_speed)
{
    if (ret == -ECANCELED) {
        mmc_release();
    } else {
        stream_show_stat();
        if (final_speed)
            postSpeedToGui();
    }
    stream_release();
    return ret;
}
