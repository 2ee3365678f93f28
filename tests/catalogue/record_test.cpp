/*
 * Covers the small text helpers, the file sizes a record reports and its use as a value: copied,
 * changed apart from the original and carried in a QVariant.
 */
#include "board/util.h"
#include "catalogue/osconfig.h"
#include "tests/catalogue/catalogue_support.h"

#include <QMetaType>
#include <QVariant>
#include <gtest/gtest.h>

using namespace catalogue_test;

// One pair of quotes is removed, and only when both ends have one: ""x"" keeps its inner pair. A
// lone quote is first and last character at once and leaves nothing. The extension is what follows
// the last dot, with its case kept.
TEST(Record, QuotesAndExtensions)
{
    const struct {
        const char *in, *out;
    } quotes[] = {{"\"abc\"", "abc"},
                  {"\"abc", "\"abc"},
                  {"abc\"", "abc\""},
                  {"\"\"x\"\"", "\"x\""},
                  {"\"", ""},
                  {"\"\"", ""},
                  {"", ""}};
    for (const auto &c : quotes)
        EXPECT_EQ(s(removeQuotes(c.in)), c.out) << c.in;

    const struct {
        const char *in, *out;
    } extensions[] = {{"a.tar.gz", "gz"}, {"logo.PNG", "PNG"}, {"bootloader", ""}, {"boot.img", "img"}};
    for (const auto &c : extensions)
        EXPECT_EQ(s(getFileExtension(c.in)), c.out) << c.in;
}

TEST(Record, SizesOfMemberFiles)
{
    testsupport::TempDir media("media");
    testsupport::write_file(media / "boot.img", std::string(1536, 'x'));
    OSConfig cfg;
    cfg.imagePath = q(media.path());
    EXPECT_EQ(cfg.sizeOfFile("boot.img"), 1536);
    // 1536 bytes are 1.5 KB, shown rounded up to a whole number. A missing file counts as 0 bytes,
    // not as an error.
    EXPECT_EQ(s(cfg.sizeHumanOfFile("boot.img")), "2 KB");
    EXPECT_EQ(cfg.sizeOfFile("missing.img"), 0);
    EXPECT_EQ(s(cfg.sizeHumanOfFile("missing.img")), "0 bytes");
}

TEST(Record, CopiesAreIndependentAndTravelAsQtValues)
{
    RunningBoard board("Dorvel-J3");
    OSConfig a(QStringLiteral("/mnt/sdcard"), QStringLiteral("backup.raw"));
    OSConfig b = a;
    b.unattendedStart = true;
    b.imageFiles.append("more.img");
    EXPECT_FALSE(a.unattendedStart);
    EXPECT_EQ(joined(a.imageFiles), "backup.raw");

    // The lookup by name succeeds only once the type is registered with Qt under exactly this
    // name.
    EXPECT_TRUE(QMetaType::fromName("OSConfig").isValid());
    const QVariant v = QVariant::fromValue(b);
    ASSERT_TRUE(v.canConvert<OSConfig>());
    const OSConfig back = v.value<OSConfig>();
    EXPECT_TRUE(back.unattendedStart);
    EXPECT_EQ(joined(back.imageFiles), "backup.raw more.img");
    EXPECT_EQ(s(OSConfig::getCPUNameUpper()), "RK3588");
}
