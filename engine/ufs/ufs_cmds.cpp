/*
 * Builds UFS query requests, sends them over the open descriptor fd and turns the outcome into 0
 * or a negative code. The descriptor and attribute calls differ in function code, opcode and
 * lengths, and share bsg_query_rq, which checks the transport first and the device's own response
 * second. Descriptors travel in the caller's data buffer, attribute values inside the request and
 * reply. Both req and rep belong to the caller.
 */
#include "engine/ufs/ufs_cmds.h"

#include <cerrno>

namespace
{
// Indexed by the low four bits of the response code: 0xF6 selects entry 6, 0xFF entry 15.
const char *const query_response_text[16] = {
    "Success",
    "Reserved1",
    "Reserved2",
    "Reserved3",
    "Reserved4",
    "Reserved5",
    "Parameter not readable",
    "Parameter not written",
    "Parameter already written",
    "Invalid LENGTH",
    "Invalid value",
    "Invalid SELECTOR",
    "Invalid INDEX",
    "Invalid IDN",
    "Invalid OPCODE",
    "General failure",
};

// bLength values the standard defines per descriptor (versions 2.1 and 3.1);
// no lengths listed means any length is taken.
struct desc_kind {
    const char *name;
    uint8_t lengths[2];
};
// The position is the descriptor IDN, so the reserved entries must stay: they keep Geometry at 7.
const desc_kind desc_kinds[] = {
    {"Device", {64, 89}},  {"Config", {144, 230}}, {"Unit", {35, 45}}, {"RFU0", {}},
    {"Interconnect", {6}}, {"String", {}},         {"RFU1", {}},       {"Geometry", {72, 87}},
    {"Power", {98}},       {"Health", {37, 45}},   {"Unknown", {18}},
};

bool desc_length_accepted(uint8_t idn, uint8_t len, const char **name)
{
    // IDNs from 11 up have no entry: they pass, and *name keeps what the caller put there.
    if (idn >= sizeof desc_kinds / sizeof desc_kinds[0])
        return true;
    const desc_kind &kind = desc_kinds[idn];
    *name = kind.name;
    if (!kind.lengths[0])
        return true;
    // A missing second length is stored as 0, so it is tested first; otherwise a bLength of 0
    // would pass for Power.
    return len == kind.lengths[0] || (kind.lengths[1] && len == kind.lengths[1]);
}
} // namespace

int bsg_query_rq(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t query_func, uint8_t opcode, uint8_t idn,
                 uint8_t index, uint8_t sel, uint16_t write_len, uint16_t read_len, uint8_t *data_buf)
{
    // A nonzero write_len makes the request a write; attribute requests pass 0 for both lengths
    // and no buffer.
    const uint16_t data_len = write_len ? write_len : read_len;
    prepare_upiu(req, query_func, data_len, opcode, idn, index, sel);
    int rc = send_bsg_scsi_trs(fd, req, rep, BSG_REQUEST_LEN, BSG_REPLY_LEN, data_len, data_buf, write_len != 0);
    if (rc) {
        print_error("%s: query failed, status %d idn: %d, i: %d, s: %d", __func__, rc, idn, index, sel);
        return -1;
    }
    const uint8_t response = rep->upiu_rsp.response;
    if (response) {
        print_error("%s, for idn 0x%02x", query_response_text[response & 0x0F], idn);
        return -1;
    }
    return 0;
}

int bsg_read_desc(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint16_t length,
                  uint8_t *buf)
{
    int rc = bsg_query_rq(fd, req, rep, UPIU_QUERY_FUNC_STANDARD_READ_REQUEST, UPIU_QUERY_OPCODE_READ_DESC, idn, index,
                          0, 0, length, buf);
    if (rc)
        return rc;
    const char *name = "";
    // Judges the bLength byte now in buf, not the length asked for; a rejected descriptor stays in
    // buf.
    if (!desc_length_accepted(idn, buf[0], &name)) {
        print_error("Unofficial %s desc size, len = 0x%x", name, buf[0]);
        return -ENOENT;
    }
    return 0;
}

int bsg_write_desc(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint16_t length,
                   uint8_t *buf)
{
    return bsg_query_rq(fd, req, rep, UPIU_QUERY_FUNC_STANDARD_WRITE_REQUEST, UPIU_QUERY_OPCODE_WRITE_DESC, idn, index,
                        0, length, 0, buf);
}

int bsg_read_attr(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint8_t sel,
                  uint32_t *value)
{
    // Refused before anything is sent, without a message; *value is set only on success.
    if (idn > QUERY_ATTR_IDN_MAX)
        return -1;
    int rc = bsg_query_rq(fd, req, rep, UPIU_QUERY_FUNC_STANDARD_READ_REQUEST, UPIU_QUERY_OPCODE_READ_ATTR, idn, index,
                          sel, 0, 0, nullptr);
    if (rc)
        return rc;
    *value = ufs_get_be32(rep->upiu_rsp.value);
    return 0;
}

int bsg_write_attr(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint8_t sel,
                   uint32_t value)
{
    if (idn > QUERY_ATTR_IDN_MAX)
        return -1;
    // Stored before the call, since bsg_query_rq also sends the request.
    ufs_put_be32(req->upiu_req.value, value);
    return bsg_query_rq(fd, req, rep, UPIU_QUERY_FUNC_STANDARD_WRITE_REQUEST, UPIU_QUERY_OPCODE_WRITE_ATTR, idn, index,
                        sel, 0, 0, nullptr);
}
