// A plain-text label that always draws its text inside its rectangle: a
// line too long is shortened with an ellipsis (at the end, or inside the
// path it names), or first drawn smaller down to a readable size; a
// word-wrapping label also breaks inside words wider than a line. text()
// stays the whole text.
#pragma once

#include "screens/textfit.h"

#include <QLabel>

class FittedLabel : public QLabel, public TextDrawing
{
public:
    enum Shortening { ElideEnd, ElideInPath, ShrinkThenElide };

    explicit FittedLabel(QWidget *parent = nullptr, Shortening shortening = ElideEnd);
    FittedLabel(const QString &text, QWidget *parent, Shortening shortening = ElideEnd);
    ~FittedLabel() override;

    QList<DrawnText> drawnTexts() const override;
    // The height the text needs at this width, wrapped as it is drawn.
    int heightForWidth(int width) const override;
    // The whole text need not fit: a layout may make the label smaller.
    QSize minimumSizeHint() const override;
    // Places the label so that its first line stands where a one-line
    // label of lineBoxHeight would centre it, and further lines of a long
    // text use the room below, down to bottom.
    void placeGrowingDown(int x, int y, int width, int lineBoxHeight, int bottom);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString shorten(const QFontMetrics &fm, const QString &line, int width) const;
    // The contents rectangle less the label's margin.
    QRect textArea() const;
    QStringList linesAt(const QFont &font, int width) const;
    // The font the text is drawn with: the label's, or for ShrinkThenElide
    // the largest size down to the readable one at which the whole fits.
    QFont drawingFont() const;

    Shortening shortening;
};
