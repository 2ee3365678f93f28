/*
 * Checks the gzip code at three levels: the image writer that expands into a partition, the
 * helpers that decompress a file or read its header, and the stream reader beneath a choice of
 * inflaters. Inputs come from the system's gzip and pigz, and zcat serves as the reference for
 * what must be accepted, what must fail and which bytes come out. Each test builds its files in a
 * temporary directory through Inputs, then damages, cuts or joins them with shell commands. The
 * stream tests at the end run once per inflater and repeat each case with several read sizes,
 * since errors hide most easily where a read ends exactly at the end of the data.
 */
#include "engine/writers/fs_write.h"
#include "engine/writers/gzip_stream.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
// Half data that does not compress, half that does.
std::string mixed(size_t n, unsigned seed)
{
    // The text half continues from the index where the pattern stops, so an odd n gives its extra
    // byte to the text: n = 5 is 2 pattern bytes and 3 of text.
    std::string s = pattern_bytes(n / 2, seed);
    for (size_t i = s.size(); i < n; ++i)
        s += static_cast<char>("vellix "[i % 7]);
    return s;
}

struct Inputs {
    TempDir t{"gz"};
    std::string path(const std::string &name) const { return t / name; }
    // Makes name from the output of a shell command run in the directory.
    void make(const std::string &name, const std::string &command) const
    {
        // The braces send the output of all commands in a list into the one file, which is how
        // files of several members are made. The shell empties that file before the commands run,
        // so a command must not read the name it makes. A failed ASSERT leaves this method, not
        // the calling test.
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && { " + command + "; } > " + shq(t / name)), 0) << command;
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
        // An empty stream is valid gzip but holds nothing to write: the image writer refuses it
        // with WRITE_NOT_IMAGE, while decompress_gz below returns 0 and makes an empty file.
        bool image = true; // else refused before its first byte, and decompressed all the same
    } cases[] = {
        {"a.gz", "gzip -1 -c a"},
        {"a9.gz", "gzip -9 -c a"},
        {"pigz.gz", "pigz -p 4 -c a"},
        {"members.gz", "gzip -c a; pigz -c b; gzip -c empty"},
        {"exact.gz", "gzip -c exact"},
        {"odd.gz", "gzip -c odd"},
        {"empty.gz", "gzip -c empty", false},
        {"plain.gz", "cat plain"},
    };
    // The target is full of known bytes beforehand, so a write before the offset or after the
    // image's end shows up as a change.
    const std::string old = pattern_bytes(8 * 1024 * 1024, 6);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in.make(c.name, c.command);
        // With -f, zcat copies data that isn't gzip unchanged, so one reference command serves the
        // plain case too.
        in.make("expected", std::string("zcat -f ") + c.name);
        const long long n = file_size_of(in.path("expected"));
        write_file(in.path("target"), old);
        Hooks hooks;
        const int64_t offset = 4096;
        EXPECT_EQ(write_through(write_raw_gz, in.path("target"), in.path(c.name), offset, 8 * 1024 * 1024),
                  c.image ? 0 : WRITE_NOT_IMAGE);
        EXPECT_TRUE(same_range(in.path("target"), offset, in.path("expected"), 0, n));
        std::string now = read_file(in.path("target"));
        EXPECT_TRUE(now.substr(0, offset) == old.substr(0, offset));
        EXPECT_TRUE(now.substr(offset + n) == old.substr(offset + n));
        // Speed counts compressed bytes; the last report is the whole file.
        if (c.image && !hooks.speed.empty()) {
            EXPECT_EQ(hooks.speed.back().done, file_size_of(in.path(c.name)));
            EXPECT_EQ(hooks.percents().back(), 100);
        }

        FILE *src = fopen(in.path(c.name).c_str(), "rb");
        FILE *out = fopen(in.path("decompressed").c_str(), "wb");
        EXPECT_EQ(decompress_gz(out, src, file_size_of(in.path(c.name))), 0);
        // Closing flushes what stdio still holds; cmp would otherwise see a shorter file.
        fclose(out);
        fclose(src);
        EXPECT_EQ(sh("cmp -s " + shq(in.path("decompressed")) + " " + shq(in.path("expected"))), 0);
    }
}

TEST(Gzip, TruncatedOrDamagedImagesFail)
{
    Inputs in;
    write_file(in.path("a"), mixed(4 * 1024 * 1024, 7));
    in.make("a.gz", "gzip -c a");
    const long long size = file_size_of(in.path("a.gz"));
    // The middle of the file lies in the compressed data, well away from the header and the
    // trailer.
    const std::string half = std::to_string(size / 2);
    // The image writer names the fault of the file; the helpers fail alike.
    const struct {
        const char *name;
        std::string command;
        int result;
    } cases[] = {
        {"cut.gz", "head -c " + half + " a.gz", WRITE_TRUNCATED},
        {"no-trailer.gz", "head -c " + std::to_string(size - 6) + " a.gz", WRITE_TRUNCATED},
        {"flipped.gz",
         "cp a.gz flipped.tmp && printf '\\377' | dd of=flipped.tmp bs=1 seek=" + half +
             " conv=notrunc status=none && cat flipped.tmp",
         WRITE_DAMAGED},
        {"bad-crc.gz",
         "cp a.gz crc.tmp && printf '\\125' | dd of=crc.tmp bs=1 seek=" + std::to_string(size - 8) +
             " conv=notrunc status=none && cat crc.tmp",
         WRITE_DAMAGED},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        in.make(c.name, c.command);
        // Guards the test itself: if the patched byte happened to equal the one already there, the
        // file would be intact and zcat would succeed.
        ASSERT_NE(sh("zcat " + shq(in.path(c.name)) + " >/dev/null 2>&1"), 0) << "zcat takes it";
        // 5 MiB for 4 MiB of data, so running out of room cannot be the reason for the failure.
        write_file(in.path("target"), std::string(5 * 1024 * 1024, '#'));
        Hooks hooks;
        Log log;
        EXPECT_EQ(write_through(write_raw_gz, in.path("target"), in.path(c.name), 0, 5 * 1024 * 1024), c.result);
        EXPECT_TRUE(log.has("gzread failed: "));

        FILE *src = fopen(in.path(c.name).c_str(), "rb");
        FILE *out = fopen(in.path("decompressed").c_str(), "wb");
        // The helper has one code for cut and damaged files alike, where the image writer tells
        // them apart.
        EXPECT_EQ(decompress_gz(out, src, size), -1);
        fclose(out);
        fclose(src);
    }
}

// What the data expands to is known only as it is read: past its partition
// the writer stops, with what fits written and nothing beyond it.
TEST(Gzip, AnImageThatExpandsPastItsPartitionIsTooBig)
{
    Inputs in;
    // The odd 100 bytes put the partition's end inside the writer's second 2 MiB read, so the
    // writer has to split what a read returned and cannot just stop between reads.
    const int64_t room = 3 * 1024 * 1024 + 100, offset = 4096;
    const struct {
        const char *what;
        int64_t size;
        int result;
    } cases[] = {
        {"fits exactly", room, 0},
        {"one byte more", room + 1, WRITE_TOO_BIG},
        {"many reads more", room + 9 * 1024 * 1024, WRITE_TOO_BIG},
    };
    // 16 MiB is more than the offset and the largest case together, so bytes written too far would
    // overwrite known data instead of making the file longer.
    const std::string old = pattern_bytes(16 * 1024 * 1024, 12);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        write_file(in.path("data"), mixed(static_cast<size_t>(c.size), 11));
        in.make("data.gz", "gzip -1 -c data");
        write_file(in.path("target"), old);
        Hooks hooks;
        EXPECT_EQ(write_through(write_raw_gz, in.path("target"), in.path("data.gz"), offset, room), c.result);
        // Compares the full room in every case: an image that is too big still leaves its first
        // part in place.
        EXPECT_TRUE(same_range(in.path("target"), offset, in.path("data"), 0, room));
        const std::string now = read_file(in.path("target"));
        EXPECT_TRUE(now.substr(offset + room) == old.substr(offset + room)) << "written past the partition";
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
    // gzip's fixed header is 10 bytes and the stored name "tiny" with its zero takes 5, so 15
    // bytes end right where the compressed data would begin.
    in.make("tiny-cut.gz", "head -c 15 tiny.gz");

    FILE *f = fopen(in.path("a.gz").c_str(), "rb");
    ASSERT_TRUE(f);
    // Moves the position and fills stdio's buffer; gzip_read has to start from the first byte in
    // spite of both.
    fseek(f, 1000, SEEK_SET); // the caller read some of it before
    fgetc(f);
    char header[102];
    EXPECT_EQ(gzip_read(f, header, sizeof header), 0);
    EXPECT_EQ(std::string(header, sizeof header), a.substr(0, sizeof header));
    EXPECT_EQ(gzip_read(f, header, sizeof header), 0); // and again, from the start
    EXPECT_EQ(std::string(header, sizeof header), a.substr(0, sizeof header));
    fclose(f);

    f = fopen(in.path("tiny.gz").c_str(), "rb");
    // The fill shows that the rest of the buffer is zeroed when the data runs out: 9 bytes of text
    // and 93 zeros make 102. That is a success, unlike the cut file below.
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
    // Opening this device works and every write to it fails for lack of space. The 100000 bytes
    // exceed an ordinary stdio buffer, so the error already appears in fwrite and not first in
    // fclose.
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
        // Puts the position at 1, so the check must look at the start of the file and then restore
        // the position. In the empty file nothing can be read and it stays at 0.
        fgetc(f);
        EXPECT_EQ(is_gzip_file(f), c.gzip);
        EXPECT_EQ(ftell(f), c.content.empty() ? 0 : 1) << "the position moved";
        fclose(f);
    }
}

// The gzip reader on each inflater of the build: ISA-L's must keep every
// rule of zlib's, and zlib's stays proven where ISA-L is the default.
namespace
{
constexpr unsigned GZ_READ = 1600000;           // the helpers' read
constexpr unsigned SLOT_READ = 2 * 1024 * 1024; // the image writer's read
// An odd size makes reads end everywhere inside headers, blocks and trailers.
constexpr unsigned SMALL_READ = 4093;
constexpr unsigned READS[] = {GZ_READ, SLOT_READ, SMALL_READ};

struct Outcome {
    std::string data;
    bool failed = false; // a read gave -1 or the reader ended with an error
    gzip_failure why = gzip_failure::none;
    // Position in the compressed file, not in the data; bytes after the last member don't count.
    int64_t consumed = 0;
};

// Reads the file through the reader the way the writers do: reads of len
// until one comes back short.
Outcome read_through(const std::string &path, gzip_inflater which, unsigned len)
{
    Outcome o;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // EXPECT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_GE(fd, 0) << path;
    gzip_stream *s = gzip_stream_open(fd, which);
    EXPECT_TRUE(s);
    if (!s)
        return o;
    std::string buf(len, '\0');
    for (;;) {
        const int n = gzip_stream_read(s, buf.data(), len);
        if (n < 0) {
            o.failed = true;
            EXPECT_TRUE(gzip_stream_error(s)) << "a failed read without an error text";
            break;
        }
        o.data.append(buf, 0, static_cast<size_t>(n));
        // A short read is either the end or an error met after some data. The data is kept in both
        // cases, and the error text tells which it was.
        if (n < static_cast<int>(len)) {
            o.failed = gzip_stream_error(s) != nullptr;
            break;
        }
    }
    // Asked before the stream is closed, because these calls need it open.
    o.why = gzip_stream_failure(s);
    o.consumed = gzip_stream_offset(s);
    gzip_stream_close(s);
    return o;
}

class GzipStream : public ::testing::TestWithParam<gzip_inflater>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so an inflater missing from the build
        // is reported as skipped and not as failed.
        if (!gzip_inflater_available(GetParam()))
            GTEST_SKIP() << "this build has no " << gzip_inflater_name(GetParam());
    }
    Inputs in;
};

TEST_P(GzipStream, ReadsWhatZcatReads)
{
    write_file(in.path("a"), mixed(3 * 1024 * 1024 + 5, 1));
    write_file(in.path("b"), mixed(700000, 2));
    write_file(in.path("gz-read"), mixed(2 * GZ_READ, 3));     // data ends at the end of a read
    write_file(in.path("slot-read"), mixed(2 * SLOT_READ, 4)); // the same for the image writer
    write_file(in.path("empty"), "");
    const struct {
        const char *name, *command;
        // Both the expected data and the expected position come from this file: with text after
        // b's member, the reader must stop at the size of b.gz, not at the end of the file. Null
        // means that the whole file counts.
        const char *members; // the members alone, when bytes follow them
    } cases[] = {
        {"fast", "gzip -1 -c a", nullptr},
        {"best", "gzip -9 -c a", nullptr},
        {"no name", "gzip -n -c a", nullptr},
        {"comment", "pigz -C 'a comment' -c a", nullptr},
        {"pigz", "pigz -p 4 -c a", nullptr},
        {"members", "gzip -c a; pigz -c b; gzip -c empty; gzip -c b", nullptr},
        {"gz-read", "gzip -c gz-read", nullptr},
        {"slot-read", "gzip -c slot-read", nullptr},
        {"empty member", "gzip -c empty", nullptr},
        {"trailing text", "gzip -c b; printf 'not gzip\\n'", "b.gz"},
        {"trailing zeros", "gzip -c b; head -c 10000 /dev/zero", "b.gz"},
        {"trailing first magic byte", "gzip -c b; printf '\\037'", "b.gz"},
        {"plain data", "cat a", nullptr},
        {"empty file", "cat empty", nullptr},
    };
    in.make("b.gz", "gzip -c b");
    for (const auto &c : cases) {
        in.make(c.name, c.command);
        const std::string members = c.members ? c.members : c.name;
        // The quotes are needed because the case names, used as file names, contain spaces.
        in.make("expected", "zcat -f '" + members + "'");
        const std::string expected = read_file(in.path("expected"));
        const long long consumed = file_size_of(in.path(members));
        for (const unsigned len : READS) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(len));
            const Outcome o = read_through(in.path(c.name), GetParam(), len);
            EXPECT_FALSE(o.failed);
            EXPECT_EQ(o.data.size(), expected.size());
            EXPECT_TRUE(o.data == expected);
            EXPECT_EQ(o.consumed, consumed);
        }
    }
}

TEST_P(GzipStream, CutOrDamagedStreamsFail)
{
    write_file(in.path("a"), mixed(4 * 1024 * 1024, 7));
    // Exactly two reads long, so the second read is full and looks like any other. With the
    // trailer cut off, the error can surface only if the reader goes on to check the stream's end.
    write_file(in.path("gz-read"), pattern_bytes(2 * GZ_READ, 13));
    write_file(in.path("slot-read"), pattern_bytes(2 * SLOT_READ, 13));
    write_file(in.path("short"), pattern_bytes(1000, 13));
    write_file(in.path("tiny"), "RKFW tiny");
    for (const char *name : {"a", "gz-read", "slot-read", "short", "tiny"})
        in.make(std::string(name) + ".gz", std::string("gzip -1 -c ") + name);
    // Cuts and patches count from the end of the file when negative.
    const auto cut = [](const char *file, long long at) { return "head -c " + std::to_string(at) + " " + file; };
    // Copies the file first, so the original stays whole for later cases. A negative position is
    // worked out by the shell from the file's size: -8 is the first byte of the trailer.
    const auto patch = [](const char *file, long long at, const char *byte) {
        const std::string pos =
            at < 0 ? "$(( $(stat -c %s " + std::string(file) + ") + " + std::to_string(at) + " ))" : std::to_string(at);
        return std::string("cp ") + file + " patched.tmp && printf '" + byte +
               "' | dd of=patched.tmp bs=1 seek=" + pos + " conv=notrunc status=none && cat patched.tmp";
    };
    const long long half = file_size_of(in.path("a.gz")) / 2;
    constexpr gzip_failure CUT = gzip_failure::truncated, DAMAGED = gzip_failure::damaged;
    // Byte 2 of a member is the method and byte 3 the flags: octal 050 is 0x28, the name flag 0x08
    // with 0x20 added. Counted from the end, -8 to -5 are the CRC and -4 to -1 the length, low
    // byte first; 4 MiB is stored as 00 00 40 00, so -2 replaces the 0x40.
    const struct {
        const char *name;
        std::string command;
        const char *source; // a cut stream gives a beginning of these files' content
        bool all_data;      // the cut lies after the last data
        gzip_failure why;
    } cases[] = {
        {"cut in the middle", cut("a.gz", half), "a", false, CUT},
        {"cut in the trailer", cut("a.gz", -6), "a", true, CUT},
        {"data ends at a helper read, no trailer", cut("gz-read.gz", -8), "gz-read", true, CUT},
        {"data ends at an image read, no trailer", cut("slot-read.gz", -8), "slot-read", true, CUT},
        {"data ends at an image read, no length", cut("slot-read.gz", -4), "slot-read", true, CUT},
        {"short data, no trailer", cut("short.gz", -8), "short", true, CUT},
        {"cut in the header", cut("tiny.gz", 15), "tiny", false, CUT},
        {"magic bytes only", cut("tiny.gz", 2), "tiny", false, CUT},
        {"cut before the flags", cut("tiny.gz", 3), "tiny", false, CUT},
        {"second member cut", "cat tiny.gz; " + cut("short.gz", -3), "tiny short", true, CUT},
        {"flipped byte", patch("a.gz", half, "\\377"), nullptr, false, DAMAGED},
        {"wrong CRC", patch("a.gz", -8, "\\125"), nullptr, false, DAMAGED},
        {"wrong length", patch("a.gz", -2, "\\125"), nullptr, false, DAMAGED},
        {"wrong CRC, second member", "cat tiny.gz; " + patch("short.gz", -7, "\\125"), nullptr, false, DAMAGED},
        {"unknown method", patch("tiny.gz", 2, "\\007"), nullptr, false, DAMAGED},
        // RFC 1952's reserved flags, beside the file name's flag that gzip
        // set: one inflater would take them.
        {"reserved flag 0x20", patch("a.gz", 3, "\\050"), nullptr, false, DAMAGED},
        {"reserved flag 0x40", patch("a.gz", 3, "\\110"), nullptr, false, DAMAGED},
        {"reserved flag 0x80", patch("a.gz", 3, "\\210"), nullptr, false, DAMAGED},
        {"reserved flag, second member", "cat tiny.gz; " + patch("short.gz", 3, "\\210"), nullptr, false, DAMAGED},
    };
    for (const auto &c : cases) {
        in.make("bad.gz", c.command);
        ASSERT_NE(sh("zcat " + shq(in.path("bad.gz")) + " >/dev/null 2>&1"), 0) << c.name << ": zcat takes it";
        std::string source;
        // Damaged streams have no source: they are checked for the failure and the position, not
        // for the data given out before it.
        if (c.source) {
            in.make("source", std::string("cat ") + c.source);
            source = read_file(in.path("source"));
        }
        for (const unsigned len : READS) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(len));
            const Outcome o = read_through(in.path("bad.gz"), GetParam(), len);
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(static_cast<int>(o.why), static_cast<int>(c.why));
            // After the error the position still counts bytes of the file.
            EXPECT_GE(o.consumed, 0);
            EXPECT_LE(o.consumed, file_size_of(in.path("bad.gz")));
            if (!c.source)
                continue;
            // Whatever came out before the error must be a true beginning of the source. Output
            // longer than the source fails here too, since compare takes lengths into account.
            EXPECT_TRUE(source.compare(0, o.data.size(), o.data) == 0) << "not what the stream holds";
            if (c.all_data) {
                EXPECT_EQ(o.data.size(), source.size());
            }
        }
    }
}

// Both inflaters are listed whatever the build contains; SetUp sorts out the absent one. The
// returned text becomes part of the test's name, where GoogleTest allows no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Inflaters, GzipStream, ::testing::Values(gzip_inflater::zlib, gzip_inflater::isal),
                         [](const ::testing::TestParamInfo<gzip_inflater> &info) {
                             return std::string(info.param == gzip_inflater::isal ? "isal" : "zlib");
                         });
} // namespace
