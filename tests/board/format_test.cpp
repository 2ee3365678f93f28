/*
 * Pins the exact texts that sizes, durations and offsets are turned into, and the parsing of
 * hexadecimal offsets and digit strings. The tests run tables of inputs and expected results
 * through static helpers, with no files or shared state. Many rows sit on either side of a unit's
 * limit, where rounding or a change of format shows.
 */
#include "board/util.h"

#include <gtest/gtest.h>

TEST(UtilFormat, SizeHuman)
{
    // The unit is chosen before rounding: 1048575 is below 1 MiB, so it stays in KB and rounds up
    // to 1024. KB has no decimals, GB one and TB two; TB is the largest unit, and negative sizes
    // stay in bytes.
    const struct {
        int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KB"},
        {1536, "2 KB"},
        {1048575, "1024 KB"},
        {1073741824, "1.0 GB"},
        {static_cast<int64_t>(3.7 * 1073741824.0), "3.7 GB"},
        {5LL << 40, "5.00 TB"},
        {1LL << 50, "1024.00 TB"},
        {-2048, "-2048 bytes"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Util::size_human(c.bytes).toStdString(), c.text) << c.bytes;
    // Steps of 1000 divide; a multiplication by the inexact 1/1000 ends a
    // tenth higher on sizes such as the first one.
    const struct {
        int64_t bytes;
        const char *text;
    } decimal[] = {
        {988949807105LL, "988.9 GB"}, {1023, "1 KB"}, {999, "999 bytes"}, {1073741824, "1.1 GB"},
        {2500000000000LL, "2.50 TB"},
    };
    for (const auto &c : decimal)
        EXPECT_EQ(Util::size_human1000(c.bytes).toStdString(), c.text) << c.bytes;
}

TEST(UtilFormat, Seconds)
{
    // From one day on both forms drop the seconds: 90061 s is 1d1h1m, its last second untold.
    const struct {
        uint32_t s;
        const char *us2;
        const char *us;
    } cases[] = {
        {0, "00:00:00", "00:00:0"},       {3600 + 61, "01:01:01", "1h1m1s"}, {125, "00:02:05", "2m5s"},
        {86399, "23:59:59", "23h59m59s"}, {86400, "1d0h0m", "1d0h0m"},       {86400 + 3600 + 61, "1d1h1m", "1d1h1m"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Util::seconds_to_DHMS_US2(c.s).toStdString(), c.us2) << c.s;
        EXPECT_EQ(Util::seconds_to_DHMS_US(c.s).toStdString(), c.us) << c.s;
    }
    EXPECT_EQ(Util::seconds_to_DHMS(125), QString::fromUtf8("2分5秒"));
    EXPECT_EQ(Util::seconds_to_DHMS(3661), QString::fromUtf8("1时1分1秒"));
    // A zero hour between larger and smaller units is still written.
    EXPECT_EQ(Util::seconds_to_DHMS(86400 + 61), QString::fromUtf8("1天0时1分1秒"));
}

TEST(UtilFormat, HexTexts)
{
    // Padded to at least eight digits; 2^32 needs nine and is not cut.
    EXPECT_EQ(Util::int64ToHexString(0).toStdString(), "0x00000000");
    EXPECT_EQ(Util::int64ToHexString(4294967296LL).toStdString(), "0x100000000");
    EXPECT_EQ(Util::int64ToHexString(0x2000ab).toStdString(), "0x002000AB");

    for (const char *text : {"0x2000", "0X2000", "2000"}) {
        bool ok = false;
        EXPECT_EQ(Util::hexStringToLongLong(QString::fromLatin1(text), &ok), 8192) << text;
        EXPECT_TRUE(ok) << text;
    }
    // Digits only: a sign or a blank is no part of a partition offset.
    for (const char *text : {"0xZZ", "", "0x", "0x8000000000000000", "0x-10", "-10", "+10", " 10", "10 ", "0x 10"}) {
        // Starts as true so that the parser itself has to clear it. 0x8000000000000000 is one
        // above the largest signed 64-bit value and is refused, not wrapped.
        bool ok = true;
        EXPECT_EQ(Util::hexStringToLongLong(QString::fromLatin1(text), &ok), 0) << text;
        EXPECT_FALSE(ok) << text;
    }
    EXPECT_EQ(Util::hexStringToLongLong(QStringLiteral("0xff")), 255); // no flag pointer
}

TEST(UtilFormat, DigitsAndLists)
{
    EXPECT_TRUE(Util::isdigitstr("0123"));
    EXPECT_TRUE(Util::isdigitstr(""));
    EXPECT_FALSE(Util::isdigitstr("160-rockchip"));
    EXPECT_FALSE(Util::isdigitstr(nullptr));
    // The first of equal items stays in its place, and case counts as a difference.
    EXPECT_EQ(Util::removeSameItem({"b", "a", "b", "B", "a"}), (QStringList{"b", "a", "B"}));
}
