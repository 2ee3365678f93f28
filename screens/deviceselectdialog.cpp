/*
 * Gathers the drives that can serve as the target, shows them as buttons in a scrolling list and
 * keeps the one the user picks. The constructor builds the frame once; addDeviceButtons() fills
 * the list, and refreshDevices() empties it and fills it again the same way, after which
 * fitDeviceList() sizes it to the parent. A click stores the button's device in dev and accepts
 * the dialog, so getDev() then gives the choice; Cancel leaves dev as it was passed in.
 */
#include "screens/deviceselectdialog.h"

#include "board/blockdisk.h"
#include "board/boardtype.h"
#include "board/seams.h"
#include "board/targetclaim.h"
#include "board/usbdevice_functions.h"
#include "board/util.h"
#include "screens/onboardflash.h"
#include "screens/targetdevicebutton.h"
#include "screens/touchscroll.h"
#include "board/globals.h"

#include <QDebug>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTextStream>
#include <QVBoxLayout>

#include <cstring>

namespace
{
QString sysPath(const QString &abs)
{
    return QString::fromStdString(seam_path(abs.toStdString()));
}

// Used for debug messages; a role other than 1 reads as "system".
QString roleWord(int role)
{
    return role == 1 ? QStringLiteral("boot") : QStringLiteral("system");
}

TargetDevice usbTarget(const QString &name, int role)
{
    char product[255];
    char idProduct[10];
    char idVendor[10];
    // The buffers start zeroed and the lookup is told one byte less than each holds, so a
    // full-length text still ends in a zero. If the lookup fills nothing in, the texts below are
    // simply empty.
    memset(product, 0, sizeof product);
    memset(idProduct, 0, sizeof idProduct);
    memset(idVendor, 0, sizeof idVendor);
    const QByteArray node = (QStringLiteral("/dev/") + name).toLocal8Bit();
    const int rc = get_usbdevice_product(node.constData(), product, 254, idProduct, idVendor, 9);
    const QString productText = QString::fromLocal8Bit(product).simplified();
    const QString pid = QString::fromLocal8Bit(idProduct).simplified();
    const QString vid = QString::fromLocal8Bit(idVendor).simplified();
    if (role == 1 && debugMode())
        qDebug() << "usb disk product: " << productText << ", pid:" << pid << ", vid" << vid;
    // A card reader is recognised only from a successful lookup; when that fails the drive is
    // still listed, as a plain USB drive.
    const int type = (rc == 0 && Util::isUSBCardReader(productText, pid, vid)) ? TargetDevice::USBCardReader
                                                                               : TargetDevice::USBDrive;
    return TargetDevice{type, name, productText};
}

// Gives an empty text when the model file cannot be opened, so a drive is not dropped for want of
// a model.
QString sataModel(const QString &name)
{
    QFile file(sysPath(QStringLiteral("/sys/block/%1/device/model").arg(name)));
    QString model;
    if (file.open(QIODevice::ReadOnly | QIODevice::Text))
        model = QTextStream(&file).readLine().trimmed().simplified();
    if (debugMode())
        qDebug() << "sata model: " << model;
    return model;
}

QString nvmeModel(const QString &name)
{
    QString controller = name;
    // The model belongs to the controller, not to the namespace: for nvme0n1 the name is cut to
    // nvme0 and /sys/class/nvme/nvme0/model is read.
    if (controller.endsWith(QLatin1String("n1")))
        controller.chop(2);
    const QString model =
        Util::readFile(sysPath(QStringLiteral("/sys/class/nvme/%1/model").arg(controller))).simplified();
    if (debugMode())
        qDebug() << "nvme model: " << model;
    return model;
}
} // namespace

DeviceSelectDialog::DeviceSelectDialog(QWidget *parent, int role, const TargetDevice &current, const QString &sourceDir)
    : QDialog(parent), selectType(role), dev(current), sourcePath(sourceDir)
{
    setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
    // At most 400 pixels wide: a parent 320 wide gives 320, one 800 wide gives 400. Both sizes
    // must be set before addDeviceButtons(), which passes them to the buttons.
    buttonWidth = qMin(parent ? parent->width() : 400, 400);
    // A finger needs 40 pixels of height.
    buttonHeight = (parent && parent->height() < 500) ? 40 : 50;

    auto *layout = new QVBoxLayout;
    auto *label = new QLabel(this);
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { font-size:12pt; color: drakgray }"));
    if (role == 1)
        label->setText(QStringLiteral("Please select boot device:"));
    else if (role == 2)
        label->setText(QStringLiteral("Please select system/rootfs device:"));
    else
        label->setText(QStringLiteral("Unknow type"));
    layout->addWidget(label);

    // The devices scroll by drag when there are more than the screen holds.
    auto *list = new QScrollArea(this);
    list->setObjectName(QStringLiteral("deviceList"));
    list->setFrameStyle(QFrame::NoFrame);
    list->setWidgetResizable(true);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *panel = new QWidget(list);
    deviceLayout = new QVBoxLayout(panel);
    deviceLayout->setContentsMargins(0, 0, 0, 0);
    deviceList = list;
    addDeviceButtons();
    // Has to come before fitDeviceList(), which measures the panel through deviceList->widget().
    list->setWidget(panel);
    makeTouchScrollable(list);
    fitDeviceList();
    layout->addWidget(list);

    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    cancel->setMinimumSize(buttonWidth, buttonHeight);
    cancel->setStyleSheet(Util::readFile(QStringLiteral(":/button_cancel.css")));
    connect(cancel, &QPushButton::clicked, this, &DeviceSelectDialog::reject);
    layout->addWidget(cancel);
    setLayout(layout);
}

// Appends buttons in a fixed order: onboard flash, USB, SATA, NVMe, then the null device. It does
// not clear the layout, so a caller that fills the list again must empty it first, as
// refreshDevices() does.
void DeviceSelectDialog::addDeviceButtons()
{
    const int role = selectType;
    const QString &sourceDir = sourcePath;
    QVBoxLayout *devices = deviceLayout;

    // The disk the set is read from, by device number: whatever names the
    // mount table gives it, its partition and its disk are one drive.
    // Every disk under it counts (a loop device over a file of another
    // disk, the devices of a btrfs): writing any of them changes the set.
    block_disk_set sourceDisks;
    // With no source directory, or when its disks are not found, haveSource is false and
    // holdsSource() holds nothing back.
    const bool haveSource = !sourceDir.isEmpty() && block_disks_of_file(QFile::encodeName(sourceDir).constData(),
                                                                        &sourceDisks) == BLOCK_DISK_FOUND;
    const auto holdsSource = [&](const TargetDevice &device) {
        dev_t disk = 0;
        return haveSource && block_disk_of_node(QFile::encodeName(device.getFullDevName()).constData(), &disk) == 0 &&
               block_disk_set_has(&sourceDisks, disk);
    };
    // Real drives reach the list through here, so a new kind of drive should too, to get both the
    // image set test and the in-use test.
    const auto offer = [&](const TargetDevice &device) {
        if (holdsSource(device)) {
            if (debugMode())
                qDebug() << roleWord(role) + ": holds the image set, not offered: " << device.devName;
            return;
        }
        // A disk mounted, swapped on or held would be refused by the run.
        if (const QString inUse = TargetClaim::writeRefusal(device.getFullDevName()); !inUse.isEmpty()) {
            if (debugMode())
                qDebug() << roleWord(role) + ": in use, not offered: " << inUse;
            return;
        }
        devices->addWidget(newTargetDeviceButton(device, buttonWidth, buttonHeight));
    };

    // The onboard flash is tried for either role; the USB drives follow for roles 1 and 2, the
    // SATA and NVMe drives for role 2 alone.
    const TargetDevice onboard = onboardFlashTarget();
    if (onboard.type != TargetDevice::NullDevice)
        offer(onboard);
    else if (debugMode())
        qDebug() << "boot: not found onboard flash: " << onboardFlashDiskName();

    if (role == 1 || role == 2) {
        // Without board information the list of USB names is empty and the loop does nothing.
        const QStringList usb = gCurrentBoardInfo ? gCurrentBoardInfo->getAllUdiskDevNames() : QStringList();
        for (const QString &name : usb) {
            if (!Util::isDeviceInPartitions(name)) {
                if (debugMode())
                    qDebug() << roleWord(role) + ": not found usb disk: " << name;
                continue;
            }
            offer(usbTarget(name, role));
        }
    }
    if (role == 2 && gCurrentBoardInfo) {
        // The drives the kernel lists, with their model texts.
        const auto offerListed = [&](const QStringList &names, int type, QString (*model)(const QString &),
                                     const char *missing) {
            for (const QString &name : names) {
                if (!Util::isDeviceInPartitions(name)) {
                    if (debugMode())
                        qDebug() << missing << name;
                    continue;
                }
                offer(TargetDevice{type, name, model(name)});
            }
        };
        offerListed(gCurrentBoardInfo->getAllM2SataDevNames(), TargetDevice::SATADrive, sataModel,
                    "system: not found sata disk: ");
        offerListed(gCurrentBoardInfo->getAllNVMEDevNames(), TargetDevice::NVMeDrive, nvmeModel,
                    "system: not found nvme disk: ");
    }
    // Added without offer(), as there is no disk to test; the list therefore always has at least
    // this entry.
    devices->addWidget(newTargetDeviceButton(nullTargetDevice(), buttonWidth, buttonHeight));
}

void DeviceSelectDialog::fitDeviceList()
{
    // The label and Cancel keep their places; the list takes what is left
    // of the parent's height.
    QWidget *panel = deviceList->widget();
    const int content = panel->sizeHint().height();
    const QWidget *parent = parentWidget();
    // Two button heights and 80 pixels are kept for the rest of the dialog. A parent 480 high has
    // 40 pixel buttons, so room is 480 - 80 - 80 = 320; a list 400 high is cut to 320 and scrolls,
    // and one 200 high keeps its size. At least one button's height always remains.
    const int room = qMax(buttonHeight, (parent ? parent->height() : content) - 2 * buttonHeight - 80);
    deviceList->setFixedHeight(qMin(content, room));
    // The width of the scroll bar is added only when the list is cut, so that the bar does not
    // cover the buttons.
    deviceList->setMinimumWidth(panel->sizeHint().width() + (content > room ? kTouchScrollBarWidth : 0));
}

// Deletes the buttons at once, so it must not run inside a signal from one of them;
// targetDeviceButtonClicked() queues the call for that reason.
void DeviceSelectDialog::refreshDevices()
{
    // takeAt() only unlinks the entry, so the button and its layout item are each deleted here.
    while (QLayoutItem *item = deviceLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    addDeviceButtons();
    // New children of a dialog on the screen stay hidden until shown, and
    // hidden ones take no room in the list.
    for (int i = 0; i < deviceLayout->count(); ++i)
        if (QWidget *button = deviceLayout->itemAt(i)->widget())
            button->show();
    // Brings the layout up to date with the new buttons first, because fitDeviceList() reads the
    // panel's size hint.
    deviceLayout->activate();
    fitDeviceList();
    adjustSize();
}

DeviceSelectDialog::~DeviceSelectDialog() = default;

TargetDeviceButton *DeviceSelectDialog::newTargetDeviceButton(const TargetDevice &device, int width, int height)
{
    auto *button = new TargetDeviceButton(device, QString(), false, this);
    // Marks the device that was selected when the dialog opened. The comparison is by identity, so
    // a drive listed anew by a refresh is still recognised.
    if (TargetDeviceButton::identity(device) == TargetDeviceButton::identity(dev)) {
        button->current = true;
        button->update();
    }
    connect(button, &TargetDeviceButton::clicked, this, &DeviceSelectDialog::targetDeviceButtonClicked);
    button->setMinimumSize(width, height);
    return button;
}

void DeviceSelectDialog::targetDeviceButtonClicked()
{
    // The device is found through sender(), so a direct call, not made by a button's signal, does
    // nothing.
    auto *button = qobject_cast<TargetDeviceButton *>(sender());
    if (!button)
        return;
    // The drive may have gone since the list was last drawn.
    if (button->dev.type != TargetDevice::NullDevice && !Util::isDeviceInPartitions(button->dev.devName)) {
        if (debugMode())
            qDebug() << roleWord(selectType) + ": gone, not taken: " << button->dev.devName;
        // Not from inside the click of a button that the new list deletes.
        QMetaObject::invokeMethod(this, &DeviceSelectDialog::refreshDevices, Qt::QueuedConnection);
        return;
    }
    // Stored before accept(), so that whoever reacts to the dialog closing already finds the new
    // choice.
    dev = button->dev;
    accept();
}

void DeviceSelectDialog::paintEvent(QPaintEvent *)
{
    // The window is frameless, so the dialog draws its own border.
    QPainter painter(this);
    painter.setPen(QPen(Qt::darkGray, 2, Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    painter.drawRect(rect());
}
