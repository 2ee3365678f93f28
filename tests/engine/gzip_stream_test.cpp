// The gzip reader on each inflater of the build: ISA-L's must keep every
// rule of zlib's, and zlib's stays proven where ISA-L is the default.
#include "engine/gzip_stream.h"
#include "tests/engine/engine_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
constexpr unsigned GZ_READ = 1600000;           // the helpers' read
constexpr unsigned SLOT_READ = 2 * 1024 * 1024; // the image writer's read
// An odd size makes reads end everywhere inside headers, blocks and trailers.
constexpr unsigned SMALL_READ = 4093;
// Streams are read with all three lengths, because the place where data stops or breaks relative
// to the end of a read decides which call has to notice it.
constexpr unsigned READS[] = {GZ_READ, SLOT_READ, SMALL_READ};

// Half data that does not compress, half that does.
std::string mixed(size_t n, unsigned seed)
{
    std::string s = pattern_bytes(n / 2, seed);
    // Starting at s.size() makes the result exactly n bytes for odd n too: 3145733 gives 1572866
    // pattern bytes and 1572867 of text.
    for (size_t i = s.size(); i < n; ++i)
        s += static_cast<char>("vellix "[i % 7]);
    return s;
}

struct Outcome {
    std::string data;
    bool failed = false; // a read gave -1 or the reader ended with an error
    int64_t consumed = 0;
};

// Reads the file through the reader the way the writers do: reads of len
// until one comes back short.
Outcome read_through(const std::string &path, gzip_inflater which, unsigned len)
{
    Outcome o;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    gzip_stream *s = gzip_stream_open(fd, which);
    EXPECT_TRUE(s);
    // EXPECT_TRUE does not leave the function, so this return keeps a null stream out of the calls
    // below.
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
        // A short read, 0 included, ends the loop, but it can be the end of the data or an error
        // after some good bytes; only the error text tells which. Data that exactly fills its last
        // read needs one more read to get here.
        if (n < static_cast<int>(len)) {
            o.failed = gzip_stream_error(s) != nullptr;
            break;
        }
    }
    // Has to be asked before the stream is closed. It is the position in the compressed file, not
    // a count of the data handed out.
    o.consumed = gzip_stream_offset(s);
    gzip_stream_close(s);
    return o;
}

// The parameter is the inflater, so each TEST_P below runs once for zlib and once for ISA-L, with
// a fresh directory each time.
class GzipStream : public ::testing::TestWithParam<gzip_inflater>
{
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a build without this inflater
        // reports a skip instead of a failure.
        if (!gzip_inflater_available(GetParam()))
            GTEST_SKIP() << "this build has no " << gzip_inflater_name(GetParam());
    }
    TempDir t{"gzs"};
    std::string path(const std::string &name) const { return t / name; }
    // Makes name from a shell command run in the directory.
    void make(const std::string &name, const std::string &command) const
    {
        // The braces send the output of all commands in a list into one file, which is how streams
        // of several members are made. The status is that of the last command in the list.
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && { " + command + "; } > " + shq(t / name)), 0) << command;
    }
};

TEST_P(GzipStream, ReadsWhatZcatReads)
{
    write_file(path("a"), mixed(3 * 1024 * 1024 + 5, 1));
    write_file(path("b"), mixed(700000, 2));
    write_file(path("gz-read"), mixed(2 * GZ_READ, 3));     // data ends at the end of a read
    write_file(path("slot-read"), mixed(2 * SLOT_READ, 4)); // the same for the image writer
    write_file(path("empty"), "");
    const struct {
        const char *name, *command;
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
    // Same command and input as the start of the "trailing" rows, so the size of b.gz is the
    // length of their gzip part.
    make("b.gz", "gzip -c b");
    for (const auto &c : cases) {
        make(c.name, c.command);
        const std::string members = c.members ? c.members : c.name;
        // With -f zcat copies input that is not gzip unchanged, so the plain and empty files need
        // no separate expectation.
        make("expected", "zcat -f '" + members + "'");
        const std::string expected = read_file(path("expected"));
        // Bytes after the last member must not count as consumed: for "trailing zeros" the offset
        // has to stop 10000 bytes before the end of the file.
        const long long consumed = file_size_of(path(members));
        for (const unsigned len : READS) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(len));
            const Outcome o = read_through(path(c.name), GetParam(), len);
            EXPECT_FALSE(o.failed);
            EXPECT_EQ(o.data.size(), expected.size());
            // Compared as a bool, so that a mismatch does not print megabytes of data; the size
            // check above gives the readable hint.
            EXPECT_TRUE(o.data == expected);
            EXPECT_EQ(o.consumed, consumed);
        }
    }
}

// A bad stream must end in a failure at every read length, and what came out before a cut must
// still be right. A reader that took a missing trailer for a normal end would pass off a truncated
// image as complete.
TEST_P(GzipStream, CutOrDamagedStreamsFail)
{
    write_file(path("a"), mixed(4 * 1024 * 1024, 7));
    // Two reads of 1600000 take all the data, so the second must still deliver its bytes and the
    // missing trailer can only be reported by the third.
    write_file(path("gz-read"), pattern_bytes(2 * GZ_READ, 13));
    write_file(path("slot-read"), pattern_bytes(2 * SLOT_READ, 13));
    write_file(path("short"), pattern_bytes(1000, 13));
    // The gzip header is 10 bytes plus the stored name "tiny" and its zero byte, 15 in all, so the
    // cut at 15 keeps the header and no compressed data.
    write_file(path("tiny"), "RKFW tiny");
    for (const char *name : {"a", "gz-read", "slot-read", "short", "tiny"})
        make(std::string(name) + ".gz", std::string("gzip -1 -c ") + name);
    // Cuts and patches count from the end of the file when negative.
    const auto cut = [](const char *file, long long at) { return "head -c " + std::to_string(at) + " " + file; };
    const auto patch = [](const char *file, long long at, const char *byte) {
        // Shell arithmetic resolves a negative position against the file size. The trailer is four
        // CRC bytes, then four length bytes, low byte first: -8 is the first CRC byte, and -2 the
        // third length byte, which for the 4 MiB file is 0x40 and becomes 0x55.
        const std::string pos =
            at < 0 ? "$(( $(stat -c %s " + std::string(file) + ") + " + std::to_string(at) + " ))" : std::to_string(at);
        return std::string("cp ") + file + " patched.tmp && printf '" + byte +
               "' | dd of=patched.tmp bs=1 seek=" + pos + " conv=notrunc status=none && cat patched.tmp";
    };
    const long long half = file_size_of(path("a.gz")) / 2;
    const struct {
        const char *name;
        std::string command;
        const char *source; // a cut stream gives a beginning of these files' content
        bool all_data;      // the cut lies after the last data
    } cases[] = {
        {"cut in the middle", cut("a.gz", half), "a", false},
        {"cut in the trailer", cut("a.gz", -6), "a", true},
        {"data ends at a helper read, no trailer", cut("gz-read.gz", -8), "gz-read", true},
        {"data ends at an image read, no trailer", cut("slot-read.gz", -8), "slot-read", true},
        {"data ends at an image read, no length", cut("slot-read.gz", -4), "slot-read", true},
        {"short data, no trailer", cut("short.gz", -8), "short", true},
        {"cut in the header", cut("tiny.gz", 15), "tiny", false},
        {"magic bytes only", cut("tiny.gz", 2), "tiny", false},
        {"second member cut", "cat tiny.gz; " + cut("short.gz", -3), "tiny short", true},
        {"flipped byte", patch("a.gz", half, "\\377"), nullptr, false},
        {"wrong CRC", patch("a.gz", -8, "\\125"), nullptr, false},
        {"wrong length", patch("a.gz", -2, "\\125"), nullptr, false},
        {"wrong CRC, second member", "cat tiny.gz; " + patch("short.gz", -7, "\\125"), nullptr, false},
        {"unknown method", patch("tiny.gz", 2, "\\007"), nullptr, false},
    };
    for (const auto &c : cases) {
        make("bad.gz", c.command);
        // Proves that the command did damage the stream; a patch that happened to write the byte
        // already there would be caught here.
        ASSERT_NE(sh("zcat " + shq(path("bad.gz")) + " >/dev/null 2>&1"), 0) << c.name << ": zcat takes it";
        std::string source;
        if (c.source) {
            // The source field is a list of file names, so "tiny short" becomes 9 + 1000 bytes,
            // the content of both members in order.
            make("source", std::string("cat ") + c.source);
            source = read_file(path("source"));
        }
        for (const unsigned len : READS) {
            SCOPED_TRACE(std::string(c.name) + ", reads of " + std::to_string(len));
            const Outcome o = read_through(path("bad.gz"), GetParam(), len);
            EXPECT_TRUE(o.failed);
            // Patched rows have no source: a flipped byte can reach the output before the CRC at
            // the end of the member exposes it, so only the failure is checked.
            if (!c.source)
                continue;
            // True only if the output is a beginning of the source. Output longer than the source
            // fails as well, while no output at all passes, as a cut in the header needs.
            EXPECT_TRUE(source.compare(0, o.data.size(), o.data) == 0) << "not what the stream holds";
            if (c.all_data) {
                EXPECT_EQ(o.data.size(), source.size());
            }
        }
    }
}

// Both inflaters are listed whatever the build has; SetUp sorts out the missing one.
INSTANTIATE_TEST_SUITE_P(Inflaters, GzipStream, ::testing::Values(gzip_inflater::zlib, gzip_inflater::isal),
                         [](const ::testing::TestParamInfo<gzip_inflater> &info) {
                             // Names the runs by inflater instead of by index. Test names may hold
                             // only letters, digits and underscores.
                             return std::string(info.param == gzip_inflater::isal ? "isal" : "zlib");
                         });
} // namespace
