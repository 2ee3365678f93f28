// Shared pieces of the installation-thread tests: a receiver that records
// the posted events, a compact rendering of an event sequence, and an image
// set with a fake device node under the system root.
#pragma once

#include "board/boardtype.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "board/globals.h"
#include "tests/support/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QObject>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace sdtest
{

struct Event {
    int type = 0;
    bool erasing = false;
    int percent = 0;
    QString image, part;
    int count = 0, index = 0;
    bool isError = false;
    QString message;
    bool active = false;
    qint64 done = 0, total = 0;
    TargetDevice boot, system;
};

// Stands in for the main window: every event posted to it is recorded.
class EventSink : public QObject
{
public:
    EventSink() : saved(gMainWidget) { gMainWidget = this; }
    ~EventSink() override { gMainWidget = saved; }

    void customEvent(QEvent *e) override
    {
        Event r;
        r.type = e->type();
        if (r.type == SDUpdateThreadEvent::SDUPDATE_EVENT_TYPE) {
            auto *p = static_cast<SDUpdateThreadEvent *>(e);
            r.erasing = p->erasing;
            r.percent = p->percent;
            r.image = p->imageFile;
            r.part = p->partitionName;
            r.count = p->stepCount;
            r.index = p->stepIndex;
            r.isError = p->isError;
            r.message = p->errorMessage;
        } else if (r.type == SDUpdateThreadSpeedEvent::SDUPDATE_SPEED_EVENT_TYPE) {
            auto *p = static_cast<SDUpdateThreadSpeedEvent *>(e);
            r.image = p->imageFile;
            r.part = p->partitionName;
            r.done = p->bytesDone;
            r.total = p->bytesTotal;
        } else if (r.type == SDUpdateThreadLowFormatEvent::SDUPDATE_LOWFORMAT_EVENT_TYPE) {
            auto *p = static_cast<SDUpdateThreadLowFormatEvent *>(e);
            r.active = p->active;
            r.percent = p->percent;
        } else if (r.type == SDUpdateFinishThreadEvent::SDUPDATE_FINISH_EVENT_TYPE) {
            auto *p = static_cast<SDUpdateFinishThreadEvent *>(e);
            r.boot = p->bootDevice;
            r.system = p->systemDevice;
        }
        events.push_back(r);
    }
    // Delivers what is queued for this receiver.
    void deliver() { QCoreApplication::sendPostedEvents(this, 0); }

    std::vector<Event> events;

private:
    QObject *saved;
};

// The run as a list of lines: one per image step ("step 2/5 uboot.bin
// written" or "... skipped"), one per run of low-format events, and the
// error or finish event. A step that does not run from 0 to 100 without
// going back, or a speed event outside its step, shows up as such.
inline std::vector<std::string> summary(const std::vector<Event> &events)
{
    std::vector<std::string> out;
    bool inStep = false, wrote = false, bad = false;
    int last = 0;
    QString stepImage;
    int stepIndex = 0;
    auto close = [&]() {
        if (!inStep)
            return;
        out.back() += wrote ? " written" : " skipped";
        if (bad || last != 100)
            out.back() += " bad-percent";
        inStep = false;
    };
    for (const Event &e : events) {
        if (e.type == 1100 && !e.isError) {
            if (e.percent == 0 && (!inStep || last == 100 || e.index != stepIndex)) {
                close();
                const QString base = e.image.isEmpty() ? QStringLiteral("-") : QFileInfo(e.image).fileName();
                out.push_back("step " + std::to_string(e.index) + "/" + std::to_string(e.count) + " " +
                              base.toStdString());
                inStep = true;
                wrote = bad = false;
                last = 0;
                stepImage = e.image;
                stepIndex = e.index;
                continue;
            }
            if (!inStep || e.index != stepIndex || e.image != stepImage || e.percent < last)
                bad = true;
            last = e.percent;
        } else if (e.type == 1101) {
            if (!inStep || e.image != stepImage)
                out.push_back("stray speed");
            wrote = true;
        } else {
            close();
            if (e.type == 1100)
                out.push_back("error: " + e.message.toStdString());
            else if (e.type == 1110) {
                const std::string line = e.active ? "low-format active" : "low-format done";
                if (!e.active || out.empty() || out.back() != line)
                    out.push_back(line);
            } else if (e.type == 1111)
                out.push_back("finish " + e.boot.devName.toStdString() + " " + e.system.devName.toStdString());
        }
    }
    close();
    return out;
}

// Starts the thread, waits for its end (bounded) and delivers its events.
inline bool run_to_end(SDUpdateThread &thread, EventSink &sink, int timeoutMs = 120000)
{
    thread.start();
    const bool ended = thread.wait(timeoutMs);
    sink.deliver();
    return ended;
}

inline TargetDevice target(int type, const char *name)
{
    TargetDevice d;
    d.type = type;
    d.devName = QString::fromLatin1(name);
    return d;
}

// An image-set directory and the system root in which the board's own
// nodes are links to the test's devices.
class InstallSet
{
public:
    InstallSet() { root.symlink("/dev/null", "/dev/null"); }

    std::string path(const std::string &name) const { return dir / name; }
    void file(const std::string &name, const std::string &content) const
    {
        testsupport::write_file(dir / name, content);
    }
    // Points /dev/<name> under the system root at a device or file.
    void node(const std::string &name, const std::string &target) const { root.symlink(target, "/dev/" + name); }

    // The set as the media scan builds it.
    OSConfig config() const
    {
        const QString d = QString::fromStdString(dir.path());
        return OSConfig(d, QDir(d).entryList(QDir::Files));
    }
    // A record of the given type with just the fields the thread reads.
    OSConfig plain(int osType, const char *layout = "partmap.txt") const
    {
        OSConfig c;
        c.osType = osType;
        c.imagePath = QString::fromStdString(dir.path());
        c.os_partmap_txt = QString::fromLatin1(layout);
        c.valid = true;
        return c;
    }

    testsupport::FakeSysRoot root;
    testsupport::TempDir dir{"debian-set"};
};

// Makes a board of the given SoC the running board while it lives.
class FakeBoard
{
public:
    explicit FakeBoard(const char *soc) : saved(gCurrentBoardInfo)
    {
        board.CPUName = QString::fromLatin1(soc);
        gCurrentBoardInfo = &board;
    }
    ~FakeBoard() { gCurrentBoardInfo = saved; }

private:
    BoardHardwareInfo board;
    BoardHardwareInfo *saved;
};

inline std::string md5_of(const std::string &path)
{
    std::string out;
    testsupport::sh("md5sum < " + testsupport::shq(path), &out);
    return out;
}

} // namespace sdtest
