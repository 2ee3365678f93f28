// Shortening texts for their places: a fitted text never runs wider than
// its room, and keeps what its function promises of it.
#include "screens/textfit.h"

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QPainter>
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

namespace
{
const QChar kEllipsis(0x2026);

// Whether the lines read as the text: its pieces in order, broken at its
// blanks or inside a word, nothing added; or as its start with an ellipsis
// closing the last line (cut tells which).
bool readsAsStartOf(const QStringList &lines, const QString &text, bool *cut)
{
    *cut = false;
    qsizetype at = 0;
    for (int i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (i == lines.size() - 1 && line.endsWith(kEllipsis) && !text.endsWith(kEllipsis)) {
            line.chop(1);
            *cut = true;
        }
        while (at < text.size() && text[at].isSpace())
            ++at;
        if (text.mid(at, line.size()) != line)
            return false;
        at += line.size();
    }
    return *cut ? at < text.size() : text.mid(at).trimmed().isEmpty();
}
} // namespace

// The promises of the fitting functions, case by case: the ellipsis alone
// where no more fits, a last line that keeps the text's end however the
// lines before it were broken, and titles that are whole or their start.
TEST(TextFit, FittedTextsKeepTheirPromises)
{
    QFont font = QApplication::font();
    font.setPointSize(12);
    const QFontMetrics fm(font);
    const int ellipsis = fm.horizontalAdvance(QString(kEllipsis));

    // Where no more than the ellipsis fits, the ellipsis; below that nothing.
    for (const char *family : {"helvetica", "DejaVu Sans", "Droid Sans Fallback"})
        for (qreal size = 7; size <= 24; size += 0.75) {
            QFont f{QString::fromLatin1(family)};
            f.setPointSizeF(size);
            const QFontMetrics m(f);
            const int room = m.horizontalAdvance(QString(kEllipsis));
            for (const QString &text : {QStringLiteral("Debian 12 Bookworm"), QString::fromUtf8("镜像　完整版")})
                for (const Qt::TextElideMode mode : {Qt::ElideLeft, Qt::ElideMiddle, Qt::ElideRight}) {
                    SCOPED_TRACE(std::string(family) + " " + std::to_string(size) + " mode " +
                                 std::to_string(int(mode)));
                    EXPECT_EQ(elideText(m, text, mode, room), QString(kEllipsis));
                    EXPECT_EQ(elideText(m, text, mode, room - 1), QString());
                }
        }

    const struct {
        const char *what;
        QString text;
    } texts[] = {
        {"one word longer than a line", "ubuntu_24.04_server_arm64_kelvra_w8l_build_all_24"},
        {"words and a long word", "Ubuntu 24.04 server ubuntu_24.04_server_arm64_kelvra_w8l_build_all_24 final"},
        {"shared start, numbered", "Debian 12 Bookworm Desktop for Kelvra-W8L LTS image 39"},
        {"CJK with ideographic spaces",
         QString::fromUtf8("友善之臂　桌面系统　镜像　完整版　适用于开发板　二零二四年")},
    };
    for (const auto &t : texts) {
        const int whole = fm.horizontalAdvance(t.text);
        for (int lines = 1; lines <= 3; ++lines)
            for (int width = 3 * ellipsis; width <= whole + 4; width += 5) {
                SCOPED_TRACE(std::string(t.what) + ", " + std::to_string(lines) + " lines of " + std::to_string(width));
                const QStringList start = startLines(font, t.text, width, lines);
                bool cut = false;
                EXPECT_TRUE(readsAsStartOf(start, t.text, &cut)) << start.join('|').toStdString();
                EXPECT_LE(start.size(), lines);
                if (whole <= width) {
                    EXPECT_EQ(start, QStringList{t.text});
                }
                for (const QString &line : start)
                    EXPECT_LE(fm.horizontalAdvance(line), width) << line.toStdString();

                const QStringList shortened = elideLines(font, t.text, width, lines);
                EXPECT_LE(shortened.size(), lines);
                if (lines >= 2 && shortened.size() == lines) {
                    // The last line is the text's end, behind one ellipsis
                    // when something was left out: no blank that the text
                    // does not hold, no ellipsis at its end.
                    QString last = shortened.last();
                    EXPECT_FALSE(last.endsWith(kEllipsis)) << last.toStdString();
                    EXPECT_LE(last.count(kEllipsis), 1) << last.toStdString();
                    if (last.startsWith(kEllipsis))
                        last.remove(0, 1);
                    EXPECT_TRUE(t.text.endsWith(last)) << shortened.join('|').toStdString();
                }
                for (const QString &line : shortened)
                    EXPECT_LE(fm.horizontalAdvance(line), width) << line.toStdString();
            }
    }
}

// A text that needs a fallback font is fitted from its first measurement
// in a font no text was measured in before: drawn, it stays in its room.
TEST(TextFit, AFallbackTextFitsFromItsFirstDrawing)
{
    const auto utf16 = [](std::initializer_list<char16_t> units) {
        QString text;
        for (const char16_t u : units)
            text += QChar(u);
        return text;
    };
    // Ideographic spaces among CJK characters, and NULs beside them, which
    // take a fallback font that the first measuring loads.
    const QString texts[] = {
        QString::fromUtf8("镜像　完整版　适用于开发板"),
        QString::fromUtf8("　　　　　　　　"),
        QString::fromUtf8("Set　镜像 full"),
        utf16({0x0000, 0x3000, 0x7324, 0x6E66, 0x6500, 0x5D00, 0x011A, 0x0400}),
        utf16({0x0000, 0x3000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xB620, 0x3534, 0x2F29, 0x6C00, 0x02E1}),
        utf16({0x003B, 0x0F20, 0x0000, 0x0000, 0x3000}),
        utf16({0x0000, 0x2873, 0x2A43, 0x0031, 0x0000, 0x20CF, 0x0197, 0x24C2, 0x3000, 0x0000, 0x8D14, 0xD65E, 0x0074}),
    };
    int round = 0;
    for (const QString &text : texts)
        for (const char *family : {"helvetica", "DejaVu Sans"})
            for (int width = 21; width <= 201; width += 6) {
                // A size of its own each time, so that nothing was measured in it.
                QFont font(QString::fromLatin1(family));
                font.setPointSizeF(9.05 + 0.05 * round++);
                const QString fitted = elideText(QFontMetrics(font), text, Qt::ElideRight, width);
                QImage canvas(400, 40, QImage::Format_RGB32);
                QPainter painter(&canvas);
                painter.setFont(font);
                const QRect drawn =
                    painter.boundingRect(QRect(0, 0, 400, 40), Qt::AlignLeft | Qt::AlignVCenter, fitted);
                painter.end();
                EXPECT_LE(drawn.width(), width)
                    << family << " " << font.pointSizeF() << ": \"" << fitted.toStdString() << "\"";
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
                for (const QString &line : startLines(font, c.text, width, lines))
                    fits(line, "startLines");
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
