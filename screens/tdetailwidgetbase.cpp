#include "screens/tdetailwidgetbase.h"

#include "board/boardtype.h"
#include "screens/fittedlabel.h"
#include "screens/ttoolbarbutton.h"

#include <QLabel>
#include <QPixmap>

TDetailWidgetBase::TDetailWidgetBase(QWidget *parent) : QWidget(parent)
{
    // Titles carry image-set names; they are never read as markup.
    titleLabel = new FittedLabel(gCurrentBoardInfo ? gCurrentBoardInfo->BoardName : QString(), this,
                                 FittedLabel::ShrinkThenElide);
    QFont titleFont = titleLabel->font();
    titleFont.setPointSize(24);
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

void TDetailWidgetBase::resizeEvent(QResizeEvent *)
{
    backButton->setGeometry(5, 5, 58, 58);
    titleLabel->setGeometry(QRect(QPoint(68, 0), QPoint(width() - 64, 67)));
}
