// The menu button of the OS-selection screen: only its icon, and a pop-up
// menu of its actions on release instead of a click.
#pragma once

#include "screens/mybutton.h"

class QMenu;

class IconButton : public MyButton
{
public:
    IconButton(const QString &iconFile, QWidget *parent);
    ~IconButton() override;

    // The pop-up menu's item style for items of that width.
    static QString menuStyleSheet(int itemWidth);
    // Fills the pop-up menu with the button's actions and sizes its items.
    void prepareMenu(QMenu &menu) const;

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
