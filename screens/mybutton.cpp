/*
 * Paints the state fill first, which also sets the pen for the text, then the icon, then the text
 * pieces. The pieces come from drawnTexts(), so a caller of that method gets the same text and
 * rectangles that are painted. Icon and text places are worked out from the current size at each
 * call, so a resize leaves nothing stale.
 */
#include "screens/mybutton.h"

#include <QPainter>

namespace
{
const QColor kGreen(34, 151, 92);
const QColor kGrey(220, 220, 220);
const QColor kText(33, 33, 33);
} // namespace

MyButton::MyButton(const QString &text, QWidget *parent) : QAbstractButton(parent)
{
    QFont f = font();
    f.setPointSize(kPointSize);
    setFont(f);
    setText(text);
}

MyButton::~MyButton() = default;

void MyButton::setPixmap(const QPixmap &pm)
{
    pixmap = pm;
    update();
}

void paintButtonState(QPainter &painter, const QAbstractButton &button)
{
    if (!button.isEnabled() || button.isDown()) {
        painter.fillRect(button.rect(), kGreen);
        painter.setPen(Qt::white);
    } else {
        painter.fillRect(button.rect(), kGrey);
        painter.setPen(kText);
    }
}

QRect MyButton::iconRect() const
{
    // A low button keeps its icon at the smallest size that still shows it,
    // never a negative one.
    // The margins grow with the panel, as the text does.
    const qreal scale = panelScale(this);
    // With a scaled margin of 55, a height of 100 gives a side of 45, while a height of 60 gives
    // 32 instead of 5.
    const int s = qMax(height() - scaledPixels(55, scale), kSmallestIconSide);
    return QRect((width() - s) / 2, scaledPixels(15, scale), s, s);
}

QRect MyButton::textRect() const
{
    if (pixmap.isNull())
        return rect();
    const qreal scale = panelScale(this);
    // Both corners belong to the rectangle, hence width() - 1; offsets of 35 and 16 make a band 20
    // pixels high.
    return QRect(QPoint(0, height() - scaledPixels(35, scale)),
                 QPoint(width() - 1, height() - scaledPixels(16, scale)));
}

void MyButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintButtonState(painter, *this);
    if (!pixmap.isNull())
        painter.drawPixmap(iconRect(), pixmap);
    for (const DrawnText &piece : drawnTexts())
        painter.drawText(piece.rect, piece.flags, piece.text);
}

QList<DrawnText> MyButton::drawnTexts() const
{
    if (text().isEmpty())
        return {};
    return {
        {textRect(), Qt::AlignCenter, font(), fontMetrics().elidedText(text(), Qt::ElideRight, textRect().width())}};
}
