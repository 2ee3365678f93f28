// The transfer stream: one process-wide chunked transfer between an open
// file and the open device, its transfer buffer, the percent and speed
// reports to the hooks a worker thread registered, and the cancel request.
//
// One transfer runs at a time in the whole program. The hooks and the
// labels are set by the thread that then calls the writers; the cancel
// request is the only part that another thread touches.
#pragma once

#include <QString>
#include <QtGlobal>
#include <cstdint>
#include <cstdio>

// Chunk size of every buffered transfer: 64 MiB, set to 8 MiB by start-up
// on boards with little memory, before any transfer. The transfer buffer
// holds BUFFER_SIZE plus 4 MiB.
extern uint32_t BUFFER_SIZE;
constexpr uint32_t STREAM_BUFFER_EXTRA = 4u * 1024 * 1024;

// Progress hook: (erasing, image, partition, percent, step count, step index).
typedef void (*progress_hook_fn)(bool erasing, const QString &image, const QString &partition, int percent,
                                 int stepCount, int stepIndex);
// Speed hook: (image, partition, bytes done, bytes total, elapsed ms).
typedef void (*speed_hook_fn)(const QString &image, const QString &partition, qint64 bytesDone, qint64 bytesTotal,
                              double elapsedMs);

// Registers the hooks of a job (either may be null: it is then not called)
// under the owner's name, kept to 254 characters.
void gui_setup_progress_report_function(const char *owner, progress_hook_fn progress, speed_hook_fn speed);
const char *stream_hook_owner();
// Calls the job's progress hook with labels of the caller's own: the opening
// and closing reports of a step that is more than one transfer (a loader
// file, say), whose writer reports in between.
void stream_report_step(const QString &image, const QString &partition, int percent, int stepCount, int stepIndex);

// Labels of every report of the current write. The texts are not copied
// and must stay valid until the writer returns.
void stream_set_labels(const char *image_name, const char *part_name, int step_count, int step_index);

// Starts a transfer of size bytes with file as its file side: starts the
// clock, allocates the transfer buffer and resets position and percent.
// -ENOMEM (logged) when the buffer cannot be had; the file stays open.
int stream_init(FILE *file, int64_t size);
// The transfer buffer (BUFFER_SIZE + 4 MiB) between stream_init and
// stream_release, else null.
unsigned char *stream_buffer();
// Reads min(count, BUFFER_SIZE, bytes left) from the file and advances the
// position. A short read is logged, leaves the position and returns what
// arrived. -ECANCELED when a cancel is requested.
int stream_read(void *buf, int64_t count);
// Writes count bytes to the file and advances the position; a short write
// is logged, leaves the position and returns what was written.
// -ECANCELED when a cancel is requested.
int stream_write(const void *buf, int count);
// The file side of the current transfer (null when none).
FILE *stream_file();
// Position and size of the current transfer.
int64_t stream_position();
int64_t stream_size();
// Reports the percent done when it changed since the last report (progress
// hook, then speed hook) and returns it.
int stream_show_stat();
// Calls the speed hook with the transfer's counts and elapsed time.
void postSpeedToGui();
// Frees the transfer buffer and clears position and size; keeps the
// percent, hooks and labels, and closes no file.
void stream_release();
// Common end of a writer: a cancelled transfer gives the open device up
// (mmc_release) and makes no report; any other logs its statistics and,
// when final_speed is set, sends the last speed report. Then frees the
// transfer buffer. Returns ret.
int stream_finish(int ret, bool final_speed);

// For writers that count their own progress (gzip): starts the clock and
// the percent anew without a transfer, and reports (done, total) like
// stream_show_stat.
void stream_start_clock();
int stream_report(int64_t done, int64_t total);
// Percent of done in total as the reports count it: 100 when equal, else
// truncated, in single precision.
int stream_percent(int64_t done, int64_t total);

// Cancellation. The install and backup threads clear the request when a
// job starts; any thread may request it while the job runs. The stream and
// every writer test it between chunks: the writer then stops, releases the
// open device (mmc_release: flushed and closed), frees the transfer buffer
// and returns -ECANCELED, a code that no other failure produces. What was
// written before stays on the device. The request stays set until cleared,
// so every writer still to come in the job stops at once too.
void stream_request_cancel();
void stream_clear_cancel();
bool stream_cancel_requested();
