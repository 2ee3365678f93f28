/*
 * Sets up the logical units of a UFS device, resets them, or predicts the size of unit 0 without
 * writing. with_device opens the bsg node and lends zeroed descriptor buffers, read_device fills
 * them, and a build function turns the current configuration into new_conf_desc, which
 * ufs_write_conf_desc sends. In memory the configuration has one layout, whatever the device uses:
 * it is normalised after reading and denormalised before writing. The layout lengths kept in
 * ufs_hba link the two, so a read must come before a write.
 */
#include "engine/ufs/ufs-rockchip.h"

#include "board/seams.h"
#include "engine/ufs/scsi_bsg_util.h"
#include "engine/ufs/ufs_cmds.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace
{
// Device descriptor bytes.
const int DEV_NUMBER_LU = 0x06;
const int DEV_BOOT_ENABLE = 0x08;
// These two bytes give the header and unit lengths of the device's configuration descriptor, from
// which read_device learns its layout.
const int DEV_UD0_BASE_OFFSET = 0x1A;
const int DEV_UD_CONFIG_P_LENGTH = 0x1B;

// Geometry descriptor bytes.
const int GEO_TOTAL_RAW_CAPACITY = 0x04;
const int GEO_SEGMENT_SIZE = 0x0D;
const int GEO_ALLOCATION_UNIT_SIZE = 0x11;
const int GEO_ENHANCED1_CAP_ADJ_FAC = 0x30;
const int GEO_WB_MAX_N_ALLOC_UNITS = 0x4F;

// Configuration header bytes (3.1 layout).
const int CONF_BOOT_ENABLE = 3;
const int CONF_DESCR_ACCESS_EN = 4;
const int CONF_INIT_POWER_MODE = 5;
const int CONF_HIGH_PRIORITY_LUN = 6;
const int CONF_SECURE_REMOVAL_TYPE = 7;
const int CONF_INIT_ACTIVE_ICC_LEVEL = 8;
const int CONF_PERIODIC_RTC_UPDATE = 9;
const int CONF_WB_PRESERVE_USER_SPACE_EN = 16;
const int CONF_WB_TYPE = 17;
const int CONF_WB_SHARED_ALLOC_UNITS = 18;

// Unit parameter block bytes.
const int UNIT_LU_ENABLE = 0;
const int UNIT_BOOT_LUN_ID = 1;
const int UNIT_LU_WRITE_PROTECT = 2;
const int UNIT_MEMORY_TYPE = 3;
const int UNIT_NUM_ALLOC_UNITS = 4;
const int UNIT_DATA_RELIABILITY = 8;
const int UNIT_LOGICAL_BLOCK_SIZE = 9;
const int UNIT_PROVISIONING_TYPE = 10;
const int UNIT_CONTEXT_CAPABILITIES = 11;

// An exponent: blocks are 1 << 12 = 4096 bytes.
const uint8_t LOGICAL_BLOCK_4096 = 12;
const uint8_t MEMORY_NORMAL = 0;
const uint8_t MEMORY_ENHANCED1 = 3;
// Counted in sectors of 512 bytes: 8192 * 512 = 4194304 bytes.
const uint32_t SECTORS_4MIB = 8192;
const int SYSTEM_LUS = 4;

// Byte ranges of the configuration that provisioning sets; only a
// difference there makes a write worth the device's wear.
struct byte_range {
    int first, count;
};
// Header bytes 3 to 10 and 16 to 21. A byte that build_provisioned_conf starts to set must be
// covered here too, or a change in it alone would not be written.
const byte_range header_compared[] = {{CONF_BOOT_ENABLE, 6},
                                      {CONF_PERIODIC_RTC_UPDATE, 2},
                                      {CONF_WB_PRESERVE_USER_SPACE_EN, 2},
                                      {CONF_WB_SHARED_ALLOC_UNITS, 4}};
// Together these cover bytes 0 to 12 of each unit block without a gap.
const byte_range unit_compared[] = {
    {UNIT_LU_ENABLE, 4}, {UNIT_NUM_ALLOC_UNITS, 4}, {UNIT_DATA_RELIABILITY, 3}, {UNIT_CONTEXT_CAPABILITIES, 2}};

uint8_t *unit_block(uint8_t *conf, int n)
{
    return conf + UFS_CONF_HEADER_LEN + UFS_CONF_UNIT_LEN * n;
}

// Both configurations must be in the normalised layout, since the offsets are fixed.
bool conf_differs(const uint8_t *a, const uint8_t *b)
{
    for (const byte_range &r : header_compared)
        if (memcmp(a + r.first, b + r.first, r.count))
            return true;
    for (int n = 0; n < UFS_CONF_UNITS; ++n) {
        const int base = UFS_CONF_HEADER_LEN + UFS_CONF_UNIT_LEN * n;
        for (const byte_range &r : unit_compared)
            if (memcmp(a + base + r.first, b + base + r.first, r.count))
                return true;
    }
    return false;
}

// Sizes in allocation units. boot is the size of one boot unit; there are two, so it counts twice
// in the total.
struct lu_units {
    uint32_t lu0, boot, lu3;
};

// Unit counts of the four logical units from the geometry. The arithmetic is
// 64-bit so that large devices and large allocation units stay exact; values
// that would not fit the 32-bit unit counts are refused. Units 4 to 7 stay as
// the device has them, so the enabled ones keep their allocation and LU0
// gets what is left: the configuration never allocates more than the device
// holds.
int compute_lu_units(const uint8_t *geo, const uint8_t *cur, lu_units *out)
{
    // Sectors in one allocation unit: segments per unit times sectors per segment, so 2 segments
    // of 8192 sectors give 16384.
    const uint64_t au = uint64_t(geo[GEO_ALLOCATION_UNIT_SIZE]) * ufs_get_be32(geo + GEO_SEGMENT_SIZE);
    if (au == 0) {
        printf("Invalid UFS geometry: allocation unit of 0 sectors\n");
        return -EINVAL;
    }
    const uint64_t f = geo[GEO_ENHANCED1_CAP_ADJ_FAC];
    // Each boot unit is to hold 4 MiB and LU3 twice that. Enhanced memory takes f times the raw
    // space, rounded up to whole allocation units. With f = 3 and au = 16384, boot is (16383 +
    // 24576) / 16384 = 2 and lu3 is (16383 + 49152) / 16384 = 3.
    const uint64_t boot = (au - 1 + f * SECTORS_4MIB) / au;
    const uint64_t lu3 = (au - 1 + 2 * f * SECTORS_4MIB) / au;
    const uint64_t total = ufs_get_be64(geo + GEO_TOTAL_RAW_CAPACITY) / au;
    uint64_t kept = 0;
    for (int n = SYSTEM_LUS; n < UFS_CONF_UNITS; ++n) {
        const uint8_t *u = cur + UFS_CONF_HEADER_LEN + UFS_CONF_UNIT_LEN * n;
        if (u[UNIT_LU_ENABLE])
            kept += ufs_get_be32(u + UNIT_NUM_ALLOC_UNITS);
    }
    // Must come before the subtraction below, which is unsigned and would wrap to a huge LU0. With
    // the numbers above, 1000 units in total and none kept, LU0 gets 1000 - 4 - 3 = 993.
    if (total < 2 * boot + lu3 + kept) {
        if (kept)
            printf("UFS device too small: %llu units, %llu needed for the boot units, %llu held by units 4 to 7\n",
                   (unsigned long long)total, (unsigned long long)(2 * boot + lu3), (unsigned long long)kept);
        else
            printf("UFS device too small: %llu units, %llu needed for the boot units\n", (unsigned long long)total,
                   (unsigned long long)(2 * boot + lu3));
        return -EINVAL;
    }
    const uint64_t lu0 = total - 2 * boot - lu3 - kept;
    // Only LU0 needs this check: f is a single byte, so lu3 is at most 2 * 255 * 8192 = 4177920
    // even with au = 1.
    if (lu0 > UINT32_MAX) {
        printf("UFS device too large: %llu units\n", (unsigned long long)lu0);
        return -EINVAL;
    }
    // Boot LUs of no allocation unit could hold no idbloader.
    if (boot == 0) {
        printf("Invalid UFS geometry: the boot units would get 0 allocation units (capacity adjustment factor %u)\n",
               unsigned(f));
        return -EINVAL;
    }
    out->lu0 = uint32_t(lu0);
    out->boot = uint32_t(boot);
    out->lu3 = uint32_t(lu3);
    return 0;
}

// Starts from the device's current configuration, so whatever is not set here, including the
// blocks of units 4 to 7, goes back as it was read. cur and conf must be separate buffers. When
// the sizes cannot be worked out, conf is left untouched.
int build_provisioned_conf(const uint8_t *cur, const uint8_t *geo, uint8_t *conf)
{
    lu_units units;
    int rc = compute_lu_units(geo, cur, &units);
    if (rc)
        return rc;

    memcpy(conf, cur, UFS_CONF_DESC_SIZE);
    conf[CONF_BOOT_ENABLE] = 1;
    conf[CONF_INIT_POWER_MODE] = 1;
    conf[CONF_HIGH_PRIORITY_LUN] = 0x7F;
    conf[CONF_SECURE_REMOVAL_TYPE] = 0;
    conf[CONF_INIT_ACTIVE_ICC_LEVEL] = 0;
    // Without a reported maximum, the write buffer bytes keep the device's values. A geometry
    // descriptor too short for this field also reads as 0 here, because read_desc_copy clears its
    // buffer first.
    const uint32_t wb_max = ufs_get_be32(geo + GEO_WB_MAX_N_ALLOC_UNITS);
    if (wb_max) {
        conf[CONF_WB_PRESERVE_USER_SPACE_EN] = 1;
        conf[CONF_WB_TYPE] = 1; // one buffer shared by all units
        ufs_put_be32(conf + CONF_WB_SHARED_ALLOC_UNITS, wb_max);
    }

    // The index is the unit number. Units 1 and 2 are the boot pair with boot ids 1 and 2; id 0
    // marks a unit that is not for booting.
    const struct {
        uint8_t boot_lun_id, memory_type;
        uint32_t alloc_units;
    } lus[SYSTEM_LUS] = {
        {0, MEMORY_NORMAL, units.lu0},
        {1, MEMORY_ENHANCED1, units.boot},
        {2, MEMORY_ENHANCED1, units.boot},
        {0, MEMORY_ENHANCED1, units.lu3},
    };
    for (int n = 0; n < SYSTEM_LUS; ++n) {
        uint8_t *u = unit_block(conf, n);
        u[UNIT_LU_ENABLE] = 1;
        u[UNIT_BOOT_LUN_ID] = lus[n].boot_lun_id;
        u[UNIT_LU_WRITE_PROTECT] = 0;
        u[UNIT_MEMORY_TYPE] = lus[n].memory_type;
        ufs_put_be32(u + UNIT_NUM_ALLOC_UNITS, lus[n].alloc_units);
        u[UNIT_DATA_RELIABILITY] = 1;
        u[UNIT_LOGICAL_BLOCK_SIZE] = LOGICAL_BLOCK_4096;
        u[UNIT_PROVISIONING_TYPE] = 2;
        ufs_put_be16(u + UNIT_CONTEXT_CAPABILITIES, 0);
    }
    return 0;
}

// Unlike provisioning, this disables all units, 4 to 7 included, and drops their allocation.
// Header bytes not named here keep the device's values.
void build_reset_conf(const uint8_t *cur, uint8_t *conf)
{
    memcpy(conf, cur, UFS_CONF_DESC_SIZE);
    conf[CONF_BOOT_ENABLE] = 0;
    conf[CONF_INIT_POWER_MODE] = 1;
    conf[CONF_HIGH_PRIORITY_LUN] = 0x7F;
    conf[CONF_SECURE_REMOVAL_TYPE] = 0;
    conf[CONF_INIT_ACTIVE_ICC_LEVEL] = 0;
    conf[CONF_WB_PRESERVE_USER_SPACE_EN] = 0;
    conf[CONF_WB_TYPE] = 0;
    ufs_put_be32(conf + CONF_WB_SHARED_ALLOC_UNITS, 0);
    for (int n = 0; n < UFS_CONF_UNITS; ++n) {
        uint8_t *u = unit_block(conf, n);
        u[UNIT_LU_ENABLE] = 0;
        u[UNIT_BOOT_LUN_ID] = 0;
        u[UNIT_LU_WRITE_PROTECT] = 0;
        u[UNIT_MEMORY_TYPE] = 0;
        ufs_put_be32(u + UNIT_NUM_ALLOC_UNITS, 0);
        u[UNIT_DATA_RELIABILITY] = 0;
        u[UNIT_LOGICAL_BLOCK_SIZE] = LOGICAL_BLOCK_4096;
        u[UNIT_PROVISIONING_TYPE] = 0;
        ufs_put_be16(u + UNIT_CONTEXT_CAPABILITIES, 0);
    }
}

// Reads a descriptor of up to 255 bytes into a zeroed buffer and keeps at
// most `keep` of its bLength bytes in `copy`, their count in *kept; a longer
// descriptor is reported on standard error after the word `level`. 0 or a
// negative error.
int read_desc_copy(ufs_hba *hba, uint8_t idn, uint8_t *copy, int keep, const char *level, int32_t *kept)
{
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
    uint8_t raw[QUERY_DESC_MAX_SIZE] = {};
    int rc = bsg_read_desc(hba->fd, &req, &rep, idn, 0, QUERY_DESC_MAX_SIZE, raw);
    if (rc)
        return rc;
    const int len = raw[0];
    if (len > keep)
        fprintf(stderr, "%s: Insufficient desc size %d\n", level, len);
    *kept = len < keep ? len : keep;
    // Fields beyond the end of a shorter descriptor then read as 0, and callers can use fixed
    // offsets without looking at the kept length.
    memset(copy, 0, keep);
    memcpy(copy, raw, *kept);
    return 0;
}

// Needs conf_header_len and conf_unit_len in hba already, as they decide how the raw bytes are
// split. The length stored here is also the one ufs_write_conf_desc sends later.
int read_conf_desc(ufs_hba *hba)
{
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
    uint8_t raw[QUERY_DESC_MAX_SIZE] = {};
    int rc = bsg_read_desc(hba->fd, &req, &rep, QUERY_DESC_IDN_CONFIGURATION, 0, QUERY_DESC_MAX_SIZE, raw);
    if (rc)
        return rc;
    hba->conf_desc_len = raw[0];
    return ufs_conf_desc_normalise(raw, hba->conf_header_len, hba->conf_unit_len, hba->conf_desc_len, hba->conf_desc);
}

// Tells the kernel to drop units 0 to 3 of this host. It returns nothing: a failure is printed,
// the remaining units are skipped and the reset goes on.
void rescan_remove_units(int host)
{
    const char proc_scsi[] = "/proc/scsi/scsi";
    int fd = open(seam_path(proc_scsi).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s, %d", proc_scsi, errno);
        return;
    }
    for (int lun = 0; lun < SYSTEM_LUS; ++lun) {
        char line[80];
        // One command per write, for example "scsi remove-single-device 0 0 0 3" for host 0, unit
        // 3.
        int n = snprintf(line, sizeof line, "scsi remove-single-device %d 0 0 %d\n", host, lun);
        if (write(fd, line, n) != n) {
            printf("Failed to write %s, %d", proc_scsi, errno);
            break;
        }
    }
    close(fd);
}

int rescan_host(int host)
{
    char scan[UFS_PATH_SIZE];
    snprintf(scan, sizeof scan, "/sys/class/scsi_host/host%d/scan", host);
    int fd = open(seam_path(scan).c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        printf("Failed to open %s, %d", scan, errno);
        return -1;
    }
    // Channel 0, with a dash as the wildcard for every target and every unit. The final zero of
    // the string is not written.
    static const char all_units[] = "0 - -\n";
    int rc = 0;
    if (write(fd, all_units, sizeof all_units - 1) != ssize_t(sizeof all_units - 1)) {
        printf("Failed to write %s, %d", scan, errno);
        rc = -1;
    }
    close(fd);
    return rc;
}

// Works on what read_device left in conf_desc. The order runs opposite to provisioning: the kernel
// lets go of the units, booting is switched off, and only then are the units themselves taken
// away. Each failed write ends the sequence.
int reset(ufs_hba *hba, int host)
{
    build_reset_conf(hba->conf_desc, hba->new_conf_desc);
    rescan_remove_units(host);
    int rc = ufs_write_attr(hba, QUERY_ATTR_IDN_BOOT_LU_EN, 0);
    if (rc) {
        printf("ufs: clear bBootLunEn fail. ret = %d\n", rc);
        return rc;
    }
    rc = ufs_write_conf_desc(hba, hba->new_conf_desc);
    if (rc) {
        printf("write configuration descriptor fail. ret = %d\n", rc);
        return rc;
    }
    printf("UFS state reset: %d LUs, boot LU-%d\n", 0, 0);
    return rc;
}

// What the device holds, read through the queries that provisioning makes
// before its first write (the attributes, then the descriptors, then the
// lock), in that order. *provisioned is set, and nothing after the device
// descriptor read, when mode 0 finds the device provisioned already. 0, or
// the error of the first query that failed; -1 for a locked configuration.
int read_device(ufs_hba *hba, int32_t mode, uint32_t *boot_lun_en, uint32_t *ref_clk_freq, bool *provisioned)
{
    // Starts as locked, so that only a value actually read from the device can allow a write.
    uint32_t conf_lock = 1;
    *provisioned = false;
    int rc = ufs_read_attr(hba, QUERY_ATTR_IDN_BOOT_LU_EN, boot_lun_en);
    if (rc) {
        printf("read bBootLunEn fail. ret = %d\n", rc);
        return rc;
    }
    rc = ufs_read_attr(hba, QUERY_ATTR_IDN_REF_CLK_FREQ, ref_clk_freq);
    if (rc) {
        printf("read bRefClkFreq fail. ret = %d\n", rc);
        return rc;
    }

    rc = read_desc_copy(hba, QUERY_DESC_IDN_DEVICE, hba->dev_desc, UFS_DEV_DESC_COPY_SIZE, "Warn", &hba->dev_desc_len);
    if (rc) {
        printf("read device descriptor fail. ret = %d\n", rc);
        return rc;
    }

    // All of these must hold: booting from unit 1 selected, exactly four units, and booting
    // enabled in the descriptor. Other modes skip the test and read on.
    if (mode == 0 && *boot_lun_en == 1 && hba->dev_desc[DEV_NUMBER_LU] == SYSTEM_LUS &&
        hba->dev_desc[DEV_BOOT_ENABLE] != 0) {
        *provisioned = true;
        return 0;
    }

    rc = read_desc_copy(hba, QUERY_DESC_IDN_GEOMETRY, hba->geo_desc, UFS_GEO_DESC_COPY_SIZE, "Err", &hba->geo_desc_len);
    if (rc) {
        printf("read geometry descriptor fail. ret = %d\n", rc);
        return rc;
    }

    // Must be set before read_conf_desc, which checks them together with the descriptor's own
    // length.
    hba->conf_header_len = hba->dev_desc[DEV_UD0_BASE_OFFSET];
    hba->conf_unit_len = hba->dev_desc[DEV_UD_CONFIG_P_LENGTH];
    rc = read_conf_desc(hba);
    if (rc) {
        printf("read configuration descriptor fail. ret = %d\n", rc);
        return rc;
    }

    rc = ufs_read_attr(hba, QUERY_ATTR_IDN_CONF_DESC_LOCK, &conf_lock);
    if (rc) {
        printf("read bConfigDescrLock fail. ret = %d\n", rc);
        return -1;
    }
    if (conf_lock != 0) {
        printf("UFS configuration descriptor is locked (bConfigDescrLock %u)\n", conf_lock);
        return -1;
    }
    return 0;
}

int provision(ufs_hba *hba, int32_t mode, int host)
{
    uint32_t boot_lun_en = 0, ref_clk_freq = 0;
    bool provisioned = false;
    int rc = read_device(hba, mode, &boot_lun_en, &ref_clk_freq, &provisioned);
    if (rc)
        return rc;
    if (provisioned) {
        printf("UFS device stat: %d LUs, boot LU-%d\n", SYSTEM_LUS, 1);
        return 0;
    }

    // Placed after read_device because the reset is built from the configuration read there, and
    // must not be tried on a locked one.
    if (mode == 2)
        return reset(hba, host);

    rc = build_provisioned_conf(hba->conf_desc, hba->geo_desc, hba->new_conf_desc);
    if (rc)
        return rc;
    if (conf_differs(hba->new_conf_desc, hba->conf_desc)) {
        rc = ufs_write_conf_desc(hba, hba->new_conf_desc);
        if (rc) {
            printf("write configuration descriptor fail. ret = %d\n", rc);
            return rc;
        }
    }

    // Comes after the configuration write, so that the boot unit exists before booting is pointed
    // at it. A nonzero value is kept: a device set to 2 stays at 2, and the message below reports
    // that number.
    if (boot_lun_en == 0) {
        rc = ufs_write_attr(hba, QUERY_ATTR_IDN_BOOT_LU_EN, 1); // boot from LU A
        if (rc) {
            printf("ufs: set bBootLunEn fail. ret = %d\n", rc);
            return rc;
        }
        boot_lun_en = 1;
    }
    if (ref_clk_freq != 1) {
        rc = ufs_write_attr(hba, QUERY_ATTR_IDN_REF_CLK_FREQ, 1); // 26 MHz
        if (rc) {
            printf("ufs: set bRefClkFreq fail. ret = %d\n", rc);
            return rc;
        }
    }

    // The configuration is already written by now, so a failure here means only that the kernel
    // was not asked to look for the new units; it is still returned as the result.
    rc = rescan_host(host);
    printf("UFS initialized: %d LUs, boot LU-%d\n", SYSTEM_LUS, int(boot_lun_en));
    return rc;
}
} // namespace

// The three lengths must match one layout as a set; a mixture is refused. The copies in the two
// conversion functions rely on this to stay within their buffers.
bool ufs_conf_layout_known(int header_len, int unit_len, int desc_len)
{
    return (header_len == UFS_CONF_HEADER_LEN && unit_len == UFS_CONF_UNIT_LEN && desc_len == UFS_CONF_DESC_SIZE) ||
           (header_len == UFS21_CONF_HEADER_LEN && unit_len == UFS21_CONF_UNIT_LEN && desc_len == UFS21_CONF_DESC_SIZE);
}

// raw must hold desc_len bytes and out UFS_CONF_DESC_SIZE. Each unit block moves from its place in
// the device's layout to the fixed place where unit_block finds it.
int ufs_conf_desc_normalise(const uint8_t *raw, int header_len, int unit_len, int desc_len, uint8_t *out)
{
    if (!ufs_conf_layout_known(header_len, unit_len, desc_len)) {
        printf("Unsupported UFS configuration layout: header %d, unit %d, length %d\n", header_len, unit_len, desc_len);
        return -EINVAL;
    }
    // Fields that the shorter layout lacks must read as 0 rather than as leftovers.
    memset(out, 0, UFS_CONF_DESC_SIZE);
    memcpy(out, raw, header_len);
    for (int n = 0; n < UFS_CONF_UNITS; ++n)
        memcpy(unit_block(out, n), raw + header_len + unit_len * n, unit_len);
    return 0;
}

// The inverse of ufs_conf_desc_normalise. Bytes of conf that have no place in the device's layout
// are dropped, so a setting held only there does not reach the device. An unknown layout is
// refused without a message.
int ufs_conf_desc_denormalise(const uint8_t *conf, int header_len, int unit_len, int desc_len, uint8_t *out)
{
    if (!ufs_conf_layout_known(header_len, unit_len, desc_len))
        return -EINVAL;
    memcpy(out, conf, header_len);
    for (int n = 0; n < UFS_CONF_UNITS; ++n)
        memcpy(out + header_len + unit_len * n, conf + UFS_CONF_HEADER_LEN + UFS_CONF_UNIT_LEN * n, unit_len);
    return 0;
}

int ufs_read_attr(ufs_hba *hba, uint8_t idn, uint32_t *value)
{
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
    return bsg_read_attr(hba->fd, &req, &rep, idn, 0, 0, value);
}

int ufs_write_attr(ufs_hba *hba, uint8_t idn, uint32_t value)
{
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
    return bsg_write_attr(hba->fd, &req, &rep, idn, 0, 0, value);
}

int ufs_write_conf_desc(ufs_hba *hba, const uint8_t *conf)
{
    // The length is 0 until read_conf_desc has run, so a write without a read is refused here. The
    // upper limit keeps the length within raw.
    if (hba->conf_desc_len <= 0 || hba->conf_desc_len > UFS_CONF_DESC_SIZE)
        return -1;
    uint8_t raw[UFS_CONF_DESC_SIZE] = {};
    if (ufs_conf_desc_denormalise(conf, hba->conf_header_len, hba->conf_unit_len, hba->conf_desc_len, raw))
        return -1;
    ufs_bsg_request req{};
    ufs_bsg_reply rep{};
    return bsg_write_desc(hba->fd, &req, &rep, QUERY_DESC_IDN_CONFIGURATION, 0, uint16_t(hba->conf_desc_len), raw);
}

namespace
{
// Finds and opens the UFS bsg node, runs fn on it and closes it again.
template <typename Fn> int with_device(Fn fn)
{
    // These buffers live in this frame and hba only points to them, so fn must not keep hba or its
    // pointers after it returns.
    uint8_t dev_desc[UFS_DEV_DESC_COPY_SIZE] = {};
    uint8_t geo_desc[UFS_GEO_DESC_COPY_SIZE] = {};
    uint8_t conf_desc[UFS_CONF_DESC_SIZE] = {};
    uint8_t new_conf_desc[UFS_CONF_DESC_SIZE] = {};
    ufs_hba hba{};
    hba.fd = -1;
    hba.dev_desc = dev_desc;
    hba.geo_desc = geo_desc;
    hba.conf_desc = conf_desc;
    hba.new_conf_desc = new_conf_desc;

    int host = 0;
    int rc = bsg_find_device(hba.path, sizeof hba.path, &host);
    if (rc)
        return rc;
    // hba.path stays the plain device path for messages; only node carries the system root.
    const std::string node = seam_path(hba.path);
    if (access(node.c_str(), F_OK)) {
        // Taken before printf, which may change errno.
        rc = -errno;
        printf("cannot access device (%s).\n", hba.path);
        return rc;
    }
    hba.fd = open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (hba.fd < 0) {
        printf("cannot open device (%s), errno=%d\n", hba.path, errno);
        return -1;
    }
    rc = fn(&hba, host);
    close(hba.fd);
    return rc;
}
} // namespace

// Mode 0 leaves an already provisioned device alone, 2 resets it, and any other value provisions
// it even if that was done before.
int ufs_init(int32_t mode)
{
    return with_device([mode](ufs_hba *hba, int host) { return provision(hba, mode, host); });
}

// Makes the same reads and the same calculation as provisioning in mode 0, but sends no write.
// unit is filled only when the result is 0; 1 means that the device is provisioned already, and
// negative values are errors.
int ufs_predict_main_unit(ufs_main_unit *unit)
{
    return with_device([unit](ufs_hba *hba, int) {
        uint32_t boot_lun_en = 0, ref_clk_freq = 0;
        bool provisioned = false;
        int rc = read_device(hba, 0, &boot_lun_en, &ref_clk_freq, &provisioned);
        if (rc)
            return rc;
        if (provisioned)
            return 1;
        rc = build_provisioned_conf(hba->conf_desc, hba->geo_desc, hba->new_conf_desc);
        if (rc)
            return rc;
        // A unit of normal memory holds its allocation units at their raw
        // size: AU sectors of 512 bytes each.
        const uint64_t au =
            uint64_t(hba->geo_desc[GEO_ALLOCATION_UNIT_SIZE]) * ufs_get_be32(hba->geo_desc + GEO_SEGMENT_SIZE);
        const uint8_t *lu0 = unit_block(hba->new_conf_desc, 0);
        // For example, 993 units of 16384 sectors give 993 * 16384 * 512 = 8329887744 bytes.
        unit->bytes = int64_t(uint64_t(ufs_get_be32(lu0 + UNIT_NUM_ALLOC_UNITS)) * au * 512);
        unit->block_size = 1 << lu0[UNIT_LOGICAL_BLOCK_SIZE];
        return 0;
    });
}
