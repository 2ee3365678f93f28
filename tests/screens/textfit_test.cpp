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

// Every way of fitting a text, for texts of scripts that the toolkit's own
// elision gives back wider than asked (at times whole), is measured within
// its room; a U+009C (the toolkit's separator between alternative lengths
// of one text) is an ordinary character that hides nothing after it.
TEST(TextFit, EveryScriptFitsItsRoom)
{
    QFont font = QApplication::font();
    font.setPointSize(12);
    const QFontMetrics fm(font);
    const struct {
        const char *script;
        QString text;
    } cases[] = {
        {"Latin", "Debian 12 Bookworm Desktop for Kelvra-W8L"},
        {"CJK", QString::fromUtf8("友善之臂 桌面系统 镜像 完整版 适用于 开发板 二零二四年")},
        {"Telugu", QString::fromUtf8("తెలుగు చిత్రం పూర్తి వెర్షన్")},
        {"halfwidth forms", QString::fromUtf8("ﾃﾞｽｸﾄｯﾌﾟ ｲﾒｰｼﾞ ﾌﾙﾊﾞｰｼﾞｮﾝ ￦￥ﾊﾝｶｸ")},
        {"noncharacters",
         QString::fromUtf8("Set \uFDD0\uFDD1\uFDEF \uFFFE\uFFFF ") + QChar(0xD83F) + QChar(0xDFFE) + " end"},
        {"length separator", QString("Ubuntu Noble") + QChar(0x9c) + "Server image for Kelvra-W8L full"},
        {"mixed, with a path", QString::fromUtf8("Writing /mnt/udisk/镜像/తెలుగు/ﾃﾞｽｸ.img ...")},
    };
    const int ellipsis = fm.horizontalAdvance(QString(QChar(0x2026)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const int whole = fm.horizontalAdvance(ordinaryText(c.text));
        for (int width = ellipsis; width <= whole + 4; width += 3) {
            SCOPED_TRACE(width);
            const auto fits = [&](const QString &line, const char *how) {
                EXPECT_LE(fm.horizontalAdvance(line), width) << how << ": \"" << line.toStdString() << "\"";
                EXPECT_FALSE(line.contains(QChar(0x9c))) << how;
            };
            for (const Qt::TextElideMode mode : {Qt::ElideLeft, Qt::ElideMiddle, Qt::ElideRight})
                fits(elideText(fm, c.text, mode, width), "elideText");
            fits(elidePath(fm, c.text, width), "elidePath");
            for (int lines = 1; lines <= 3; ++lines) {
                for (const QString &line : elideLines(font, c.text, width, lines))
                    fits(line, "elideLines");
                for (const QString &line : distinctLines(font, c.text, {c.text + "2"}, width, lines))
                    fits(line, "distinctLines");
            }
        }
    }

    // Nothing after the separator is lost: the last line keeps the end.
    const QString title = QString("Ubuntu Noble") + QChar(0x9c) + "Server image for Kelvra-W8L full";
    const int half = fm.horizontalAdvance(ordinaryText(title)) / 2;
    const QStringList two = elideLines(font, title, half, 2);
    ASSERT_EQ(two.size(), 2);
    EXPECT_TRUE(two.last().endsWith("full")) << two.join('|').toStdString();
    EXPECT_TRUE(two.join(' ').contains(QChar(QChar::ReplacementCharacter))) << two.join('|').toStdString();
    EXPECT_EQ(elidePath(fm, title, 10000), ordinaryText(title));
}
