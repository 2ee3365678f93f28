#include "backup/myinputdialog.h"

#include "shell/keyboard.h"

#include <QAbstractButton>
#include <QBoxLayout>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>

MyInputDialog::MyInputDialog(QWidget *parent, Qt::WindowFlags flags) : QInputDialog(parent, flags)
{
    // Asking for the size builds the label, the field and the buttons.
    (void)sizeHint();
    // The dialog keeps the size it is given, the page it covers, instead of
    // shrinking to its contents; they stay at the top, clear of the
    // keyboard that comes up at the bottom.
    if (auto *box = qobject_cast<QBoxLayout *>(layout())) {
        box->setSizeConstraint(QLayout::SetDefaultConstraint);
        box->setContentsMargins(20, 20, 20, 20);
        box->setSpacing(16);
        box->addStretch(1);
    }
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

    if (auto *label = findChild<QLabel *>()) {
        label->setWordWrap(true);
        QFont font = label->font();
        font.setPixelSize(20);
        label->setFont(font);
    }
    if (QLineEdit *field = lineEdit()) {
        field->setMinimumHeight(FIELD_HEIGHT);
        QFont font = field->font();
        font.setPixelSize(18);
        field->setFont(font);
    }
    if (QDialogButtonBox *buttons = buttonBox()) {
        QFile css(QStringLiteral(":/button_dialog.css"));
        if (css.open(QIODevice::ReadOnly))
            buttons->setStyleSheet(QString::fromUtf8(css.readAll()));
        for (QAbstractButton *b : buttons->buttons()) {
            b->setMinimumHeight(MIN_BUTTON_HEIGHT);
            b->setMinimumWidth(120);
        }
    }
}

MyInputDialog::~MyInputDialog() = default;

QLineEdit *MyInputDialog::lineEdit() const
{
    return findChild<QLineEdit *>();
}

QDialogButtonBox *MyInputDialog::buttonBox() const
{
    return findChild<QDialogButtonBox *>();
}

void MyInputDialog::setVisible(bool visible)
{
    // Showing selects the whole text; without cursor keys the first key
    // press would wipe the suggestion and it could not be edited.
    QInputDialog::setVisible(visible);
    if (visible)
        placeContents();
    if (QLineEdit *field = lineEdit(); visible && field) {
        field->deselect();
        field->end(false);
    }
}

void MyInputDialog::resizeEvent(QResizeEvent *event)
{
    QInputDialog::resizeEvent(event);
    placeContents();
}

void MyInputDialog::placeContents()
{
    auto *box = qobject_cast<QBoxLayout *>(layout());
    if (!box)
        return;
    // On a tall panel the contents at the top would leave the keyboard,
    // which comes up at the bottom, far below the field being typed into:
    // they stand just above it instead, when they fit there.
    const QMargins m = box->contentsMargins();
    box->setContentsMargins(m.left(), 20, m.right(), 20);
    // The wrapped label is as high as it is at this width.
    const int needed = box->hasHeightForWidth() ? box->totalHeightForWidth(width()) : box->minimumSize().height();
    const int slack = height() - Keyboard::HEIGHT - 10 - needed;
    box->setContentsMargins(m.left(), 20 + qMax(0, slack), m.right(), 20);
    // At once: the keyboard is placed against the field as it stands now.
    box->activate();
}

void MyInputDialog::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor(255, 255, 255, 255));
}
