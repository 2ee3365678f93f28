// The key layout of the on-screen keyboard: 26 main keys in three rows and
// the special keys around them.
#pragma once

#include <QList>
#include <QStringList>
#include <QWidget>

class Key;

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

    QWidget *container;
    QList<Key *> mainKeys; // 10 + 9 + 7, in table order
    Key *capsKey;
    Key *delKey;
    Key *commaKey;
    Key *dotKey;
    Key *chaNumKey; // ".?123" / "abc"
    Key *spaceKey;
    Key *doneKey;
};
