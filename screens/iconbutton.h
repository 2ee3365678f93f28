// The menu button of the OS-selection screen: only its icon, and a pop-up
// menu of its actions on release instead of a click.
#pragma once

#include "screens/mybutton.h"

class IconButton : public MyButton
{
public:
    IconButton(const QString &iconFile, QWidget *parent);
    ~IconButton() override;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
