// The back button in the title bar of the detail screens.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

class TToolBarButton : public QAbstractButton
{
    Q_OBJECT
public:
    TToolBarButton(const QString &text, QWidget *parent);
    ~TToolBarButton() override;

    void setPixmap(const QPixmap &pm);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPixmap pixmap;
};
