// The owner-drawn push button that the screens use for their main controls:
// a state fill, an optional icon above the text, fixed colours and margins.
#pragma once

#include "screens/textfit.h"

#include <QAbstractButton>
#include <QPixmap>

class QPainter;

// The icon of a button is never drawn smaller than this.
constexpr int kSmallestIconSide = 32;

// The state fill and text pen that the owner-drawn buttons start with: the
// disabled and the pressed button are green with white text.
void paintButtonState(QPainter &painter, const QAbstractButton &button);

class MyButton : public QAbstractButton, public TextDrawing
{
    Q_OBJECT
public:
    // The text's size on the 800 by 480 panel.
    static constexpr int kPointSize = 11;

    MyButton(const QString &text, QWidget *parent);
    ~MyButton() override;

    void setPixmap(const QPixmap &pm);
    QList<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

    // The icon square and text band of a button with an icon; the whole
    // button when there is none.
    QRect iconRect() const;
    QRect textRect() const;

    QPixmap pixmap;
};
