#include "screens/osbutton.h"

#include <QFontMetrics>
#include <QPainter>
#include <QRegularExpression>

#include <limits>

OSButton::OSButton(const OSConfig &oc, int style, QWidget *parent) : MyButton(oc.title, parent)
{
    osConfig = oc;
    autoStartPixmap = QPixmap(":/autostart.png");
    autoStartMarked = false;
    this->style = style;
    pixmap = QPixmap(oc.icon); // a path that does not load leaves a null icon
    update();
}

OSButton::~OSButton() = default;

QString OSButton::displayVersion(const QString &version)
{
    static const QRegularExpression eightDigits("^\\d{8}$");
    if (!eightDigits.match(version).hasMatch())
        return version;
    const int month = version.mid(4, 2).toInt();
    const int day = version.mid(6, 2).toInt();
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return version;
    return QString("%1/%2/%3").arg(version.left(4), version.mid(4, 2), version.mid(6, 2));
}

void OSButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintButtonState(painter, *this);
    if (style == LIST_STYLE)
        paintForListStyle(painter);
    else
        paintForIconStyle(painter);
}

QRect OSButton::listTextRect() const
{
    const int w = width();
    const int h = height();
    if (pixmap.isNull())
        return QRect(QPoint(10, 0), QPoint(w - 11, h - 1));
    return QRect(QPoint(h, 10), QPoint(w - 11, h - 11));
}

namespace
{
// The lines stacked and centred as one block in the rectangle, each as wide
// as the rectangle.
QList<DrawnText> centredBlock(const QRect &r, int flags, const QFont &font, const QStringList &lines)
{
    const QFontMetrics fm(font);
    const int blockHeight = (int(lines.size()) - 1) * fm.lineSpacing() + fm.height();
    int y = r.top() + (r.height() - blockHeight) / 2;
    QList<DrawnText> pieces;
    for (const QString &line : lines) {
        pieces << DrawnText{QRect(r.left(), y, r.width(), fm.height()), flags | Qt::AlignVCenter, font, line};
        y += fm.lineSpacing();
    }
    return pieces;
}
} // namespace

QList<DrawnText> OSButton::rowTexts(const QFont &titleFont) const
{
    const QRect r = listTextRect();
    const QFont f = font();
    const QFontMetrics fm(f);
    const int left = Qt::AlignLeft;
    const int right = Qt::AlignRight | Qt::AlignVCenter;
    // The title takes the lines the row has room for before it is cut.
    const int lines = linesFitting(titleFont, r.height());
    if (osConfig.version.isEmpty())
        return centredBlock(r, left, titleFont, startLines(titleFont, text(), r.width(), lines));
    const QString version = displayVersion(osConfig.version);
    const int gap = fm.horizontalAdvance(QStringLiteral("    "));
    const int versionWidth = fm.horizontalAdvance(version);
    // The title gives way to the version, which stays whole while it takes
    // at most half the row.
    if (versionWidth <= r.width() / 2 ||
        QFontMetrics(titleFont).horizontalAdvance(text()) + gap + versionWidth <= r.width()) {
        const QRect titleRect(r.left(), r.top(), r.width() - gap - versionWidth, r.height());
        return centredBlock(titleRect, left, titleFont, startLines(titleFont, text(), titleRect.width(), lines))
               << DrawnText{r, right, f, version};
    }
    // A version longer than that: on the last line below the title when
    // the row has room for two lines, else both share the line.
    if (lines >= 2) {
        const QStringList shown = startLines(titleFont, text(), r.width(), lines - 1);
        QList<DrawnText> pieces = centredBlock(r, left, titleFont, QStringList(shown) << QString());
        pieces.last().flags = right;
        pieces.last().font = f;
        pieces.last().text = elideText(fm, version, Qt::ElideRight, r.width());
        return pieces;
    }
    const int half = r.width() / 2;
    const QRect titleRect(r.left(), r.top(), r.width() - half - gap, r.height());
    return centredBlock(titleRect, left, titleFont, startLines(titleFont, text(), titleRect.width(), 1))
           << DrawnText{r, right, f, elideText(fm, version, Qt::ElideRight, half)};
}

QStringList OSButton::tileLines(const QFont &titleFont, bool iconGivesWay, int *blockTop) const
{
    const QRect band = textRect();
    const int bottom = height() - 5;
    // The band grows into the margin below it, and the title takes the
    // lines that fit there.
    const QRect room = pixmap.isNull() ? band : QRect(band.left(), band.top(), band.width(), bottom - band.top());
    *blockTop = room.top();
    const QStringList below = startLines(titleFont, text(), band.width(), linesFitting(titleFont, room.height()));
    if (pixmap.isNull() || !iconGivesWay)
        return below;
    const QStringList whole = startLines(titleFont, text(), band.width(), std::numeric_limits<int>::max());
    if (whole.size() <= below.size())
        return below;
    // The title takes the lines it needs from the icon, which keeps at
    // least half its side, so that the tile still shows what it is.
    const QRect icon = iconRect();
    const int gap = qMax(0, band.top() - (icon.top() + icon.height()));
    const int smallestSide = qMin(icon.height(), qMax(kSmallestIconSide, icon.height() / 2));
    const int highest = icon.top() + smallestSide + gap;
    const int lines = qMin(int(whole.size()), linesFitting(titleFont, bottom - highest));
    if (lines <= below.size())
        return below;
    const QFontMetrics fm(titleFont);
    const int blockHeight = (lines - 1) * fm.lineSpacing() + fm.height();
    *blockTop = qMin(band.top(), qMax(highest, bottom - blockHeight));
    return startLines(titleFont, text(), band.width(), lines);
}

QRect OSButton::tileIconRect() const
{
    const QRect icon = iconRect();
    if (pixmap.isNull() || !titleTakesIconRoom)
        return icon;
    int top = 0;
    tileLines(shownTitleFont(), true, &top);
    const QRect band = textRect();
    top = qMin(top, band.top());
    const int gap = qMax(0, band.top() - (icon.top() + icon.height()));
    int side = qMin(icon.height(), top - gap - icon.top());
    if (listIconSide > 0)
        side = qMin(side, listIconSide);
    return QRect((width() - side) / 2, icon.top(), side, side);
}

QList<DrawnText> OSButton::tileTexts(const QFont &titleFont, bool iconGivesWay) const
{
    const QRect band = textRect();
    int top = 0;
    const QStringList lines = tileLines(titleFont, iconGivesWay, &top);
    if (lines.size() == 1)
        return centredBlock(band, Qt::AlignHCenter, titleFont, lines);
    const QFontMetrics fm(titleFont);
    const int blockHeight = (int(lines.size()) - 1) * fm.lineSpacing() + fm.height();
    if (!pixmap.isNull()) {
        // Below the icon the block starts at its top, so that it never
        // reaches up into the icon.
        return centredBlock(QRect(band.left(), top, band.width(), blockHeight), Qt::AlignHCenter, titleFont, lines);
    }
    return centredBlock(band, Qt::AlignHCenter, titleFont, lines);
}

bool OSButton::holdsWholeTitle(const QList<DrawnText> &pieces) const
{
    // A row's version is its last piece.
    const qsizetype titlePieces =
        style == LIST_STYLE && !osConfig.version.isEmpty() ? pieces.size() - 1 : pieces.size();
    // Lines break at blanks, which neither line keeps.
    const auto withoutBlanks = [](const QString &t) {
        QString out;
        for (const QChar c : t)
            if (!c.isSpace())
                out += c;
        return out;
    };
    QString shown;
    for (qsizetype i = 0; i < titlePieces; ++i)
        shown += pieces.at(i).text;
    return withoutBlanks(shown) == withoutBlanks(ordinaryText(text()));
}

bool OSButton::titleFitsWholeAt(const QFont &font, bool iconGivesWay) const
{
    return holdsWholeTitle(style == LIST_STYLE ? rowTexts(font) : tileTexts(font, iconGivesWay));
}

QList<DrawnText> OSButton::drawnTexts() const
{
    if (style == LIST_STYLE)
        return rowTexts(shownTitleFont());
    return tileTexts(shownTitleFont(), titleTakesIconRoom);
}

void OSButton::paintForIconStyle(QPainter &painter)
{
    if (!pixmap.isNull())
        painter.drawPixmap(tileIconRect(), pixmap);
    for (const DrawnText &piece : tileTexts(shownTitleFont(), titleTakesIconRoom)) {
        painter.setFont(piece.font);
        painter.drawText(piece.rect, piece.flags, piece.text);
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 5, 5, autoStartPixmap);
}

void OSButton::paintForListStyle(QPainter &painter)
{
    const int h = height();
    if (!pixmap.isNull())
        painter.drawPixmap(QRect(10, 10, h - 20, h - 20), pixmap);
    const QList<DrawnText> pieces = rowTexts(shownTitleFont());
    // The version, when there is one, is the last piece.
    const int versionPiece = osConfig.version.isEmpty() ? -1 : int(pieces.size()) - 1;
    for (int i = 0; i < pieces.size(); ++i) {
        painter.save();
        if (i == versionPiece)
            painter.setPen(QColor(75, 75, 75));
        painter.setFont(pieces[i].font);
        painter.drawText(pieces[i].rect, pieces[i].flags, pieces[i].text);
        painter.restore();
    }
    if (autoStartMarked)
        painter.drawPixmap(width() - autoStartPixmap.width() - 10, 10, autoStartPixmap);
}
