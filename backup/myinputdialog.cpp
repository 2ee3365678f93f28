#include "backup/myinputdialog.h"

#include <QPainter>

MyInputDialog::MyInputDialog(QWidget *parent, Qt::WindowFlags flags) : QInputDialog(parent, flags) {}

MyInputDialog::~MyInputDialog() = default;

void MyInputDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 255, 255, 255));
}
