/*
 * Builds all keys once at full size and later narrows them in place. The constructor records each
 * key's full width and each row's margins, and fitToWidth scales from these records rather than
 * from the present sizes, so repeated calls never add up rounding losses. The main keys follow the
 * order of the two label tables, and the rows are cut from that order by index.
 */
#include "shell/keyboard.h"

#include "shell/key.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace
{
constexpr int kKeyHeight = 60;
constexpr int kKeySpacing = 4;
} // namespace

const QStringList Keyboard::english = {
    "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", //
    "A", "S", "D", "F", "G", "H", "J", "K", "L",      //
    "Z", "X", "C", "V", "B", "N", "M",
};

// Entry i labels the same key as english[i], so both tables need 26 entries in the same order: key
// 10 is "A" or "#".
const QStringList Keyboard::number = {
    "0", "1", "2", "3",  "4",  "5", "6", "7", "8", "9", //
    "#", "$", "%", "&&", "=",  "+", "-", "*", "/",      //
    "?", "!", ":", ";",  "\"", "(", ")",
};

Keyboard::Keyboard(QWidget *parent) : QWidget(parent)
{
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setFocusPolicy(Qt::NoFocus);
    // Shown over the window it serves, so it paints a background of its own.
    setAutoFillBackground(true);

    container = new QWidget(this);
    container->setFocusPolicy(Qt::NoFocus);
    // A key starts without a parent and gets the container as one when it is added to a row, so
    // each key made here must end up in a row.
    auto newKey = [this](const QString &text, int width) {
        Key *key = new Key(text, width, kKeyHeight);
        fullWidths.insert(key, width);
        return key;
    };
    for (const QString &text : english)
        mainKeys << newKey(text, 75);
    capsKey = newKey(tr("CAPS"), 105);
    capsKey->setIcon(QIcon(QStringLiteral(":/off.png")));
    capsKey->setIconSize(QSize(32, 16));
    capsKey->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    delKey = newKey(tr("DEL"), 105);
    commaKey = newKey(QStringLiteral(","), 75);
    dotKey = newKey(QStringLiteral("."), 75);
    chaNumKey = newKey(tr(".?123"), 105);
    spaceKey = newKey(tr("SPACE"), 412);
    doneKey = newKey(tr("DONE"), 105);

    auto *rows = new QVBoxLayout(container);
    rows->setSpacing(5);
    rows->setContentsMargins(0, 0, 0, 0);
    auto newRow = [this, rows](int left, int top, int right, int bottom) {
        auto *row = new QHBoxLayout;
        row->setSpacing(kKeySpacing);
        row->setContentsMargins(left, top, right, bottom);
        rows->addLayout(row);
        rowLayouts << row;
        rowMargins << QMargins(left, top, right, bottom);
        return row;
    };
    auto addKeys = [this](QHBoxLayout *row, int from, int to) {
        for (int i = from; i < to; ++i)
            row->addWidget(mainKeys[i]);
    };

    // Ten keys of 75 and nine gaps of 4 take 786 of the 800 pixels; the stretches share the rest
    // and centre the row.
    QHBoxLayout *row1 = newRow(0, 5, 0, 0);
    row1->addStretch();
    addKeys(row1, 0, 10);
    row1->addStretch();

    QHBoxLayout *row2 = newRow(0, 0, 0, 0);
    row2->addStretch();
    addKeys(row2, 10, 19);
    row2->addStretch();

    QHBoxLayout *row3 = newRow(5, 0, 5, 0);
    row3->addWidget(capsKey);
    row3->addStretch();
    addKeys(row3, 19, 26);
    row3->addStretch();
    row3->addWidget(delKey);

    QHBoxLayout *row4 = newRow(0, 0, 0, 0);
    row4->addStretch();
    row4->addWidget(chaNumKey);
    row4->addWidget(commaKey);
    row4->addWidget(spaceKey);
    row4->addWidget(dotKey);
    row4->addWidget(doneKey);
    row4->addStretch();

    container->setGeometry(0, 0, WIDTH, HEIGHT);
    setGeometry(0, 200, WIDTH, HEIGHT);
    setObjectName(QStringLiteral("KEYBOARD"));
    hide();
}

int Keyboard::widthFor(int screenWidth)
{
    return qBound(0, screenWidth, WIDTH);
}

void Keyboard::fitToWidth(int width)
{
    // At width 400 the scale is 0.5: a key of 75 becomes 37 and a gap 2, so the first row takes
    // 388. Widths above 800 leave the keys at full size.
    const double scale = qBound(0.0, static_cast<double>(width) / WIDTH, 1.0);
    // Rounded down, so that the narrowed rows never grow past the width.
    auto scaled = [scale](int pixels) { return static_cast<int>(std::floor(pixels * scale)); };
    for (auto it = fullWidths.constBegin(); it != fullWidths.constEnd(); ++it)
        it.key()->setFixedSize(scaled(it.value()), kKeyHeight);
    capsKey->setIconSize(QSize(scaled(32), scaled(16)));
    for (int i = 0; i < rowLayouts.size(); ++i) {
        const QMargins m = rowMargins[i];
        rowLayouts[i]->setSpacing(scaled(kKeySpacing));
        // The top margin of the first row is vertical and stays.
        rowLayouts[i]->setContentsMargins(scaled(m.left()), m.top(), scaled(m.right()), m.bottom());
    }
    container->setGeometry(0, 0, width, HEIGHT);
}
