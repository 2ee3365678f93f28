/*
 * Emits clicked() on a release only if a press came first; the flag is cleared before the signal,
 * so one press gives one click.
 */
#include "screens/clicklabel.h"

ClickLabel::ClickLabel(QString text, QWidget *parent) : QLabel(parent)
{
    setAlignment(Qt::AlignCenter);
    setText(text);
    pressed = false;
}

ClickLabel::~ClickLabel() = default;

void ClickLabel::mousePressEvent(QMouseEvent *)
{
    pressed = true;
}

void ClickLabel::mouseReleaseEvent(QMouseEvent *)
{
    if (!pressed)
        return;
    pressed = false;
    emit clicked();
}
