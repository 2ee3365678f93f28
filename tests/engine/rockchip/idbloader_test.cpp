/*
 * Tests the writers that put boot loader images and parameter text on a device, and the function
 * that stores a built-in idbloader image in a file. Ordinary files stand in for the device:
 * make_target fills one with known old bytes, a writer runs on it, and the result is compared both
 * where it should have changed and where it should not. The three writers share the writer_fn
 * signature, so the tables for refusals, short writes and cancelling can run them through the same
 * steps. A writer expects the target to be open already through mmc_open.
 */
#include "engine/rockchip/crc32_rk.h"
#include "engine/writers/devio_util.h"
#include "engine/rockchip/idbloader.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"

#include <csignal>
#include <gtest/gtest.h>
#include <sys/resource.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
// The first four arguments after the target path are the byte offset, the size of the area, the
// open image and the image size the caller claims.
typedef int (*writer_fn)(const char *, int64_t, int64_t, FILE *, int64_t, const char *, const char *, int, int);

// A loader without the boot header (the pattern never spells "NSIH").
std::string loader_bytes(size_t n, unsigned seed)
{
    std::string s = pattern_bytes(n, seed);
    // The signature sits at 0x1FC to 0x1FF, the last four bytes of the first 512. Changing its
    // first byte makes sure that the writer has to generate a header.
    if (n >= 512)
        s[0x1FC] = 'x';
    return s;
}

// A target file of known old content.
std::string make_target(const TempDir &t, int64_t size)
{
    // The untouched copy stays beside the target for later comparison. Seed 99 is used for no
    // image in these tests, so old bytes can be told from written ones.
    write_file(t / "old", pattern_bytes(static_cast<size_t>(size), 99));
    sh("cp " + shq(t / "old") + " " + shq(t / "target"));
    return t / "target";
}

// Runs a writer with a file size that may claim more than the file holds.
int write_claiming(writer_fn writer, const std::string &target, const std::string &image, int64_t offset,
                   int64_t part_size, int64_t claimed)
{
    // A failed open returns -1000, which no caller can mistake for the -1 of a refusal.
    if (mmc_open(target.c_str()) < 0)
        return -1000;
    FILE *f = fopen(image.c_str(), "rb");
    int ret = writer(target.c_str(), offset, part_size, f, claimed, "img", "part", 3, 2);
    fclose(f);
    mmc_release();
    return ret;
}

// An image of the size that the writer must refuse in an area of part_size,
// or when it is said to be claimed bytes long (-1: its real size).
struct SizeRefusal {
    // Name of the case, shown in the trace when it fails.
    const char *what;
    size_t size;
    int64_t part_size;
    int64_t claimed;
};

// A writer that refuses the image, said to be claimed bytes long (-1: its
// real size), leaves a target of targetSize bytes as it was.
void expect_refused(writer_fn writer, const std::string &image, int64_t targetSize, int64_t offset, int64_t part_size,
                    int64_t claimed)
{
    TempDir t;
    const std::string target = make_target(t, targetSize);
    write_file(t / "image", image);
    Hooks hooks;
    // Passing a larger size than the file holds shows whether the writer notices that the image
    // ends early.
    const int64_t size = claimed >= 0 ? claimed : static_cast<int64_t>(image.size());
    EXPECT_EQ(write_claiming(writer, target, t / "image", offset, part_size, size), -1);
    // The whole target is compared, so a refusal that comes after even one changed byte fails.
    EXPECT_EQ(read_file(target), read_file(t / "old"));
}
} // namespace

TEST(SecondStageLoader, GeneratedHeaderCarriesTheLoadSizeAndPrecedesTheLoader)
{
    // The load size is the loader plus its 512-byte header, rounded up to a multiple of 8192. 7680
    // + 512 is exactly 8192; one byte more gives 16384; 300000 + 512 = 300512 rounds up to 37 *
    // 8192 = 303104.
    const struct {
        size_t loader;
        uint32_t load_size;
    } cases[] = {{512, 8192}, {7680, 8192}, {7681, 16384}, {300000, 303104}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.loader);
        TempDir t;
        const int64_t offset = 8 * KiB;
        const std::string target = make_target(t, 512 * KiB);
        write_file(t / "2nd.bin", loader_bytes(c.loader, 3));
        Hooks hooks;
        // A partition that just holds header and loader.
        ASSERT_EQ(write_through(write_2nd_boot, target, t / "2nd.bin", offset, c.loader + 512), 0);

        const std::string header = read_file(target).substr(offset, 512);
        // Bytes not set below must be zero, since the full 512 bytes are compared. The numbers are
        // stored little-endian.
        std::string expected(512, '\0');
        expected.replace(0x44, 4, le32(c.load_size));
        expected.replace(0x48, 4, le32(0x42C00000));
        expected.replace(0x4C, 4, le32(0x42C00000));
        expected[0x50] = 2;
        expected.replace(0x1FC, 4, "NSIH");
        EXPECT_EQ(header, expected);
        EXPECT_TRUE(same_range(target, offset + 512, t / "2nd.bin", 0, c.loader));
        EXPECT_TRUE(same_range(target, 0, t / "old", 0, offset));
        // Header and loader are not padded on the device, so the old bytes must resume right
        // behind them: for the 512-byte loader at 8192 + 1024 = 9216.
        const int64_t end = offset + 512 + c.loader;
        EXPECT_TRUE(same_range(target, end, t / "old", end, 512 * KiB - end));
        EXPECT_EQ(hooks.percents().back(), 100);
        // Progress counts the bytes of the loader file and leaves out the generated header.
        EXPECT_EQ(hooks.speed.back().done, static_cast<qint64>(c.loader));
    }
}

TEST(SecondStageLoader, LoaderWithItsOwnHeaderIsWrittenByteForByte)
{
    TempDir t;
    const std::string target = make_target(t, 64 * KiB);
    std::string loader = loader_bytes(5000, 4);
    // The signature at 0x1FC marks the file as having its own header, so none is put in front of
    // it.
    loader.replace(0x1FC, 4, "NSIH");
    write_file(t / "2nd.bin", loader);
    Hooks hooks;
    // The area is exactly as large as the file. A header added by mistake would need 512 bytes
    // more and be refused.
    ASSERT_EQ(write_through(write_2nd_boot, target, t / "2nd.bin", 4096, 5000), 0);
    EXPECT_TRUE(same_range(target, 4096, t / "2nd.bin", 0, 5000));
    EXPECT_TRUE(same_range(target, 0, t / "old", 0, 4096));
    EXPECT_TRUE(same_range(target, 9096, t / "old", 9096, 64 * KiB - 9096));
}

// Every refusal comes before the first byte reaches the device.
TEST(SecondStageLoader, RefusesWhatItCannotWriteWhole)
{
    std::string with_header = loader_bytes(4096, 5);
    with_header.replace(0x1FC, 4, "NSIH");
    // Each case misses its limit by one byte: 511 is below the 512 needed, 1000 + 512 = 1512
    // exceeds 1511, and the 4096-byte loader with its own header exceeds 4095.
    const struct {
        const char *what;
        std::string loader;
        int64_t part_size;
        int64_t claimed; // file size passed; -1: the real one
    } cases[] = {
        {"shorter than its header", loader_bytes(511, 6), 1 * MiB, -1},
        {"header pushes it past the partition", loader_bytes(1000, 7), 1511, -1},
        {"own header, one byte too big", with_header, 4095, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_2nd_boot, c.loader, 64 * KiB, 4096, c.part_size, c.claimed);
    }
}

TEST(RkIdbloader, TwoPaddedCopiesAtTheOffsetAndHalfAMebibyteOn)
{
    const int64_t offset = 64 * 512;
    // The first size needs padding; the second is the largest accepted and fills its 512 KiB copy
    // completely.
    for (size_t size : {size_t{100000}, size_t{524288}}) {
        SCOPED_TRACE(size);
        TempDir t;
        const std::string target = make_target(t, 2 * MiB);
        const std::string image = pattern_bytes(size, 11);
        write_file(t / "idbloader.img", image);
        Hooks hooks;
        // The smallest area that is accepted.
        ASSERT_EQ(write_through(write_rk_idb, target, t / "idbloader.img", offset, 2621440), 0);

        const std::string dev = read_file(target);
        // The rest of each copy must be zeros, not old device content: 524288 - 100000 = 424288 of
        // them for the first size.
        const std::string block = image + std::string(512 * KiB - size, '\0');
        EXPECT_TRUE(dev.compare(offset, 512 * KiB, block) == 0) << "first copy";
        EXPECT_TRUE(dev.compare(offset + 512 * KiB, 512 * KiB, block) == 0) << "second copy";
        EXPECT_TRUE(same_range(target, 0, t / "old", 0, offset));
        // Although the area has to be 2.5 MiB, the two copies take up 1 MiB of it and the
        // remainder must stay as it was.
        const int64_t end = offset + 1 * MiB;
        EXPECT_TRUE(same_range(target, end, t / "old", end, 2 * MiB - end));
        EXPECT_EQ(hooks.percents().back(), 100);
    }
}

TEST(RkIdbloader, RefusesWhatIsOutsideItsLimits)
{
    // The first two cases are one byte outside the limits that the test above accepts. In the
    // third the file ends after 1000 of the claimed 2000 bytes, which has to be noticed before the
    // device is written.
    const SizeRefusal cases[] = {
        {"one byte above 512 KiB", 524289, 2621440, -1},
        {"area one byte below 2.5 MiB", 1000, 2621439, -1},
        {"file holds less than its size says", 1000, 2621440, 2000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(write_rk_idb, pattern_bytes(c.size, 12), 2 * MiB, 32 * KiB, c.part_size, c.claimed);
    }
}

TEST(RkParm, EightCopiesOfTheTextWithItsLengthAndCrc)
{
    const int64_t offset = 8192 * 512;
    const std::string small = "FIRMWARE_VER:1.0\nMACHINE_MODEL:test\nCMDLINE:mtdparts=rk29xxnand:-@0x4000(rootfs)\n";
    // The largest text fills the block to its last byte.
    for (const std::string &text : {small, pattern_bytes(524276, 13)}) {
        SCOPED_TRACE(text.size());
        TempDir t;
        // The target extends 64 KiB past the 4 MiB area, so a write beyond the eighth copy would
        // be seen.
        const std::string target = make_target(t, offset + 4 * MiB + 64 * KiB);
        write_file(t / "parameter.txt", text);
        Hooks hooks;
        ASSERT_EQ(write_through(write_rk_parm, target, t / "parameter.txt", offset, 4 * MiB), 0);

        const std::string dev = read_file(target);
        for (int i = 0; i < 8; ++i) {
            SCOPED_TRACE(i);
            // A block is the word PARM, the text length, the text, its checksum and then zeros.
            // The 12 extra bytes explain the largest text: 524288 - 12 = 524276.
            const std::string block = dev.substr(offset + i * 512 * KiB, 512 * KiB);
            EXPECT_EQ(block.substr(0, 4), "PARM");
            EXPECT_EQ(le32_at(block, 4), text.size());
            EXPECT_TRUE(block.compare(8, text.size(), text) == 0);
            // The checksum covers the text alone, without the PARM word and the length, and
            // follows directly after the text.
            EXPECT_EQ(le32_at(block, 8 + text.size()), crc32_rk(0, text.data(), text.size()));
            // For the largest text the search starts at the end of the block and finds nothing, as
            // it should, since no padding is left.
            EXPECT_EQ(block.find_first_not_of('\0', 12 + text.size()), std::string::npos);
        }
        EXPECT_TRUE(same_range(target, 0, t / "old", 0, offset));
        EXPECT_TRUE(same_range(target, offset + 4 * MiB, t / "old", offset + 4 * MiB, 64 * KiB));
    }
}

TEST(RkParm, RefusesWhatIsOutsideItsLimits)
{
    const SizeRefusal cases[] = {
        {"text one byte too long", 524277, 4 * MiB, -1},
        {"area one byte below 4 MiB", 100, 4 * MiB - 1, -1},
        {"file holds less than its size says", 100, 4 * MiB, 200},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The 5 MiB target has room for the whole area behind the offset, so the refusal comes
        // from the limits and not from the end of the target.
        expect_refused(write_rk_parm, pattern_bytes(c.size, 14), 5 * MiB, 4096, c.part_size, c.claimed);
    }
}

// A device write that is cut short fails the writer, whichever write it is.
TEST(BootLoaderWriters, AShortDeviceWriteIsAFailure)
{
    // The limits count from the offset 4096 and each falls inside a chosen write: 600 is the
    // 512-byte header plus 88 loader bytes, 1000 lies in the second idbloader copy, and 7 * 512
    // KiB + 10 is just past the length field of the eighth PARM block.
    const struct {
        const char *what;
        writer_fn writer;
        size_t image;
        int64_t part_size;
        int64_t limit; // the target cannot grow past this
    } cases[] = {
        {"second-stage header and first block", write_2nd_boot, 300000, 1 * MiB, 4096 + 600},
        {"second-stage rest of the loader", write_2nd_boot, 300000, 1 * MiB, 4096 + 200000},
        {"second idbloader copy", write_rk_idb, 100000, 2621440, 4096 + 512 * KiB + 1000},
        {"last PARM copy", write_rk_parm, 1000, 4 * MiB, 4096 + 7 * 512 * KiB + 10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        write_file(t / "image", loader_bytes(c.image, 15));
        // The target starts empty because the limit acts on writes that would carry a file past
        // it.
        write_file(t / "target", "");
        Hooks hooks;
        // With 64 KiB buffers the 300000-byte loader takes several writes, so the limits at 600
        // and 200000 hit different ones.
        BUFFER_SIZE = 64 * KiB;
        int ret;
        {
            // The inner block keeps the limit to the writer call, away from the checks that
            // follow.
            FileSizeLimit limit(static_cast<rlim_t>(c.limit));
            ret = write_through(c.writer, t / "target", t / "image", 4096, c.part_size);
        }
        EXPECT_LT(ret, 0);
        // The file ending exactly at the limit shows that the earlier writes went through and that
        // the intended one was cut short.
        EXPECT_EQ(file_size_of(t / "target"), c.limit);
    }
}

TEST(BootLoaderWriters, ACancelRequestStopsThemBeforeTheDeviceAndReleasesIt)
{
    const struct {
        const char *what;
        writer_fn writer;
        int64_t part_size;
    } cases[] = {{"second stage", write_2nd_boot, 1 * MiB},
                 {"idbloader", write_rk_idb, 4 * MiB},
                 {"PARM", write_rk_parm, 4 * MiB}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir t;
        const std::string target = make_target(t, 64 * KiB);
        write_file(t / "image", loader_bytes(10000, 16));
        Hooks hooks;
        ASSERT_GE(mmc_open(target.c_str()), 0);
        FILE *f = fopen((t / "image").c_str(), "rb");
        // The request is made with the device already open and before the writer starts, so the
        // writer has to find it before its first device write.
        stream_request_cancel();
        EXPECT_EQ(c.writer(target.c_str(), 0, c.part_size, f, 10000, "img", "part", 1, 1), -ECANCELED);
        fclose(f);
        // Nothing here calls mmc_release, unlike write_claiming: after a cancel the writer itself
        // must have closed the device and freed the stream buffer.
        EXPECT_EQ(mmc_fd, -1);
        EXPECT_EQ(stream_buffer(), nullptr);
        EXPECT_EQ(read_file(target), read_file(t / "old"));
    }
}

TEST(BuiltinIdbloader, WritesTheSocsImageIntoANewFile)
{
    std::string image;
    // At least 3000 bytes, so that the 1000-byte file size limit further down cuts the write in
    // the middle.
    while (image.size() < 3000)
        image += "test image standing in for the RK3568 entry; not a boot loader. ";
    // Must live as long as the calls below, which expect this text as the image of RK3568.
    BuiltinIdbloader standIn("RK3568", image);
    TempDir t;

    // Any letter case names the SoC.
    EXPECT_EQ(gen_idbloader_img("rk3568", (t / "idbloader.img").c_str()), 0);
    EXPECT_EQ(read_file(t / "idbloader.img"), image);

    // A longer file there is replaced, not overwritten in place.
    write_file(t / "old.img", std::string(10000, 'o'));
    EXPECT_EQ(gen_idbloader_img("RK3568", (t / "old.img").c_str()), 0);
    EXPECT_EQ(read_file(t / "old.img"), image);

    // A link there is replaced; what it pointed at stays as it was.
    write_file(t / "elsewhere", "keep");
    ASSERT_EQ(symlink((t / "elsewhere").c_str(), (t / "link.img").c_str()), 0);
    EXPECT_EQ(gen_idbloader_img("Rk3568", (t / "link.img").c_str()), 0);
    EXPECT_EQ(read_file(t / "elsewhere"), "keep");
    EXPECT_EQ(read_file(t / "link.img"), image);
    struct stat st;
    // lstat looks at the path itself; stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat((t / "link.img").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));

    // Unsupported model, a path that cannot be created, a directory in the
    // way, and a write cut short (whose partial file is removed).
    EXPECT_EQ(gen_idbloader_img("RK3566", (t / "other.img").c_str()), -1);
    // file_size_of gives -1 when there is no file, so an unsupported model must leave nothing
    // behind.
    EXPECT_EQ(file_size_of(t / "other.img"), -1);
    // The return codes tell the failures apart: -1 for a model without an image, -2 for a file
    // that cannot be created, -3 for a write that fails part way.
    EXPECT_EQ(gen_idbloader_img("RK3568", (t / "missing/idbloader.img").c_str()), -2);
    ASSERT_EQ(mkdir((t / "dir.img").c_str(), 0755), 0);
    EXPECT_EQ(gen_idbloader_img("RK3568", (t / "dir.img").c_str()), -2);
    {
        FileSizeLimit limit(1000);
        EXPECT_EQ(gen_idbloader_img("RK3568", (t / "cut.img").c_str()), -3);
    }
    EXPECT_EQ(file_size_of(t / "cut.img"), -1);
}

TEST(BuiltinIdbloader, AnImageNotBuiltInFailsLikeAnUnsupportedModel)
{
    // An image that is not built in has a null data pointer and length 0. Which ones are present
    // depends on the build, so the loop checks either state.
    const struct {
        const char *soc;
        const unsigned char *data;
        uint32_t len;
    } builtin[] = {{"RK3328", rk3328_idbloader_img, rk3328_idbloader_img_len},
                   {"RK3399", rk3399_idbloader_img, rk3399_idbloader_img_len},
                   {"RK3528", rk3528_idbloader_img, rk3528_idbloader_img_len},
                   {"RK3568", rk3568_idbloader_img, rk3568_idbloader_img_len},
                   {"RK3576", rk3576_idbloader_img, rk3576_idbloader_img_len},
                   {"RK3588", rk3588_idbloader_img, rk3588_idbloader_img_len}};
    int absent = 0;
    for (const auto &b : builtin) {
        SCOPED_TRACE(b.soc);
        TempDir t;
        Log log;
        if (b.data) {
            EXPECT_GT(b.len, 0u);
            // 512 KiB is also the largest image that write_rk_idb accepts, so a bigger one could
            // be stored but not written to a device.
            EXPECT_LE(b.len, 512u * 1024);
            EXPECT_EQ(gen_idbloader_img(b.soc, (t / "idbloader.img").c_str()), 0);
            EXPECT_EQ(file_size_of(t / "idbloader.img"), b.len);
            continue;
        }
        ++absent;
        EXPECT_EQ(b.len, 0u);
        // The return value is the same as for an unknown model; the log line is what tells the two
        // apart.
        EXPECT_EQ(gen_idbloader_img(b.soc, (t / "idbloader.img").c_str()), -1);
        EXPECT_TRUE(log.has(std::string("the idbloader image of ") + b.soc + " is not built in\n"));
        EXPECT_EQ(file_size_of(t / "idbloader.img"), -1);
    }
    // With no image absent, the failing path was never run, so the test reports a skip instead of
    // a pass. The images that are present have been checked by then.
    if (absent == 0)
        GTEST_SKIP() << "every idbloader image is built in";
}
