// The key layout of the on-screen keyboard: 26 main keys in three rows and
// the special keys around them. It is 800 by 280 where the screen is wide
// enough; on a narrower one it takes the screen's width and its keys and
// gaps narrow with it, while the keys keep their height for the finger.
#pragma once

#include <QHash>
#include <QList>
#include <QStringList>
#include <QWidget>

class Key;
class QHBoxLayout;

class Keyboard : public QWidget
{
    Q_OBJECT

public:
    static constexpr int WIDTH = 800;
    static constexpr int HEIGHT = 280;

    // Labels of the main keys, row by row: letters, and digits and signs.
    // "&&" is how a button label shows a single ampersand.
    static const QStringList english;
    static const QStringList number;

    explicit Keyboard(QWidget *parent = nullptr);

    // The keyboard's width on a screen (or window) of this width.
    static int widthFor(int screenWidth);
    // Lays the keys out for a keyboard of this width (at most WIDTH).
    void fitToWidth(int width);

    QWidget *container;
    QList<Key *> mainKeys; // 10 + 9 + 7, in table order
    Key *capsKey;
    Key *delKey;
    Key *commaKey;
    Key *dotKey;
    Key *chaNumKey; // ".?123" / "abc"
    Key *spaceKey;
    Key *doneKey;

private:
    QHash<Key *, int> fullWidths; // each key's width on the full keyboard
    QList<QHBoxLayout *> rowLayouts;
    QList<QMargins> rowMargins;
};
