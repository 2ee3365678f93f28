// The rule of what an image holds, on small files of each kind: streams of
// the compressed formats as their own tools write them (the bytes are those
// tools' output for "vellix"), raw data, sparse images, tar archives and
// gzip of each.
#include "engine/writers/fs_write.h"
#include "engine/writers/image_format.h"
#include "engine/writers/mmc.h"
#include "tests/engine/engine_support.h"
#include "tests/support/host_tools.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace enginetest;

namespace
{
std::string bytes(const char *s, size_t n)
{
    return std::string(s, n);
}
#define BYTES(literal) bytes(literal, sizeof(literal) - 1)

// One sparse image of a 4 KiB block of zeros.
std::string sparseImage()
{
    return SparseImage().chunk(CHUNK_TYPE_FILL, 1, std::string(4, '\0')).bytes();
}

const char *kindName(image_kind k)
{
    switch (k) {
    case IMAGE_KIND_EMPTY:
        return "empty";
    case IMAGE_KIND_RAW:
        return "raw";
    case IMAGE_KIND_SPARSE:
        return "sparse";
    case IMAGE_KIND_GZIP:
        return "gzip";
    case IMAGE_KIND_GZIP_EMPTY:
        return "gzip of nothing";
    case IMAGE_KIND_GZIP_SPARSE:
        return "gzip of sparse";
    case IMAGE_KIND_GZIP_COMPRESSED:
        return "gzip of compressed";
    case IMAGE_KIND_GZIP_DAMAGED:
        return "damaged gzip";
    case IMAGE_KIND_GZIP_TRUNCATED:
        return "cut gzip";
    case IMAGE_KIND_COMPRESSED:
        return "compressed";
    case IMAGE_KIND_GZIP_ARCHIVE:
        return "gzip of tar";
    case IMAGE_KIND_ARCHIVE:
        return "tar";
    }
    return "?";
}
} // namespace

// Beside each case, what the two writers that read an image whole answer:
// write_image (raw or sparse) and write_raw_gz (gzip, or raw data passed
// through). A refusal leaves the target as it was.
TEST(ImageFormat, EachKindIsToldFromItsBytes)
{
    TempDir t("format");
    write_file(t / "raw", pattern_bytes(64 * 1024, 1));
    write_file(t / "sparse", sparseImage());
    write_file(t / "empty", "");
    write_file(t / "xz", BYTES("\xfd\x37\x7a\x58\x5a\x00\x00\x04\xe6\xd6\xb4\x46\x02\x00\x21\x01\x16\x00\x00\x00\x74"
                               "\x2f\xe5\xa3\x01\x00\x05\x76\x65\x6c\x6c\x69\x78\x00\x00\x00\x70\x9e\x5f\xf4\x1a\xff"
                               "\xb6\x33\x00\x01\x1e\x06\xc1\x2f\xa4\x1d\x1f\xb6\xf3\x7d\x01\x00\x00\x00\x00\x04\x59"
                               "\x5a"));
    // pzstd's output for "vellix": a skippable frame of 4 bytes, then the
    // zstd frame.
    write_file(t / "pzstd", BYTES("\x50\x2a\x4d\x18\x04\x00\x00\x00\x13\x00\x00\x00\x28\xb5\x2f\xfd\x04\x58\x31\x00"
                                  "\x00\x76\x65\x6c\x6c\x69\x78\x39\xc9\xce\x17"));
    ASSERT_EQ(sh("cd " + shq(t.path()) +
                 " && gzip -c raw > raw.gz && gzip -c sparse > sparse.gz && gzip -c empty >"
                 " empty.gz && gzip -c xz > xz.gz && { gzip -c empty; gzip -c raw; } > members.gz &&"
                 " { printf '\\037\\213\\010\\000\\000\\000\\000\\000\\000\\003'; head -c 300 raw; } > damaged.gz &&"
                 " gzip -c pzstd > pzstd.gz && tar -cf tar raw && tar -czf tar.gz raw"),
              0);
    // Each reserved flag of a gzip member header (its fourth byte) set
    // beside the file name's flag, in a member that is sound otherwise.
    for (const char *flag : {"050", "110", "210"})
        ASSERT_EQ(sh("cd " + shq(t.path()) + " && cp raw.gz flag" + flag + ".gz && printf '\\" + flag +
                     "' | dd of=flag" + flag + ".gz bs=1 seek=3 conv=notrunc status=none"),
                  0);
    const std::string zstd = BYTES("\x28\xb5\x2f\xfd\x04\x58\x31\x00\x00\x76\x65\x6c\x6c\x69\x78\x39\xc9\xce\x17");
    const std::string lz4 = BYTES("\x04\x22\x4d\x18\x64\x40\xa7\x06\x00\x00\x80\x76\x65\x6c\x6c\x69\x78\x00\x00\x00"
                                  "\x00\x61\x35\x2c\x98");
    // A skippable frame of n bytes, under one of its 16 magic numbers.
    const auto skippable = [](unsigned char magic_low, uint32_t n) {
        std::string frame = BYTES("\x50\x2a\x4d\x18");
        frame[0] = static_cast<char>(magic_low);
        for (int i = 0; i < 4; i++)
            frame += static_cast<char>(n >> (8 * i));
        return frame + pattern_bytes(n, 8);
    };
    // A tar header whose checksum does not hold is no archive.
    std::string badSum = read_file(t / "tar").substr(0, 4096);
    badSum[148] = badSum[148] == '1' ? '2' : '1';

    constexpr int OK = 0, SHORT = WRITE_SHORT_FILE, NO = WRITE_NOT_IMAGE;
    const struct {
        const char *what;
        std::string content; // or the file of that name in t when it starts with '@'
        image_kind kind;
        const char *compression;
        int by_image; // what write_image answers
        int by_gzip;  // what write_raw_gz answers
    } cases[] = {
        {"a raw image", "@raw", IMAGE_KIND_RAW, nullptr, OK, OK},
        {"one byte", "x", IMAGE_KIND_RAW, nullptr, SHORT, OK},
        {"the first byte of gzip alone", "\x1f", IMAGE_KIND_RAW, nullptr, SHORT, OK},
        {"nothing", "@empty", IMAGE_KIND_EMPTY, nullptr, SHORT, NO},
        {"a sparse image", "@sparse", IMAGE_KIND_SPARSE, nullptr, OK, NO},
        // A zlib header whose data does not inflate (a stored block type
        // that does not exist): raw data that happens to begin so.
        {"a zlib header without deflate data", BYTES("\x78\x9c\xff\xff\xff\xff") + pattern_bytes(100, 2),
         IMAGE_KIND_RAW, nullptr, OK, OK},
        {"gzip of raw data", "@raw.gz", IMAGE_KIND_GZIP, "gzip", NO, OK},
        {"gzip members, the first one empty", "@members.gz", IMAGE_KIND_GZIP, "gzip", NO, OK},
        {"gzip of a sparse image", "@sparse.gz", IMAGE_KIND_GZIP_SPARSE, "gzip", NO, NO},
        {"gzip of nothing", "@empty.gz", IMAGE_KIND_GZIP_EMPTY, "gzip", SHORT, NO},
        {"gzip of xz", "@xz.gz", IMAGE_KIND_GZIP_COMPRESSED, "xz", NO, NO},
        {"gzip of pzstd", "@pzstd.gz", IMAGE_KIND_GZIP_COMPRESSED, "zstd", NO, NO},
        {"gzip of a tar archive", "@tar.gz", IMAGE_KIND_GZIP_ARCHIVE, "gzip", NO, NO},
        {"gzip damaged at its start", "@damaged.gz", IMAGE_KIND_GZIP_DAMAGED, "gzip", NO, WRITE_DAMAGED},
        {"gzip cut inside its header", read_file(t / "raw.gz").substr(0, 6), IMAGE_KIND_GZIP_TRUNCATED, "gzip", SHORT,
         WRITE_TRUNCATED},
        // RFC 1952: a reader refuses them, as gzip and zlib do.
        {"gzip with reserved flag 0x20", "@flag050.gz", IMAGE_KIND_GZIP_DAMAGED, "gzip", NO, WRITE_DAMAGED},
        {"gzip with reserved flag 0x40", "@flag110.gz", IMAGE_KIND_GZIP_DAMAGED, "gzip", NO, WRITE_DAMAGED},
        {"gzip with reserved flag 0x80", "@flag210.gz", IMAGE_KIND_GZIP_DAMAGED, "gzip", NO, WRITE_DAMAGED},
        {"a tar archive", "@tar", IMAGE_KIND_ARCHIVE, nullptr, NO, NO},
        {"a tar header that fails its checksum", badSum, IMAGE_KIND_RAW, nullptr, OK, OK},
        {"zlib", BYTES("\x78\x5e\x2b\x4b\xcd\xc9\xc9\xac\x00\x00\x09\x01\x02\x95"), IMAGE_KIND_COMPRESSED, "zlib",
         SHORT, NO},
        {"xz", "@xz", IMAGE_KIND_COMPRESSED, "xz", NO, NO},
        {"lzma",
         BYTES("\x5d\x00\x00\x80\x00\xff\xff\xff\xff\xff\xff\xff\xff\x00\x3b\x19\x49\xee\x87\x8a\x56\x1c\x91"
               "\xff\xff\xd8\xa4\x00\x00"),
         IMAGE_KIND_COMPRESSED, "lzma", NO, NO},
        {"zstd", zstd, IMAGE_KIND_COMPRESSED, "zstd", SHORT, NO},
        {"pzstd", "@pzstd", IMAGE_KIND_COMPRESSED, "zstd", NO, NO},
        {"zstd behind two skippable frames", skippable(0x5a, 0) + skippable(0x5f, 100) + zstd, IMAGE_KIND_COMPRESSED,
         "zstd", NO, NO},
        {"lz4 behind a skippable frame", skippable(0x53, 20) + lz4, IMAGE_KIND_COMPRESSED, "lz4", NO, NO},
        {"a skippable frame longer than the head", skippable(0x50, 8192) + zstd, IMAGE_KIND_COMPRESSED, "zstd", NO, NO},
        {"a skippable frame before no frame", skippable(0x50, 4) + pattern_bytes(100, 9), IMAGE_KIND_COMPRESSED, "zstd",
         NO, NO},
        {"lz4", lz4, IMAGE_KIND_COMPRESSED, "lz4", SHORT, NO},
        {"lz4, legacy frame", BYTES("\x02\x21\x4c\x18\x07\x00\x00\x00\x60\x76\x65\x6c\x6c\x69\x78"),
         IMAGE_KIND_COMPRESSED, "lz4", SHORT, NO},
        {"bzip2",
         BYTES("\x42\x5a\x68\x39\x31\x41\x59\x26\x53\x59\xf8\xd1\x97\x2a\x00\x00\x02\x01\x80\x02\x24\x01\x40"
               "\x20\x00\x30\xcd\x00\xc3\x40\x2b\xb7\x17\x72\x45\x38\x50\x90\xf8\xd1\x97\x2a"),
         IMAGE_KIND_COMPRESSED, "bzip2", NO, NO},
        {"bzip2 of nothing", BYTES("\x42\x5a\x68\x39\x17\x72\x45\x38\x50\x90\x00\x00\x00\x00"), IMAGE_KIND_COMPRESSED,
         "bzip2", SHORT, NO},
        {"text that begins like bzip2", "BZh9 is no stream\n", IMAGE_KIND_RAW, nullptr, SHORT, OK},
        {"lzip", "LZIP\x01\x0c" + pattern_bytes(40, 3), IMAGE_KIND_COMPRESSED, "lzip", NO, NO},
        {"lzop", BYTES("\x89LZO\x00\x0d\x0a\x1a\x0a\x10\x40") + pattern_bytes(40, 4), IMAGE_KIND_COMPRESSED, "lzop", NO,
         NO},
        {"compress", BYTES("\x1f\x9d\x90") + pattern_bytes(40, 5), IMAGE_KIND_COMPRESSED, "compress", NO, NO},
        {"7z", BYTES("7z\xbc\xaf\x27\x1c\x00\x04") + pattern_bytes(40, 6), IMAGE_KIND_COMPRESSED, "7z", NO, NO},
        {"zip", BYTES("PK\x03\x04\x14\x00") + pattern_bytes(40, 7), IMAGE_KIND_COMPRESSED, "zip", NO, NO},
    };
    const std::string old = pattern_bytes(256 * 1024, 9);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = t / "case";
        if (c.content.starts_with('@'))
            path = t / c.content.substr(1);
        else
            write_file(path, c.content);
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        // The caller's place in the file is its own.
        fseek(f, 1, SEEK_SET);
        image_format format{};
        ASSERT_EQ(image_format_of_file(f, &format), 0);
        EXPECT_STREQ(kindName(format.kind), kindName(c.kind));
        EXPECT_STREQ(format.compression ? format.compression : "(none)", c.compression ? c.compression : "(none)");
        EXPECT_EQ(ftell(f), 1);
        const std::string content = read_file(path);
        EXPECT_EQ(fgetc(f), content.size() > 1 ? static_cast<unsigned char>(content[1]) : EOF);
        fclose(f);

        const struct {
            const char *name;
            writer_fn writer;
            int expected;
        } writers[] = {{"write_image", write_image, c.by_image}, {"write_raw_gz", write_raw_gz, c.by_gzip}};
        for (const auto &w : writers) {
            SCOPED_TRACE(w.name);
            write_file(t / "target", old);
            Hooks hooks;
            EXPECT_EQ(write_through(w.writer, t / "target", path, 4096, 128 * 1024), w.expected);
            if (w.expected != OK) {
                EXPECT_TRUE(read_file(t / "target") == old) << "the target was changed";
            }
        }
    }
}

// The writers ask the same rule before their first byte: what is no image
// leaves the target as it was.
TEST(ImageFormat, WritersRefuseWhatIsNoImageAndWriteNothing)
{
    TempDir t("format");
    write_file(t / "sparse", sparseImage());
    write_file(t / "empty", "");
    write_file(t / "zlib", BYTES("\x78\x5e\x2b\x4b\xcd\xc9\xc9\xac\x00\x00\x09\x01\x02\x95") + pattern_bytes(30, 1));
    ASSERT_EQ(sh("cd " + shq(t.path()) +
                 " && gzip -c sparse > sparse.gz && gzip -c empty > empty.gz && gzip -c zlib > zlib.gz &&"
                 " { gzip -c empty; gzip -c empty; } > empties.gz"),
              0);
    const struct {
        const char *image;
        writer_fn writer;
    } cases[] = {
        {"zlib", write_image},        // compressed data is no raw image
        {"sparse.gz", write_image},   // nor is gzip
        {"sparse.gz", write_raw_gz},  // a sparse container once inflated
        {"empty.gz", write_raw_gz},   // nothing at all
        {"empties.gz", write_raw_gz}, // in any number of members
        {"zlib.gz", write_raw_gz},    // another compressed stream inside
        {"sparse", write_raw_gz},     // passed through, still a container
    };
    const std::string old = pattern_bytes(256 * 1024, 9);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.image);
        write_file(t / "target", old);
        Hooks hooks;
        EXPECT_EQ(write_through(c.writer, t / "target", t / c.image, 4096, 128 * 1024), WRITE_NOT_IMAGE);
        EXPECT_TRUE(read_file(t / "target") == old) << "the target was changed";

        FILE *f = fopen((t / c.image).c_str(), "rb");
        ASSERT_TRUE(f);
        if (c.writer == write_image) {
            EXPECT_EQ(image_file_check(f, file_size_of(t / c.image), 128 * 1024), WRITE_NOT_IMAGE);
        }
        fclose(f);
    }
}

// Archives as each format of the tar tool writes them, the oldest without
// the "ustar" magic, beside disks as the tools that make them write their
// first sectors: a tar header is told by its checksum and its fields, and
// no disk passes for one. Each also inside gzip.
TEST(ImageFormat, TarArchivesOfEveryFormatAreToldFromDisks)
{
    VELLIX_REQUIRE_TOOL("sfdisk");
    VELLIX_REQUIRE_TOOL("mke2fs");
    VELLIX_REQUIRE_TOOL("mkfs.vfat");
    TempDir t("tar");
    write_file(t / "disk.img", pattern_bytes(70000, 3));
    const std::string longName = "l/" + std::string(60, 'n') + "/" + std::string(60, 'm');
    // An idbloader begins with its header, encrypted or (newer ones) "RKNS".
    write_file(t / "idbloader", "RKNS" + pattern_bytes(4 * 1024 - 4, 4));
    const std::string in = "cd " + shq(t.path()) + " && ";
    ASSERT_EQ(sh(in + "mkdir -p dir/sub " + shq(longName) + " && rmdir " + shq(longName) + " && : > " + shq(longName) +
                 " && cp disk.img dir/sub/ && head -c 4194304 /dev/zero > zeros &&"
                 " truncate -s 8M mbr gpt ext4 fat &&"
                 " printf ',4M,L\\n,,L\\n' | " +
                 tool("sfdisk") + " -q mbr && printf 'label: gpt\\n,4M,L\\n,,L\\n' | " + tool("sfdisk") +
                 " -q gpt && " + tool("mke2fs") + " -q -F -t ext4 ext4 && " + tool("mkfs.vfat") + " fat >/dev/null"),
              0);
    std::vector<std::string> archives;
    for (const char *format : {"v7", "oldgnu", "gnu", "ustar", "posix"}) {
        const std::string f = format;
        const std::string tar = "tar --format=" + f + " -cf ";
        ASSERT_EQ(sh(in + tar + f + ".tar disk.img && " + tar + f + "-dir.tar dir"), 0) << f;
        archives.insert(archives.end(), {f + ".tar", f + "-dir.tar"});
        if (f != "v7") { // which has no room for a long name
            ASSERT_EQ(sh(in + tar + f + "-long.tar " + shq(longName)), 0) << f;
            archives.push_back(f + "-long.tar");
        }
    }
    // Headers that only the checksum and the fields tell: the sum of an
    // old tool, which counts bytes above 127 as negative, and a header
    // whose sum holds while its size is no number.
    const auto resum = [](std::string h, bool signed_sum) {
        h.replace(148, 8, 8, ' ');
        long sum = 0;
        for (size_t i = 0; i < 512; i++)
            sum += signed_sum ? static_cast<signed char>(h[i]) : static_cast<unsigned char>(h[i]);
        char field[8];
        snprintf(field, sizeof field, "%06lo", static_cast<unsigned long>(sum));
        h.replace(148, 7, field, 7); // six digits, NUL, and the blank left
        return h;
    };
    std::string v7 = read_file(t / "v7.tar");
    v7.replace(0, 8, "\xc3\xa9t\xc3\xa9.img", 8);
    write_file(t / "signed-sum.tar", resum(v7, true));
    archives.push_back("signed-sum.tar");
    std::string sizeless = read_file(t / "v7.tar");
    sizeless.replace(124, 11, "size 1 KiB ");
    write_file(t / "sizeless", resum(sizeless, false));

    std::vector<std::string> disks = {"zeros", "mbr", "gpt", "ext4", "fat", "idbloader", "disk.img", "sizeless"};
    for (const std::string &name : archives)
        ASSERT_EQ(sh(in + "gzip -c " + name + " > " + name + ".gz"), 0);
    for (const std::string &name : disks)
        ASSERT_EQ(sh(in + "gzip -c " + name + " > " + name + ".gz"), 0);

    const std::string old = pattern_bytes(256 * 1024, 9);
    const auto check = [&](const std::string &name, bool archive, bool gzip) {
        SCOPED_TRACE(name);
        const std::string path = t / name;
        FILE *f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f);
        image_format format{};
        ASSERT_EQ(image_format_of_file(f, &format), 0);
        fclose(f);
        const image_kind expected =
            archive ? (gzip ? IMAGE_KIND_GZIP_ARCHIVE : IMAGE_KIND_ARCHIVE) : (gzip ? IMAGE_KIND_GZIP : IMAGE_KIND_RAW);
        EXPECT_STREQ(kindName(format.kind), kindName(expected));
        // The writer that takes the file refuses an archive and leaves the
        // target as it was.
        write_file(t / "target", old);
        Hooks hooks;
        const int rc = write_through(gzip ? write_raw_gz : write_image, t / "target", path, 0, 16 * MiB);
        EXPECT_EQ(rc, archive ? WRITE_NOT_IMAGE : 0);
        if (archive) {
            EXPECT_TRUE(read_file(t / "target") == old) << "the target was changed";
        }
    };
    for (const std::string &name : archives) {
        check(name, true, false);
        check(name + ".gz", true, true);
    }
    for (const std::string &name : disks) {
        check(name, false, false);
        check(name + ".gz", false, true);
    }
}
