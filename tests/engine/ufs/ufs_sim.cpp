/*
 * Stands in for a UFS device behind the SG_IO call, so that provisioning code can run without
 * hardware. Attaching a device installs a static hook, which passes each request to the device
 * attached last; there the request is checked, decoded, answered from maps of descriptors and
 * attributes, and logged. A configuration write changes the stored state, so later reads see it,
 * as they would on a real device. Tests prepare the state through the presets and setters, can
 * force errors at the transport or the response level, and afterwards compare the log and the
 * stored bytes.
 */
#include "tests/engine/ufs/ufs_sim.h"

#include "engine/ufs/scsi_bsg_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

namespace ufssim
{

namespace
{
// Not owned. The attached device must stay at its address until its destructor clears this
// pointer.
Device *current = nullptr;

void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

// Most significant byte first, as UFS descriptors store numbers: 1024 becomes 00 00 04 00.
void put_be32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// Request bytes (the kernel's UFS bsg request: message code, then the
// query request UPIU); the reply carries the UPIU four bytes further on.
enum {
    RQ_MSGCODE = 0,
    RQ_TRANSACTION = 4,
    RQ_FUNCTION = 9,
    RQ_DATA_SEGMENT_LEN = 14,
    RQ_OPCODE = 16,
    RQ_IDN = 17,
    RQ_INDEX = 18,
    RQ_SELECTOR = 19,
    RQ_LENGTH = 22,
    RQ_VALUE = 24,
    REQUEST_SIZE = 36,
    RP_RESULT = 0,
    RP_PAYLOAD_LEN = 4,
    // The reply's UPIU starts at 8 and the request's at 4, so the same field lies four bytes
    // later: the length is at 22 in the request and at 26 in the reply, the value at 24 and 28.
    RP_UPIU = 8,
    RP_RESPONSE = 14,
    RP_LENGTH = 26,
    RP_VALUE = 28,
    REPLY_SIZE = 40,
};

enum : uint8_t {
    RESP_NOT_WRITTEN = 0xF7,
    RESP_INVALID_LENGTH = 0xF9,
    RESP_INVALID_INDEX = 0xFC,
    RESP_INVALID_IDN = 0xFD,
    RESP_INVALID_OPCODE = 0xFE,
};

const int UNITS = 8;
} // namespace

uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would not fit a signed int.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

uint16_t be16(const uint8_t *p)
{
    return uint16_t((p[0] << 8) | p[1]);
}

// Builds a device with no geometry or units set yet. The configuration's size follows from the
// layout, 22 + 8 * 26 = 230 or 16 + 8 * 16 = 144, and both fit the single length byte at its
// start.
Device::Device(int header_len, int unit_len, int dev_len, int geo_len) : header_len(header_len), unit_len(unit_len)
{
    Bytes dev(dev_len), geo(geo_len), conf(header_len + UNITS * unit_len);
    dev[0] = uint8_t(dev_len);
    dev[1] = DESC_DEVICE;
    dev[6] = 1; // bNumberLU: the one unit a fresh device ships with
    put_be16(&dev[0x10], header_len == 22 ? 0x0310 : 0x0210);
    // Provisioning has to learn the layout from these two bytes, so a test can make them
    // contradict the configuration.
    dev[0x1A] = uint8_t(header_len);
    dev[0x1B] = uint8_t(unit_len);
    geo[0] = uint8_t(geo_len);
    geo[1] = DESC_GEOMETRY;
    conf[0] = uint8_t(conf.size());
    conf[1] = DESC_CONFIG;
    conf[5] = 1;    // bInitPowerMode
    conf[6] = 0x7F; // bHighPriorityLUN
    for (int i = 11; i < 16; ++i)
        conf[i] = uint8_t(0xA0 + i); // reserved header bytes a device may use
    for (int n = 0; n < UNITS; ++n)
        for (int i = 13; i < unit_len; ++i)
            conf[header_len + unit_len * n + i] = uint8_t(0x10 * n + i); // bytes that must survive
    descs[DESC_DEVICE] = dev;
    descs[DESC_GEOMETRY] = geo;
    descs[DESC_CONFIG] = conf;
    attrs = {{ATTR_BOOT_LUN_EN, 0}, {ATTR_REF_CLK_FREQ, 0}, {ATTR_CONF_DESCR_LOCK, 0}};
}

// Only an attached device removes the hook; destroying a copy that was never attached leaves the
// current one in place.
Device::~Device()
{
    if (attached) {
        bsg_set_sg_io(nullptr);
        current = nullptr;
    }
}

// The hook is a plain function without an object, so the device is passed through the file-level
// pointer. Call this once the device is in its final variable.
void Device::attach()
{
    current = this;
    attached = true;
    bsg_set_sg_io(&Device::sg_io);
}

void Device::set_geometry(const Geometry &g)
{
    Bytes &geo = descs[DESC_GEOMETRY];
    put_be32(&geo[0x04], uint32_t(g.raw_capacity >> 32));
    put_be32(&geo[0x08], uint32_t(g.raw_capacity));
    put_be32(&geo[0x0D], g.segment_size);
    geo[0x11] = g.au_size;
    geo[0x30] = g.enh1_factor;
    geo[0x31] = 0;
    // The 3.1 geometry has 87 bytes and the 2.1 one 72, so only the former has room for this
    // field, which ends at 0x53.
    if (geo.size() >= 0x53)
        put_be32(&geo[0x4F], g.wb_max_units);
}

// Writes the first 13 bytes of a unit block and leaves the filler after them alone.
void Device::set_unit(int n, const Unit &u)
{
    Bytes &conf = descs[DESC_CONFIG];
    uint8_t *p = &conf[header_len + unit_len * n];
    p[0] = u.enable;
    p[1] = u.boot_lun_id;
    p[2] = u.write_protect;
    p[3] = u.memory_type;
    put_be32(p + 4, u.alloc_units);
    p[8] = u.data_reliability;
    p[9] = u.block_size;
    p[10] = u.provisioning_type;
    put_be16(p + 11, u.context_capabilities);
    // Counted anew over all units, so the number in the device descriptor stays right when a unit
    // is enabled, disabled or set twice.
    int enabled = 0;
    for (int i = 0; i < UNITS; ++i)
        enabled += conf[header_len + unit_len * i] != 0;
    descs[DESC_DEVICE][6] = uint8_t(enabled);
}

// The flag is held in two descriptors; a configuration write through the hook keeps them equal in
// the same way.
void Device::set_boot_enable(uint8_t on)
{
    descs[DESC_CONFIG][3] = on;
    descs[DESC_DEVICE][8] = on;
}

// Takes the bytes as an argument so that a logged write can be decoded with this device's layout.
// at() throws if the block would start past the end, for example when no write was found.
Unit Device::unit(const Bytes &conf, int n) const
{
    const uint8_t *p = &conf.at(header_len + unit_len * n);
    return Unit{p[0], p[1], p[2], p[3], be32(p + 4), p[8], p[9], p[10], be16(p + 11)};
}

Device Device::ufs31(bool provisioned)
{
    Device d(22, 26, 89, 87);
    // 128 GiB raw, 4 MiB allocation units, enhanced memory at a factor of 3.
    d.set_geometry({268435456, 1024, 8, 3, 1024});
    // As shipped, LU0 holds the whole device: 268435456 / (1024 * 8) = 32768 units.
    d.set_unit(0, {1, 0, 0, 0, 32768, 0, 12, 0, 0});
    d.set_unit(6, {0, 0, 1, 2, 7, 1, 9, 3, 0x0102}); // not ours to touch
    d.descs[DESC_CONFIG][18] = 0x55;                 // stale shared WriteBooster size
    if (provisioned) {
        Bytes &c = d.descs[DESC_CONFIG];
        c[5] = 1;
        c[6] = 0x7F;
        c[16] = 1;
        c[17] = 1;
        put_be32(&c[18], 1024);
        d.set_boot_enable(1);
        // Replaces the shipped LU0 with what LU1 to LU3 leave: 32768 - 12.
        d.set_unit(0, {1, 0, 0, 0, 32756, 1, 12, 2, 0});
        d.set_unit(1, {1, 1, 0, 3, 3, 1, 12, 2, 0});
        d.set_unit(2, {1, 2, 0, 3, 3, 1, 12, 2, 0});
        d.set_unit(3, {1, 0, 0, 3, 6, 1, 12, 2, 0});
        d.attrs[ATTR_BOOT_LUN_EN] = 1;
        d.attrs[ATTR_REF_CLK_FREQ] = 1;
    }
    return d;
}

Device Device::ufs21(bool provisioned)
{
    Device d(16, 16, 64, 72);
    // 64 GiB raw, 4 MiB allocation units, enhanced memory at a factor of 1.
    d.set_geometry({134217728, 1024, 8, 1, 0});
    d.set_unit(0, {1, 0, 0, 0, 16384, 0, 12, 0, 0});
    if (provisioned) {
        d.set_boot_enable(1);
        d.set_unit(0, {1, 0, 0, 0, 16380, 1, 12, 2, 0});
        d.set_unit(1, {1, 1, 0, 3, 1, 1, 12, 2, 0});
        d.set_unit(2, {1, 2, 0, 3, 1, 1, 12, 2, 0});
        d.set_unit(3, {1, 0, 0, 3, 2, 1, 12, 2, 0});
        d.attrs[ATTR_BOOT_LUN_EN] = 1;
        d.attrs[ATTR_REF_CLK_FREQ] = 1;
    }
    return d;
}

int Device::sg_io(int fd, struct sg_io_v4 *hdr)
{
    if (!current) {
        ADD_FAILURE() << "SG_IO with no simulated device";
        errno = ENODEV;
        return -1;
    }
    return current->handle(fd, hdr);
}

// Returns -1 only for transport problems. A query that the device refuses still returns 0 and
// carries its error in the reply's response byte, so callers must check both.
int Device::handle(int fd, struct sg_io_v4 *h)
{
    ++sg_io_calls;
    last_fd = fd;
    if (!node.empty()) {
        struct stat a, b;
        EXPECT_TRUE(fstat(fd, &a) == 0 && stat(node.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev)
            << "SG_IO not on the bsg node";
    }
    // Each queued error is used up by one call. Such a call is counted but not logged, since the
    // request is never decoded.
    if (!errnos.empty()) {
        errno = errnos.front();
        errnos.pop_front();
        return -1;
    }
    if (h->guard != 'Q' || h->protocol != 0 || h->subprotocol != 2 || h->request_len != REQUEST_SIZE ||
        h->max_response_len != REPLY_SIZE || !h->request || !h->response || h->timeout != 0) {
        ADD_FAILURE() << "malformed bsg header";
        errno = EINVAL;
        return -1;
    }
    const uint8_t *rq = reinterpret_cast<const uint8_t *>(uintptr_t(h->request));
    uint8_t *rp = reinterpret_cast<uint8_t *>(uintptr_t(h->response));
    uint32_t msgcode;
    // The message code is in the machine's own byte order, unlike the UPIU fields after it, which
    // are big-endian.
    memcpy(&msgcode, rq + RQ_MSGCODE, 4);
    EXPECT_EQ(msgcode, 0x16u);
    EXPECT_EQ(rq[RQ_TRANSACTION], 0x16);
    // The bytes that no field uses must be zero, which catches a value written at a wrong offset.
    for (int i : {5, 6, 7, 8, 10, 11, 12, 13, 20, 21, 28, 29, 30, 31, 32, 33, 34, 35})
        EXPECT_EQ(rq[i], 0) << "request byte " << i;

    Query q{rq[RQ_FUNCTION], rq[RQ_OPCODE],        rq[RQ_IDN],          rq[RQ_INDEX],
            rq[RQ_SELECTOR], be16(rq + RQ_LENGTH), be32(rq + RQ_VALUE), {}};
    EXPECT_EQ(be16(rq + RQ_DATA_SEGMENT_LEN), q.length);
    const bool read_fn = q.function == 0x01, write_fn = q.function == 0x81;
    EXPECT_TRUE(read_fn || write_fn) << "query function " << int(q.function);

    uint8_t response = 0;
    uint16_t length = 0;
    uint32_t value = 0;
    auto forced = responses.find({q.opcode, q.idn});
    // Copied before a forced response is looked at, so the log also shows the data of a write that
    // is then refused.
    if (q.opcode == 2 && h->dout_xfer_len && h->dout_xferp) {
        const uint8_t *out = reinterpret_cast<const uint8_t *>(uintptr_t(h->dout_xferp));
        q.data.assign(out, out + h->dout_xfer_len);
    }
    // A forced response skips the normal handling, so nothing is read or stored.
    if (forced != responses.end()) {
        response = forced->second;
    } else if (q.opcode == 1 && read_fn) {
        EXPECT_EQ(h->din_xfer_len, q.length);
        EXPECT_EQ(h->dout_xfer_len, 0u);
        auto d = descs.find(q.idn);
        if (d == descs.end())
            response = RESP_INVALID_IDN;
        else if (q.index != 0)
            response = RESP_INVALID_INDEX;
        else if (h->din_xferp) {
            // The caller asks for 255 bytes and gets what there is, such as 89 of the 3.1 device
            // descriptor; the real length goes back in the reply.
            length = uint16_t(std::min<size_t>(q.length, d->second.size()));
            memcpy(reinterpret_cast<void *>(uintptr_t(h->din_xferp)), d->second.data(), length);
        }
    } else if (q.opcode == 2 && write_fn) {
        EXPECT_EQ(h->dout_xfer_len, q.length);
        EXPECT_EQ(h->din_xfer_len, 0u);
        auto d = descs.find(q.idn);
        if (q.idn != DESC_CONFIG || d == descs.end())
            response = RESP_NOT_WRITTEN;
        else if (attrs[ATTR_CONF_DESCR_LOCK] != 0)
            response = RESP_NOT_WRITTEN;
        else if (q.data.size() != d->second.size() || q.length != d->second.size())
            response = RESP_INVALID_LENGTH;
        else {
            // Reached only for an unlocked configuration whose data has exactly the stored size,
            // so a write can never change the layout.
            d->second = q.data;
            // The device descriptor reports what the configuration defines.
            int enabled = 0;
            for (int n = 0; n < UNITS; ++n)
                enabled += q.data[header_len + unit_len * n] != 0;
            descs[DESC_DEVICE][6] = uint8_t(enabled);
            descs[DESC_DEVICE][8] = q.data[3];
            length = q.length;
        }
    } else if ((q.opcode == 3 && read_fn) || (q.opcode == 4 && write_fn)) {
        EXPECT_EQ(h->din_xfer_len + h->dout_xfer_len, 0u);
        auto a = attrs.find(q.idn);
        if (a == attrs.end())
            response = RESP_INVALID_IDN;
        else if (q.opcode == 3)
            value = a->second;
        else
            a->second = q.value;
    } else {
        response = RESP_INVALID_OPCODE;
    }
    // Recorded after the handling but whatever its outcome, so tests see refused queries too.
    log.push_back(q);

    memset(rp, 0, REPLY_SIZE);
    const uint32_t result = 0, payload = REPLY_SIZE;
    memcpy(rp + RP_RESULT, &result, 4);
    memcpy(rp + RP_PAYLOAD_LEN, &payload, 4);
    rp[RP_UPIU] = 0x36; // query response
    rp[RP_UPIU + 5] = q.function;
    rp[RP_RESPONSE] = response;
    rp[RP_UPIU + 12] = q.opcode;
    rp[RP_UPIU + 13] = q.idn;
    rp[RP_UPIU + 14] = q.index;
    rp[RP_UPIU + 15] = q.selector;
    put_be16(rp + RP_LENGTH, length);
    put_be32(rp + RP_VALUE, value);
    h->info = info;
    return 0;
}

std::vector<std::string> Device::summary() const
{
    std::vector<std::string> out;
    for (const Query &q : log) {
        char line[64];
        switch (q.opcode) {
        case 1:
        case 2:
            snprintf(line, sizeof line, "%c desc %d %d", q.opcode == 1 ? 'R' : 'W', q.idn, q.length);
            break;
        case 3:
            snprintf(line, sizeof line, "R attr 0x%02x", q.idn);
            break;
        // Attribute writes, opcode 4, are printed with their value in decimal.
        default:
            snprintf(line, sizeof line, "W attr 0x%02x=%u", q.idn, q.value);
        }
        out.push_back(line);
    }
    return out;
}

int Device::writes() const
{
    // Counts attempts to write descriptors or attributes, including those the device refused.
    return int(std::count_if(log.begin(), log.end(), [](const Query &q) { return q.opcode == 2 || q.opcode == 4; }));
}

} // namespace ufssim
