// Builders of Rockchip firmware files for the tests: an update image laid
// out as the packer lays it out, and a firmware file around it with its MD5.
#pragma once

#include "engine/rockchip/crc32_rk.h"
#include "tests/engine/engine_support.h"
#include "tests/support/support.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace rkfwtest
{
using enginetest::le32;
using testsupport::sh;
using testsupport::shq;
using testsupport::TempDir;
using testsupport::write_file;

inline void put32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

inline std::string parm_block(const std::string &text)
{
    return "PARM" + le32(static_cast<uint32_t>(text.size())) + text + le32(crc32_rk(0, text.data(), text.size()));
}

// An update image as the packer lays it out: the header, each file in
// zero-padded 2048-byte blocks, and the CRC. Position and size of an entry
// can be forced to make broken images whose CRC is still right.
struct UpdateImage {
    struct Entry {
        std::string part, file, data;
        int64_t pos = -1, size = -1;
    };
    std::vector<Entry> entries;
    int64_t count = -1;

    UpdateImage &add(const std::string &part, const std::string &file, const std::string &data = "")
    {
        entries.push_back({part, file, data});
        return *this;
    }
    UpdateImage &force(int64_t pos, int64_t size)
    {
        entries.back().pos = pos;
        entries.back().size = size;
        return *this;
    }

    std::string bytes() const
    {
        std::string img(2048, '\0');
        memcpy(&img[8], "test model", 10);
        std::vector<std::pair<uint32_t, uint32_t>> places;
        for (const Entry &e : entries) {
            places.emplace_back(static_cast<uint32_t>(img.size()), static_cast<uint32_t>(e.data.size()));
            if (e.file != "SELF") {
                img += e.data;
                img += std::string((2048 - img.size() % 2048) % 2048, '\0');
            }
        }
        const uint32_t length = static_cast<uint32_t>(img.size());
        memcpy(&img[0], "RKAF", 4);
        put32(img, 4, length);
        put32(img, 136, static_cast<uint32_t>(count >= 0 ? count : entries.size()));
        for (size_t i = 0; i < entries.size() && i < 17; ++i) {
            const Entry &e = entries[i];
            const size_t at = 140 + i * 112;
            memcpy(&img[at], e.part.data(), std::min<size_t>(e.part.size(), 32));
            memcpy(&img[at + 32], e.file.data(), std::min<size_t>(e.file.size(), 60));
            uint32_t pos = places[i].first, size = places[i].second;
            if (e.file == "SELF")
                pos = 0, size = length + 4;
            put32(img, at + 96, static_cast<uint32_t>(e.pos >= 0 ? e.pos : pos));
            put32(img, at + 108, static_cast<uint32_t>(e.size >= 0 ? e.size : size));
        }
        return img + le32(crc32_rk(0, img.data(), img.size()));
    }
};

inline std::string md5_of(const TempDir &t, const std::string &bytes)
{
    write_file(t / "md5.in", bytes);
    std::string out;
    EXPECT_EQ(sh("md5sum " + shq(t / "md5.in"), &out), 0);
    return out.substr(0, 32);
}

// A firmware file around an update image; its MD5 from md5sum.
inline std::string firmware(const TempDir &t, const std::string &update, bool upper_md5, uint32_t offset = 102,
                            int64_t length = -1)
{
    std::string fw(102, '\0');
    memcpy(&fw[0], "RKFW", 4);
    put32(fw, 6, 0x01020003); // 1.2.3
    fw[14] = static_cast<char>(2024 & 0xff);
    fw[15] = static_cast<char>(2024 >> 8);
    fw[16] = 5, fw[17] = 6, fw[18] = 7, fw[19] = 8, fw[20] = 9;
    put32(fw, 21, 0x33353638);
    put32(fw, 33, offset);
    put32(fw, 37, static_cast<uint32_t>(length >= 0 ? length : update.size()));
    fw += update;
    std::string md5 = md5_of(t, fw);
    if (upper_md5)
        std::transform(md5.begin(), md5.end(), md5.begin(), ::toupper);
    return fw + md5;
}

} // namespace rkfwtest
