#include "screens/statusbarlayout.h"

#include <QFontMetrics>
#include <QFontMetricsF>
#include <QtMath>

namespace
{
// The widest texts the memory and address columns take, so that the bar
// keeps its rows while the figures change.
const QString kWidestMemory = QStringLiteral("Mem: 999 MB/99.9 GB");
const QString kWidestAddress = QStringLiteral("IP: 255.255.255.255");

// The room a text takes whole: its fractional advance rounded up, so that
// eliding to it never cuts.
int textWidth(const QFont &font, const QString &text)
{
    return qCeil(QFontMetricsF(font).horizontalAdvance(text)) + 1;
}

QFont barFont(qreal scale)
{
    QFont f(QStringLiteral("helvetica"));
    f.setPointSizeF(8 * scale);
    return f;
}

QString flashText(const StatusBarFields &fields)
{
    return QStringLiteral("%1: %2 / %3").arg(fields.flashKind, fields.flashModel, fields.flashSize);
}

QString memoryText(const StatusBarFields &fields)
{
    return QStringLiteral("Mem: %1").arg(fields.memory);
}

QString addressText(const StatusBarFields &fields)
{
    return QStringLiteral("IP: %1").arg(fields.address);
}

bool inTwoRows(const StatusBarFields &fields, int w, int h)
{
    const QFont font = barFont(panelScale(w, h));
    const int gaps = 2 * textWidth(font, QStringLiteral("  ")) + 6;
    const int memory = qMax(textWidth(font, kWidestMemory), textWidth(font, memoryText(fields)));
    const int address = qMax(textWidth(font, kWidestAddress), textWidth(font, addressText(fields)));
    return textWidth(font, flashText(fields)) + memory + address + gaps > w;
}
} // namespace

int statusBarHeight(const StatusBarFields &fields, int w, int h)
{
    const int row = qRound(20 * panelScale(w, h));
    return inTwoRows(fields, w, h) ? 2 * row : row;
}

QList<DrawnText> layOutStatusBar(const StatusBarFields &fields, const QFont &versionBase, int w, int h)
{
    // On a larger panel the bar and its texts grow with it, so that they
    // read as they do on the 800 by 480 one.
    const qreal scale = panelScale(w, h);
    const int row = qRound(20 * scale);
    const int band = statusBarHeight(fields, w, h);
    const QFont font = barFont(scale);
    const QFontMetrics fm(font);
    const QString kind = fields.flashKind + QStringLiteral(": ");
    const QString size = QStringLiteral(" / ") + fields.flashSize;
    QString flash = flashText(fields);
    const QString memory = memoryText(fields);
    const QString address = addressText(fields);
    // The fields keep a margin from both edges of the panel.
    const int left = 3;
    const int right = w - 3;
    QRect flashRect, memoryRect, addressRect;
    if (band > row) {
        // Too narrow for the three in one row: the flash takes the first,
        // memory and address share the second.
        flashRect = QRect(left, h - band, right - left, row);
        memoryRect = QRect(left, h - row, (right - left) / 2, row);
        addressRect = QRect(left + (right - left) / 2, h - row, right - left - (right - left) / 2, row);
    } else {
        // Three equal columns while each field fits its own; else each takes
        // what it needs, the memory in the middle of what is left.
        const int t = (w - 3) / 3;
        const int flashW = textWidth(font, flash);
        const int addressW = textWidth(font, address);
        if (flashW <= t && textWidth(font, memory) <= t && addressW <= t - 3) {
            flashRect = QRect(left, h - row, t, row);
            memoryRect = QRect(left + t, h - row, t, row);
            addressRect = QRect(left + 2 * t, h - row, right - left - 2 * t, row);
        } else {
            flashRect = QRect(left, h - row, flashW, row);
            addressRect = QRect(right - addressW, h - row, addressW, row);
            memoryRect = QRect(flashRect.right() + 1, h - row, addressRect.left() - flashRect.right() - 1, row);
        }
    }
    // Where even a row of its own is too narrow, the flash's size says more
    // than its model: the model gives way first.
    if (textWidth(font, flash) > flashRect.width()) {
        const int modelRoom = flashRect.width() - textWidth(font, kind) - textWidth(font, size);
        flash = kind + elideText(fm, fields.flashModel, Qt::ElideRight, qMax(0, modelRoom)) + size;
    }
    const auto field = [&](const QRect &r, int align, const QString &text) {
        return DrawnText{r, align | Qt::AlignVCenter, font, elideText(fm, text, Qt::ElideRight, r.width())};
    };
    QFont versionFont = versionBase;
    versionFont.setPointSizeF(10 * scale);
    return {field(flashRect, Qt::AlignLeft, flash),
            field(memoryRect, band > row ? Qt::AlignLeft : Qt::AlignHCenter, memory),
            field(addressRect, Qt::AlignRight, address),
            {QRect(9, h - band - qRound(30 * scale), w - 18, row), Qt::AlignLeft | Qt::AlignVCenter, versionFont,
             QStringLiteral("Vellix %1").arg(fields.version)}};
}
