// One entry of the OS list: an image set drawn as a tile or as a row.
#pragma once

#include "catalogue/osconfig.h"
#include "screens/mybutton.h"

class OSButton : public MyButton
{
public:
    static constexpr int ICON_STYLE = 1;
    static constexpr int LIST_STYLE = 2;

    OSButton(const OSConfig &oc, int style, QWidget *parent);
    ~OSButton() override;

    OSConfig getOSConfig() const { return osConfig; }
    void setAutoStart(bool marked)
    {
        autoStartMarked = marked;
        update();
    }
    bool isAutoStart() const { return autoStartMarked; }
    // The titles of the other entries of the list: a shortened title keeps
    // what tells it from them.
    void setOtherTitles(const QStringList &titles)
    {
        otherTitles = titles;
        update();
    }

    // A version of eight digits that reads as a date is shown as yyyy/mm/dd;
    // any other version as it is.
    static QString displayVersion(const QString &version);
    // The largest point size, not above the font's own, at which the title
    // fits the width; never below 1, so a title that never fits still ends.
    static QFont fittedFont(const QFont &font, const QString &title, int width);

    // The title (and in a row the version) as drawn.
    QList<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintForIconStyle(QPainter &painter);
    void paintForListStyle(QPainter &painter);
    QRect listTextRect() const;
    QList<DrawnText> rowTexts() const;
    // The tile's title: stretched to fill its band when a smaller size made
    // it fit, otherwise at the readable size in up to two shortened lines.
    QList<DrawnText> tileTexts(bool *stretched) const;

    OSConfig osConfig;
    QPixmap autoStartPixmap;
    bool autoStartMarked = false;
    int style = ICON_STYLE;
    QStringList otherTitles;
};
