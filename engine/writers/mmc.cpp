#include "engine/writers/mmc.h"

#include "board/diskopen.h"
#include "board/log2file.h"
#include "board/targetclaim.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <linux/falloc.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int mmc_fd = -1;

namespace
{
constexpr int64_t default_discard_step = 128LL * 1024 * 1024;
int64_t discard_step = default_discard_step;

// The uncached descriptor of the open device. Image data written through the
// page cache was copied once more than needed, and every cached page had to
// be written back and dropped again at release: on a board the copy took as
// long as the device write. Opened on the first bulk write.
char open_path[PATH_MAX] = "";
int direct_fd = -1;
bool direct_tried = false;
int64_t direct_offset_align = 0;
uintptr_t direct_memory_align = 0;
// Cleared when the device cannot zero a range itself.
bool zeroing_usable = true;

// Alignment of uncached writes: what the kernel says (statx), or for a
// block device on a kernel too old to say, its logical sector size and a
// page. 0 when the descriptor takes none.
void learn_direct_alignment(int fd)
{
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &sx) == 0 && (sx.stx_mask & STATX_DIOALIGN)) {
        direct_offset_align = sx.stx_dio_offset_align;
        direct_memory_align = sx.stx_dio_mem_align;
        return;
    }
    int sector = 0;
    if (ioctl(fd, BLKSSZGET, &sector) == 0 && sector > 0) {
        direct_offset_align = sector;
        direct_memory_align = 4096;
    }
}

bool direct_usable(int64_t offset, int64_t length, const void *buf)
{
    if (!direct_tried) {
        direct_tried = true;
        direct_offset_align = 0;
        direct_memory_align = 0;
        // Only a block device: an uncached write to a file waits for its
        // blocks to be allocated and written, one write at a time, where
        // the page cache lets the file system write them out together.
        struct stat st, again;
        const bool blkdev = fstat(mmc_fd, &st) == 0 && S_ISBLK(st.st_mode);
        int fd = blkdev ? disk_open(open_path, O_WRONLY | O_DIRECT) : -1;
        // The path is opened again: what it names now must be the device
        // the open device is, or its writes would go elsewhere.
        if (fd >= 0 && (fstat(fd, &again) != 0 || !S_ISBLK(again.st_mode) || again.st_rdev != st.st_rdev)) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0) {
            learn_direct_alignment(fd);
            if (direct_offset_align > 0 && direct_memory_align > 0)
                direct_fd = fd;
            else
                close(fd);
        }
    }
    return direct_fd >= 0 && offset % direct_offset_align == 0 && length % direct_offset_align == 0 &&
           reinterpret_cast<uintptr_t>(buf) % direct_memory_align == 0;
}

// Existence test shared by every open: a missing path is reported with its
// errno so that callers can tell it from a failed open.
int test_access(const char *path)
{
    if (access(path, F_OK) != 0) {
        int err = errno;
        log2file("cannot access file (%s).\n", path);
        return -err;
    }
    return 0;
}

// A single transfer passes its length to the kernel as one size_t; lengths
// that cannot be a byte count of one call are refused rather than cut.
bool valid_length(int64_t length)
{
    return length >= 0 && length <= INT_MAX;
}

// Writes through the page cache go in pieces: for one longer write the
// kernel takes large folios, whose first touch cost up to twenty times the
// copy on the virtual machines measured (writes of 1 MiB and more).
constexpr size_t CACHED_PIECE = 512 * 1024;

ssize_t pwrite_cached(int fd, const void *buf, size_t length, int64_t offset)
{
    size_t done = 0;
    while (done < length) {
        const size_t piece = length - done < CACHED_PIECE ? length - done : CACHED_PIECE;
        const ssize_t put =
            pwrite(fd, static_cast<const char *>(buf) + done, piece, offset + static_cast<int64_t>(done));
        if (put < 0)
            return done > 0 ? static_cast<ssize_t>(done) : put;
        done += static_cast<size_t>(put);
        if (static_cast<size_t>(put) < piece)
            break; // as one write: a short count, and no further try
    }
    return static_cast<ssize_t>(done);
}
} // namespace

int global_mmc_open(const char *path)
{
    int ret = test_access(path);
    if (ret < 0)
        return ret;
    int fd = disk_open(path, O_RDWR);
    if (fd < 0) {
        log2file("cannot open file (%s), errno=%d\n", path, -fd);
        errno = -fd;
        return -1;
    }
    return fd;
}

int mmc_open(const char *path)
{
    // Opening over a stored descriptor would leak it, and with it data
    // that was never flushed to the medium: a device that cannot keep what
    // was written to it is not silently left behind.
    if (int ret = mmc_release(); ret < 0) {
        log2file("cannot open file (%s): the device open before failed to flush, errno=%d\n", path, -ret);
        return ret;
    }
    int fd = global_mmc_open(path);
    const int err = errno;
    mmc_fd = fd >= 0 ? fd : -1;
    snprintf(open_path, sizeof open_path, "%s", fd >= 0 ? path : "");
    errno = err;
    return fd;
}

void global_mmc_blkfls_buf(int fd)
{
    if (ioctl(fd, BLKFLSBUF, 0) < 0)
        log2file("\t\tmmc_blkfls_buf failed\n");
}

int global_mmc_release(int fd)
{
    if (fd < 0)
        return 0;
    // What went through the page cache reaches the medium only here: a
    // device that cannot take it (a full backing file, a worn card) says
    // so in the flush or the close, and nowhere else.
    int ret = 0;
    // EINVAL and EROFS: a file of a kind that has nothing to flush (a
    // character device); everything else is a write the medium refused.
    if (fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
        ret = -errno;
        log2file("\t\tfdatasync failed, errno=%d\n", -ret);
    }
    global_mmc_blkfls_buf(fd);
    if (close(fd) != 0 && ret == 0) {
        ret = -errno;
        log2file("\t\tclose failed, errno=%d\n", -ret);
    }
    return ret;
}

int mmc_release()
{
    if (mmc_fd < 0)
        return 0;
    int ret = 0;
    if (direct_fd >= 0 && close(direct_fd) != 0) {
        ret = -errno;
        log2file("\t\tclose failed, errno=%d\n", -ret);
    }
    direct_fd = -1;
    mmc_close_direct();
    open_path[0] = '\0';
    int fd = mmc_fd;
    mmc_fd = -1;
    const int released = global_mmc_release(fd);
    return ret < 0 ? ret : released;
}

int global_mmc_write(int fd, const char *path, int64_t offset, int64_t length, const void *buf)
{
    if (lseek(fd, offset, SEEK_SET) < 0) {
        log2file("cannot seek file (%s, %lld), errno=%d\n", path, static_cast<long long>(offset), errno);
        return -1;
    }
    if (!valid_length(length))
        return -1;
    return static_cast<int>(write(fd, buf, static_cast<size_t>(length)));
}

int mmc_write(const char *path, int64_t offset, int64_t length, const void *buf)
{
    return global_mmc_write(mmc_fd, path, offset, length, buf);
}

int mmc_write_direct(const char *, int64_t offset, int64_t length, const void *buf)
{
    if (mmc_fd < 0 || !valid_length(length) || offset < 0)
        return -1;
    if (direct_usable(offset, length, buf)) {
        ssize_t put = pwrite(direct_fd, buf, static_cast<size_t>(length), offset);
        if (put >= 0 || errno != EINVAL)
            return static_cast<int>(put);
        // Refused after all (a file system with rules of its own): the
        // cached way for the rest of the transfer.
        mmc_close_direct();
        direct_tried = true;
    }
    return static_cast<int>(pwrite_cached(mmc_fd, buf, static_cast<size_t>(length), offset));
}

int mmc_write_zeroes(const char *path, int64_t offset, int64_t length, const void *zeros)
{
    if (mmc_fd < 0 || !valid_length(length) || offset < 0)
        return -1;
    if (zeroing_usable && offset % 512 == 0 && length % 512 == 0) {
        struct stat st;
        int ret = -1;
        if (fstat(mmc_fd, &st) == 0 && S_ISBLK(st.st_mode)) {
            uint64_t range[2] = {static_cast<uint64_t>(offset), static_cast<uint64_t>(length)};
            ret = ioctl(mmc_fd, BLKZEROOUT, range);
        } else if (fstat(mmc_fd, &st) == 0 && S_ISREG(st.st_mode)) {
            ret = fallocate(mmc_fd, FALLOC_FL_ZERO_RANGE, offset, length);
        }
        if (ret == 0)
            return static_cast<int>(length);
        zeroing_usable = false; // not here: written for the rest of the transfer
    }
    return mmc_write_direct(path, offset, length, zeros);
}

void mmc_start_writeback(int64_t offset, int64_t length)
{
    if (mmc_fd >= 0 && offset >= 0 && length > 0)
        sync_file_range(mmc_fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

bool mmc_is_block_device()
{
    struct stat st;
    return mmc_fd >= 0 && fstat(mmc_fd, &st) == 0 && S_ISBLK(st.st_mode);
}

void mmc_close_direct()
{
    if (direct_fd >= 0)
        close(direct_fd);
    direct_fd = -1;
    direct_tried = false;
    zeroing_usable = true;
}

namespace
{
int read_at(const char *path, int64_t offset, int64_t length, void *buf, bool read_ahead)
{
    int ret = test_access(path);
    if (ret < 0)
        return ret;
    if (!valid_length(length))
        return -1;
    int fd = disk_open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    if (!read_ahead)
        posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    ret = -1;
    if (lseek(fd, offset, SEEK_SET) >= 0)
        ret = static_cast<int>(read(fd, buf, static_cast<size_t>(length)));
    close(fd);
    return ret;
}
} // namespace

int global_mmc_read(const char *path, int64_t offset, int64_t length, void *buf)
{
    return read_at(path, offset, length, buf, true);
}

int mmc_read_piece(const char *path, int64_t offset, int64_t length, void *buf)
{
    return read_at(path, offset, length, buf, false);
}

int mmc_read(const char *path, int64_t offset, int64_t length, void *buf)
{
    return global_mmc_read(path, offset, length, buf);
}

void mmc_set_discard_step(int64_t bytes)
{
    discard_step = bytes > 0 ? bytes : default_discard_step;
}

int mmc_discard(const char *, int64_t start, int64_t length, const char *name, int step_count, int step_index,
                discard_progress_fn progress)
{
    const int64_t step = discard_step;
    const int64_t steps = length / step;
    int64_t cur = start;
    int64_t left = length;
    int ret = 0;
    int err = 0;
    int percent = 0;
    // A failure is logged with the whole range asked for.
    const auto discard = [&](int64_t from, int64_t bytes) {
        uint64_t range[2] = {static_cast<uint64_t>(from), static_cast<uint64_t>(bytes)};
        const int r = ioctl(mmc_fd, BLKDISCARD, range);
        if (r < 0) {
            err = errno;
            log2file("\t\t[%s] ioctl BLKDISCARD failed, start: %lld,  len: %lld \n", name,
                     static_cast<long long>(start), static_cast<long long>(length));
        }
        return r;
    };

    for (int64_t i = 0; i < steps; ++i) {
        ret = discard(cur, step);
        if (ret < 0)
            break;
        cur += step;
        left -= step;
        percent = static_cast<int>(static_cast<float>(i) * 100.0f / static_cast<float>(steps));
        if (progress)
            progress(name, step_count, step_index, 0, percent);
    }
    if (percent > 0 && progress)
        progress(name, step_count, step_index, 0, 100);

    // A failed step ends the discard: a later request that succeeds must not
    // hide it.
    if (left > 0 && ret == 0)
        ret = discard(cur, left);

    log2file("\t\t[%s] mmc_discard finish, ret=%d, start: %lld,  len: %lld \n", name, ret,
             static_cast<long long>(start), static_cast<long long>(length));
    if (progress)
        progress(name, step_count, step_index, 1, 0);
    // The caller tells a device without discard support from a failure.
    if (ret < 0)
        errno = err;
    return ret;
}

int mmc_rrpart(const char *)
{
    const int rc = ioctl(mmc_fd, BLKRRPART, 0);
    // While the job's claim holds the disk exclusively, the kernel takes the
    // request only through that open.
    if (rc < 0 && errno == EBUSY) {
        const int claimed = target_claim_reread_partitions(mmc_fd);
        if (claimed == 0 || errno != ENOENT)
            return claimed;
        errno = EBUSY;
    }
    return rc;
}

int64_t get_disk_capacity(const char *path, int *is_blkdev, int *sector_size)
{
    int fd = disk_open(path, O_RDONLY);
    if (fd < 0) {
        log2file("Fail, open %s\n", path);
        return -1;
    }
    const int64_t sectors = disk_capacity_of_fd(fd, is_blkdev, sector_size);
    close(fd);
    return sectors;
}

int64_t disk_capacity_of_fd(int fd, int *is_blkdev, int *sector_size)
{
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) == 0) {
        if (is_blkdev)
            *is_blkdev = 1;
        if (sector_size) {
            int ss = 0;
            if (ioctl(fd, BLKSSZGET, &ss) == 0)
                *sector_size = ss;
        }
    } else {
        if (is_blkdev)
            *is_blkdev = 0;
        struct stat st;
        bytes = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    }
    return static_cast<int64_t>(bytes / 512);
}

int file_test(const char *path)
{
    if (!path)
        return -2;
    return test_access(path);
}
