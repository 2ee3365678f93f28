// Fixtures of the shell tests: a private TMPDIR (socket and segment names
// live under it), a receiver standing in for the main window, a recording
// USB panel and a driver for the outside console client.
#pragma once

#include "shell/usblcd.h"
#include "tests/support/console_driver.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QProcess>
#include <QStringList>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

// Byte strings as hex in test failures.
inline void PrintTo(const QByteArray &bytes, std::ostream *out)
{
    *out << "hex " << bytes.toHex().toStdString();
}

namespace shelltest
{

// Points TMPDIR at a fresh directory while it lives.
class ScopedTmpdir
{
public:
    ScopedTmpdir()
    {
        const char *old = getenv("TMPDIR");
        had = old != nullptr;
        if (had)
            previous = old;
        setenv("TMPDIR", dir.path().c_str(), 1);
    }
    ~ScopedTmpdir()
    {
        if (had)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    const std::string &path() const { return dir.path(); }

private:
    testsupport::TempDir dir{"shell"};
    std::string previous;
    bool had = false;
};

// Runs the event loop until the condition holds or the time is up.
inline bool waitUntil(const std::function<bool()> &condition, int ms = 5000)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Standing in for the main window: keeps the type of every custom event and
// calls a probe for each.
class EventRecorder : public testsupport::WindowStandIn
{
public:
    std::vector<int> types;
    std::function<void(QEvent *)> probe;

protected:
    void customEvent(QEvent *event) override
    {
        types.push_back(event->type());
        if (probe)
            probe(event);
    }
};

// One control transfer as the panel saw it.
struct Transfer {
    int type;
    int request;
    int value;
    int index;
    int length;
    bool operator==(const Transfer &) const = default;
};

inline std::ostream &operator<<(std::ostream &out, const Transfer &t)
{
    return out << "{0x" << std::hex << t.type << std::dec << ", " << t.request << ", 0x" << std::hex << t.value
               << ", 0x" << t.index << std::dec << ", " << t.length << "}";
}

// A panel that records every transfer. Echo requests are answered with
// their value, key reads from the queue (the last entry repeats; -1 makes
// the read fail), version and controllers from the fields.
class RecordingPanel : public UsbLcdTransport
{
public:
    std::vector<UsbLcdPanel> findPanels() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++scans;
        return panels;
    }
    bool open(size_t index, std::string *error) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        opened.push_back(index);
        if (index < failingOpens.size() && failingOpens[index]) {
            *error = "Access denied";
            return false;
        }
        isOpen = true;
        return true;
    }
    void close() override
    {
        std::lock_guard<std::mutex> lock(mutex);
        isOpen = false;
        ++closes;
    }
    int control(uint8_t requestType, uint8_t request, uint16_t value, uint16_t index, unsigned char *data,
                uint16_t length, unsigned timeoutMs) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_TRUE(isOpen) << "transfer on a closed panel";
        EXPECT_EQ(timeoutMs, 1000u);
        transfers.push_back({requestType, request, value, index, length});
        int answer = 0;
        if (request == 0)
            answer = value;
        else if (request == 128)
            answer = version;
        else if (request == 144)
            answer = controllers;
        else if (request == 136) {
            answer = keys.empty() ? 0 : keys.front();
            if (keys.size() > 1)
                keys.pop_front();
        }
        if (answer < 0)
            return -1;
        if (data && length >= 2) {
            data[0] = static_cast<unsigned char>(answer & 0xff);
            data[1] = static_cast<unsigned char>(answer >> 8);
        }
        return length;
    }

    // Transfers other than key reads, which the key thread makes at any time.
    std::vector<Transfer> display()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Transfer> out;
        for (const Transfer &t : transfers)
            if (t.request != 136)
                out.push_back(t);
        return out;
    }
    void setKeys(std::deque<int> readings)
    {
        std::lock_guard<std::mutex> lock(mutex);
        keys = std::move(readings);
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        transfers.clear();
    }

    std::mutex mutex;
    std::vector<UsbLcdPanel> panels{{"001", "004"}};
    std::vector<bool> failingOpens;
    std::vector<size_t> opened;
    std::vector<Transfer> transfers;
    std::deque<int> keys;
    int version = 0x0201; // 1.2
    int controllers = 1;
    int scans = 0;
    int closes = 0;
    bool isOpen = false;
};

// Installs a recording panel as the driver's transport while it lives.
class ScopedPanel
{
public:
    ScopedPanel() { usblcd_set_transport(&panel); }
    ~ScopedPanel()
    {
        release_usblcd();
        usblcd_set_transport(nullptr);
    }
    RecordingPanel panel;
};

// A bare client of this process on a local socket; -1 when it cannot connect.
inline int connectTo(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

inline QString binary(const char *name)
{
    return QStringLiteral(VELLIX_BINARY_DIR "/bin/") + QLatin1String(name);
}

// The outside console client, started at once against this process's
// socket and segment.
class ConsoleClient : public testsupport::ConsoleDriver
{
public:
    explicit ConsoleClient(const QStringList &args = {}) : ConsoleDriver(args)
    {
        process.start();
        first = nextLine();
    }
    // The reply to the attach: "attached <hex>" or "error ...".
    const QByteArray &attachReply() const { return first; }
    // The bytes after a reply's word ("screen <hex>" and the like).
    static QByteArray payload(const QByteArray &reply)
    {
        const qsizetype blank = reply.indexOf(' ');
        return blank < 0 ? QByteArray() : QByteArray::fromHex(reply.mid(blank + 1));
    }
    void quit()
    {
        process.write("quit\n");
        process.waitForFinished(3000);
    }

private:
    QByteArray first;
};

} // namespace shelltest
