// Shared pieces of the installation-thread tests: a receiver that records
// the posted events, a compact rendering of an event sequence, an image set
// with fake device nodes under the system root, and the helpers every one
// of these tests uses.
#pragma once

#include "board/boardtype.h"
#include "board/targetdevice.h"
#include "catalogue/osconfig.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "board/globals.h"
#include "tests/engine/engine_support.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QObject>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace sdtest
{

using testsupport::FakeBoard;
using testsupport::file_size_of;
using testsupport::KiB;
using testsupport::md5_of;
using testsupport::MiB;
using testsupport::pattern_bytes;
using testsupport::read_file;
using testsupport::same_range;
using testsupport::sh;
using testsupport::shq;
using testsupport::TempDir;
using testsupport::text_of;
using testsupport::tool;
using testsupport::zeros;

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
class EventSink : public testsupport::WindowStandIn
{
public:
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

    std::vector<Event> events;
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
// nodes are links to the test's devices, or to plain files kept in the
// root's /disks.
class InstallSet
{
public:
    // tag: a word of the set directory's name.
    explicit InstallSet(const char *tag = "debian-set") : dir(tag) { root.symlink("/dev/null", "/dev/null"); }

    std::string path(const std::string &name) const { return dir / name; }
    void file(const std::string &name, const std::string &content) const
    {
        testsupport::write_file(dir / name, content);
    }
    // Points /dev/<name> under the system root at a device or file.
    void node(const std::string &name, const std::string &target) const { root.symlink(target, "/dev/" + name); }
    // A plain file holding the content as /dev/<name>; its path.
    std::string fileDevice(const std::string &name, const std::string &content) const
    {
        const std::string disks = root / "/disks";
        ::mkdir(disks.c_str(), 0755);
        const std::string file = disks + "/" + name;
        testsupport::write_file(file, content);
        node(name, file);
        return file;
    }
    // A plain file of the given size, holes only, as /dev/<name>; its path,
    // "" when it cannot be made.
    std::string fileDevice(const std::string &name, long long size) const
    {
        const std::string file = fileDevice(name, std::string());
        return truncate(file.c_str(), size) == 0 ? file : "";
    }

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
    testsupport::TempDir dir;
};

// Makes the record a ROCKNIX set with the board's u-boot and device tree.
inline void make_rocknix(OSConfig &c, const char *uboot = "u-boot.bin", const char *dtb = "board.dtb")
{
    c.isRocknix = true;
    c.os_rocknix_uboot_bin = QString::fromLatin1(uboot);
    c.os_rocknix_dtb = QString::fromLatin1(dtb);
}

// A message of a case table, "<dir>" standing for the set directory.
inline std::string with_dir(std::string text, const std::string &dir)
{
    const std::string marker = "<dir>";
    for (size_t at; (at = text.find(marker)) != std::string::npos;)
        text.replace(at, marker.size(), dir);
    return text;
}

// The directories below the scratch base whose names match the pattern.
inline std::vector<std::string> scratch_dirs(const char *pattern)
{
    std::vector<std::string> out;
    const QString dir = QString::fromStdString(seam_scratch_dir());
    for (const QString &name : QDir(dir).entryList({QString::fromLatin1(pattern)}, QDir::Dirs | QDir::NoDotAndDotDot))
        out.push_back(dir.toStdString() + "/" + name.toStdString());
    return out;
}

// Copies the file onto the device from its first byte on, through to the disk.
inline bool fill_device(const std::string &node, const std::string &source)
{
    return sh("dd if=" + shq(source) + " of=" + shq(node) + " bs=1M conv=fsync 2>/dev/null") == 0;
}

} // namespace sdtest
