#include "screens/targetdevicebutton.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "screens/devicekinds.h"
#include "screens/mybutton.h"

#include <QPainter>

namespace
{
QString cut(const QString &text, int longest, int kept)
{
    return text.size() > longest ? text.left(kept) + QStringLiteral("...") : text;
}

// The device as the long and the short text name it.
QString longName(const TargetDevice &device)
{
    return device.model.isEmpty() ? QStringLiteral("/dev/%1").arg(device.devName) : cut(device.model, 24, 21);
}

QString shortName(const TargetDevice &device)
{
    return device.model.isEmpty() ? device.devName : cut(device.model, 14, 11);
}
} // namespace

TargetDeviceButton::TargetDeviceButton(const TargetDevice &device, const QString &title, bool showArrow,
                                       QWidget *parent)
    : QAbstractButton(parent), dev(device), title(title), showArrow(showArrow),
      arrowPixmap(QStringLiteral(":/expand-arrow.png")), dotPixmap(QStringLiteral(":/icon-dot.png"))
{
    QFont f = font();
    f.setPointSize(kPointSize);
    setFont(f);
    setDev(device);
}

TargetDeviceButton::~TargetDeviceButton() = default;

QString TargetDeviceButton::typeWord(int type)
{
    return deviceKindTexts(type).buttonWord;
}

QString TargetDeviceButton::identity(const TargetDevice &device)
{
    return QStringLiteral("type:%1-devname:%2").arg(typeWord(device.type), device.devName);
}

void TargetDeviceButton::setDev(const TargetDevice &device)
{
    dev = device;
    if (device.type == TargetDevice::NullDevice) {
        setText(QStringLiteral("%1 Skip Flashing").arg(title));
        shortText = text();
    } else {
        setText(QStringLiteral("%1 %2 (%3) [%4]").arg(title, longName(device), typeWord(device.type), sizeText()));
        shortText = QStringLiteral("%1 (%2)").arg(shortName(device), typeWord(device.type));
    }
    deviceIcon = QPixmap(deviceKindTexts(device.type).icon);
    update();
}

void TargetDeviceButton::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int w = width();
    const int h = height();
    paintButtonState(painter, *this);
    if (!deviceIcon.isNull()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(iconRect(), deviceIcon);
        if (showArrow)
            painter.drawPixmap(w - 10 - arrowPixmap.width(), (h - arrowPixmap.height()) / 2, arrowPixmap);
        else if (current)
            painter.drawPixmap(w - 10 - dotPixmap.width(), (h - dotPixmap.height()) / 2, dotPixmap);
    }
    for (const DrawnText &piece : drawnTexts())
        painter.drawText(piece.rect, piece.flags, piece.text);
}

QRect TargetDeviceButton::textRectAt(const QSize &size) const
{
    const int reserve = qMax(arrowPixmap.width(), dotPixmap.width());
    // One line stands centred as in a rectangle 10 pixels in from the top
    // and the bottom; two lines may use the whole height.
    return QRect(QPoint(iconRectAt(size).width() + 20, 0), QPoint(size.width() - 21 - reserve, size.height() - 1));
}

QString TargetDeviceButton::sizeText() const
{
    return dev.type == TargetDevice::NullDevice ? QString()
                                                : Util::size_human(BoardHardwareInfo::getDiskSize(dev.devName) * 1024);
}

QStringList TargetDeviceButton::textLines(int buttonWidth, int width, int height, int minLines) const
{
    const QFontMetrics fm = fontMetrics();
    const QString role = title.isEmpty() ? QString() : title + QLatin1Char(' ');
    const auto fits = [&](const QStringList &lines) {
        if ((int(lines.size()) - 1) * fm.lineSpacing() + fm.height() > height)
            return false;
        for (const QString &line : lines)
            if (fm.horizontalAdvance(line) > width)
                return false;
        return true;
    };
    if (dev.type == TargetDevice::NullDevice)
        return {fm.elidedText(text(), Qt::ElideMiddle, width)};
    // Role, device and size must all be read, on every width: the long text
    // on one line, or broken before the type word, or with the short name.
    const QString typeAndSize = QStringLiteral("(%1) [%2]").arg(typeWord(dev.type), sizeText());
    const QString name = role + longName(dev);
    const QString brief = role + shortName(dev);
    QList<QStringList> choices;
    if (buttonWidth >= 380 || shortText.isEmpty())
        choices << QStringList{text().trimmed()} << QStringList{name, typeAndSize};
    choices << QStringList{brief + QLatin1Char(' ') + typeAndSize} << QStringList{brief, typeAndSize};
    for (const QStringList &lines : std::as_const(choices))
        if (lines.size() >= minLines && fits(lines))
            return lines;
    if (minLines > 1)
        return textLines(buttonWidth, width, height);
    // Nothing fits whole: the name gives way in its middle, the role, the
    // type and the size stay; on one line only when the button is too low
    // for two, and then shortened as a whole so that it stays inside.
    const QStringList twoLines{
        role + fm.elidedText(shortName(dev), Qt::ElideMiddle, qMax(0, width - fm.horizontalAdvance(role))),
        typeAndSize};
    if (fits(twoLines))
        return twoLines;
    return {fm.elidedText(brief + QLatin1Char(' ') + typeAndSize, Qt::ElideMiddle, width)};
}

bool TargetDeviceButton::showsWholeAt(const QSize &size) const
{
    const QRect r = textRectAt(size);
    const QFontMetrics fm = fontMetrics();
    for (const QString &line : textLines(size.width(), r.width(), r.height()))
        if (line.contains(QChar(0x2026)) || fm.horizontalAdvance(line) > r.width())
            return false;
    return true;
}

void TargetDeviceButton::breakAlike(TargetDeviceButton *a, TargetDeviceButton *b)
{
    a->partner = b;
    b->partner = a;
    a->update();
    b->update();
}

QStringList TargetDeviceButton::ownLines() const
{
    const QRect r = textRectAt(size());
    return textLines(width(), r.width(), r.height());
}

QList<DrawnText> TargetDeviceButton::drawnTexts() const
{
    if (deviceIcon.isNull())
        return {{rect(), Qt::AlignCenter, font(), fontMetrics().elidedText(text(), Qt::ElideMiddle, width())}};
    const QRect r = textRectAt(size());
    const QFontMetrics fm = fontMetrics();
    QStringList lines = ownLines();
    // One text on one line and the other on two look like
    // two kinds of button.
    if (lines.size() == 1 && partner && partner->isVisible() && !partner->deviceIcon.isNull() &&
        partner->ownLines().size() >= 2)
        lines = textLines(width(), r.width(), r.height(), 2);
    const int blockHeight = (int(lines.size()) - 1) * fm.lineSpacing() + fm.height();
    int y = r.top() + (r.height() - blockHeight) / 2;
    QList<DrawnText> pieces;
    for (const QString &line : lines) {
        pieces << DrawnText{QRect(r.left(), y, r.width(), fm.height()), Qt::AlignCenter, font(), line};
        y += fm.lineSpacing();
    }
    return pieces;
}

QRect TargetDeviceButton::iconRect() const
{
    // Centred on the block of text beside it, not lower or higher.
    QRect r = iconRectAt(size());
    const QList<DrawnText> pieces = drawnTexts();
    if (!r.isNull() && !pieces.isEmpty()) {
        const int centre = (pieces.first().rect.top() + pieces.last().rect.bottom() + 1) / 2;
        r.moveTop(qBound(0, centre - r.height() / 2, qMax(0, height() - r.height())));
    }
    return r;
}

QRect TargetDeviceButton::iconRectAt(const QSize &buttonSize) const
{
    if (deviceIcon.isNull())
        return {};
    // The icons are drawn for the tallest buttons; a lower one shrinks its
    // icon to fit rather than cut it.
    QSize size = deviceIcon.size();
    const int room = qMax(1, buttonSize.height() - 4);
    if (size.height() > room)
        size = size.scaled(size.width(), room, Qt::KeepAspectRatio);
    return {10, (buttonSize.height() - size.height()) / 2, size.width(), size.height()};
}
