/*
 * Checks the engine's gzip functions against the shell tools: gzip and pigz make the inputs, zcat
 * gives the expected content or confirms that a stream is bad. Good and damaged files go both
 * through write_raw_gz, onto an ordinary file in place of a device, and through decompress_gz into
 * a second file. The remaining tests cover reading just the beginning of a stream, an output that
 * cannot be written, and telling gzip files by their content. Inputs gives each test its own
 * directory, which has to outlive the files opened in it.
 */
#include "engine/fs_write.h"
#include "engine/mmc.h"
#include "tests/engine/engine_support.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
// Half data that does not compress, half that does.
std::string mixed(size_t n, unsigned seed)
{
    std::string s = pattern_bytes(n / 2, seed);
    for (size_t i = s.size(); i < n; ++i)
        s += static_cast<char>("vellix "[i % 7]);
    return s;
}

struct Inputs {
    TempDir t{"gz"};
    std::string path(const char *name) const { return t / name; }
    // Makes name from a shell command run in the directory.
    void make(const char *name, const std::string &command) const
    {
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && " + command + " > " + shq(t / name)), 0) << command;
    }
};
} // namespace

TEST(Gzip, WrittenAsZcatPrintsIt)
{
    Inputs in;
    write_file(in.path("a"), mixed(3 * 1024 * 1024 + 5, 1));
    write_file(in.path("b"), mixed(700000, 2));
    write_file(in.path("exact"), mixed(3200000, 3)); // two whole reads, then one of 0 bytes
    write_file(in.path("odd"), mixed(3500000, 4));   // 1,600,000 + 1,600,000 + 300,000
    write_file(in.path("empty"), "");
    write_file(in.path("plain"), mixed(100000, 5)); // not gzip: passes through
    const struct {
        const char *name, *command;
    } cases[] = {
        {"a.gz", "gzip -1 -c a"},      {"a9.gz", "gzip -9 -c a"},
        {"pigz.gz", "pigz -p 4 -c a"}, {"members.gz", "gzip -c a; pigz -c b; gzip -c empty"},
        {"exact.gz", "gzip -c exact"}, {"odd.gz", "gzip -c odd"},
        {"empty.gz", "gzip -c empty"}, {"plain.gz", "cat plain"},
    };
    // At 8 MiB the target is larger than the offset plus the longest content, 4096 + 3500000
    // bytes, so there is always old data behind the written range to compare.
    const std::string old = pattern_bytes(8 * 1024 * 1024, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in.make(c.name, c.command);
        in.make("expected", std::string("zcat -f ") + c.name);
        const long long n = file_size_of(in.path("expected"));
        // Written anew for each case, because the previous one left its image in the target.
        write_file(in.path("target"), old);
        // Inside the loop, so the reports checked below belong to this case alone.
        Hooks hooks;
        const int64_t offset = 4096;
        EXPECT_EQ(write_through(write_raw_gz, in.path("target"), in.path(c.name), offset, 8 * 1024 * 1024), 0);
        EXPECT_TRUE(same_range(in.path("target"), offset, in.path("expected"), 0, n));
        std::string now = read_file(in.path("target"));
        EXPECT_TRUE(now.substr(0, offset) == old.substr(0, offset));
        // Nothing past the decompressed data may change, although the part is larger: for odd.gz
        // that is everything from byte 3504096. For empty.gz n is 0 and the whole target must be
        // as before.
        EXPECT_TRUE(now.substr(offset + n) == old.substr(offset + n));
        // Speed counts compressed bytes; the last report is the whole file.
        if (!hooks.speed.empty()) {
            EXPECT_EQ(hooks.speed.back().done, file_size_of(in.path(c.name)));
            EXPECT_EQ(hooks.percents().back(), 100);
        }

        FILE *src = fopen(in.path(c.name).c_str(), "rb");
        FILE *out = fopen(in.path("decompressed").c_str(), "wb");
        EXPECT_EQ(decompress_gz(out, src, file_size_of(in.path(c.name))), 0);
        // Closing flushes what stdio still buffers; before that, cmp could see a file that is too
        // short.
        fclose(out);
        fclose(src);
        EXPECT_EQ(sh("cmp -s " + shq(in.path("decompressed")) + " " + shq(in.path("expected"))), 0);
    }
}

// Both functions must return -1 for a bad stream, even where all the data could be decompressed
// and only the trailer is wrong.
TEST(Gzip, TruncatedOrDamagedImagesFail)
{
    Inputs in;
    write_file(in.path("a"), mixed(4 * 1024 * 1024, 7));
    in.make("a.gz", "gzip -c a");
    // The trailer is the last 8 bytes, CRC first. Cutting 6 leaves all the data and half the CRC;
    // patching at size - 8 changes the first CRC byte.
    const long long size = file_size_of(in.path("a.gz"));
    const std::string half = std::to_string(size / 2);
    const struct {
        const char *name;
        std::string command;
    } cases[] = {
        {"cut.gz", "head -c " + half + " a.gz"},
        {"no-trailer.gz", "head -c " + std::to_string(size - 6) + " a.gz"},
        {"flipped.gz", "cp a.gz flipped.tmp && printf '\\377' | dd of=flipped.tmp bs=1 seek=" + half +
                           " conv=notrunc status=none && cat flipped.tmp"},
        {"bad-crc.gz", "cp a.gz crc.tmp && printf '\\125' | dd of=crc.tmp bs=1 seek=" + std::to_string(size - 8) +
                           " conv=notrunc status=none && cat crc.tmp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in.make(c.name, c.command);
        // Guards the test itself: the stream has to be bad by zcat's judgement before a failure of
        // the engine means anything.
        ASSERT_NE(sh("zcat " + shq(in.path(c.name)) + " >/dev/null 2>&1"), 0) << "zcat takes it";
        // Target and part are both 5 MiB for 4 MiB of data, so the failure cannot come from a lack
        // of room.
        write_file(in.path("target"), std::string(5 * 1024 * 1024, '#'));
        Hooks hooks;
        // Created after the setup and once per case: construction empties the log, so the message
        // found below was written for this stream.
        Log log;
        EXPECT_EQ(write_through(write_raw_gz, in.path("target"), in.path(c.name), 0, 5 * 1024 * 1024), -1);
        EXPECT_TRUE(log.has("gzread failed: "));

        FILE *src = fopen(in.path(c.name).c_str(), "rb");
        FILE *out = fopen(in.path("decompressed").c_str(), "wb");
        EXPECT_EQ(decompress_gz(out, src, size), -1);
        fclose(out);
        fclose(src);
    }
}

TEST(Gzip, HeaderReadStartsAtTheBeginningAndStopsAtTheEnd)
{
    Inputs in;
    const std::string a = mixed(200000, 8);
    write_file(in.path("a"), a);
    write_file(in.path("tiny"), "RKFW tiny");
    in.make("a.gz", "gzip -c a");
    in.make("tiny.gz", "gzip -c tiny");
    // 15 bytes are exactly the header: 10 fixed bytes and the stored name "tiny" with its zero
    // byte. No data follows, which must be an error and not count as short data.
    in.make("tiny-cut.gz", "head -c 15 tiny.gz");

    FILE *f = fopen(in.path("a.gz").c_str(), "rb");
    ASSERT_TRUE(f);
    // Leaves the position inside the compressed data, so gzip_read only gets the right bytes if it
    // goes back to the start by itself.
    fseek(f, 1000, SEEK_SET); // the caller read some of it before
    fgetc(f);
    char header[102];
    EXPECT_EQ(gzip_read(f, header, sizeof header), 0);
    EXPECT_EQ(std::string(header, sizeof header), a.substr(0, sizeof header));
    EXPECT_EQ(gzip_read(f, header, sizeof header), 0); // and again, from the start
    EXPECT_EQ(std::string(header, sizeof header), a.substr(0, sizeof header));
    fclose(f);

    f = fopen(in.path("tiny.gz").c_str(), "rb");
    // The filler shows whether the unused part is really cleared: 9 bytes of data must be followed
    // by 102 - 9 = 93 zero bytes, with no x left and nothing from the earlier reads.
    memset(header, 'x', sizeof header);
    EXPECT_EQ(gzip_read(f, header, sizeof header), 0); // data ends first
    EXPECT_EQ(std::string(header, sizeof header), std::string("RKFW tiny") + std::string(93, '\0'));
    fclose(f);

    f = fopen(in.path("tiny-cut.gz").c_str(), "rb");
    EXPECT_EQ(gzip_read(f, header, sizeof header), -1);
    fclose(f);
}

TEST(Gzip, DecompressionReportsAnOutputThatTakesNothing)
{
    Inputs in;
    write_file(in.path("a"), mixed(100000, 9));
    in.make("a.gz", "gzip -c a");
    FILE *src = fopen(in.path("a.gz").c_str(), "rb");
    // /dev/full can be opened, but writes to it fail as on a full disk. The 100000 bytes exceed
    // the usual stdio buffer, so the error shows in fwrite and not only at fclose.
    FILE *full = fopen("/dev/full", "wb");
    ASSERT_TRUE(src && full);
    Log log;
    EXPECT_EQ(decompress_gz(full, src, file_size_of(in.path("a.gz"))), -3);
    EXPECT_TRUE(log.has("\nfwrite(uncompr) failed\n"));
    fclose(full);
    fclose(src);
}

TEST(Gzip, CompressedImagesAreToldByTheirMagicBytes)
{
    Inputs in;
    write_file(in.path("data"), mixed(5000, 7));
    in.make("data.gz", "gzip -c data");
    const struct {
        const char *name;
        std::string content;
        bool gzip;
    } cases[] = {
        {"gzip stream", read_file(in.path("data.gz")), true},
        {"plain data", read_file(in.path("data")), false},
        {"first magic byte only", "\x1f", false},
        {"empty", "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_file(in.path("image"), c.content);
        FILE *f = fopen(in.path("image").c_str(), "rb");
        ASSERT_TRUE(f);
        // Moves the position to 1, so the check must look at the start of the file and then put
        // the position back. In the empty file nothing can be read and the position stays 0, hence
        // the two expected values below.
        fgetc(f);
        EXPECT_EQ(is_gzip_file(f), c.gzip);
        EXPECT_EQ(ftell(f), c.content.empty() ? 0 : 1) << "the position moved";
        fclose(f);
    }
}
