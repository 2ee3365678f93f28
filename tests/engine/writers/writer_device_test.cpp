// The image writers where their device writes run behind the reading: a
// device or a file that ends inside the image, and gzip images cut off
// where a read ends.
#include "engine/writers/devio_util.h"
#include "engine/writers/fs_write.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace enginetest;

namespace
{

// The same data as plain.img, as plain.img.gz and as sparse.img, whose
// second MiB is a zero fill; expanded.img is what the sparse one writes.
void layImages(const TempDir &t, const std::string &data)
{
    std::string expanded = data;
    expanded.replace(MiB, MiB, std::string(MiB, '\0'));
    SparseImage sp;
    sp.raw(data.substr(0, MiB)).fill(0, 256).raw(data.substr(2 * MiB));
    write_file(t / "plain.img", data);
    write_file(t / "expanded.img", expanded);
    write_file(t / "sparse.img", sp.bytes());
    ASSERT_EQ(sh("gzip -1 -c " + shq(t / "plain.img") + " > " + shq(t / "plain.img.gz")), 0);
}
} // namespace

// Every write before the one that runs past the end is on the device, in
// order, zero fills included; the writer fails and says why.
TEST(WriterDevice, ADeviceThatEndsInsideTheImageStopsTheWriter)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    for (int sector : {512, 4096}) {
        SCOPED_TRACE("sector size " + std::to_string(sector));
        TempDir t;
        const std::string data = pattern_bytes(3 * MiB, 11);
        ASSERT_NO_FATAL_FAILURE(layImages(t, data));
        const std::string old = pattern_bytes(2 * MiB, 12);
        write_file(t / "old", old);
        write_file(t / "backing", old);
        VELLIX_LOOP_OR_SKIP(loop, t / "backing", 2 * MiB, sector);

        const struct {
            const char *what;
            int (*writer)(const char *, int64_t, int64_t, FILE *, int64_t, const char *, const char *, int, int);
            const char *image;
            const char *expected;
            const char *message;
        } cases[] = {
            {"write_raw", write_raw, "plain.img", "plain.img", "in ext4_write_raw: mmc_write failed"},
            {"write_image plain", write_image, "plain.img", "plain.img", "in ext4_write_raw: mmc_write failed"},
            {"write_image sparse", write_image, "sparse.img", "expanded.img", "in ext4_write_raw: mmc_write failed"},
            {"write_raw_gz", write_raw_gz, "plain.img.gz", "plain.img", nullptr},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(sh("dd if=" + shq(t / "old") + " of=" + shq(loop->node()) + " bs=1M conv=fsync status=none"), 0);
            Hooks hooks;
            Log log;
            BUFFER_SIZE = 256 * 1024; // many writes queued behind the reading
            EXPECT_LT(write_through(c.writer, loop->node(), t / c.image, 0, 4 * MiB), 0);
            if (c.message) {
                EXPECT_TRUE(log.has(c.message));
            }
            EXPECT_TRUE(same_range(loop->node(), 0, t / c.expected, 0, 2 * MiB));
        }
    }
}

// A file that cannot grow past 2 MiB (a full disk): what came before keeps
// its place in the file, and the writer fails instead of waiting on writes
// that never come.
TEST(WriterDevice, AFileThatCannotGrowStopsTheWriter)
{
    TempDir t;
    const std::string data = pattern_bytes(4 * MiB, 21);
    ASSERT_NO_FATAL_FAILURE(layImages(t, data));

    const struct {
        const char *what;
        int (*writer)(const char *, int64_t, int64_t, FILE *, int64_t, const char *, const char *, int, int);
        const char *image;
        const char *expected;
    } cases[] = {
        {"write_raw", write_raw, "plain.img", "plain.img"},
        {"write_image sparse", write_image, "sparse.img", "expanded.img"},
        {"write_raw_gz", write_raw_gz, "plain.img.gz", "plain.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(t / "target", "");
        Hooks hooks;
        Log log;
        BUFFER_SIZE = 256 * 1024;
        int ret;
        {
            FileSizeLimit limit(2 * MiB);
            ret = write_through(c.writer, t / "target", t / c.image, 0, 8 * MiB);
        }
        EXPECT_LT(ret, 0);
        EXPECT_EQ(file_size_of(t / "target"), 2 * MiB);
        EXPECT_TRUE(same_range(t / "target", 0, t / c.expected, 0, 2 * MiB));
    }
}

// A gzip image whose trailer is missing fails, also when its data ends
// exactly where a read of the writer or of the decompression ends.
TEST(WriterDevice, GzipImagesWithoutTheirTrailerFail)
{
    TempDir t;
    const struct {
        const char *what;
        int64_t size;
        int cut;
    } cases[] = {
        {"data ends at a 1,600,000-byte read, no trailer", 3200000, 8},
        {"data ends at a 2 MiB read, no trailer", 4 * MiB, 8},
        {"data ends at a 2 MiB read, no length", 4 * MiB, 4},
        {"short data, no trailer", 1000, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(t / "data", pattern_bytes(static_cast<size_t>(c.size), 13));
        ASSERT_EQ(sh("gzip -1 -c " + shq(t / "data") + " > " + shq(t / "whole.gz")), 0);
        const std::string whole = read_file(t / "whole.gz");
        write_file(t / "cut.gz", whole.substr(0, whole.size() - c.cut));
        write_file(t / "target", std::string(static_cast<size_t>(c.size), '#'));
        Hooks hooks;
        Log log;
        EXPECT_EQ(write_through(write_raw_gz, t / "target", t / "cut.gz", 0, c.size), WRITE_TRUNCATED);
        EXPECT_TRUE(log.has("gzread failed: "));

        FILE *src = fopen((t / "cut.gz").c_str(), "rb");
        FILE *out = fopen((t / "out").c_str(), "wb");
        ASSERT_TRUE(src && out);
        EXPECT_EQ(decompress_gz(out, src, file_size_of(t / "cut.gz")), -1);
        fclose(out);
        fclose(src);
    }
}
