// A private X server for tests of the whole program on a real display: Xvfb
// at one screen size, a finger on it through the XTest extension (real
// pointer events that the server delivers as it would a touch panel's), and
// the screen read back from the server.
#pragma once

#include "tests/support/start_or_skip.h"

#include <QByteArray>
#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QSize>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

typedef struct _XDisplay Display;

namespace testsupport
{

// Reads an X window dump (as xwd writes it) of a true-colour screen
// (ZPixmap, 24 or 32 bits a pixel); nothing when the dump is of another
// kind or cut short.
std::optional<QImage> readXwd(const QByteArray &dump);

class XScreen
{
public:
    // Starts Xvfb on a free display; null with the reason when it cannot
    // (*skip tells whether this machine just lacks Xvfb or XTest).
    static std::unique_ptr<XScreen> start(QSize size, std::string *why, bool *skip = nullptr);
    ~XScreen(); // closes the connection and ends the server
    XScreen(const XScreen &) = delete;
    XScreen &operator=(const XScreen &) = delete;

    std::string display() const { return name; } // ":N"
    QSize size() const { return screenSize; }

    // The whole screen as the server holds it now.
    QImage grab() const;
    // The titles of the top-level windows shown now: without a window
    // manager nothing draws them, but a dialog's title still tells which
    // dialog is up.
    QStringList shownTitles() const;

    // A finger: pressed, moved in steps with the pause a hand takes
    // between them, lifted.
    void press(QPoint at);
    void moveTo(QPoint at);
    void release();
    void tap(QPoint at);
    // Two taps at one place as a hand makes them, timed by the server
    // itself, so that a busy machine cannot part them.
    void doubleTap(QPoint at);
    void drag(QPoint from, QPoint to, int steps = 12, int msBetween = 16);

private:
    QStringList walkTitles() const;
    XScreen() = default;
    void flush();

    QProcess server;
    Display *connection = nullptr;
    std::string name;
    QSize screenSize;
};

} // namespace testsupport

// Starts Xvfb at size into var, skips the test when this machine lacks
// Xvfb or XTest, and fails it when the server cannot be had.
#define VELLIX_XSCREEN_OR_SKIP(var, size) VELLIX_START_OR_SKIP(var, testsupport::XScreen, size)
