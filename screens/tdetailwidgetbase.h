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

    static int space() { return 5; }
    static int titleHeight() { return 68; }
    static int backButtonHeight() { return 58; }
    int bodyX() const { return 5; }
    int bodyY() const { return 68; }
    int bodyW() const { return width() - 10; }
    int bodyH() const { return height() - 73; }
    QRect bodyRect() const { return QRect(bodyX(), bodyY(), bodyW(), bodyH()); }

    QLabel *titleLabel;
    TToolBarButton *backButton;

signals:
    void backButtonPressed();
    void cancelButtonClicked();

protected:
    void resizeEvent(QResizeEvent *event) override;
};
