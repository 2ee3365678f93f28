/*
 * Finds the bsg node of the UFS host, builds query requests for it and sends them with the SG_IO
 * ioctl. A caller gets the node's path from bsg_find_device, opens it, fills the request with
 * prepare_upiu and passes both to send_bsg_scsi_trs. The ioctl is reached through one shared,
 * atomic function pointer, so bsg_set_sg_io can put another function in its place.
 */
#include "engine/scsi_bsg_util.h"

#include "board/seams.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <dirent.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>

namespace
{
const char BSG_DIR[] = "/dev/bsg";
const char UFS_BSG_NAME[] = "ufs-bsg";

int real_sg_io(int fd, struct sg_io_v4 *hdr)
{
    return ioctl(fd, SG_IO, hdr);
}

std::atomic<bsg_sg_io_fn> sg_io_call{real_sg_io};
} // namespace

// A null fn puts the real ioctl back, so the pointer that send_bsg_scsi_trs calls is never null.
void bsg_set_sg_io(bsg_sg_io_fn fn)
{
    sg_io_call.store(fn ? fn : real_sg_io);
}

void print_error(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("Err: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
}

// Takes the first entry whose name contains "ufs-bsg", in readdir order, and reads the host number
// from what follows: "ufs-bsg1" gives 1, and a name without digits there gives 0. *host is set
// only on success.
int bsg_find_device(char *path, size_t len, int *host)
{
    DIR *dir = opendir(seam_path(BSG_DIR).c_str());
    if (!dir) {
        print_error("Directory cannot be opened!");
        return -ENODEV;
    }
    int ret = -ENODEV;
    while (const dirent *entry = readdir(dir)) {
        const char *found = strstr(entry->d_name, UFS_BSG_NAME);
        if (!found)
            continue;
        int n = snprintf(path, len, "%s/%s", BSG_DIR, entry->d_name);
        // snprintf returns the length it needed without the terminator, so a result equal to len
        // already means a cut path.
        if (n < 0 || size_t(n) >= len) {
            ret = -ENAMETOOLONG;
            break;
        }
        const char *digits = found + strlen(UFS_BSG_NAME);
        int number = 0;
        std::from_chars(digits, digits + strlen(digits), number);
        *host = number;
        ret = 0;
        break;
    }
    closedir(dir);
    return ret;
}

void prepare_upiu(ufs_bsg_request *req, uint8_t query_func, uint16_t data_len, uint8_t opcode, uint8_t idn,
                  uint8_t index, uint8_t sel)
{
    ufs_put_host32(req->msgcode, UFS_BSG_MSG_QUERY_REQ);
    ufs_query_upiu &u = req->upiu_req;
    u.transaction_type = UPIU_TRANSACTION_QUERY_REQ;
    u.flags = 0;
    u.lun = 0;
    u.task_tag = 0;
    u.command_set_type = 0;
    u.query_function = query_func;
    u.response = 0;
    u.status = 0;
    u.ehs_length = 0;
    u.device_information = 0;
    // The data length goes into the request twice, here for the segment and below in the query
    // fields, both big-endian.
    ufs_put_be16(u.data_segment_length, data_len);
    u.opcode = opcode;
    u.idn = idn;
    u.index = index;
    u.selector = sel;
    memset(u.reserved_osf, 0, sizeof u.reserved_osf);
    ufs_put_be16(u.length, data_len);
    memset(u.reserved, 0, sizeof u.reserved);
}

int send_bsg_scsi_trs(int fd, ufs_bsg_request *request_buff, ufs_bsg_reply *reply_buff, uint32_t req_buf_len,
                      uint32_t reply_buf_len, uint32_t data_len, uint8_t *data_buf, bool write)
{
    if (!request_buff || !reply_buff) {
        print_error("%s: wrong parameters", __func__);
        return -EINVAL;
    }
    if (data_len && !data_buf) {
        print_error("%s: data_buf is NULL", __func__);
        return -EINVAL;
    }

    sg_io_v4 hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.guard = 'Q';
    hdr.protocol = BSG_PROTOCOL_SCSI;
    hdr.subprotocol = BSG_SUB_PROTOCOL_SCSI_TRANSPORT;
    hdr.request_len = req_buf_len;
    hdr.request = uintptr_t(request_buff);
    hdr.max_response_len = reply_buf_len;
    hdr.response = uintptr_t(reply_buff);
    // A transfer has one direction: dout for a write, din for a read. With data_len 0 both stay
    // zero from the memset, and the command carries no data.
    if (data_len) {
        if (write) {
            hdr.dout_xfer_len = data_len;
            hdr.dout_xferp = uintptr_t(data_buf);
        } else {
            hdr.din_xfer_len = data_len;
            hdr.din_xferp = uintptr_t(data_buf);
        }
    }

    bsg_sg_io_fn call = sg_io_call.load();
    int ret;
    do {
        ret = call(fd, &hdr);
    } while (ret < 0 && (errno == EINTR || errno == EAGAIN));

    // The ioctl itself can succeed while the command failed, so a nonzero info is an error
    // whatever ret says.
    if (hdr.info) {
        print_error("Command fail with status %x ", hdr.info);
        return -EINVAL;
    }
    return ret < 0 ? -1 : ret;
}
