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
    // The font the title is drawn at: the list gives all its entries one,
    // so that their titles read alike. The button's own font until then.
    // Where the icon gives way, a tile's title that needs more lines than
    // the band below the icon takes them from the icon, which shrinks.
    void setTitleFont(const QFont &font, bool iconGivesWay = false)
    {
        titleFont = font;
        hasTitleFont = true;
        titleTakesIconRoom = iconGivesWay;
        update();
    }
    // Whether the title, at the font, fits its place whole.
    bool titleFitsWholeAt(const QFont &font, bool iconGivesWay = false) const;
    // Where a tile draws its icon, after its title took the lines it needs.
    QRect tileIconRect() const;
    // The side the list gives every tile's icon, so that icons that gave
    // way to their titles stay alike; 0 leaves each tile its own.
    void setListIconSide(int side)
    {
        listIconSide = side;
        update();
    }

    // A version of eight digits that reads as a date is shown as yyyy/mm/dd;
    // any other version as it is.
    static QString displayVersion(const QString &version);

    // The title (and in a row the version) as drawn.
    QList<DrawnText> drawnTexts() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void paintForIconStyle(QPainter &painter);
    void paintForListStyle(QPainter &painter);
    QRect listTextRect() const;
    QList<DrawnText> rowTexts(const QFont &title) const;
    // The tile's title below its icon, in the lines the tile has room for.
    QList<DrawnText> tileTexts(const QFont &title, bool iconGivesWay) const;
    // The lines of a tile's title, and the top of the block they make.
    QStringList tileLines(const QFont &title, bool iconGivesWay, int *blockTop) const;
    QFont shownTitleFont() const { return hasTitleFont ? titleFont : font(); }
    // Whether the pieces hold the whole title.
    bool holdsWholeTitle(const QList<DrawnText> &pieces) const;

    OSConfig osConfig;
    QPixmap autoStartPixmap;
    bool autoStartMarked = false;
    int style = ICON_STYLE;
    QFont titleFont;
    bool hasTitleFont = false;
    bool titleTakesIconRoom = false;
    int listIconSide = 0;
};
