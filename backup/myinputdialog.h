// The text-input dialog of the backup file name, painted opaque white so
// that it covers the page it is embedded in. Its label, field and buttons
// are sized for a finger and stand just above the on-screen keyboard where
// the page is tall enough (at its top otherwise), and the suggested name is offered for editing:
// the cursor stands at its end and nothing is selected, so that a key press
// adds to it rather than replacing it.
#pragma once

#include <QInputDialog>

class QDialogButtonBox;
class QLineEdit;

class MyInputDialog : public QInputDialog
{
public:
    static constexpr int MIN_BUTTON_HEIGHT = 48;
    static constexpr int FIELD_HEIGHT = 48;

    explicit MyInputDialog(QWidget *parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());
    ~MyInputDialog() override;

    void setVisible(bool visible) override;

    QLineEdit *lineEdit() const;
    QDialogButtonBox *buttonBox() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void placeContents();
};
