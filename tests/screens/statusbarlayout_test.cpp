// The status bar's fields laid out without a window: at the panel sizes of
// the boards and with the longest figures, each field lies in the bar,
// apart from the others, fits its room and keeps what says most.
#include "screens/statusbarlayout.h"

#include <QApplication>
#include <QFontMetrics>
#include <gtest/gtest.h>

TEST(StatusBarLayout, FieldsFitTheBarAtEverySize)
{
    StatusBarFields shortFields{"eMMC Flash", "A3A551", "29.1 GB", "412 MB/3.8 GB", "192.168.1.20", "1.0.0"};
    StatusBarFields longFields{"UFS Device",      "KLUDG4UHGC-B0E1 a very long flash model text",
                               "238.5 GB",        "999 MB/99.9 GB",
                               "255.255.255.255", "1.0.0-rc1-build-20240131"};
    const struct {
        QSize size;
        const StatusBarFields &fields;
        int rows; // 0 where either may do
    } cases[] = {
        {{800, 480}, shortFields, 1}, {{1024, 600}, shortFields, 1}, {{1920, 1080}, shortFields, 1},
        {{480, 800}, shortFields, 0}, {{800, 480}, longFields, 0},   {{480, 800}, longFields, 0},
        {{320, 240}, longFields, 2},
    };
    for (const auto &c : cases) {
        const int w = c.size.width();
        const int h = c.size.height();
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + c.fields.flashModel.toStdString());
        const int band = statusBarHeight(c.fields, w, h);
        const int row = qRound(20 * panelScale(w, h));
        EXPECT_TRUE(band == row || band == 2 * row) << band;
        if (c.rows) {
            EXPECT_EQ(band, c.rows * row);
        }
        const QList<DrawnText> texts = layOutStatusBar(c.fields, QApplication::font(), w, h);
        ASSERT_EQ(texts.size(), 4);
        const QRect bar(0, h - band, w, band);
        for (int i = 0; i < 3; ++i) {
            const DrawnText &t = texts[i];
            EXPECT_TRUE(bar.contains(t.rect)) << t.text.toStdString();
            EXPECT_LE(QFontMetrics(t.font).horizontalAdvance(t.text), t.rect.width()) << t.text.toStdString();
            for (int j = i + 1; j < 3; ++j)
                EXPECT_FALSE(t.rect.intersects(texts[j].rect))
                    << t.text.toStdString() << " and " << texts[j].text.toStdString();
        }
        // Two rows: the flash alone on the first.
        if (band > row) {
            EXPECT_LT(texts[0].rect.bottom(), texts[1].rect.top());
            EXPECT_EQ(texts[1].rect.top(), texts[2].rect.top());
        }
        // The size of the flash and the whole figures stay; a long model
        // gives way.
        EXPECT_TRUE(texts[0].text.startsWith(c.fields.flashKind + ": ")) << texts[0].text.toStdString();
        EXPECT_TRUE(texts[0].text.endsWith(" / " + c.fields.flashSize)) << texts[0].text.toStdString();
        if (w >= 480) {
            EXPECT_EQ(texts[1].text, "Mem: " + c.fields.memory);
            EXPECT_EQ(texts[2].text, "IP: " + c.fields.address);
        }
        EXPECT_EQ(texts[3].text, "Vellix " + c.fields.version);
        EXPECT_LT(texts[3].rect.bottom(), bar.top()) << "the version line stands above the bar";
    }
}
