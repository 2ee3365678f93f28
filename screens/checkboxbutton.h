// A two-state button drawn with one pixmap per state.
#pragma once

#include <QAbstractButton>
#include <QPixmap>

class CheckBoxButton : public QAbstractButton
{
    Q_OBJECT
public:
    explicit CheckBoxButton(QWidget *parent = nullptr);
    ~CheckBoxButton() override;

    // Kept apart from QAbstractButton's own isChecked() state. Code that writes it directly has to
    // call update() to show the change and gets no signal.
    bool checked = false;
    QPixmap checkedPixmap;
    QPixmap uncheckedPixmap;

signals:
    void selectStatusChanged();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};
