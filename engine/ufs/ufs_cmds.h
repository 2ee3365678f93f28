// Query requests to a UFS device: descriptors and attributes.
#pragma once

#include "engine/ufs/scsi_bsg_util.h"

#include <cstdint>

enum {
    QUERY_DESC_IDN_DEVICE = 0x0,
    QUERY_DESC_IDN_CONFIGURATION = 0x1,
    QUERY_DESC_IDN_UNIT = 0x2,
    QUERY_DESC_IDN_GEOMETRY = 0x7,
    QUERY_ATTR_IDN_BOOT_LU_EN = 0x00,
    QUERY_ATTR_IDN_REF_CLK_FREQ = 0x0A,
    QUERY_ATTR_IDN_CONF_DESC_LOCK = 0x0B,
    QUERY_ATTR_IDN_MAX = 57,
    QUERY_DESC_MAX_SIZE = 255,
};

// The common path of the four requests below: 0, or -1 after a message.
int bsg_query_rq(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t query_func, uint8_t opcode, uint8_t idn,
                 uint8_t index, uint8_t sel, uint16_t write_len, uint16_t read_len, uint8_t *data_buf);

// Reads a descriptor into buf; -2 when its bLength is not one the standard
// defines for that descriptor.
int bsg_read_desc(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint16_t length,
                  uint8_t *buf);
int bsg_write_desc(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint16_t length,
                   uint8_t *buf);
int bsg_read_attr(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint8_t sel,
                  uint32_t *value);
int bsg_write_attr(int fd, ufs_bsg_request *req, ufs_bsg_reply *rep, uint8_t idn, uint8_t index, uint8_t sel,
                   uint32_t value);
