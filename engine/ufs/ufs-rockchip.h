// Provisioning of the onboard UFS device: four logical units with boot LUs
// A and B, booting from LU A, the reference clock, and a host rescan.
#pragma once

#include <cstdint>

enum {
    UFS_DEV_DESC_COPY_SIZE = 90,
    UFS_GEO_DESC_COPY_SIZE = 87,
    // The configuration descriptor is kept in the 3.1 layout whatever the
    // device uses; the 2.1 layout has shorter header and unit blocks.
    UFS_CONF_DESC_SIZE = 230,
    UFS_CONF_HEADER_LEN = 22,
    UFS_CONF_UNIT_LEN = 26,
    UFS_CONF_UNITS = 8,
    UFS21_CONF_DESC_SIZE = 144,
    UFS21_CONF_HEADER_LEN = 16,
    UFS21_CONF_UNIT_LEN = 16,
    UFS_PATH_SIZE = 255,
};

// Working state of one provisioning call.
struct ufs_hba {
    char path[UFS_PATH_SIZE]; // the bsg node, "/dev/bsg/..."
    int32_t fd;
    int32_t dev_desc_len;
    int32_t geo_desc_len;
    int32_t conf_unit_len;   // bUDConfigPLength of the device descriptor
    int32_t conf_header_len; // bUD0BaseOffset of the device descriptor
    int32_t conf_desc_len;   // bLength of the device's configuration descriptor
    uint8_t *dev_desc;       // UFS_DEV_DESC_COPY_SIZE bytes
    uint8_t *geo_desc;       // UFS_GEO_DESC_COPY_SIZE bytes
    uint8_t *conf_desc;      // current configuration, UFS_CONF_DESC_SIZE bytes
    uint8_t *new_conf_desc;  // configuration to write, UFS_CONF_DESC_SIZE bytes
};

// Mode 0: provision unless already provisioned; 2: reset the configuration;
// any other: provision even when already provisioned. 0 or negative.
int ufs_init(int32_t mode);

// The system unit (LU0) as provisioning in mode 0 will leave it.
struct ufs_main_unit {
    int64_t bytes;
    int block_size; // logical block size in bytes
};
// Asks the device through the same reads as ufs_init in mode 0, writing
// nothing: 1 when provisioning would find it provisioned already (and leave
// its units as they are); 0 with *unit as the configuration that
// provisioning would write defines LU0; negative where provisioning would
// fail before its first write (a failed query, a locked configuration, a
// geometry that gives no units).
int ufs_predict_main_unit(ufs_main_unit *unit);

int ufs_read_attr(ufs_hba *hba, uint8_t idn, uint32_t *value);
int ufs_write_attr(ufs_hba *hba, uint8_t idn, uint32_t value);

// Writes a configuration in the 3.1 layout to the device in its own layout
// and length (conf_header_len, conf_unit_len, conf_desc_len). 0 or negative.
int ufs_write_conf_desc(ufs_hba *hba, const uint8_t *conf);

// True for the two layouts the standard defines: 22 + 8 x 26 = 230 bytes and
// 16 + 8 x 16 = 144 bytes.
bool ufs_conf_layout_known(int header_len, int unit_len, int desc_len);
// Device layout -> 3.1 layout (out: UFS_CONF_DESC_SIZE bytes) and back
// (out: desc_len bytes). -EINVAL for an unknown layout, nothing copied.
int ufs_conf_desc_normalise(const uint8_t *raw, int header_len, int unit_len, int desc_len, uint8_t *out);
int ufs_conf_desc_denormalise(const uint8_t *conf, int header_len, int unit_len, int desc_len, uint8_t *out);
