// Shortening texts for their places: a fitted path never runs wider than
// its room, and titles that differ anywhere stay different however short
// their room is.
#include "screens/textfit.h"

#include <QApplication>
#include <QFontMetrics>
#include <gtest/gtest.h>

TEST(TextFit, APathFittedToARoomIsNeverWiderThanIt)
{
    const QFont font = QApplication::font();
    const QFontMetrics fm(font);
    const QString texts[] = {
        "Writing /mnt/udisk/images/debian-12-bookworm-desktop/rootfs.img ...",
        "(Step 3/9) Writing /mnt/sdcard/sets/AVAVAVAV/WAWAWAWA/TTTTT.img ...",
        "Backing up eMMC Flash to /mnt/udisk/Kelvra-W8L-LTS-emmc-backup-20240131.raw",
        "no path here, only words that run on and on",
    };
    for (const QString &text : texts)
        for (int width = 24; width <= fm.horizontalAdvance(text) + 5; ++width) {
            const QString fitted = elidePath(fm, text, width);
            ASSERT_LE(fm.horizontalAdvance(fitted), width)
                << text.toStdString() << " at " << width << ": \"" << fitted.toStdString() << "\"";
        }
}

TEST(TextFit, TitlesThatDifferAnywhereAreShortenedDifferently)
{
    QFont font = QApplication::font();
    font.setPointSize(9);
    const QFontMetrics fm(font);
    const struct {
        const char *where;
        QString a, b;
    } pairs[] = {
        {"middle", "Debian 12 Bookworm Desktop build 01 for Kelvra-W8L",
         "Debian 12 Bookworm Desktop build 11 for Kelvra-W8L"},
        {"end", "Ubuntu 24.04 Noble Server image for Kelvra-W8L (full)",
         "Ubuntu 24.04 Noble Server image for Kelvra-W8L (lite)"},
        {"start", "A1 OpenWrt 23.05 router image with every package",
         "B1 OpenWrt 23.05 router image with every package"},
        {"one is the other's start", "Ubuntu 24.04 Noble Server image for Kelvra-W8L",
         "Ubuntu 24.04 Noble Server image for Kelvra-W8L 2"},
    };
    for (const auto &p : pairs)
        for (int lines = 1; lines <= 2; ++lines)
            for (int width = 60; width <= 300; width += 7) {
                SCOPED_TRACE(std::string(p.where) + ", " + std::to_string(lines) + " lines of " +
                             std::to_string(width));
                const QStringList a = distinctLines(font, p.a, {p.b}, width, lines);
                const QStringList b = distinctLines(font, p.b, {p.a}, width, lines);
                EXPECT_NE(a.join(' '), b.join(' '));
                EXPECT_FALSE(couldShow(a, p.b)) << a.join('|').toStdString();
                for (const QStringList &shown : {a, b}) {
                    EXPECT_LE(shown.size(), lines);
                    for (const QString &line : shown)
                        EXPECT_LE(fm.horizontalAdvance(line), width) << line.toStdString();
                }
            }
}
