#include "engine/rockchip/idbloader.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"
#include "engine/tables/part.h"
#include "engine/rockchip/rkimage.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// The built-in images in the order the SoC names are matched.
struct builtin_image {
    const char *soc;
    const unsigned char *const *data;
    const uint32_t *len;
    const unsigned char *test_data;
    uint32_t test_len;
};

builtin_image builtin_images[] = {
    {"RK3328", &rk3328_idbloader_img, &rk3328_idbloader_img_len, nullptr, 0},
    {"RK3399", &rk3399_idbloader_img, &rk3399_idbloader_img_len, nullptr, 0},
    {"RK3568", &rk3568_idbloader_img, &rk3568_idbloader_img_len, nullptr, 0},
    {"RK3588", &rk3588_idbloader_img, &rk3588_idbloader_img_len, nullptr, 0},
    {"RK3576", &rk3576_idbloader_img, &rk3576_idbloader_img_len, nullptr, 0},
    {"RK3528", &rk3528_idbloader_img, &rk3528_idbloader_img_len, nullptr, 0},
};

builtin_image *find_builtin(const char *soc)
{
    if (!soc)
        return nullptr;
    for (auto &image : builtin_images)
        if (strcasecmp(image.soc, soc) == 0)
            return &image;
    return nullptr;
}

// A cancelled writer gives the device up, as every writer does.
int abandon_transfer(int ret)
{
    if (ret == -ECANCELED)
        mmc_release();
    stream_release();
    return ret;
}

// Reads exactly n bytes of the stream into buf, in as many reads as the
// chunk size needs.
int read_whole(unsigned char *buf, int64_t n)
{
    int64_t done = 0;
    while (done < n) {
        int got = stream_read(buf + done, n - done);
        if (got == -ECANCELED)
            return got;
        if (got <= 0)
            return -1;
        done += got;
    }
    return 0;
}

// One write of a whole block to the open device; a short write is a failure.
int write_block(const char *dev, int64_t offset, int64_t len, unsigned char *buf)
{
    if (stream_cancel_requested())
        return -ECANCELED;
    return mmc_write(dev, offset, len, buf) == len ? 0 : -1;
}

// The blocks are built in the transfer buffer, which is always big enough.
static_assert(STREAM_BUFFER_EXTRA >= RK_IDB_BLOCK_LEN && STREAM_BUFFER_EXTRA >= RK_PARM_BLOCK_LEN);

// Reads the whole file into the start of a zeroed block of the stream's
// buffer and writes the block `copies` times, one every block length from
// the offset; `wrap` turns the file into the block first.
int write_copies(const char *dev, int64_t offset, int64_t file_size, int64_t block_len, int copies,
                 void (*wrap)(unsigned char *block, int64_t file_size))
{
    unsigned char *block = stream_buffer();
    memset(block, 0, static_cast<size_t>(block_len));
    int ret = read_whole(block, file_size);
    if (ret < 0)
        return ret;
    log2file(">     ");
    if (wrap)
        wrap(block, file_size);
    for (int i = 0; i < copies; i++) {
        ret = write_block(dev, offset + i * block_len, block_len, block);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void build_parm_block(unsigned char *block, int64_t file_size)
{
    rkimg_build_parameter(block, static_cast<int>(file_size));
}

// The load size of a generated header: the header and the loader, in whole
// 8 KiB.
int64_t second_stage_load_size(int64_t file_size)
{
    return (file_size + 0x21FF) & ~static_cast<int64_t>(0x1FFF);
}

// Room a second-stage loader needs: a file without its boot header gets a
// generated one in front of it.
int second_stage_fits(bool has_header, int64_t part_size, int64_t file_size)
{
    if (file_size < NSIH_LEN)
        return -EINVAL;
    const int64_t load_size = second_stage_load_size(file_size);
    const int64_t needed = has_header ? file_size : file_size + NSIH_LEN;
    if (needed > part_size || (!has_header && load_size > UINT32_MAX))
        return -EFBIG;
    return 0;
}

} // namespace

int write_2nd_boot_check(int64_t part_size, FILE *file, int64_t file_size)
{
    unsigned char block[NSIH_LEN];
    if (file_size < NSIH_LEN)
        return -EINVAL;
    // pread leaves the stream where it was.
    if (pread(fileno(file), block, sizeof block, 0) != static_cast<ssize_t>(sizeof block))
        return -EINVAL;
    return second_stage_fits(memcmp(block + NSIH_SIGNATURE_OFFSET, "NSIH", 4) == 0, part_size, file_size);
}

int write_rk_idb_check(int64_t part_size, int64_t file_size)
{
    if (file_size < 0)
        return -EINVAL;
    return part_size < RK_IDB_AREA_MIN || file_size > RK_IDB_BLOCK_LEN ? -EFBIG : 0;
}

int write_rk_parm_check(int64_t part_size, int64_t file_size)
{
    if (file_size < 0)
        return -EINVAL;
    return part_size < RK_PARM_COPIES * RK_PARM_BLOCK_LEN || file_size > RK_PARM_TEXT_MAX ? -EFBIG : 0;
}

int write_2nd_boot(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                   const char *image_name, const char *part_name, int step_count, int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    int ret = stream_init(file, file_size);
    if (ret < 0)
        return ret;

    // The generated header and the loader's first 512 bytes go out as one
    // write.
    unsigned char head[2 * NSIH_LEN] = {};
    unsigned char *block = head + NSIH_LEN;
    ret = read_whole(block, NSIH_LEN);
    if (ret < 0)
        return abandon_transfer(ret);

    const bool has_header = memcmp(block + NSIH_SIGNATURE_OFFSET, "NSIH", 4) == 0;
    if (second_stage_fits(has_header, part_size, file_size) < 0)
        return abandon_transfer(-1);
    const int64_t load_size = second_stage_load_size(file_size);
    log2file(">     ");

    unsigned char *first = has_header ? block : head;
    const int64_t first_len = has_header ? NSIH_LEN : 2 * NSIH_LEN;
    if (!has_header) {
        part_put_le32(head + NSIH_LOAD_SIZE_OFFSET, static_cast<uint32_t>(load_size));
        part_put_le32(head + NSIH_LOAD_ADDR_OFFSET, NSIH_LOAD_ADDR);
        part_put_le32(head + NSIH_LAUNCH_ADDR_OFFSET, NSIH_LOAD_ADDR);
        head[NSIH_BOOT_PORT_OFFSET] = NSIH_BOOT_PORT;
        memcpy(head + NSIH_SIGNATURE_OFFSET, "NSIH", 4);
    }
    ret = write_block(dev, offset, first_len, first);
    if (ret < 0)
        return abandon_transfer(ret);
    stream_show_stat();
    ret = ext4_write_raw(dev, offset + first_len, file_size - NSIH_LEN);
    return stream_finish(ret, true);
}

int write_rk_idb(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                 const char *image_name, const char *part_name, int step_count, int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    if (write_rk_idb_check(part_size, file_size) < 0)
        return -1;
    int ret = stream_init(file, file_size);
    if (ret < 0)
        return ret;
    ret = write_copies(dev, offset, file_size, RK_IDB_BLOCK_LEN, 2, nullptr);
    return ret < 0 ? abandon_transfer(ret) : stream_finish(ret, false);
}

int write_rk_parm(const char *dev, int64_t offset, int64_t part_size, FILE *file, int64_t file_size,
                  const char *image_name, const char *part_name, int step_count, int step_index)
{
    stream_set_labels(image_name, part_name, step_count, step_index);
    if (write_rk_parm_check(part_size, file_size) < 0)
        return -1;
    int ret = stream_init(file, file_size);
    if (ret < 0)
        return ret;
    ret = write_copies(dev, offset, file_size, RK_PARM_BLOCK_LEN, RK_PARM_COPIES, build_parm_block);
    return ret < 0 ? abandon_transfer(ret) : stream_finish(ret, false);
}

int gen_idbloader_img(const char *soc, const char *path)
{
    const builtin_image *image = find_builtin(soc);
    if (!image)
        return -1;
    const unsigned char *data = image->test_data ? image->test_data : *image->data;
    const uint32_t len = image->test_data ? image->test_len : *image->len;
    if (!data || len == 0) {
        log2file("the idbloader image of %s is not built in\n", image->soc);
        return -1;
    }

    // Replacing the file rather than writing into it: a link or a second
    // name of another file at the path must not carry the loader elsewhere.
    // Only a file or a link is replaced; anything else there stays.
    struct stat st;
    if (!path)
        return -2;
    if (lstat(path, &st) == 0 && ((!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) || unlink(path) != 0))
        return -2;
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return -2;
    int ret = write_all(fd, data, len);
    if (close(fd) != 0)
        ret = -1;
    if (ret < 0) {
        // A cut loader must not be found and written later.
        unlink(path);
        return -3;
    }
    return 0;
}

void idbloader_set_image(const char *soc, const unsigned char *data, uint32_t len)
{
    builtin_image *image = find_builtin(soc);
    if (!image)
        return;
    image->test_data = data;
    image->test_len = data ? len : 0;
}
