/*
 * Tests the sparse and plain paths of write_image by writing small images onto temporary files,
 * loop devices and /dev/null. Valid sparse images are expanded by simg2img as well, and that
 * expansion is the reference for the bytes found on the target. Targets are first filled with
 * known old bytes, so a stray write or a wrongly zeroed don't-care range shows up in the
 * comparison. Refused images go through image_file_check and then the writer, and both must return
 * the same code. BUFFER_SIZE is a global that some tests shrink before writing, so that one image
 * takes several transfers.
 */
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <utility>
#include <zlib.h>

using namespace testsupport;
using namespace enginetest;

namespace
{

// A file system-like raw image: data, long zero runs, a repeated word
// and data again, so that img2simg makes raw and fill chunks.
std::string raw_fixture()
{
    // The pieces come to 300 + 1024 + 256 + 100 = 1680 KiB before the last padding, and each is a
    // multiple of 4 KiB, so their borders fall on block borders for both block sizes used, 4096
    // and 1024.
    std::string img = pattern_bytes(300 * KiB, 7);
    img += std::string(1024 * KiB, '\0');
    for (int i = 0; i < 256 * 256; ++i)
        img += std::string("\xef\xbe\xad\xde", 4);
    img += pattern_bytes(100 * KiB, 8);
    // Pads up to 4 KiB short of 3 MiB, here with 1388 KiB of zeros, so that the last block is data
    // and the image is exactly 3 MiB. The pieces above must stay below that mark, or the
    // subtraction has no valid length to give.
    img += std::string(3 * MiB - 4 * KiB - img.size(), '\0');
    img += pattern_bytes(4 * KiB, 9);
    return img;
}

// Checks a target after an image was written at offset: the expansion of
// simg2img where data was written, the old bytes in the don't-care ranges
// (relative to the image) and around the image.
void expect_written(const std::string &target, int64_t offset, const std::string &expanded, int64_t length,
                    const std::string &old, const std::vector<std::pair<int64_t, int64_t>> &dont_care = {})
{
    // pos is the end of what has been checked so far, relative to the image. The ranges must be in
    // ascending order and must not overlap: data_until does nothing when its end is not past pos,
    // so an unsorted list would leave data uncompared without a failure.
    int64_t pos = 0;
    auto data_until = [&](int64_t end) {
        if (end > pos) {
            EXPECT_TRUE(same_range(target, offset + pos, expanded, pos, end - pos)) << "data at " << pos;
        }
    };
    // With the ranges {5B, 2B} and {18B, B} and a length of 19B, this compares data in 0..5B, old
    // bytes in 5B..7B, data in 7B..18B and old bytes in 18B..19B. The closing data_until(19B) then
    // has nothing left.
    for (const auto &[start, len] : dont_care) {
        data_until(start);
        EXPECT_TRUE(same_range(target, offset + start, old, offset + start, len)) << "don't care at " << start;
        pos = start + len;
    }
    data_until(length);
    EXPECT_TRUE(same_range(target, 0, old, 0, offset)) << "before the image";
    // Taken from the old copy, not from the target, because the target may be a device node.
    const int64_t tail = file_size_of(old) - offset - length;
    EXPECT_TRUE(same_range(target, offset + length, old, offset + length, tail)) << "after the image";
    // The file size of a device node does not tell the capacity of the device, so the check that
    // the write neither grew nor cut the target is for regular files.
    if (target.rfind("/dev/", 0) != 0) {
        EXPECT_EQ(file_size_of(target), file_size_of(old));
    }
}

void expect_complete_reports(const Hooks &hooks)
{
    std::vector<int> p = hooks.percents();
    // back() on an empty vector is undefined, so this has to stop the helper. It returns from the
    // helper alone; the calling test goes on.
    ASSERT_FALSE(p.empty());
    EXPECT_EQ(p.back(), 100);
    // Equal neighbours pass: a percentage may repeat but must not go down.
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end()));
}

// Writes img2simg's image of the fixture onto the target at offset into a
// partition exactly as large as the expansion and checks it.
void img2simg_case(const TempDir &t, const std::string &target, const std::string &old, int block)
{
    SCOPED_TRACE("img2simg block size " + std::to_string(block));
    const std::string img = raw_fixture();
    write_file(t / "fs.raw", img);
    ASSERT_EQ(sh("img2simg " + shq(t / "fs.raw") + " " + shq(t / "fs.simg") + " " + std::to_string(block) +
                 " >/dev/null 2>&1"),
              0);
    ASSERT_EQ(sh("simg2img " + shq(t / "fs.simg") + " " + shq(t / "fs.expanded") + " >/dev/null 2>&1"), 0);
    // The round trip must give back the fixture, otherwise the expansion could not serve as the
    // reference below. EXPECT_EQ or ASSERT_EQ on the strings would print megabytes on a failure;
    // comparing inside the macro does not.
    ASSERT_TRUE(read_file(t / "fs.expanded") == img);
    // The fixture has 404 KiB of pattern data, and the other 2668 KiB are repeated words. The file
    // stays under 1 MiB only if those runs are stored as something shorter than raw data.
    ASSERT_LT(file_size_of(t / "fs.simg"), 1 * MiB); // really sparse

    Hooks hooks;
    BUFFER_SIZE = 64 * KiB; // raw chunks span several transfer chunks
    // The 3 MiB image ends at 3.5 MiB, which leaves 512 KiB of old bytes on either side in the 4
    // MiB targets of the callers. A larger fixture needs larger targets.
    const int64_t offset = 512 * KiB;
    EXPECT_EQ(write_through(write_image, target, t / "fs.simg", offset, static_cast<int64_t>(img.size())), 0);
    expect_written(target, offset, t / "fs.expanded", static_cast<int64_t>(img.size()), old);
    expect_complete_reports(hooks);
    // The speed report counts bytes consumed from the sparse file, not the 3 MiB they expand to.
    EXPECT_EQ(hooks.speed.back().done, file_size_of(t / "fs.simg"));
}
} // namespace

TEST(Sparse, Img2simgImagesExpandLikeSimg2img)
{
    for (int block : {4096, 1024}) {
        // A new directory for each block size: on a reused target, the bytes left by the first
        // round would let a second write that does nothing pass.
        TempDir t;
        write_file(t / "old", pattern_bytes(4 * MiB, 1));
        write_file(t / "target", read_file(t / "old"));
        img2simg_case(t, t / "target", t / "old", block);
    }
}

TEST(Sparse, Img2simgImagesOntoLoopDevices)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (int sector : {512, 4096}) {
        SCOPED_TRACE("sector size " + std::to_string(sector));
        TempDir t;
        write_file(t / "old", pattern_bytes(4 * MiB, 2));
        write_file(t / "backing", read_file(t / "old"));
        VELLIX_LOOP_OR_SKIP(loop, t / "backing", 4 * MiB, sector);
        for (int block : {4096, 1024}) {
            img2simg_case(t, loop->node(), t / "old", block);
            // Both block sizes share one loop device, so the old bytes are put back in between.
            // Without this the second round would find the image already in place. conv=fsync
            // makes dd flush the data before it exits.
            ASSERT_EQ(sh("dd if=" + shq(t / "old") + " of=" + shq(loop->node()) + " bs=1M conv=fsync status=none"), 0);
        }
    }
}

// Hand-built images with every chunk type, also with longer headers than
// the format's minimum, over old bytes that don't-care must keep.
TEST(Sparse, DontCareKeepsOldBytesAndCrcChunksAreSkipped)
{
    const struct {
        uint16_t file_hdr, chunk_hdr;
    } variants[] = {{28, 12}, {32, 16}};
    for (const auto &v : variants) {
        SCOPED_TRACE("header sizes " + std::to_string(v.file_hdr) + "/" + std::to_string(v.chunk_hdr));
        TempDir t;
        const int64_t B = 4096;
        const std::string a = pattern_bytes(2 * B, 3), b = pattern_bytes(B, 4);
        SparseImage sp;
        sp.file_hdr_sz = v.file_hdr;
        sp.chunk_hdr_sz = v.chunk_hdr;
        std::string so_far = a; // expansion up to the CRC chunk, which covers it
        // The fill word 0x11223344 is stored little-endian, so it expands to 44 33 22 11. A word
        // with four different bytes also exposes a wrong byte order, which 0xA5A5A5A5 could not.
        for (int64_t i = 0; i < 3 * B; i += 4)
            so_far += "\x44\x33\x22\x11";
        // The don't-care blocks count as zeros in the checksum, although on the target they keep
        // their old bytes.
        so_far += std::string(2 * B, '\0');
        const uint32_t crc = static_cast<uint32_t>(
            crc32(0, reinterpret_cast<const Bytef *>(so_far.data()), static_cast<uInt>(so_far.size())));
        // In blocks: raw 0-1, fill 2-4, don't care 5-6, raw 7, fill 8-17, don't care 18. The CRC
        // chunk takes no room in the expansion, so the total is 19, and the ranges passed to
        // expect_written below follow from this layout. Change them together.
        sp.raw(a).fill(0x11223344, 3).dont_care(2).crc(crc).raw(b).fill(0xA5A5A5A5, 10).dont_care(1);
        write_file(t / "hand.simg", sp.bytes());
        ASSERT_EQ(sh("simg2img " + shq(t / "hand.simg") + " " + shq(t / "hand.expanded") + " >/dev/null 2>&1"), 0);

        write_file(t / "old", pattern_bytes(32 * B, 5));
        write_file(t / "target", read_file(t / "old"));
        Hooks hooks;
        // The image covers blocks 2 to 20 of a target of 32, so old bytes remain before and after
        // it.
        const int64_t offset = 2 * B, length = 19 * B;
        EXPECT_EQ(write_through(write_image, t / "target", t / "hand.simg", offset, length), 0);
        expect_written(t / "target", offset, t / "hand.expanded", length, t / "old", {{5 * B, 2 * B}, {18 * B, B}});
        expect_complete_reports(hooks);
    }
}

// A bad image stops at its first bad chunk: what came before it is
// written, nothing after.
TEST(Sparse, MalformedImagesStopAtTheFirstBadChunk)
{
    const int64_t B = 4096;
    const std::string good = pattern_bytes(B, 6);
    auto base = [&] {
        SparseImage sp;
        sp.raw(good);
        return sp;
    };
    // Starts from one valid raw chunk, lets edit append to it, and can declare totals that differ
    // from the chunks present. With -1 the totals match the chunks, as the valid image below
    // shows.
    auto with = [&](auto edit, int64_t total_blks = -1, int64_t total_chunks = -1) {
        SparseImage sp = base();
        edit(sp);
        return sp.bytes(total_blks, total_chunks);
    };
    // One raw block and three don't-care blocks expand to 4B, so a partition of 4B - 1 bytes is
    // one byte too small and one of 4B just fits.
    const std::string whole = with([](SparseImage &sp) { sp.dont_care(3); });
    const struct {
        const char *what;
        std::string image;
        int64_t part_size;
        int ret;
        // True where the fault lies behind the good raw chunk, which is then already on the target
        // when the writer returns -1. False where the headers or the partition size refuse the
        // image before any data.
        bool first_block_written;
    } cases[] = {
        {"file header below 28",
         [&] {
             SparseImage sp = base();
             sp.file_hdr_sz = 27;
             return sp.bytes();
         }(),
         16 * B, -1, false},
        {"chunk header below 12",
         [&] {
             SparseImage sp;
             sp.chunk_hdr_sz = 11;
             return sp.raw(good).bytes();
         }(),
         16 * B, -1, false},
        {"raw size disagrees", with([&](SparseImage &sp) { sp.chunk(0xCAC1, 1, good, 12 + B + 1); }), 16 * B, -1, true},
        {"fill size disagrees", with([](SparseImage &sp) { sp.chunk(0xCAC2, 1, "\1\2\3\4", 20); }), 16 * B, -1, true},
        {"don't care with data", with([](SparseImage &sp) { sp.chunk(0xCAC3, 1, "\1\2\3\4"); }), 16 * B, -1, true},
        {"crc size disagrees", with([](SparseImage &sp) { sp.chunk(0xCAC4, 0, "\1\2\3\4", 20); }), 16 * B, -1, true},
        {"unknown type", with([](SparseImage &sp) { sp.chunk(0xCAC5, 1, ""); }), 16 * B, -1, true},
        {"raw data cut short", with([&](SparseImage &sp) { sp.chunk(0xCAC1, 2, good, 12 + 2 * B); }), 16 * B, -1, true},
        {"fewer chunks than declared", with([](SparseImage &) {}, -1, 2), 16 * B, -1, true},
        {"chunks beyond the declared total", with([&](SparseImage &sp) { sp.raw(good); }, 1), 16 * B, -1, true},
        // The tail would keep the old bytes: the image is corrupt.
        {"chunks short of the declared total", with([](SparseImage &) {}, 3), 16 * B, -1, true},
        {"bigger than the partition", whole, 4 * B - 1, -12, false},
        {"exactly the partition", whole, 4 * B, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "bad.simg", c.image);
        const std::string old = pattern_bytes(8 * B, 7);
        write_file(t / "target", old);
        // The same verdict before anything is written.
        FILE *f = fopen((t / "bad.simg").c_str(), "rb");
        ASSERT_TRUE(f);
        // The check needs the file, its size and the partition size but no target, so it can give
        // the writer's result without touching a device.
        EXPECT_EQ(image_file_check(f, static_cast<int64_t>(c.image.size()), c.part_size), c.ret);
        fclose(f);
        Hooks hooks;
        EXPECT_EQ(write_through(write_image, t / "target", t / "bad.simg", B, c.part_size), c.ret);
        std::string expected = old;
        // The image is written at offset B, so its first block replaces the second block of the
        // target. Comparing the whole file also shows that nothing of the bad chunk was written,
        // even when part of its data is present.
        if (c.first_block_written)
            expected.replace(B, B, good);
        EXPECT_TRUE(read_file(t / "target") == expected);
    }
}

TEST(Sparse, OtherFilesAreWrittenByteForByte)
{
    std::string magic_1022 = SparseImage{}.bytes();
    magic_1022[12] = static_cast<char>(0xFE); // block size 1022: not a multiple of 4
    // The block size is little-endian from byte 12: 0xFE + 0x03 * 256 = 1022.
    magic_1022[13] = 0x03;
    std::string version_2 = SparseImage{}.bytes();
    // Byte 4 is the low byte of the major version. With another version the file is no longer
    // taken as sparse and is copied as it stands, header included.
    version_2[4] = 2;
    const struct {
        const char *what;
        std::string image;
        int ret;
        uint32_t buffer_size = 64 * 1024;
    } cases[] = {
        {"shorter than a header", "0123456789", -2},
        {"exactly a header long", std::string(28, 'h'), 0},
        {"sparse magic, block size 1022", magic_1022 + pattern_bytes(5000, 1), 0},
        {"sparse magic, major version 2", version_2 + pattern_bytes(5000, 2), 0},
        {"plain data over several chunks", pattern_bytes(200 * 1024 + 7, 3), 0},
        {"chunks of several pieces each", pattern_bytes(2500 * 1024 + 7, 4), 0, 1024 * 1024},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "img", c.image);
        const std::string old = pattern_bytes(3 * 1024 * 1024, 4);
        write_file(t / "target", old);
        Hooks hooks;
        BUFFER_SIZE = c.buffer_size;
        // The partition size of 1 does not limit a plain image: it is written whole and the result
        // is 0. The offset of 1000 is not a multiple of a sector either, and the largest image
        // still ends within the 3 MiB target.
        EXPECT_EQ(write_through(write_image, t / "target", t / "img", 1000, 1), c.ret);
        std::string expected = old;
        if (c.ret == 0) {
            expected.replace(1000, c.image.size(), c.image);
            expect_complete_reports(hooks);
        } else {
            EXPECT_TRUE(hooks.progress.empty());
        }
        EXPECT_TRUE(read_file(t / "target") == expected);
    }
}

// The check before writing and the writer follow one rule: whatever the
// check accepts is written, and whatever it refuses the writer refuses
// with the same result, before its first byte.
TEST(Sparse, CheckAndWriterAgreeOnEveryImage)
{
    const std::string block = pattern_bytes(4096, 5);
    std::string long_header = SparseImage{}.bytes();
    long_header[8] = 40; // a header of 40 bytes in a file of 28
    // The file has 28 + 12 + 4096 = 4136 bytes. Cut to 34 it keeps half of the chunk header; cut
    // to 4135 it lacks the last data byte.
    const std::string one_raw = SparseImage{}.raw(block).bytes();
    const struct {
        const char *what;
        std::string image;
        // -2 stands for a file shorter than the 28 header bytes, -1 for a sparse image whose
        // structure is broken.
        int ret;
        std::string written; // what the target then holds at the offset
    } cases[] = {
        {"empty", "", -2, ""},
        {"10 bytes", "0123456789", -2, ""},
        {"27 bytes", std::string(27, 's'), -2, ""},
        {"28 bytes", std::string(28, 's'), 0, std::string(28, 's')},
        {"sparse header alone", SparseImage{}.bytes(), 0, ""},
        {"sparse header alone announcing a block", SparseImage{}.bytes(1), -1, ""},
        {"sparse header whose length runs past the file", long_header, -1, ""},
        {"chunk header cut", one_raw.substr(0, 28 + 6), -1, ""},
        {"chunk data cut", one_raw.substr(0, one_raw.size() - 1), -1, ""},
        {"one whole raw chunk", one_raw, 0, block},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "img", c.image);
        const std::string old = pattern_bytes(64 * KiB, 6);
        write_file(t / "target", old);
        FILE *f = fopen((t / "img").c_str(), "rb");
        ASSERT_TRUE(f);
        EXPECT_EQ(image_file_check(f, static_cast<int64_t>(c.image.size()), 32 * KiB), c.ret);
        fclose(f);
        Hooks hooks;
        EXPECT_EQ(write_through(write_image, t / "target", t / "img", 4096, 32 * KiB), c.ret);
        std::string expected = old;
        // An empty string replaces nothing, so refused images and the bare sparse header must
        // leave the target as it was.
        expected.replace(4096, c.written.size(), c.written);
        EXPECT_TRUE(read_file(t / "target") == expected);
    }
}

// Sizes and offsets beyond 32 bits: 8 GiB images and a 16 GiB skip.
TEST(Sparse, SizesAndOffsetsAreSixtyFourBit)
{
    TempDir t;
    Hooks hooks;
    SparseImage eight;
    // 2097152 blocks of 4096 bytes are 2^33 bytes, which is 0 when cut to 32 bits. Such a size
    // would wrongly fit the 4 GiB partition tried first.
    eight.dont_care(2097152); // 8 GiB expanded
    write_file(t / "eight.simg", eight.bytes());
    EXPECT_EQ(write_through(write_image, "/dev/null", t / "eight.simg", 0, 4LL << 30), -12);
    EXPECT_EQ(write_through(write_image, "/dev/null", t / "eight.simg", 0, 16LL << 30), 0);

    const std::string tail = pattern_bytes(4096, 8);
    SparseImage far;
    far.dont_care(4194304).raw(tail); // the raw block lands 16 GiB in
    write_file(t / "far.simg", far.bytes());
    ASSERT_EQ(sh("truncate -s 17G " + shq(t / "target")), 0); // holes only
    // The expansion is 16 GiB plus one block, so a partition of 16 GiB is 4096 bytes short and is
    // refused; the next call has the exact size.
    EXPECT_EQ(write_through(write_image, t / "target", t / "far.simg", 4096, (16LL << 30)), -12);
    EXPECT_EQ(write_through(write_image, t / "target", t / "far.simg", 4096, (16LL << 30) + 4096), 0);
    std::string back(4096, '\0');
    // Offset 4096 plus the 16 GiB skip. Cut to 32 bits the position would be 4096, and this read
    // would find a hole full of zeros instead of the tail.
    EXPECT_EQ(mmc_read((t / "target").c_str(), (16LL << 30) + 4096, 4096, back.data()), 4096);
    EXPECT_TRUE(back == tail);
}
