/*
 * Builds the title and back button that frame a detail screen and lays them out again on every
 * resize. Positions and font sizes come from the base sizes multiplied by the scale of the window
 * around the widget, and bodyY() uses the same scale, so the body rectangle starts where the title
 * strip ends. A press on the button leaves as backButtonPressed.
 */
#include "screens/tdetailwidgetbase.h"

#include "board/boardtype.h"
#include "screens/fittedlabel.h"
#include "screens/textfit.h"
#include "screens/ttoolbarbutton.h"

#include <QLabel>
#include <QPixmap>

TDetailWidgetBase::TDetailWidgetBase(QWidget *parent) : QWidget(parent)
{
    // Titles carry image-set names; they are never read as markup.
    titleLabel = new FittedLabel(gCurrentBoardInfo ? gCurrentBoardInfo->BoardName : QString(), this,
                                 FittedLabel::ShrinkThenElide);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(titlePointSize());
    titleLabel->setFont(titleFont);
    titleLabel->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);

    backButton = new TToolBarButton(QString(), this);
    QFont buttonFont = backButton->font();
    buttonFont.setPointSize(11);
    backButton->setFont(buttonFont);
    backButton->setPixmap(QPixmap(QStringLiteral(":/backicon.png")));
    connect(backButton, &TToolBarButton::clicked, this, &TDetailWidgetBase::backButtonPressed);
}

TDetailWidgetBase::~TDetailWidgetBase() = default;

int TDetailWidgetBase::bodyY() const
{
    // On a 1024 by 600 window the scale is min(1.28, 1.25) = 1.25, so the 68 pixel title strip
    // becomes 85; a smaller window stays at scale 1.
    return scaledPixels(titleHeight(), panelScale(this));
}

void TDetailWidgetBase::resizeEvent(QResizeEvent *)
{
    const qreal scale = panelScale(this);
    const int button = scaledPixels(backButtonHeight(), scale);
    backButton->setGeometry(space(), space(), button, button);
    QFont buttonFont = backButton->font();
    // Scaled from the fixed base of 11 points, not from the font's present size, or each resize
    // would multiply the last one's result.
    buttonFont.setPointSizeF(11 * scale);
    backButton->setFont(buttonFont);
    // The title keeps as much room to the right as the button takes at the left.
    titleLabel->setGeometry(
        QRect(QPoint(button + 2 * space(), 0), QPoint(width() - button - space() - 1, bodyY() - 1)));
    QFont titleFont = titleLabel->font();
    titleFont.setPointSizeF(titlePointSize() * scale);
    titleLabel->setFont(titleFont);
}
