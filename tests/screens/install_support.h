// Pieces shared by the install-screen tests: a receiver standing in for the
// main window that keeps every LCD and console screen, image sets written
// onto the fake USB drive, the kernel's partition list, and screen pictures.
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
class Recorder : public QObject
{
public:
    Recorder() : saved(gMainWidget) { gMainWidget = this; }
    ~Recorder() override { gMainWidget = saved; }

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
    void deliver() { QCoreApplication::sendPostedEvents(this, 0); }
    void clear()
    {
        deliver();
        lcd.clear();
        console.clear();
    }

private:
    QObject *saved;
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

// The board's onboard eMMC (mmcblk2) is the loop device.
inline void useAsOnboardFlash(screentest::Board &board, const testsupport::LoopDevice &loop, long long size)
{
    board.root.symlink(loop.node(), "/dev/mmcblk2");
    partitions(board.root, {{"mmcblk2", size / 1024}});
}

inline void savePicture(QWidget &widget, const QString &name)
{
    const QString dir = QString(VELLIX_BINARY_DIR) + "/pictures";
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + "/" + name + ".png", "PNG")) << name.toStdString();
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
