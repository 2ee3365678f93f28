// The common frame of the two detail screens (install and backup): a title
// line, a back button and a fixed body rectangle below them.
#pragma once

#include <QWidget>

class QLabel;
class TToolBarButton;

class TDetailWidgetBase : public QWidget
{
    Q_OBJECT
public:
    explicit TDetailWidgetBase(QWidget *parent = nullptr);
    ~TDetailWidgetBase() override;

    // The frame's sizes on the 800 by 480 panel; a larger panel draws them
    // larger by its scale (textfit.h), as it does the rest of the screen.
    static int space() { return 5; }
    static int titleHeight() { return 68; }
    static int backButtonHeight() { return 58; }
    static int titlePointSize() { return 24; }
    int bodyX() const { return space(); }
    int bodyY() const;
    int bodyW() const { return width() - 2 * space(); }
    int bodyH() const { return height() - bodyY() - space(); }
    QRect bodyRect() const { return QRect(bodyX(), bodyY(), bodyW(), bodyH()); }

    QLabel *titleLabel;
    TToolBarButton *backButton;

signals:
    void backButtonPressed();
    void cancelButtonClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
};
