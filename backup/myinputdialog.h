// The text-input dialog of the backup file name, painted opaque white so
// that it covers the page it is embedded in.
#pragma once

#include <QInputDialog>

class MyInputDialog : public QInputDialog
{
public:
    explicit MyInputDialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MyInputDialog() override;

protected:
    void paintEvent(QPaintEvent *event) override;
};
