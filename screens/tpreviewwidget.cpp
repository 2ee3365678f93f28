/*
 * Shows what an installation would write and where, and collects the choices that shape it.
 * loadUIForOS takes a configuration, sets the option boxes from global settings and image type,
 * lays out the page and builds the summary. After that osConfig, bootDevice, systemDevice and the
 * overlay box are the shared state: whatever changes one of them calls reinitLogView, which writes
 * the whole text anew. Targets change through selectDrive or dropGoneTargets, and both update the
 * button, the layout and the summary before they emit targetDeviceChanged.
 */
#include "screens/tpreviewwidget.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "engine/install/splitrule.h"
#include "screens/devicekinds.h"
#include "screens/deviceselectdialog.h"
#include "screens/onboardflash.h"
#include "screens/targetdevicebutton.h"
#include "screens/textfit.h"
#include "screens/touchscroll.h"
#include "board/globals.h"
#include "screens/tosselectwidget.h"
#include "shell/mainwidget.h"
#include "shell/vellixconf.h"

#include <QApplication>
#include <QCheckBox>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontInfo>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTextCursor>
#include <QTextEdit>

namespace
{
// QFontInfo describes the font the system really matched, whereas QFont only holds what was asked
// for, so a missing family shows up here.
bool isFixedPitch(const QFont &font)
{
    const bool fixed = QFontInfo(font).fixedPitch();
    if (debugMode())
        qDebug() << font.family() << (fixed ? "true" : "false");
    return fixed;
}

// Works down a list of requests and stops at the first that resolves to a fixed pitch: the family
// name, then two style hints, then another family. The last one is returned untested.
QFont summaryFont()
{
    QFont font(QStringLiteral("monospace"));
    if (!isFixedPitch(font)) {
        font.setStyleHint(QFont::Monospace, QFont::PreferDefault);
        if (!isFixedPitch(font)) {
            font.setStyleHint(QFont::TypeWriter, QFont::PreferDefault);
            if (!isFixedPitch(font))
                font.setFamily(QStringLiteral("courier"));
        }
    }
    return font;
}

QString header(const QString &label)
{
    return QStringLiteral("<font color=darkblue>%1</font>").arg(label.toHtmlEscaped());
}

// The text is escaped because it lands in rich text: a title such as "A<B" would otherwise be read
// as the start of a tag.
QString item(const QString &text)
{
    return QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;<font color=black>%1</font>").arg(text.toHtmlEscaped());
}

// One matching entry is enough and case does not matter, so "BTRFS" counts too. An empty list
// gives false.
bool hasBtrfsRoot(const OSConfig &oc)
{
    for (const QString &t : oc.rootfsFsTypes)
        if (t.toLower() == QLatin1String("btrfs"))
            return true;
    return false;
}

bool isAndroidLike(int type)
{
    return type == OSConfig::Android || type == OSConfig::OpenHarmony || type == OSConfig::SingleImage;
}

// The kept lines of an environment file: simplified, comments dropped.
QString environmentText(const QString &path)
{
    // An empty path and a file that cannot be opened both give an empty string, so the caller
    // needs no check of its own. The file is closed when it goes out of scope.
    QFile file(path);
    if (path.isEmpty() || !file.open(QIODevice::ReadOnly))
        return QString();
    QString text;
    while (true) {
        // A blank line still holds its newline, so an empty result means the end of the file or a
        // read error, and the loop can stop on it.
        QByteArray line = file.readLine();
        if (line.isEmpty())
            break;
        // Only the part before the first zero byte counts: "a=1", a zero byte and "zz" give "a=1".
        const int nul = line.indexOf('\0');
        if (nul >= 0)
            line.truncate(nul);
        // Simplifying comes before the comment test, so an indented "   # note" is dropped too. It
        // also folds inner spaces: "a=1   b=2" becomes "a=1 b=2".
        const QString simple = QString::fromLocal8Bit(line).simplified();
        if (simple.startsWith(QLatin1Char('#')))
            continue;
        text += simple + QLatin1Char('\n');
    }
    return text;
}
} // namespace

TPreviewWidget::TPreviewWidget(QWidget *parent) : QWidget(parent)
{
    logView = new QTextEdit(this);
    logView->setReadOnly(true);
    logView->setStyleSheet(QStringLiteral("background-color:rgb(255,255,255);"));
    logView->setFont(summaryFont());
    makeTouchScrollable(logView);

    const QString buttonCss = Util::readFile(QStringLiteral(":/button_onekeybutton.css"));
    const QString checkCss = Util::readFile(QStringLiteral(":/checkbox.css"));
    nextButton = new QPushButton(QStringLiteral("Next"), this);
    nextButton->setStyleSheet(buttonCss);
    // Signal to signal: the page does nothing itself on Next and leaves the step to whoever
    // listens.
    connect(nextButton, &QPushButton::clicked, this, &TPreviewWidget::nextButtonClicked);
    autoStartCheckbox = new QCheckBox(QStringLiteral("Start automatically at startup"), this);
    lowFormatCheckbox = new QCheckBox(QStringLiteral("Low format"), this);
    disableOverlayFsCheckbox = new QCheckBox(QStringLiteral("Disable overlay filesystem"), this);
    // The boxes start unchecked and unconnected. loadUIForOS connects the two that have a slot,
    // once it has a configuration to show.
    for (QCheckBox *box : {autoStartCheckbox, lowFormatCheckbox, disableOverlayFsCheckbox}) {
        box->setStyleSheet(checkCss);
        box->setChecked(false);
    }

    // Both roles start on the onboard flash, provided the board has one, its disk name is known
    // and the kernel lists it. If one of these fails, both start as the null device.
    const QString name = onboardFlashDiskName();
    if (!boardHasOnboardFlash() || name.isEmpty() || !Util::isDeviceInPartitions(name))
        bootDevice = nullTargetDevice();
    else if (gCurrentBoardInfo->isOnboardFlashUFS())
        bootDevice = TargetDevice{TargetDevice::OnboardUFS, name, QString()};
    else
        bootDevice = TargetDevice{TargetDevice::OnboardEMMC, name, QString()};
    systemDevice = bootDevice;

    // The buttons are given the device to show, so a later change of bootDevice or systemDevice
    // has to go through setDev as well.
    bootDeviceButton = new TargetDeviceButton(bootDevice, QStringLiteral("Boot:"), true, this);
    systemDeviceButton = new TargetDeviceButton(systemDevice, QStringLiteral("System:"), true, this);
    bootDeviceButton->setStyleSheet(buttonCss);
    systemDeviceButton->setStyleSheet(buttonCss);
    TargetDeviceButton::breakAlike(bootDeviceButton, systemDeviceButton);
    connect(bootDeviceButton, &TargetDeviceButton::clicked, this, &TPreviewWidget::selectBootDriveButtonClicked);
    connect(systemDeviceButton, &TargetDeviceButton::clicked, this, &TPreviewWidget::selectSystemDriveButtonClicked);
    // The summary follows the drives that come and go while it is shown.
    if (TMainWidget *main = mainWidget(); main && main->osSelectWidget)
        connect(main->osSelectWidget, &TOSSelectWidget::usbDevicesStateChangedSignal, this,
                &TPreviewWidget::dropGoneTargets);
}

// Runs whenever the USB drives change. If both roles point at the same vanished drive, both are
// cleared in one pass, with one new summary and one signal.
bool TPreviewWidget::dropGoneTargets()
{
    bool dropped = false;
    for (int role : {1, 2}) {
        // A reference, so that the assignment below changes the member itself. A role that is
        // already null is skipped and does not count as dropped again.
        TargetDevice &device = role == 1 ? bootDevice : systemDevice;
        if (device.type == TargetDevice::NullDevice || Util::isDeviceInPartitions(device.devName))
            continue;
        if (debugMode())
            qDebug() << "target gone, dropped: " << device.devName;
        device = nullTargetDevice();
        (role == 1 ? bootDeviceButton : systemDeviceButton)->setDev(device);
        dropped = true;
    }
    if (dropped) {
        // The button text has changed, so the layout is measured again first. Listeners are told
        // last, when the page already agrees with the new targets.
        placeChildren();
        reinitLogView();
        emit targetDeviceChanged(bootDevice, systemDevice);
    }
    return dropped;
}

TPreviewWidget::~TPreviewWidget() = default;

QString TPreviewWidget::summaryWord(int type)
{
    return deviceKindTexts(type).summaryWord;
}

bool TPreviewWidget::deviceChoiceOffered() const
{
    return install_set_can_be_split(osConfig);
}

// The global setting wins over the box: the answer stays true even for the types where loadUIForOS
// unchecks the box.
bool TPreviewWidget::isOverlayfsDisabled() const
{
    return globalIsOverlayfsDisabled() || disableOverlayFsCheckbox->isChecked();
}

void TPreviewWidget::loadUIForOS(const OSConfig &oc)
{
    logView->clear();
    // Stored before anything else is worked out, because deviceChoiceOffered, placeChildren and
    // reinitLogView read the member and not the parameter.
    osConfig = oc;
    const bool choice = deviceChoiceOffered();
    bootDeviceButton->setVisible(choice);
    systemDeviceButton->setVisible(choice);
    placeChildren();

    // Disconnected while the box is set from the configuration: otherwise showing an image would
    // run the slot and write the settings file. It also keeps a second load from connecting the
    // slot twice.
    disconnect(autoStartCheckbox, &QCheckBox::stateChanged, this, &TPreviewWidget::autoStartCheckboxChanged);
    autoStartCheckbox->setChecked(osConfig.isAutoStart());
    connect(autoStartCheckbox, &QCheckBox::stateChanged, this, &TPreviewWidget::autoStartCheckboxChanged);
    // The page is loaded again for another image. Without this, one click after three loads would
    // rebuild the summary three times.
    disconnect(disableOverlayFsCheckbox, &QCheckBox::stateChanged, this,
               &TPreviewWidget::disableOverlayFsCheckboxChanged);
    connect(disableOverlayFsCheckbox, &QCheckBox::stateChanged, this, &TPreviewWidget::disableOverlayFsCheckboxChanged);

    const int type = osConfig.osType;
    // The order of these branches is the precedence. A ban in the configuration file beats the
    // command line: with both set, the box stays off and locked. An image marked noLowFormat
    // starts off but leaves the choice to the user.
    if (globalIsDisabledLowFormatInConf()) {
        lowFormatCheckbox->setChecked(false);
        lowFormatCheckbox->setEnabled(false);
    } else if (osConfig.noLowFormat) {
        lowFormatCheckbox->setChecked(false);
        lowFormatCheckbox->setEnabled(true);
    } else {
        // On a Rockchip board these three types need the low format, so the box is checked and
        // locked. Elsewhere it starts off and free.
        const bool forced = isRockchipBoard() &&
                            (type == OSConfig::Android || type == OSConfig::OpenHarmony || type == OSConfig::Rocknix);
        lowFormatCheckbox->setChecked(forced);
        lowFormatCheckbox->setEnabled(!forced);
        // This test and the next can only switch low format on and lock it; neither takes back
        // what was forced above.
        if (globalIsNeedLowFormat()) {
            if (debugMode())
                qDebug() << "### lowFormat enabled via command-line arg";
            lowFormatCheckbox->setChecked(true);
            lowFormatCheckbox->setEnabled(false);
        }
        if (osConfig.unattendedStart) {
            if (debugMode())
                qDebug() << "### lowFormat enabled via lcd2usb";
            lowFormatCheckbox->setChecked(true);
            lowFormatCheckbox->setEnabled(false);
        }
    }

    if (globalIsOverlayfsDisabled()) {
        if (debugMode())
            qDebug() << "### overlayfs disabled via command-line arg";
        disableOverlayFsCheckbox->setChecked(true);
        disableOverlayFsCheckbox->setEnabled(false);
    }
    // Low format keeps the state decided above and is merely locked. The overlay box is cleared,
    // even if the block before had checked it.
    if (type == OSConfig::Rocknix || type == OSConfig::SingleImage) {
        lowFormatCheckbox->setEnabled(false);
        disableOverlayFsCheckbox->setChecked(false);
        disableOverlayFsCheckbox->setEnabled(false);
    }
    // Comes last so that it has the final word: a Rocknix image with a btrfs root has its overlay
    // box cleared above and checked again here.
    if (!isAndroidLike(type) && hasBtrfsRoot(osConfig)) {
        if (debugMode())
            qDebug() << "### Found BTRFS, disable disableOverlayFsCheckbox";
        disableOverlayFsCheckbox->setChecked(true);
        disableOverlayFsCheckbox->setEnabled(false);
    }
    // Needed even though a toggled overlay box rebuilds the summary through its slot: when no box
    // changed, nothing else would show the new image.
    reinitLogView();
}

void TPreviewWidget::reinitLogView()
{
    clearLog();
    appendLog(QStringLiteral("<font color=green>%1</font>").arg(QStringLiteral("Installation Summary")));
    // The list may show a long title cut: here it is read whole.
    appendLog(header(QStringLiteral("Title:")));
    appendLog(item(osConfig.title));
    if (!osConfig.version.isEmpty()) {
        appendLog(header(QStringLiteral("Version:")));
        appendLog(item(osConfig.version));
    }
    appendLog(header(QStringLiteral("Path:")));
    appendLog(item(osConfig.imagePath));

    appendLog(header(QStringLiteral("Image files:")));
    // Read once, so that the marks on the files and the choice of environment file further down
    // rest on the same answer.
    const bool overlayOff = isOverlayfsDisabled();
    const int type = osConfig.osType;
    const bool rockchipUfs = gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS() && isRockchipBoard();
    QStringList lines;
    // Names and sizes are paired by index, and the shorter list ends the loop: five names with
    // four sizes give four lines.
    for (int i = 0; i < osConfig.imageFiles.size() && i < osConfig.imageSizesHuman.size(); ++i) {
        const QString &name = osConfig.imageFiles[i];
        // These two files go with the system device, the others with the boot device. With no boot
        // device but a system device chosen, boot.img is crossed out and rootfs.img is ticked.
        const bool rootOrData = name == QLatin1String("rootfs.img") || name == QLatin1String("userdata.img");
        const bool skipped = (overlayOff && !isAndroidLike(type) && name == QLatin1String("userdata.img")) ||
                             (bootDevice.type == TargetDevice::NullDevice && !rootOrData) ||
                             (systemDevice.type == TargetDevice::NullDevice && rootOrData);
        QString size = osConfig.imageSizesHuman[i];
        if (name == QLatin1String("idbloader.img") && rockchipUfs) {
            // Without a regular file of that name in the image folder, the size gets a note: "4
            // MB" becomes "4 MB, auto-gen".
            const QFileInfo idb(osConfig.imagePath + QDir::separator() + osConfig.os_idbloader_img);
            if (!idb.exists() || !idb.isFile())
                size = QStringLiteral("%1, auto-gen").arg(size);
        }
        // The three values are filled in by one call to arg, so a percent sign in a file name is
        // not taken for a place marker: "a%3.img" stays as it is.
        lines << QStringLiteral("&nbsp;&nbsp;&nbsp;&nbsp;<font color=black>%1%2</font> <font color=gray>(%3)</font>")
                     .arg(skipped ? QStringLiteral("[&times;] ") : QStringLiteral("[&radic;] "), name.toHtmlEscaped(),
                          size.toHtmlEscaped());
    }
    // Appended as one paragraph with line breaks, since a separate append for each file would
    // start a new paragraph each time.
    appendLog(lines.join(QStringLiteral("<br>")));

    const QStringList excluded = getExcledeFilesList();
    if (!excluded.isEmpty()) {
        appendLog(header(QStringLiteral("Exclede files:")));
        QStringList items;
        for (const QString &name : excluded)
            items << item(name);
        appendLog(items.join(QStringLiteral("<br>")));
    }

    appendLog(header(QStringLiteral("File system summary:")));
    appendLog(item(QStringLiteral("Type: %1").arg(hasBtrfsRoot(osConfig) ? "btrfs" : "ext4")));
    // Summed in 64 bits, as images together easily pass the 2 GiB limit of a 32-bit number. The
    // files crossed out above are counted too.
    qint64 total = 0;
    for (qint64 size : osConfig.imageSizes)
        total += size;
    appendLog(item(QStringLiteral("Total size: %1").arg(Util::size_human(total))));

    if (!osConfig.os_env_conf.isEmpty()) {
        appendLog(header(QStringLiteral("Kernel parameter:")));
        appendLog(item(environmentText(osConfig.getEnvConf(overlayOff))));
    }
    if (!osConfig.bootArgsExt.isEmpty()) {
        appendLog(header(QStringLiteral("Boot args extra:")));
        appendLog(item(osConfig.bootArgsExt));
    }
    if (bootDevice.type != TargetDevice::NullDevice || systemDevice.type != TargetDevice::NullDevice) {
        appendLog(header(QStringLiteral("Target devices:")));
        // The model names the drive when it is known; otherwise the device path does, so "sda"
        // without a model reads "/dev/sda". The disk size is multiplied by 1024 before formatting,
        // whereas the image sizes above are passed as they are.
        const auto line = [](const char *templ, const TargetDevice &d) {
            const QString name = d.model.isEmpty() ? QStringLiteral("/dev/%1").arg(d.devName) : d.model;
            return QString::fromUtf8(templ).arg(summaryWord(d.type), name.toHtmlEscaped(),
                                                Util::size_human(BoardHardwareInfo::getDiskSize(d.devName) * 1024));
        };
        if (bootDevice.type != TargetDevice::NullDevice)
            appendLog(line("&nbsp;&nbsp;&nbsp;&nbsp;<font color=black>\u2022Boot from %1</font> "
                           "<font color=gray>(%2, %3)</font>",
                           bootDevice));
        if (systemDevice.type != TargetDevice::NullDevice)
            appendLog(line("&nbsp;&nbsp;&nbsp;&nbsp;<font color=black>\u2022System on %1</font> "
                           "<font color=gray>(%2, %3)</font>",
                           systemDevice));
    }
    // appendLog leaves the view at its end, so it is moved back for the reader to begin at the
    // title.
    logView->moveCursor(QTextCursor::Start);
    // One target is enough to go on, because a set can be installed in part, with the files of the
    // null role marked as skipped.
    nextButton->setEnabled(bootDevice.type != TargetDevice::NullDevice ||
                           systemDevice.type != TargetDevice::NullDevice);
}

// Takes HTML as it comes: text from outside must be escaped before, as header and item do.
void TPreviewWidget::appendLog(const QString &html)
{
    logView->append(html);
    logView->moveCursor(QTextCursor::End);
}

void TPreviewWidget::clearLog()
{
    logView->clear();
}

void TPreviewWidget::autoStartCheckboxChanged()
{
    const QString conf = writableVellixConfFileName();
    if (conf.isEmpty()) {
        // The setting lives on the card, which is not mounted: nothing is
        // kept, so the box shows what holds, automatic installation off.
        const QSignalBlocker quiet(autoStartCheckbox);
        // With signals blocked, clearing the box does not bring control back into this slot.
        autoStartCheckbox->setChecked(false);
        return;
    }
    {
        // The inner block matters: QSettings writes its changes when it is destroyed, so the file
        // is up to date before autoStartOSChanged goes out.
        QSettings settings(conf, QSettings::IniFormat);
        if (autoStartCheckbox->isChecked()) {
            // A set is recorded by its folder, a single image by its file: "/mnt/os" with
            // "disk.img" gives "/mnt/os/disk.img".
            QString value = osConfig.imagePath;
            if (osConfig.osType == OSConfig::SingleImage)
                value = osConfig.imagePath + QDir::separator() + osConfig.rawImageFile;
            settings.setValue(QStringLiteral("autoStart"), value.simplified());
        } else {
            settings.setValue(QStringLiteral("autoStart"), QString());
        }
    }
    emit autoStartOSChanged();
}

void TPreviewWidget::disableOverlayFsCheckboxChanged()
{
    // The overlay choice decides whether userdata.img is skipped and which environment file is
    // read, so the text is built again.
    reinitLogView();
}

void TPreviewWidget::selectDrive(int role)
{
    // Role 1 is boot, anything else is system. Being a reference, it also follows a target that
    // dropGoneTargets clears while the dialog is open, and the comparison below then uses the
    // present state.
    TargetDevice &current = role == 1 ? bootDevice : systemDevice;
    DeviceSelectDialog dialog(parentWidget(), role, current, osConfig.imagePath);
    if (TMainWidget *main = mainWidget(); main && main->osSelectWidget)
        connect(main->osSelectWidget, &TOSSelectWidget::usbDevicesStateChangedSignal, &dialog,
                &DeviceSelectDialog::refreshDevices);
    if (dialog.exec() != QDialog::Accepted)
        return;
    const TargetDevice chosen = dialog.getDev();
    // Picking the same device again changes nothing, so listeners get no signal.
    if (TargetDeviceButton::identity(chosen) == TargetDeviceButton::identity(current))
        return;
    (role == 1 ? bootDeviceButton : systemDeviceButton)->setDev(chosen);
    current = chosen;
    placeChildren(); // a longer text may need the buttons stacked
    reinitLogView();
    emit targetDeviceChanged(bootDevice, systemDevice);
}

void TPreviewWidget::selectBootDriveButtonClicked()
{
    selectDrive(1);
}

void TPreviewWidget::selectSystemDriveButtonClicked()
{
    selectDrive(2);
}

void TPreviewWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(), Util::BG_COLOR);
}

void TPreviewWidget::resizeEvent(QResizeEvent *)
{
    placeChildren();
}

// Works from the bottom up: the height of the option area and the row of device buttons are found
// first, and the summary gets what is left. It must run again after anything that changes size,
// configuration or button text.
void TPreviewWidget::placeChildren()
{
    const int w = width();
    const int h = height();
    const bool small = h < 500;
    const bool landscape = w >= h;
    // On a larger panel everything grows with it, texts and targets alike:
    // the lengths below are those of the 800 by 480 one.
    const qreal scale = panelScale(this);
    const auto px = [scale](int pixels) { return scaledPixels(pixels, scale); };
    // Starts from the application font each time, not from the widget's present size, so that
    // repeated calls do not scale an already scaled font. QFontInfo gives a point size even where
    // the font was set in pixels.
    const qreal textPoints = QFontInfo(QApplication::font()).pointSizeF() * scale;
    QFont summary = logView->font();
    summary.setPointSizeF(textPoints);
    logView->setFont(summary);
    for (QWidget *styled :
         {static_cast<QWidget *>(nextButton), static_cast<QWidget *>(bootDeviceButton),
          static_cast<QWidget *>(systemDeviceButton), static_cast<QWidget *>(autoStartCheckbox),
          static_cast<QWidget *>(disableOverlayFsCheckbox), static_cast<QWidget *>(lowFormatCheckbox)})
        scaleStyleSheet(styled, scale);
    // The fonts are set before showsWholeAt is asked below, so that it judges the texts at their
    // final size.
    for (TargetDeviceButton *device : {bootDeviceButton, systemDeviceButton}) {
        QFont f = device->font();
        f.setPointSizeF(TargetDeviceButton::kPointSize * scale);
        device->setFont(f);
    }
    // A finger needs 40 pixels of height.
    const int buttonHeight = px(small ? 40 : 50);
    const bool choice = deviceChoiceOffered();
    int top = 0;
    if (choice) {
        // Side by side while both show role, device and size whole; one
        // above the other, each the whole width, when the row is too narrow.
        // A page too low for two rows keeps them side by side, so that the
        // summary keeps room to be read.
        const QSize half((w - 10) / 2, buttonHeight);
        // At 800 by 480 and scale 1 this is 480 - 80 - 15 - 82 = 303, enough for two rows. At a
        // height of 240 only 63 remain, less than 80, so the buttons stay side by side.
        const bool roomForTwoRows = h - 2 * buttonHeight - 15 - px(landscape ? 82 : 124) >= px(80);
        if (!roomForTwoRows || (bootDeviceButton->showsWholeAt(half) && systemDeviceButton->showsWholeAt(half))) {
            bootDeviceButton->setGeometry(0, 0, half.width(), buttonHeight);
            systemDeviceButton->setGeometry(half.width() + 10, 0, half.width(), buttonHeight);
            top = buttonHeight + 10;
        } else {
            bootDeviceButton->setGeometry(0, 0, w, buttonHeight);
            systemDeviceButton->setGeometry(0, buttonHeight + 5, w, buttonHeight);
            // Two heights, 5 between them and 10 below: 95 for buttons of 40, against 50 for the
            // single row.
            top = 2 * buttonHeight + 15;
        }
    }
    // Each box is a finger's target; the rows stand apart by a gap.
    const int boxH = px(40);
    const int pitch = boxH + px(5);
    // Polishing applies the style sheet; before it, the minimum height and size hint read below
    // could still be those of an unstyled button.
    nextButton->ensurePolished();
    // The Next button's style sheet may ask for more height than the row
    // gives; the bottom area then grows so that it is never cut off.
    const int nextH = qMax(buttonHeight, qMax(nextButton->minimumHeight(), nextButton->minimumSizeHint().height()));
    // Next shares the last row with the low format box, so a landscape page needs two rows and a
    // portrait page three.
    const int rows = landscape ? 2 : 3;
    // 5 above, a full pitch for each row but the last, the taller of box and button, and 2 below.
    // In landscape at scale 1, with a Next of 40, that is 5 + 45 + 40 + 2 = 92, which replaces the
    // 82 of the small page.
    const int needed = 5 + (rows - 1) * pitch + qMax(boxH, nextH) + 2;
    const int bottom = qMax(px(landscape ? (small ? 82 : 106) : (small ? 124 : 154)), needed);
    logView->setGeometry(0, top, w, h - bottom - top);
    const int rowY = h - bottom + 5;
    const int boxW = w / 2 - 10;
    const int nextW = px(200);
    int lowRow;
    // A box's text that is too long for its place is drawn smaller, down to
    // the readable size, rather than cut.
    for (QCheckBox *box : {autoStartCheckbox, disableOverlayFsCheckbox, lowFormatCheckbox}) {
        // Begins at full size again, so a text shrunk for a narrow page grows back when there is
        // room.
        QFont f = font();
        f.setPointSizeF(textPoints);
        box->setFont(f);
        box->ensurePolished();
        // The low format box must also stop short of Next: at a width of 320 and scale 1 it gets
        // 110, not 150.
        const int room = box == lowFormatCheckbox ? qMin(boxW, w - nextW - 10) : boxW;
        // Goes down one point at a time and never below the readable limit. In portrait the other
        // two boxes are left alone here, since they may grow wider instead.
        while ((landscape || box == lowFormatCheckbox) && box->sizeHint().width() > room &&
               f.pointSizeF() - 1 >= kSmallestReadablePointSize) {
            f.setPointSizeF(f.pointSizeF() - 1);
            box->setFont(f);
        }
    }
    if (landscape) {
        autoStartCheckbox->setGeometry(5, rowY, boxW, boxH);
        disableOverlayFsCheckbox->setGeometry(w / 2 - 5, rowY, boxW, boxH);
        lowRow = rowY + pitch;
    } else {
        // One box a row: a text too long for half the width takes the row.
        const auto widthFor = [&](QCheckBox *box) {
            box->ensurePolished();
            // At a width of 480 half a row is 230: a text needing 300 gets 300, one needing 500 is
            // held at 470.
            return box->sizeHint().width() > boxW ? qMin(w - 10, box->sizeHint().width()) : boxW;
        };
        autoStartCheckbox->setGeometry(5, rowY, widthFor(autoStartCheckbox), boxH);
        disableOverlayFsCheckbox->setGeometry(5, rowY + pitch, widthFor(disableOverlayFsCheckbox), boxH);
        lowRow = rowY + 2 * pitch;
    }
    // Uses the same limit as the measuring above, so the text that was fitted there fits here.
    lowFormatCheckbox->setGeometry(5, lowRow, qMin(boxW, w - nextW - 10), boxH);
    nextButton->setGeometry(w - nextW, lowRow, nextW, nextH);
}
