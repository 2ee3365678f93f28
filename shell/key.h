// One button of the on-screen keyboard.
#pragma once

#include <QString>
#include <QToolButton>

class Key : public QToolButton
{
    Q_OBJECT

public:
    // Never takes the focus: a click leaves it in the text field being typed into.
    Key(QString text, int width, int height);
};
