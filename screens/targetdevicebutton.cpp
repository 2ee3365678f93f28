#include "screens/targetdevicebutton.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "screens/mybutton.h"

#include <QPainter>

namespace
{
QString iconOfType(int type)
{
    switch (type) {
    case TargetDevice::USBCardReader:
        return QStringLiteral(":/devicon-sd.png");
    case TargetDevice::USBDrive:
        return QStringLiteral(":/devicon-usb.png");
    case TargetDevice::SATADrive:
    case TargetDevice::NVMeDrive:
        return QStringLiteral(":/devicon-ssd.png");
    case TargetDevice::NullDevice:
        return QStringLiteral(":/devicon-null.png");
    default:
        return QStringLiteral(":/devicon-onboardflash.png");
    }
}

QString cut(const QString &text, int longest, int kept)
{
    return text.size() > longest ? text.left(kept) + QStringLiteral("...") : text;
}
} // namespace

TargetDeviceButton::TargetDeviceButton(const TargetDevice &device, const QString &title, bool showArrow,
                                       QWidget *parent)
    : QAbstractButton(parent), dev(device), title(title), showArrow(showArrow),
      arrowPixmap(QStringLiteral(":/expand-arrow.png")), dotPixmap(QStringLiteral(":/icon-dot.png"))
{
    QFont f = font();
    f.setPointSize(11);
    setFont(f);
    setDev(device);
}

TargetDeviceButton::~TargetDeviceButton() = default;

QString TargetDeviceButton::typeWord(int type)
{
    switch (type) {
    case TargetDevice::OnboardEMMC:
        return QStringLiteral("eMMC");
    case TargetDevice::OnboardUFS:
        return QStringLiteral("UFS");
    case TargetDevice::USBCardReader:
        return QStringLiteral("SD");
    case TargetDevice::USBDrive:
        return QStringLiteral("USB");
    case TargetDevice::SATADrive:
        return QStringLiteral("SATA");
    case TargetDevice::NVMeDrive:
        return QStringLiteral("NVMe");
    case TargetDevice::NullDevice:
        return QStringLiteral("Null");
    default:
        return QStringLiteral("UNKNOW");
    }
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
        QString name = QStringLiteral("/dev/%1").arg(device.devName);
        QString shortName = device.devName;
        if (!device.model.isEmpty()) {
            name = cut(device.model, 24, 21);
            shortName = cut(device.model, 14, 11);
        }
        setText(QStringLiteral("%1 %2 (%3) [%4]")
                    .arg(title, name, typeWord(device.type),
                         Util::size_human(BoardHardwareInfo::getDiskSize(device.devName) * 1024)));
        shortText = QStringLiteral("%1 (%2)").arg(shortName, typeWord(device.type));
    }
    deviceIcon = QPixmap(iconOfType(device.type));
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

QList<DrawnText> TargetDeviceButton::drawnTexts() const
{
    const int w = width();
    const int h = height();
    if (deviceIcon.isNull())
        return {{rect(), Qt::AlignCenter, font(), fontMetrics().elidedText(text(), Qt::ElideRight, w)}};
    const QRect icon = iconRect();
    const int reserve = qMax(arrowPixmap.width(), dotPixmap.width());
    // A low button still gets one whole line of text.
    const int margin = qBound(0, (h - fontMetrics().height()) / 2, 10);
    const QRect textRect(QPoint(icon.width() + 20, margin), QPoint(w - 21 - reserve, h - 1 - margin));
    QString shown = (w < 380 && !shortText.isEmpty()) ? shortText : text();
    const QFontMetrics fm = fontMetrics();
    // Boot and system target must stay apart: the role word is kept whole
    // and the device text after it gives way, cut at its end.
    const QString role = title.isEmpty() ? QString() : title + QLatin1Char(' ');
    if (!role.isEmpty()) {
        const QString device = shown.startsWith(title) ? shown.mid(title.size()).trimmed() : shown;
        shown = role + device;
        if (fm.horizontalAdvance(shown) > textRect.width())
            shown = role + fm.elidedText(device, Qt::ElideRight, textRect.width() - fm.horizontalAdvance(role));
    }
    return {{textRect, Qt::AlignCenter, font(), fm.elidedText(shown, Qt::ElideRight, textRect.width())}};
}

QRect TargetDeviceButton::iconRect() const
{
    if (deviceIcon.isNull())
        return {};
    // The icons are drawn for the tallest buttons; a lower one shrinks its
    // icon to fit rather than cut it.
    QSize size = deviceIcon.size();
    const int room = qMax(1, height() - 4);
    if (size.height() > room)
        size = size.scaled(size.width(), room, Qt::KeepAspectRatio);
    return {10, (height() - size.height()) / 2, size.width(), size.height()};
}
