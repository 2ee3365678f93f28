// Pieces shared by the install-screen tests: a receiver standing in for the
// main window that keeps every LCD and console screen, image sets written
// onto the fake USB drive, USB disks and the kernel's partition list, and
// screen pictures.
#pragma once

#include "catalogue/osconfig.h"
#include "tests/screens/screens_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QTimer>
#include <QWidget>

#include <map>
#include <vector>

inline void PrintTo(const QStringList &list, std::ostream *os)
{
    *os << "{";
    for (const QString &s : list)
        *os << " \"" << s.toStdString() << "\"";
    *os << " }";
}

namespace installtest
{

// Every screen the pages post, in order.
class Recorder : public testsupport::WindowStandIn
{
public:
    struct Console {
        QStringList lines, answers;
    };
    std::vector<QStringList> lcd;
    std::vector<Console> console;

    void customEvent(QEvent *event) override
    {
        if (event->type() == USBLCDEvent::USBLCD_EVENT_TYPE)
            lcd.push_back(static_cast<USBLCDEvent *>(event)->lines);
        else if (event->type() == ConsoldIrozovoEvent::CONSOLDIROZOVO_EVENT_TYPE)
            console.push_back(
                {static_cast<ConsoldIrozovoEvent *>(event)->lines, static_cast<ConsoldIrozovoEvent *>(event)->answers});
    }
    void clear()
    {
        deliver();
        lcd.clear();
        console.clear();
    }
};

// Writes the files of an image set below dir and builds its entry as the
// media scan does.
inline OSConfig makeSet(const std::string &dir, const std::map<std::string, std::string> &files)
{
    testsupport::sh("mkdir -p " + testsupport::shq(dir));
    for (const auto &[name, content] : files)
        testsupport::write_file(dir + "/" + name, content);
    const QString d = QString::fromStdString(dir);
    return OSConfig(d, QDir(d).entryList(QDir::Files));
}

// The kernel's partition list under the fake root: name and size in KiB.
inline void partitions(const testsupport::FakeSysRoot &root,
                       const std::vector<std::pair<std::string, long long>> &disks)
{
    std::string text = "major minor  #blocks  name\n\n";
    int minor = 0;
    for (const auto &[name, kib] : disks)
        text += "   8     " + std::to_string(minor++) + "   " + std::to_string(kib) + " " + name + "\n";
    root.write("/proc/partitions", text);
    for (const auto &[name, kib] : disks)
        root.write("/sys/block/" + name + "/size", std::to_string(kib * 2) + "\n");
}

// A USB disk (or card reader) sdX on a port of its own, as the kernel lays
// it out in sysfs, with its product file ("Flash Disk sdX" unless given);
// rdev ("8:0") adds its /sys/dev/block link.
inline void usbDisk(const testsupport::FakeSysRoot &root, const std::string &name, const std::string &node,
                    int port = 1, const std::string &product = "", const std::string &rdev = "")
{
    const std::string p = std::to_string(port);
    const std::string dev = "/sys/devices/platform/fc800000.usb/usb" + p + "/" + p + "-1";
    root.write(dev + "/product", (product.empty() ? "Flash Disk " + name : product) + "\n");
    root.write(dev + "/idProduct", "0001\n");
    root.write(dev + "/idVendor", "abcd\n");
    const std::string block = dev + "/" + p + "-1:1.0/host0/target0:0:0/0:0:0:0/block/" + name;
    root.addBlockDevice(name, block);
    if (!rdev.empty())
        root.symlink("../.." + block.substr(4), "/sys/dev/block/" + rdev);
    root.symlink(node, "/dev/" + name);
}

// The board's onboard eMMC (mmcblk2) is the loop device.
inline void useAsOnboardFlash(screentest::Board &board, const testsupport::LoopDevice &loop, long long size)
{
    board.root.symlink(loop.node(), "/dev/mmcblk2");
    partitions(board.root, {{"mmcblk2", size / 1024}});
}

inline void savePicture(QWidget &widget, const QString &name)
{
    EXPECT_TRUE(testsupport::savePicture(&widget, name)) << name.toStdString();
}

// Closes the next modal box or dialog, pressing the button with the text.
inline void answerNextBox(const QString &buttonText)
{
    QTimer::singleShot(50, [buttonText] {
        QWidget *box = QApplication::activeModalWidget();
        if (!box)
            return;
        for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
            if (b->text() == buttonText) {
                b->click();
                return;
            }
        box->close();
    });
}

} // namespace installtest
