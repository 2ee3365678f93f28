// Pieces shared by the whole installations through each front-end: a small
// partition-map image set (an MBR partition from a sparse image, one from a
// raw image, and a raw region outside any partition), and the check of a
// written disk against it with outside tools only.
#pragma once

#include "tests/support/support.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace installboard
{

constexpr long long MiB = 1024 * 1024;

// Bytes that differ from seed to seed and from place to place.
inline std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char &c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

// The set's layout: where each image goes, in 512-byte sectors.
struct Region {
    const char *image;
    long long start, sectors;
    bool partition;
};
inline const Region kRegions[] = {
    {"boot.img", 0x100000 / 512, 0x200000 / 512, false},  // raw, outside the table
    {"rootfs.img", 0x300000 / 512, 0x800000 / 512, true}, // sparse image
    {"opt.img", 0xB00000 / 512, 0x200000 / 512, true},    // raw image in a partition
};

// Writes the set into dir (a folder of the medium-to-be, named so that the
// scan takes it for Debian) and the expanded images into expanded: what
// each region must hold afterwards.
inline void layPartmapSet(const std::string &dir, const std::string &expanded, const std::string &title)
{
    using testsupport::sh;
    using testsupport::shq;
    sh("mkdir -p " + shq(dir) + " " + shq(expanded));
    testsupport::write_file(dir + "/boot.img", pattern(MiB + 4096, 1));
    testsupport::write_file(dir + "/opt.img", pattern(MiB + 512, 2));
    // A sparse image with holes and one run of data.
    const std::string raw = expanded + "/rootfs.img";
    testsupport::write_file(raw, "");
    ASSERT_EQ(truncate(raw.c_str(), 4 * MiB), 0);
    ASSERT_EQ(sh("dd if=/dev/urandom of=" + shq(raw) + " bs=64k count=8 seek=20 conv=notrunc 2>/dev/null"), 0);
    ASSERT_EQ(sh("img2simg " + shq(raw) + " " + shq(dir + "/rootfs.img") + " 4096"), 0);
    std::string partmap;
    for (const Region &r : kRegions)
        partmap += "flash=mmc,0:" + std::string(r.image).substr(0, std::string(r.image).find('.')) + ":" +
                   (r.partition ? "ext4" : "raw") + ":" +
                   QString("0x%1,0x%2:").arg(r.start * 512, 0, 16).arg(r.sectors * 512, 0, 16).toStdString() + r.image +
                   ";\n";
    testsupport::write_file(dir + "/partmap.txt", partmap);
    testsupport::write_file(dir + "/info.conf", "title=" + title + "\n");
    sh("cp " + shq(dir + "/boot.img") + " " + shq(dir + "/opt.img") + " " + shq(expanded));
}

// The disk holds an MBR with one partition per file-system region, each
// partition (and the raw region) holding its image byte for byte.
inline void expectPartmapWritten(const std::string &dev, const std::string &expanded)
{
    using testsupport::sh;
    using testsupport::shq;
    std::string json;
    ASSERT_EQ(sh(testsupport::tool("sfdisk") + " --json " + shq(dev), &json), 0) << json;
    const QJsonObject table =
        QJsonDocument::fromJson(QByteArray::fromStdString(json)).object().value("partitiontable").toObject();
    EXPECT_EQ(table.value("label").toString(), "dos") << json;
    const QJsonArray parts = table.value("partitions").toArray();
    int index = 0;
    for (const Region &r : kRegions) {
        SCOPED_TRACE(r.image);
        long long start = r.start;
        if (r.partition) {
            ASSERT_LT(index, parts.size()) << json;
            const QJsonObject p = parts.at(index++).toObject();
            EXPECT_EQ(p.value("start").toInteger(), r.start) << json;
            EXPECT_EQ(p.value("size").toInteger(), r.sectors) << json;
            start = p.value("start").toInteger();
        }
        const std::string image = expanded + "/" + r.image;
        const long long size = static_cast<long long>(testsupport::read_file(image).size());
        EXPECT_EQ(sh("cmp -n " + std::to_string(size) + " -i " + std::to_string(start * 512) + ":0 " + shq(dev) + " " +
                     shq(image)),
                  0);
    }
    EXPECT_EQ(parts.size(), index) << json;
}

} // namespace installboard
