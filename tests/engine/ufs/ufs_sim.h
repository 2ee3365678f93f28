// A simulated UFS device behind the SG_IO seam. It decodes each bsg request
// by its byte offsets (not through the engine's records), answers the way a
// device does, and keeps an ordered log of the queries it received.
#pragma once

#include <linux/bsg.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace ufssim
{

using Bytes = std::vector<uint8_t>;

// Attribute IDNs the device implements.
enum : uint8_t { ATTR_BOOT_LUN_EN = 0x00, ATTR_REF_CLK_FREQ = 0x0A, ATTR_CONF_DESCR_LOCK = 0x0B };
enum : uint8_t { DESC_DEVICE = 0, DESC_CONFIG = 1, DESC_GEOMETRY = 7 };

// One unit of a configuration descriptor, decoded by offsets.
struct Unit {
    uint8_t enable, boot_lun_id, write_protect, memory_type;
    uint32_t alloc_units;
    uint8_t data_reliability, block_size, provisioning_type;
    uint16_t context_capabilities;
};

struct Query {
    uint8_t function, opcode, idn, index, selector;
    uint16_t length;
    uint32_t value;
    Bytes data; // what a descriptor write carried
};

struct Geometry {
    uint64_t raw_capacity; // 512-byte sectors
    uint32_t segment_size; // sectors
    uint8_t au_size;       // segments per allocation unit
    uint8_t enh1_factor;   // whole part of wEnhanced1CapAdjFac
    uint32_t wb_max_units;
};

class Device
{
public:
    // UFS 3.1: 89-byte device, 87-byte geometry, 230-byte configuration
    // (22-byte header, 26-byte units). UFS 2.1: 64, 72 and 144 (16 and 16).
    static Device ufs31(bool provisioned);
    static Device ufs21(bool provisioned);

    Device(int header_len, int unit_len, int dev_len, int geo_len);
    ~Device();
    Device(const Device &) = delete;
    Device(Device &&other) = default;

    // Makes this the device behind the SG_IO seam while it lives.
    void attach();

    void set_geometry(const Geometry &g);
    // Sets one unit of the held configuration and the summary in the device
    // descriptor, the way provisioning leaves it.
    void set_unit(int n, const Unit &u);
    void set_boot_enable(uint8_t on);
    Unit unit(const Bytes &conf, int n) const;

    // The next SG_IO calls fail with these errno values, one each.
    std::deque<int> errnos;
    // A query of this opcode and IDN is answered with this response code.
    std::map<std::pair<uint8_t, uint8_t>, uint8_t> responses;
    uint32_t info = 0; // the transport's status word for every call

    std::map<uint8_t, Bytes> descs;
    std::map<uint8_t, uint32_t> attrs;
    std::vector<Query> log;
    int sg_io_calls = 0;
    int last_fd = -1;
    std::string node; // when set, every call must come on an open descriptor of this file
    const int header_len, unit_len;

    // "R attr 0x0a", "W attr 0x00=1", "R desc 7 255", "W desc 1 230".
    std::vector<std::string> summary() const;
    int writes() const;

private:
    static int sg_io(int fd, struct sg_io_v4 *hdr);
    int handle(int fd, struct sg_io_v4 *hdr);
    bool attached = false;
};

// Big-endian field access for the tests' own decoding.
uint32_t be32(const uint8_t *p);
uint16_t be16(const uint8_t *p);

} // namespace ufssim
