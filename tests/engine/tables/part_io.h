// Device callbacks for the partition-table tests: plain pread/pwrite on a
// regular file or a loop device node, with a count of the writes, writes
// kept in memory, the partitions that sfdisk reads back, and sgdisk's check.
#pragma once

#include "tests/support/support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace partio
{

inline int writes = 0;

inline int pwrite_fn(const char *device, int64_t offset, int64_t length, const void *buffer)
{
    writes++;
    int fd = open(device, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t n = pwrite(fd, buffer, static_cast<size_t>(length), offset);
    int err = errno;
    close(fd);
    return n < 0 ? -err : static_cast<int>(n);
}

inline int pread_fn(const char *device, int64_t offset, int64_t length, void *buffer)
{
    int fd = open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    ssize_t n = pread(fd, buffer, static_cast<size_t>(length), offset);
    int err = errno;
    close(fd);
    return n < 0 ? -err : static_cast<int>(n);
}

// Every write kept in memory, for devices far larger than a test can make.
inline std::map<int64_t, std::vector<uint8_t>> mem_writes;
inline int mem_write_fn(const char *, int64_t offset, int64_t length, const void *buffer)
{
    const uint8_t *p = static_cast<const uint8_t *>(buffer);
    mem_writes[offset].assign(p, p + length);
    return static_cast<int>(length);
}

// A device that is never reached: the layout must be refused first.
inline int no_write_fn(const char *, int64_t, int64_t, const void *)
{
    writes++;
    return -EIO;
}

struct sfdisk_part {
    long long start; // device sectors, as sfdisk reports them
    long long size;
    std::string type;
    bool operator==(const sfdisk_part &) const = default;
};

struct sfdisk_table {
    std::string label;
    long long sectorsize = 0;
    std::vector<sfdisk_part> parts;
};

inline sfdisk_table sfdisk_json(const std::string &node)
{
    std::string out;
    sfdisk_table t;
    if (testsupport::sh(testsupport::tool("sfdisk") + " --json " + testsupport::shq(node) + " 2>/dev/null", &out) != 0)
        return t;
    QJsonObject pt = QJsonDocument::fromJson(QByteArray::fromStdString(out)).object()["partitiontable"].toObject();
    t.label = pt["label"].toString().toStdString();
    t.sectorsize = pt["sectorsize"].toInteger(512);
    for (const auto &v : pt["partitions"].toArray()) {
        QJsonObject p = v.toObject();
        t.parts.push_back({p["start"].toInteger(), p["size"].toInteger(), p["type"].toString().toStdString()});
    }
    return t;
}

// Start and size of a partition in device sectors.
using extent = std::pair<long long, long long>;
inline std::vector<extent> extents(const sfdisk_table &t)
{
    std::vector<extent> out;
    for (const sfdisk_part &p : t.parts)
        out.emplace_back(p.start, p.size);
    return out;
}

// sgdisk's check of the GPT on the device, its whole report.
inline std::string sgdisk_verify(const std::string &node)
{
    return testsupport::text_of(testsupport::tool("sgdisk") + " -v " + testsupport::shq(node) + " 2>&1");
}

} // namespace partio
