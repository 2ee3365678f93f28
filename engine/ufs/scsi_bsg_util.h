// The UFS host's bsg node: finding it, the query request and reply records
// that travel through it, and one SG_IO exchange with the version-4 header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <linux/bsg.h>

// Multi-byte UPIU and descriptor fields are big-endian; the bsg message code,
// result and payload length are in host order. Records are kept as bytes so
// that no field depends on the compiler's packing.
inline uint16_t ufs_get_be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}
inline uint32_t ufs_get_be32(const uint8_t *p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
inline uint64_t ufs_get_be64(const uint8_t *p)
{
    return (uint64_t(ufs_get_be32(p)) << 32) | ufs_get_be32(p + 4);
}
inline void ufs_put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void ufs_put_be32(uint8_t *p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline uint32_t ufs_get_host32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void ufs_put_host32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

// The query request/response UPIU as the kernel carries it (32 bytes).
struct ufs_query_upiu {
    uint8_t transaction_type;
    uint8_t flags;
    uint8_t lun;
    uint8_t task_tag;
    uint8_t command_set_type;
    uint8_t query_function;
    uint8_t response;
    uint8_t status;
    uint8_t ehs_length;
    uint8_t device_information;
    uint8_t data_segment_length[2]; // big-endian
    uint8_t opcode;
    uint8_t idn;
    uint8_t index;
    uint8_t selector;
    uint8_t reserved_osf[2];
    uint8_t length[2]; // big-endian
    uint8_t value[4];  // big-endian
    uint8_t reserved[8];
};

struct ufs_bsg_request {
    uint8_t msgcode[4]; // host order
    ufs_query_upiu upiu_req;
};

struct ufs_bsg_reply {
    uint8_t result[4];                // host order
    uint8_t reply_payload_rcv_len[4]; // host order
    ufs_query_upiu upiu_rsp;
};

static_assert(sizeof(ufs_query_upiu) == 32);
static_assert(sizeof(ufs_bsg_request) == 36);
static_assert(sizeof(ufs_bsg_reply) == 40);
static_assert(offsetof(ufs_bsg_request, upiu_req) + offsetof(ufs_query_upiu, data_segment_length) == 14);
static_assert(offsetof(ufs_bsg_request, upiu_req) + offsetof(ufs_query_upiu, opcode) == 16);
static_assert(offsetof(ufs_bsg_request, upiu_req) + offsetof(ufs_query_upiu, length) == 22);
static_assert(offsetof(ufs_bsg_request, upiu_req) + offsetof(ufs_query_upiu, value) == 24);
static_assert(offsetof(ufs_bsg_reply, upiu_rsp) + offsetof(ufs_query_upiu, response) == 14);
static_assert(offsetof(ufs_bsg_reply, upiu_rsp) + offsetof(ufs_query_upiu, length) == 26);
static_assert(offsetof(ufs_bsg_reply, upiu_rsp) + offsetof(ufs_query_upiu, value) == 28);

enum {
    UFS_BSG_MSG_QUERY_REQ = 0x16,
    UPIU_TRANSACTION_QUERY_REQ = 0x16,
    UPIU_QUERY_FUNC_STANDARD_READ_REQUEST = 0x01,
    UPIU_QUERY_FUNC_STANDARD_WRITE_REQUEST = 0x81,
    UPIU_QUERY_OPCODE_READ_DESC = 1,
    UPIU_QUERY_OPCODE_WRITE_DESC = 2,
    UPIU_QUERY_OPCODE_READ_ATTR = 3,
    UPIU_QUERY_OPCODE_WRITE_ATTR = 4,
    BSG_REQUEST_LEN = int(sizeof(ufs_bsg_request)),
    BSG_REPLY_LEN = int(sizeof(ufs_bsg_reply)),
};

// The SG_IO call on the bsg node; returns what ioctl returns, errno set on
// failure. Tests replace it with a simulated device.
typedef int (*bsg_sg_io_fn)(int fd, struct sg_io_v4 *hdr);
void bsg_set_sg_io(bsg_sg_io_fn fn); // nullptr restores the real ioctl

// "Err: ", the message and a newline on standard error.
void print_error(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Finds the first entry of /dev/bsg (under the system root) whose name holds
// "ufs-bsg"; stores "/dev/bsg/<name>" in path and the number after
// "ufs-bsg" in host. 0, or -ENODEV.
int bsg_find_device(char *path, size_t len, int *host);

void prepare_upiu(ufs_bsg_request *req, uint8_t query_func, uint16_t data_len, uint8_t opcode, uint8_t idn,
                  uint8_t index, uint8_t sel);

// One SG_IO exchange; 0, -1 when the call failed, -EINVAL on bad arguments or
// when the transport reports a failure status.
int send_bsg_scsi_trs(int fd, ufs_bsg_request *request_buff, ufs_bsg_reply *reply_buff, uint32_t req_buf_len,
                      uint32_t reply_buf_len, uint32_t data_len, uint8_t *data_buf, bool write);

// ---- SCSI commands through a logical unit's bsg node (/dev/bsg/H:C:T:L)

enum {
    SCSI_WRITE_BUFFER = 0x3B,
    SCSI_READ_BUFFER = 0x3C,
    SCSI_BUFFER_CDB_LEN = 10,
    SCSI_SENSE_LEN = 96,
    UPIU_TRANSACTION_COMMAND = 0x01,
    UPIU_CMD_FLAGS_WRITE = 0x20,
    UPIU_CMD_FLAGS_READ = 0x40,
    UPIU_HEADER_LEN = 32,
    UPIU_CDB_MAX_LEN = 16,
};

// The 10-byte WRITE BUFFER or READ BUFFER CDB: mode (low five bits),
// buffer id, 24-bit offset and 24-bit length, both big-endian. 0, or
// -EINVAL when the offset or length does not fit 24 bits.
int scsi_prepare_buffer_cdb(uint8_t *cdb, uint8_t opcode, uint8_t mode, uint8_t buf_id, uint32_t offset,
                            uint32_t length);
// Sends WRITE BUFFER with len bytes from buf, or READ BUFFER into buf, in
// one SG_IO exchange. 0; -EINVAL for bad arguments; -EIO when the device,
// the transport or the driver reports a failure (sense data printed);
// -1 when the call itself failed.
int scsi_write_buffer(int fd, const uint8_t *buf, uint8_t mode, uint8_t buf_id, uint32_t offset, uint32_t len);
int scsi_read_buffer(int fd, uint8_t *buf, uint8_t mode, uint8_t buf_id, uint32_t offset, uint32_t len);

// The 32-byte command UPIU that carries a CDB to logical unit lun: type
// 0x01, flags (UPIU_CMD_FLAGS_READ / _WRITE), LUN, task tag, command set 0,
// expected transfer length (big-endian) and the CDB zero-padded to 16
// bytes. 0, or -EINVAL for a CDB longer than 16 bytes.
int ufs_prepare_command_upiu(uint8_t *upiu, uint8_t flags, uint8_t lun, uint8_t task_tag, uint32_t expected_len,
                             const uint8_t *cdb, size_t cdb_len);
