/*
 * Runs the mkdtimg tool as a child process on overlays freshly compiled by dtc and checks both the
 * image file and the exit status. overlay_blob makes the inputs, the tool packs them, and
 * parse_dt_image reads the result back, so the format is judged by a reader separate from the
 * tool. The failure cases use the same helpers and also check that no image file is left behind.
 * Both tests need dtc on PATH.
 */
#include "tests/engine/overlay/dtbo_checks.h"
#include "tests/support/support.h"

#include <gtest/gtest.h>

using namespace testsupport;
using namespace dtbocheck;

namespace
{

// Compiles a small overlay whose size grows with the number of properties.
std::string overlay_blob(const TempDir &dir, const std::string &name, int props, bool aligned)
{
    std::string src = "/dts-v1/;\n/plugin/;\n\n&chosen {\n";
    // Property i holds the name followed by i letters x: for name "a" and two properties, p0 is
    // "a" and p1 is "ax".
    for (int i = 0; i < props; ++i)
        src += "    p" + std::to_string(i) + " = \"" + name + std::string(static_cast<size_t>(i), 'x') + "\";\n";
    src += "};\n";
    write_file(dir / (name + ".dts"), src);
    const std::string blob = dir / (name + ".dtbo");
    std::string out;
    // A fatal ASSERT cannot be used in a function that returns a value, so a dtc failure is
    // recorded here and the caller still gets the path. Without -a 16 the blob is not padded to a
    // multiple of 16, which lets the packing test see whether the tool adds gaps of its own.
    EXPECT_EQ(sh(std::string("dtc ") + (aligned ? "-a 16 " : "") + "-@ -O dtb -o " + shq(blob) + " " +
                     shq(dir / (name + ".dts")) + " 2>&1",
                 &out),
              0)
        << out;
    return blob;
}

} // namespace

TEST(Mkdtimg, PacksBlobsInOrder)
{
    TempDir dir;
    const std::string a = overlay_blob(dir, "a", 1, true);
    const std::string b = overlay_blob(dir, "b", 7, false);
    const std::string c = overlay_blob(dir, "c", 3, true);
    // The last case names the same blob twice, and each mention must get its own entry and its own
    // copy. The runs share one image path, so the second and third also write over an existing
    // image.
    const std::vector<std::vector<std::string>> cases = {{a}, {a, b, c}, {c, a, c}};
    for (const auto &inputs : cases) {
        std::string args;
        for (const auto &in : inputs)
            args += " " + shq(in);
        SCOPED_TRACE(args);
        const std::string image = dir / "dtbo.img";
        std::string out;
        ASSERT_EQ(sh(shq(mkdtimg_path()) + " create " + shq(image) + args + " 2>&1", &out), 0) << out;

        DtImage img;
        std::string why;
        ASSERT_TRUE(parse_dt_image(read_file(image), &img, &why)) << why;
        EXPECT_EQ(img.entriesOffset, 32u);
        EXPECT_EQ(img.pageSize, 2048u);
        EXPECT_EQ(img.version, 0u);
        ASSERT_EQ(img.entryCount, inputs.size());
        // The first blob starts after the 32-byte header and one 32-byte entry per input: at 64
        // for one blob, at 128 for three.
        uint32_t next = 32 + 32 * static_cast<uint32_t>(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i) {
            const DtEntry &e = img.entries[i];
            EXPECT_EQ(e.offset, next) << "entry " << i; // blobs follow the entries back to back
            next += e.size;
            EXPECT_EQ(e.blob, read_file(inputs[i])) << "entry " << i;
            // The OR of the six words is zero just when each of them is zero.
            EXPECT_EQ(e.id | e.rev | e.custom[0] | e.custom[1] | e.custom[2] | e.custom[3], 0u) << "entry " << i;
        }
        EXPECT_EQ(img.totalSize, next);
    }
}

TEST(Mkdtimg, FailsWithoutLeavingAnImage)
{
    TempDir dir;
    const std::string blob = overlay_blob(dir, "a", 2, true);
    write_file(dir / "text.dtbo", "this is no device tree, but it is long enough to hold a header");
    const std::string whole = read_file(blob);
    write_file(dir / "short.dtbo", whole.substr(0, whole.size() - 8)); // its header promises more
    const std::string image = dir / "dtbo.img";
    // Status 2 goes with a wrong command line, status 1 with an input or output file that cannot
    // be used. The image field is the path that must not exist afterwards; it differs in the last
    // case, whose folder is missing.
    const struct {
        const char *name;
        std::string args;
        int status;
        std::string image;
    } cases[] = {
        {"no blobs", "create " + shq(image), 2, image},
        {"unknown command", "dump " + shq(image) + " " + shq(blob), 2, image},
        {"missing blob", "create " + shq(image) + " " + shq(blob) + " " + shq(dir / "none.dtbo"), 1, image},
        {"not a device tree", "create " + shq(image) + " " + shq(dir / "text.dtbo"), 1, image},
        {"truncated device tree", "create " + shq(image) + " " + shq(dir / "short.dtbo"), 1, image},
        {"image folder missing", "create " + shq(dir / "no/dtbo.img") + " " + shq(blob), 1, dir / "no/dtbo.img"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(sh(shq(mkdtimg_path()) + " " + c.args + " 2>&1", &out), c.status) << out;
        EXPECT_FALSE(out.empty()); // says why
        EXPECT_FALSE(exists(c.image));
    }
}
