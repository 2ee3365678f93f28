/*
 * Builds UFS query requests and SCSI buffer commands as raw bytes and sends them through a bsg
 * node with SG_IO. Queries, filled by prepare_upiu and sent by send_bsg_scsi_trs, and buffer
 * commands, sent by send_buffer_command, meet in bsg_sg_io, which fills the version-4 header and
 * calls the function held in sg_io_call. That pointer is the one state shared between calls. File
 * descriptors and buffers stay the caller's.
 */
#include "engine/ufs/scsi_bsg_util.h"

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

// Issues one SCSI request through the bsg node, again while the kernel asks
// for that; hdr holds the kernel's answer afterwards. The result and errno
// of the last SG_IO call.
int bsg_sg_io(int fd, sg_io_v4 &hdr, uint32_t subprotocol, void *request, uint32_t request_len, void *response,
              uint32_t response_len, uint8_t *data, uint32_t data_len, bool write)
{
    // A zero length means no transfer in that direction, and send_bsg_scsi_trs reads hdr.info even
    // after a failed call, so no field may start out undefined.
    memset(&hdr, 0, sizeof hdr);
    hdr.guard = 'Q';
    hdr.protocol = BSG_PROTOCOL_SCSI;
    hdr.subprotocol = subprotocol;
    hdr.request_len = request_len;
    hdr.request = uintptr_t(request);
    hdr.max_response_len = response_len;
    hdr.response = uintptr_t(response);
    if (data_len) {
        if (write) {
            hdr.dout_xfer_len = data_len;
            hdr.dout_xferp = uintptr_t(data);
        } else {
            hdr.din_xfer_len = data_len;
            hdr.din_xferp = uintptr_t(data);
        }
    }

    // Loaded once, so that every retry of this request goes to the same function even if
    // bsg_set_sg_io runs meanwhile.
    bsg_sg_io_fn call = sg_io_call.load();
    int ret;
    do {
        ret = call(fd, &hdr);
    } while (ret < 0 && (errno == EINTR || errno == EAGAIN));
    return ret;
}
} // namespace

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
        // The stored path leaves out the system root, so the caller must pass it through seam_path
        // before opening it.
        int n = snprintf(path, len, "%s/%s", BSG_DIR, entry->d_name);
        // snprintf returns the full length without the final zero, so n equal to len already means
        // a cut name: "/dev/bsg/ufs-bsg0" has 17 characters and needs len 18. host is not set in
        // that case.
        if (n < 0 || size_t(n) >= len) {
            ret = -ENAMETOOLONG;
            break;
        }
        const char *digits = found + strlen(UFS_BSG_NAME);
        // from_chars leaves number alone when no digit follows, so "ufs-bsg1" gives host 1 and a
        // bare "ufs-bsg" gives host 0.
        int number = 0;
        std::from_chars(digits, digits + strlen(digits), number);
        *host = number;
        ret = 0;
        break;
    }
    closedir(dir);
    return ret;
}

// Sets every field of the request except value, which keeps what the caller put there, so a
// request without a value should start zeroed. data_len goes into both the segment length and the
// query's own length field.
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
    const int ret = bsg_sg_io(fd, hdr, BSG_SUB_PROTOCOL_SCSI_TRANSPORT, request_buff, req_buf_len, reply_buff,
                              reply_buf_len, data_buf, data_len, write);
    // info is looked at before the call's own result, so a nonzero value gives -EINVAL even when
    // the call failed too. The response code inside reply_buff is left for the caller to read.
    if (hdr.info) {
        print_error("Command fail with status %x ", hdr.info);
        return -EINVAL;
    }
    return ret < 0 ? -1 : ret;
}

int scsi_prepare_buffer_cdb(uint8_t *cdb, uint8_t opcode, uint8_t mode, uint8_t buf_id, uint32_t offset,
                            uint32_t length)
{
    if (offset > 0xFFFFFFu || length > 0xFFFFFFu)
        return -EINVAL;
    memset(cdb, 0, SCSI_BUFFER_CDB_LEN);
    cdb[0] = opcode;
    cdb[1] = mode & 0x1F;
    cdb[2] = buf_id;
    // Most significant byte first: offset 0x012345 becomes 0x01, 0x23, 0x45 in bytes 3 to 5.
    cdb[3] = uint8_t(offset >> 16);
    cdb[4] = uint8_t(offset >> 8);
    cdb[5] = uint8_t(offset);
    cdb[6] = uint8_t(length >> 16);
    cdb[7] = uint8_t(length >> 8);
    cdb[8] = uint8_t(length);
    return 0;
}

namespace
{
int send_buffer_command(int fd, uint8_t opcode, uint8_t *buf, uint8_t mode, uint8_t buf_id, uint32_t offset,
                        uint32_t len)
{
    if (len && !buf) {
        print_error("%s: data_buf is NULL", __func__);
        return -EINVAL;
    }
    uint8_t cdb[SCSI_BUFFER_CDB_LEN];
    if (scsi_prepare_buffer_cdb(cdb, opcode, mode, buf_id, offset, len) != 0) {
        print_error("%s: offset 0x%x or length 0x%x beyond 24 bits", __func__, offset, len);
        return -EINVAL;
    }
    uint8_t sense[SCSI_SENSE_LEN] = {};
    sg_io_v4 hdr;
    const int ret = bsg_sg_io(fd, hdr, BSG_SUB_PROTOCOL_SCSI_CMD, cdb, sizeof cdb, sense, sizeof sense, buf, len,
                              opcode == SCSI_WRITE_BUFFER);
    if (ret < 0) {
        print_error("%s: SG_IO failed, errno %d", __func__, errno);
        return -1;
    }
    // A successful SG_IO does not mean that the command succeeded; its outcome is in these fields.
    // The sense key is taken from sense byte 2 if the answer reached that far, and printed as 0
    // otherwise.
    if (hdr.device_status || hdr.transport_status || hdr.driver_status) {
        print_error("SCSI command 0x%02x failed: status 0x%x, transport 0x%x, driver 0x%x, sense key 0x%x", opcode,
                    hdr.device_status, hdr.transport_status, hdr.driver_status,
                    hdr.response_len > 2 ? sense[2] & 0x0F : 0);
        return -EIO;
    }
    return 0;
}
} // namespace

int scsi_write_buffer(int fd, const uint8_t *buf, uint8_t mode, uint8_t buf_id, uint32_t offset, uint32_t len)
{
    // The kernel only reads from an outgoing buffer.
    return send_buffer_command(fd, SCSI_WRITE_BUFFER, const_cast<uint8_t *>(buf), mode, buf_id, offset, len);
}

int scsi_read_buffer(int fd, uint8_t *buf, uint8_t mode, uint8_t buf_id, uint32_t offset, uint32_t len)
{
    return send_buffer_command(fd, SCSI_READ_BUFFER, buf, mode, buf_id, offset, len);
}

int ufs_prepare_command_upiu(uint8_t *upiu, uint8_t flags, uint8_t lun, uint8_t task_tag, uint32_t expected_len,
                             const uint8_t *cdb, size_t cdb_len)
{
    if (cdb_len > UPIU_CDB_MAX_LEN || (cdb_len && !cdb))
        return -EINVAL;
    // Clearing all 32 bytes first gives a short CDB its padding: a 10-byte one fills bytes 16 to
    // 25 and leaves 26 to 31 at 0.
    memset(upiu, 0, UPIU_HEADER_LEN);
    upiu[0] = UPIU_TRANSACTION_COMMAND;
    upiu[1] = flags;
    upiu[2] = lun;
    upiu[3] = task_tag;
    // Command set 0 (SCSI), no extra header segments, no data segment:
    // the data travel in their own transfer.
    ufs_put_be32(upiu + 12, expected_len);
    if (cdb_len)
        memcpy(upiu + 16, cdb, cdb_len);
    return 0;
}
