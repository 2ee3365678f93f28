#include "shell/keyboard.h"

#include "shell/key.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

const QStringList Keyboard::english = {
    "Q", "W", "E", "R", "T", "Y", "U", "I", "O", "P", //
    "A", "S", "D", "F", "G", "H", "J", "K", "L",      //
    "Z", "X", "C", "V", "B", "N", "M",
};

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
    for (const QString &text : english)
        mainKeys << new Key(text, 75, 60);
    capsKey = new Key(tr("CAPS"), 105, 60);
    capsKey->setIcon(QIcon(QStringLiteral(":/off.png")));
    capsKey->setIconSize(QSize(32, 16));
    capsKey->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    delKey = new Key(tr("DEL"), 105, 60);
    commaKey = new Key(QStringLiteral(","), 75, 60);
    dotKey = new Key(QStringLiteral("."), 75, 60);
    chaNumKey = new Key(tr(".?123"), 105, 60);
    spaceKey = new Key(tr("SPACE"), 412, 60);
    doneKey = new Key(tr("DONE"), 105, 60);

    auto *rows = new QVBoxLayout(container);
    rows->setSpacing(5);
    rows->setContentsMargins(0, 0, 0, 0);
    auto newRow = [rows](int left, int top, int right, int bottom) {
        auto *row = new QHBoxLayout;
        row->setSpacing(4);
        row->setContentsMargins(left, top, right, bottom);
        rows->addLayout(row);
        return row;
    };
    auto addKeys = [this](QHBoxLayout *row, int from, int to) {
        for (int i = from; i < to; ++i)
            row->addWidget(mainKeys[i]);
    };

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
