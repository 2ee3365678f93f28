/*
 * Lets the user pick the TF card or the USB disk as backup target, and enables the backup button
 * when that medium can take an image the size of the onboard flash. Choosing a medium has its free
 * space measured and then runs resetView, which goes through the reasons for a refusal and stops
 * at the first that applies, with a red status text. roomRefusal holds the rule about free space,
 * used by resetView and again when the backup button is tapped. Sizes are kept in KiB throughout,
 * in the globals as in the main window's card figures.
 */
#include "backup/brselectorwidget.h"

#include "backup/backupfile.h"
#include "board/boardtype.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/fittedlabel.h"
#include "screens/onboardflash.h"
#include "screens/textfit.h"
#include "board/globals.h"
#include "shell/mainwidget.h"

#include <QFont>
#include <QLabel>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace
{
// Takes KiB, the unit of the sizes in this class, while size_human is given bytes: 2048 becomes
// 2097152.
QString human(qint64 kib)
{
    return Util::size_human(kib * 1024);
}

QLabel *makeLabel(QWidget *parent, int pixels, Qt::Alignment align, const char *color, const QString &text = {})
{
    // File-system names come from the media: plain text.
    auto *label = new FittedLabel(text, parent, FittedLabel::ShrinkThenElide);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPixelSize(pixels);
    label->setFont(font);
    label->setAlignment(align);
    label->setStyleSheet(QStringLiteral("QLabel { color : %1; }").arg(QLatin1String(color)));
    return label;
}

// The installer card's sizes as the main window last measured them (KiB).
void cardSizes(qint64 *total, qint64 *free)
{
    // Without a main window both sizes are 0, which resetView treats like a card not yet measured.
    TMainWidget *w = mainWidget();
    *total = w ? w->tfCardSize : 0;
    *free = w ? w->tfCardAvailableSize : 0;
}
} // namespace

BRSelectorWidget::BRSelectorWidget(QWidget *parent) : QWidget(parent)
{
    const QString deviceCss = Util::readFile(QStringLiteral(":/button_devicebutton.css"));
    const QString optionCss = Util::readFile(QStringLiteral(":/button_bkoptionbutton.css"));
    tfCardButton = new QPushButton(QStringLiteral("TF card"), this);
    tfCardButton->setStyleSheet(deviceCss);
    connect(tfCardButton, &QPushButton::clicked, this, &BRSelectorWidget::tfCardButtonClickedSlot);
    usbDiskButton = new QPushButton(QStringLiteral("USB disk"), this);
    usbDiskButton->setStyleSheet(deviceCss);
    connect(usbDiskButton, &QPushButton::clicked, this, &BRSelectorWidget::usbDiskButtonClickedSlot);
    backupButton = new QPushButton(QStringLiteral("Backup %1").arg(onboardFlashKindText()), this);
    backupButton->setStyleSheet(optionCss);
    connect(backupButton, &QPushButton::clicked, this, &BRSelectorWidget::backupButtonClickedSlot);
    formatUDiskButton = new QPushButton(QStringLiteral("Re-layout and format USB Drive"), this);
    formatUDiskButton->setStyleSheet(optionCss);
    connect(formatUDiskButton, &QPushButton::clicked, this, &BRSelectorWidget::formatUDiskButtonClicked);
    formatTFCardButton = new QPushButton(QStringLiteral("Format TF card to its original size"), this);
    formatTFCardButton->setStyleSheet(optionCss);
    connect(formatTFCardButton, &QPushButton::clicked, this, &BRSelectorWidget::formatTFCardButtonClicked);
    statusLabel = makeLabel(this, 16, Qt::AlignCenter, "blue");
    sizeLabel = makeLabel(this, 16, Qt::AlignCenter, "gray");
    headLabel =
        makeLabel(this, 20, Qt::AlignLeft | Qt::AlignVCenter, "black", QStringLiteral("Select backup target: "));
    // The button of the chosen medium is the disabled one, which marks the choice; only the other
    // can be tapped. resetView keeps this up after each change.
    tfCardButton->setEnabled(target != BackupTFCard);
    usbDiskButton->setEnabled(target != BackupUSBDisk);
}

BRSelectorWidget::~BRSelectorWidget() = default;

void BRSelectorWidget::setStatus(const QString &text, const char *color)
{
    statusLabel->setStyleSheet(QStringLiteral("QLabel { color : %1; }").arg(QLatin1String(color)));
    statusLabel->setText(text);
}

void BRSelectorWidget::setReady()
{
    setStatus(QString(), "gray");
    backupButton->setEnabled(true);
}

// Judges the chosen medium from the stored figures and sets buttons, status and size line to
// match. It measures nothing itself, so a caller that needs fresh figures has them taken first.
void BRSelectorWidget::resetView()
{
    // Whichever way this ends, the size line gets the height its new text needs.
    struct Relayout {
        BRSelectorWidget *panel;
        ~Relayout() { panel->placeSizeLabel(); }
    } relayout{this};
    // Off until a check passes: each early return below leaves the button disabled, and setReady
    // alone enables it.
    backupButton->setEnabled(false);
    tfCardButton->setEnabled(target != BackupTFCard);
    usbDiskButton->setEnabled(target != BackupUSBDisk);
    formatUDiskButton->setVisible(target == BackupUSBDisk);
    formatTFCardButton->setVisible(target == BackupTFCard);
    const QString kind = onboardFlashKindText();
    if (gOnboardFlashSize == 0) {
        setStatus(QStringLiteral("Not found %1.").arg(kind), "red");
        return;
    }
    const QString flashPart = QStringLiteral("%1 Size: ").arg(kind) + human(gOnboardFlashSize);
    sizeLabel->setText(flashPart);
    auto showSizes = [&](const QString &mediumWord, qint64 total, qint64 free, const QString &fsType) {
        sizeLabel->setText(flashPart + mediumWord + human(total) + QStringLiteral(" (Total), ") + human(free) +
                           QStringLiteral(" (Free)") + QStringLiteral(", ") + fsType);
        // The colour compares free space with the flash size only. With a flash of 7,000,000 KiB
        // and 5,000,000 free the line is red, yet the backup button may still be enabled when the
        // new backup fits in place of an old one.
        sizeLabel->setStyleSheet(free >= gOnboardFlashSize ? QStringLiteral("QLabel { color : gray; }")
                                                           : QStringLiteral("QLabel { color : red; }"));
    };

    if (target == BackupUSBDisk) {
        const UDiskStatus &u = gUdiskStatus;
        // Without a disk there is nothing to format. One that is present but cannot be mounted
        // keeps the button, since formatting is the remedy its message names.
        formatUDiskButton->setVisible(u.exists);
        if (!u.exists) {
            setStatus(QStringLiteral("No removable disk were found!"), "red");
            return;
        }
        if (!u.mounted) {
            setStatus(QStringLiteral("Can not mount your removable disk, it is recommended that you format the "
                                     "disk to ext4 format."),
                      "red");
            return;
        }
        if (u.readOnly) {
            setStatus(QStringLiteral("USB Disk's file system mounted as read-only, please repair your disk with "
                                     "fsck on a linux/windows pc."),
                      "red");
            return;
        }
        const QString fsType = QString::fromLatin1(u.fsType);
        // The image is as large as the whole flash, while a file on FAT32 must stay below 4 GiB,
        // so free space alone would not be enough.
        if (isFatFileSystem(fsType)) {
            setStatus(QStringLiteral("USB Disk's file system is FAT, it dose not support that big files, please "
                                     "format it to exFAT or NTFS."),
                      "red");
            return;
        }
        if (u.diskSize == 0) {
            setStatus(QStringLiteral("Unable to check removable disk size."), "red");
            return;
        }
        // A measured medium that is too small says so from the start.
        if (u.availableKB > 0) {
            showSizes(QStringLiteral(", Removable disk size: "), u.diskSize, u.availableKB, fsType);
            setReadyUnlessTooSmall();
        } else {
            // Zero free space counts as not measured, not as full: the button is enabled, the size
            // line names the flash alone, and backupButtonClickedSlot decides.
            setReady();
        }
        return;
    }
    if (target == BackupTFCard) {
        const TFCardMount card = tfCardMount();
        if (!card.mounted) {
            setStatus(QStringLiteral("Can not mount your TF card, try to re-format it or reboot device."), "red");
            return;
        }
        if (isFatFileSystem(card.fsType)) {
            setStatus(QStringLiteral("TF card's file system is FAT, it dose not support that big files, please "
                                     "format it to exFAT or NTFS."),
                      "red");
            return;
        }
        if (card.readOnly) {
            setStatus(QStringLiteral("TF card's file system mounted as read-only, please repair your disk with fsck "
                                     "on a linux/windows pc."),
                      "red");
            return;
        }
        qint64 total = 0, free = 0;
        cardSizes(&total, &free);
        // As for the USB disk, 0 means that no figure is known yet, and the decision is left to
        // the tap on the backup button.
        if (free > 0) {
            showSizes(QStringLiteral(", TF card size: "), total, free, card.fsType);
            setReadyUnlessTooSmall();
        } else {
            setReady();
        }
        return;
    }
    // Reached only with a target that is neither medium; roomRefusal has no objection to such a
    // target either.
    setReady();
}

// Gives the text that refuses the chosen medium for want of room, or an empty string when the
// backup may go on. Free space equal to the flash size is enough.
QString BRSelectorWidget::roomRefusal() const
{
    // Too little room for a new backup, but enough in place of one already
    // there: the naming goes on, and replacing it warns that the old one
    // goes first.
    if (target == BackupUSBDisk && gUdiskStatus.availableKB < gOnboardFlashSize &&
        !backupFitsInPlaceOfOld(BackupUSBDisk, gUdiskStatus.availableKB))
        return QStringLiteral("There is not enough free disk space on your removable disk, it requires at least %1 "
                              "of free disk space. ")
            .arg(human(gOnboardFlashSize));
    qint64 total = 0, free = 0;
    cardSizes(&total, &free);
    if (target == BackupTFCard && free < gOnboardFlashSize && !backupFitsInPlaceOfOld(BackupTFCard, free)) {
        // The node only fills in the message; without board information the brackets stay empty
        // and the refusal stands.
        const QString node = gCurrentBoardInfo ? gCurrentBoardInfo->getSDCardFatPartitionFullName() : QString();
        return QStringLiteral("There is not enough free disk space on your TF card (%1), it requires at least %2 of "
                              "free disk space. ")
            .arg(node, human(gOnboardFlashSize));
    }
    return {};
}

void BRSelectorWidget::setReadyUnlessTooSmall()
{
    const QString refusal = roomRefusal();
    if (refusal.isEmpty()) {
        setReady();
        return;
    }
    setStatus(refusal, "red");
    // Needed for the call from backupButtonClickedSlot, where the button is still enabled; after
    // resetView it is off already.
    backupButton->setEnabled(false);
}

// Passes the tap on only if there is room by the figures of this moment, which may differ from
// those resetView saw. Otherwise the reason appears and the button goes off until a later check
// passes.
void BRSelectorWidget::backupButtonClickedSlot()
{
    // A medium whose free space was not yet measured is refused here.
    if (!roomRefusal().isEmpty()) {
        setReadyUnlessTooSmall();
        return;
    }
    emit backupButtonClicked();
}

void BRSelectorWidget::usbMediaMountStatusChanged()
{
    resetView();
}

void BRSelectorWidget::tfCardButtonClickedSlot()
{
    // The target and the new card sizes must both be in place before resetView, which reads them.
    target = BackupTFCard;
    if (TMainWidget *w = mainWidget())
        w->reCalcTFCardSize();
    resetView();
}

void BRSelectorWidget::usbDiskButtonClickedSlot()
{
    target = BackupUSBDisk;
    // Measured afresh, as the card is: the figure kept may be older than
    // the mount now in place. Presence and mounting stay with the media
    // watcher.
    gUdiskStatus.reCalcAvailableSize();
    resetView();
}

void BRSelectorWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
}

void BRSelectorWidget::resizeEvent(QResizeEvent *)
{
    const int W = width(), H = height();
    // Texts and buttons grow with a larger panel as the other screens do.
    const qreal scale = panelScale(this);
    for (QWidget *button : {tfCardButton, usbDiskButton, backupButton, formatUDiskButton, formatTFCardButton})
        scaleStyleSheet(button, scale);
    // Each size starts from its base value, 16 or 20 pixels, so repeated resizes do not add up.
    for (auto [label, pixels] : {std::pair{statusLabel, 16}, std::pair{sizeLabel, 16}, std::pair{headLabel, 20}}) {
        QFont font = label->font();
        font.setPixelSize(scaledPixels(pixels, scale));
        label->setFont(font);
    }
    // The column takes 80 % of the width in landscape and 90 % in portrait, where the width is
    // scarcer.
    const int C = W > H ? static_cast<int>(W * 0.8) : static_cast<int>(W * 0.9);
    const int L = (W - C) / 2;
    // A row is a finger's target even where a tenth of the panel is less.
    const int R = std::max(scaledPixels(40, scale), static_cast<int>(H / 10.3));
    // Centres a block of five rows with four gaps of 5. At 800 by 480 and scale 1, C is 640, L 80,
    // R 46 and T (480 - 230 - 20) / 2 = 115. The heading, backup and format rows fill the first
    // three places.
    const int T = (H - 5 * R - 20) / 2;
    const int twoThirds = static_cast<int>(2.0 * C / 3);
    // Two equal buttons with a gap of 5 share the right two thirds: for C 640 that is 426, so each
    // is 210 wide, starting at 294 and 509.
    const int B = (twoThirds - 5) / 2;
    headLabel->setGeometry(L, T, C - twoThirds, R);
    tfCardButton->setGeometry(L + C - twoThirds, T, B, R);
    usbDiskButton->setGeometry(L + C - twoThirds + B + 5, T, B, R);
    backupButton->setGeometry(L, T + R + 5, C, R);
    // Both format buttons have the same place, which works because resetView shows at most one of
    // them, the one for the chosen target.
    formatUDiskButton->setGeometry(L, T + 2 * (R + 5), C, R);
    formatTFCardButton->setGeometry(L, T + 2 * (R + 5), C, R);
    statusLabel->setGeometry(L, H - scaledPixels(100, scale), C, scaledPixels(55, scale));
    placeSizeLabel();
}

// One line at H - 35; a text that wraps on a narrow screen grows the line
// downwards and then upwards, never into the status line above it.
void BRSelectorWidget::placeSizeLabel()
{
    const int W = width(), H = height();
    // The same column width as in resizeEvent; the two must change together, or this label no
    // longer lines up with the status line.
    const int C = W > H ? static_cast<int>(W * 0.8) : static_cast<int>(W * 0.9);
    const qreal scale = panelScale(this);
    // The height stays between 25 and 40 at scale 1. With H 480, a text needing 20 gets 25 and
    // starts at 445; one needing 38 starts at 437, to end 5 above the edge. At the limit of 40 it
    // starts at 435, just where the status line ends.
    const int h = std::min(scaledPixels(40, scale), std::max(scaledPixels(25, scale), sizeLabel->heightForWidth(C)));
    sizeLabel->setGeometry((W - C) / 2, std::min(H - scaledPixels(35, scale), H - 5 - h), C, h);
}
