// The running board, the two media and the main window for the screen
// tests: a fake system root that lists two private folders as the mount
// points of the USB drive and the installer card, so the scan reads them
// as it reads real media, and a recorder of what the screens post to the
// USB panel and the console.
#pragma once

#include "board/boardtype.h"
#include "board/seams.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/usblcdevent.h"
#include "shell/vellixconf.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QCoreApplication>
#include <QEvent>
#include <QStringList>
#include <QTest>

#include <memory>
#include <string>

namespace screentest
{

// Keeps the last LCD and console screens the main window was sent.
class PostedTexts : public QObject
{
public:
    QStringList lcdLines;
    QStringList consoleLines;
    QStringList consoleAnswers;
    int consoleScreens = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == USBLCDEvent::USBLCD_EVENT_TYPE) {
            lcdLines = static_cast<USBLCDEvent *>(event)->lines;
        } else if (event->type() == ConsoldIrozovoEvent::CONSOLDIROZOVO_EVENT_TYPE) {
            auto *e = static_cast<ConsoldIrozovoEvent *>(event);
            consoleLines = e->lines;
            consoleAnswers = e->answers;
            ++consoleScreens;
        }
        return false;
    }
};

class Board
{
public:
    explicit Board(const char *boardName = "Kelvra-W8L-LTS", bool withFlash = true)
        : running(boardName), savedUDisk(gUDiskPath), savedCard(gSDCardPath)
    {
        gUDiskPath = QString::fromStdString(media / "udisk");
        gSDCardPath = QString::fromStdString(media / "sdcard");
        testsupport::sh("mkdir -p " + testsupport::shq(media / "udisk") + " " + testsupport::shq(media / "sdcard"));
        mounts("ext4");
        if (withFlash)
            root.write("/dev/mmcblk2boot0", "");
        setVellixConfFileName(QString::fromStdString(media / "vellix.conf"));
    }
    ~Board()
    {
        window.reset();
        setVellixConfFileName(QString());
        gUDiskPath = savedUDisk;
        gSDCardPath = savedCard;
    }

    // Lists the two media as mounted with the given file-system type.
    void mounts(const std::string &fsType, const std::string &options = "rw,relatime") const
    {
        root.write("/proc/mounts", "/dev/sda1 " + (media / "udisk") + " " + fsType + " " + options + " 0 0\n" +
                                       "/dev/mmcblk0p1 " + (media / "sdcard") + " " + fsType + " " + options +
                                       " 0 0\n");
    }
    std::string udisk(const std::string &rel = "") const { return media / ("udisk/" + rel); }
    std::string card(const std::string &rel = "") const { return media / ("sdcard/" + rel); }
    std::string confFile() const { return media / "vellix.conf"; }

    // Writes a file below a medium, making its directories.
    static void put(const std::string &path, const std::string &content = "x") { testsupport::put_file(path, content); }

    TMainWidget &start()
    {
        window = std::make_unique<TMainWidget>();
        window->installEventFilter(&posted);
        window->resize(800, 480);
        // The first scan runs from the screen's timers.
        EXPECT_TRUE(QTest::qWaitFor([this] { return posted.consoleScreens > 0; }, 60000));
        settle();
        return *window;
    }
    TOSSelectWidget &screen() { return *window->osSelectWidget; }
    static void settle(int ms = 30) { QTest::qWait(ms); }

    testsupport::FakeSysRoot root;
    testsupport::FakeKernelRelease kernel{"5.10.160"};
    testsupport::TempDir media{"media"};
    PostedTexts posted;
    std::unique_ptr<TMainWidget> window;

private:
    testsupport::RunningBoard running;
    QString savedUDisk;
    QString savedCard;
};

} // namespace screentest
