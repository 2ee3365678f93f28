// The owner-drawn button of one target device: on the installation summary
// it shows the chosen boot or system device, in the device dialog one choice.
#pragma once

#include "board/targetdevice.h"
#include "screens/textfit.h"

#include <QAbstractButton>
#include <QPixmap>
#include <QPointer>

class TargetDeviceButton : public QAbstractButton, public TextDrawing
{
    Q_OBJECT
public:
    // The text's size on the 800 by 480 panel.
    static constexpr int kPointSize = 11;

    TargetDeviceButton(const TargetDevice &device, const QString &title, bool showArrow, QWidget *parent);
    ~TargetDeviceButton() override;

    void setDev(const TargetDevice &device);

    // The short word of a type code ("eMMC", "USB", "Null", "UNKNOW").
    static QString typeWord(int type);
    // "type:<word>-devname:<name>": two devices are the same choice when
    // these texts are equal; the model text takes no part.
    static QString identity(const TargetDevice &device);
    // Where the device icon is drawn: at its own size, or smaller in a
    // button too low for it.
    QRect iconRect() const;
    QList<DrawnText> drawnTexts() const override;
    // Whether at this size the button shows its role, device and size
    // without shortening any of them.
    bool showsWholeAt(const QSize &size) const;
    // Two buttons side by side break their texts alike: when one needs two
    // lines, the other takes two as well.
    static void breakAlike(TargetDeviceButton *a, TargetDeviceButton *b);

    TargetDevice dev;
    QString title;
    bool showArrow;
    QPixmap deviceIcon;
    QPixmap arrowPixmap;
    QPixmap dotPixmap;
    bool current = false;
    QString shortText;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QRect iconRectAt(const QSize &buttonSize) const;
    QRect textRectAt(const QSize &buttonSize) const;
    QString sizeText() const;
    // The lines of text drawn in a text area of that size, on a button of
    // that width.
    // minLines 2 skips the one-line forms.
    QStringList textLines(int buttonWidth, int width, int height, int minLines = 1) const;
    // The lines as the button alone would break them at its size.
    QStringList ownLines() const;

    QPointer<TargetDeviceButton> partner;
};
