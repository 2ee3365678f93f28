// Pieces shared by the backup tests: the events the backup posts, recorded
// in order, and a bench of loop devices that stand for the onboard flash
// and a removable medium inside a private mount namespace.
#pragma once

#include "backup/onboardflashbackupandrestorethread.h"
#include "board/boardtype.h"
#include "shell/consoldirozovoevent.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

namespace backuptest
{

struct Recorded {
    int type = 0;
    int action = 0, percent = 0;
    bool isError = false;
    QString message;
    qint64 total = 0, done = 0;
    double ms = 0;
    bool autoExit = false;
};

// Stands in for the main window as the target of the posted events.
class EventRecorder : public testsupport::WindowStandIn
{
public:
    std::vector<Recorded> events;
    // The messages of the error events, in order.
    std::vector<QString> errors() const;

protected:
    void customEvent(QEvent *event) override;
};

// Answers the message boxes that come up while it lives: notes each text
// and presses the button whose label is given, once ready() (when given)
// says so.
class BoxAnswerer : public QObject
{
public:
    explicit BoxAnswerer(QString label, std::function<bool()> ready = {});
    ~BoxAnswerer() override;
    QStringList texts;

protected:
    void timerEvent(QTimerEvent *) override;

private:
    QString label;
    std::function<bool()> ready;
    int timer;
};

// A running-board record without a table row: eMMC, not Rockchip, so the
// onboard flash is /dev/mmcblk1.
void setTestBoard(BoardHardwareInfo &board, const QString &name, bool ufs = false);

// The onboard flash and a medium, both loop devices. Inside a private
// mount namespace the medium is mounted (ext4) at mountDir, which becomes
// gUDiskPath, and a tmpfs over /dev holds the flash as /dev/mmcblk1 next to
// the loop nodes; everything is undone by TearDown.
class BackupBench : public ::testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;
    // Attaches and prepares; false with the reason when the machine cannot.
    bool prepare(long long flashBytes, long long mediumBytes, bool randomFlash, std::string *why);
    // Runs one backup to its end and delivers its events; companion: the
    // flash holds Linux, so the file gets its folder of restore scripts.
    // oldGoesFirst: the user agreed that the file replaced goes before the copy.
    std::vector<Recorded> runBackup(const QString &file, int target = 2, bool overwrite = false, bool companion = false,
                                    bool oldGoesFirst = false);
    QString onMedium(const std::string &name) const { return QString::fromStdString(mountDir + "/" + name); }
    // The names on the medium, sorted, "lost+found" aside.
    std::string mediumListing() const;

    // Set before prepare(): where the medium's loop device keeps its data
    // (default: a file in dir), what mkfs.ext4 is told besides, and the
    // medium's file system ("ext4", or "exfat": through the kernel's driver
    // or else exfat-fuse).
    std::string mediumBacking;
    std::string mediumMkfsOptions;
    std::string mediumFsType = "ext4";
    // Unmounts the medium and mounts it afresh, as the next plug-in would.
    bool remountMedium(std::string *why);

    testsupport::TempDir dir{"backup"};
    testsupport::FakeSysRoot sysroot;
    std::optional<testsupport::LoopDevice> flash, medium;
    std::string mountDir;
    BoardHardwareInfo board;
    EventRecorder recorder;

private:
    bool mountMedium(std::string *why);
    testsupport::RunningBoard running{&board};
    bool devOverlay = false, mediumMounted = false;
    QString savedUDisk, savedSDCard;
    uint32_t savedBufferSize = 0;
    qint64 savedFlashSize = 0;
};

// Console screens posted to a window, recorded before it takes them.
class ScreenTap : public QObject
{
public:
    explicit ScreenTap(QObject *target) : target(target) { target->installEventFilter(this); }
    ~ScreenTap() override { target->removeEventFilter(this); }
    std::vector<QStringList> screens;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (auto *e = dynamic_cast<ConsoldIrozovoEvent *>(event))
            screens.push_back(e->lines);
        return false;
    }

private:
    QObject *target;
};

} // namespace backuptest
