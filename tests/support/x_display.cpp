/*
 * Runs a private Xvfb as a child process and drives it over one Xlib connection, which all the
 * XScreen methods share. start() brings up the server, then the connection, then checks for XTest,
 * and the destructor takes them down in reverse. Input is sent as XTest events followed by a sync,
 * so the server has processed it when the call returns, though the program under test may not have
 * reacted yet. Pictures come either from the live screen or from an xwd dump, which readXwd()
 * decodes without any server.
 */
#include "tests/support/x_display.h"

#include <QStandardPaths>
#include <QThread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace testsupport
{

namespace
{
// The bytes are read as unsigned, since a signed char above 127 would smear its sign over the
// higher bits. The caller makes sure that four bytes are there.
quint32 bigEndian32(const QByteArray &bytes, qsizetype at)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.constData() + at);
    return (quint32(p[0]) << 24) | (quint32(p[1]) << 16) | (quint32(p[2]) << 8) | quint32(p[3]);
}

int lowestBit(quint32 mask)
{
    int shift = 0;
    // A mask of 0 has no lowest bit and would loop forever without the first test; it gives 0.
    while (mask && !(mask & 1)) {
        mask >>= 1;
        ++shift;
    }
    return shift;
}

// With value 0x123456 and mask 0xff00 the shift is 8 and the result 0x34. Nothing is scaled, so
// only 8-bit masks fill the range that qRgb takes.
int channel(unsigned long value, unsigned long mask)
{
    return int((value & mask) >> lowestBit(quint32(mask)));
}
} // namespace

std::optional<QImage> readXwd(const QByteArray &dump)
{
    // Room for 25 header fields of four bytes; the last one read below is field 19, at bytes 76 to
    // 79.
    if (dump.size() < 100)
        return std::nullopt;
    auto field = [&](int i) { return bigEndian32(dump, qsizetype(i) * 4); };
    const quint32 headerSize = field(0), version = field(1), format = field(2);
    const quint32 width = field(4), height = field(5), byteOrder = field(7);
    const quint32 bitsPerPixel = field(11), bytesPerLine = field(12);
    const quint32 redMask = field(14), greenMask = field(15), blueMask = field(16), colours = field(19);
    if (version != 7 || format != 2 || (bitsPerPixel != 32 && bitsPerPixel != 24) || width == 0 || height == 0)
        return std::nullopt;
    // The pixels come after the header, whose size is taken from the dump itself, and a colour
    // table of 12 bytes per entry, which must be skipped even though true-colour pixels do not use
    // it.
    const qint64 data = qint64(headerSize) + qint64(colours) * 12;
    if (dump.size() < data + qint64(bytesPerLine) * height)
        return std::nullopt;
    const int bytes = int(bitsPerPixel / 8);
    QImage image(int(width), int(height), QImage::Format_RGB32);
    const auto *pixels = reinterpret_cast<const unsigned char *>(dump.constData() + data);
    for (quint32 y = 0; y < height; ++y) {
        for (quint32 x = 0; x < width; ++x) {
            // Rows are stepped by the dump's own line length, which may include padding beyond
            // width * bytes.
            const unsigned char *p = pixels + qint64(y) * bytesPerLine + qint64(x) * bytes;
            quint32 value = 0;
            // With byte order 0 the first byte is the lowest: 56 34 12 00 gives 0x00123456.
            // Otherwise the first byte is the highest.
            for (int i = 0; i < bytes; ++i)
                value |= quint32(p[i]) << (byteOrder == 0 ? 8 * i : 8 * (bytes - 1 - i));
            image.setPixel(int(x), int(y),
                           qRgb(channel(value, redMask), channel(value, greenMask), channel(value, blueMask)));
        }
    }
    return image;
}

std::unique_ptr<XScreen> XScreen::start(QSize size, std::string *why, bool *skip)
{
    if (skip)
        *skip = false;
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    // A missing program or extension sets skip, because the machine lacks something. A server that
    // is there but does not start leaves it false, so the test fails.
    if (xvfb.isEmpty()) {
        if (skip)
            *skip = true;
        *why = "needs Xvfb (package xvfb)";
        return nullptr;
    }
    // Owned from here on, so every early return below runs the destructor, which copes with a null
    // connection and a stopped server.
    std::unique_ptr<XScreen> x(new XScreen);
    x->screenSize = size;
    // Xvfb picks a free display and tells its number on standard output.
    x->server.start(xvfb, {"-displayfd", "1", "-screen", "0",
                           QStringLiteral("%1x%2x24").arg(size.width()).arg(size.height()), "-nolisten", "tcp"});
    if (!x->server.waitForStarted(10000) || !x->server.waitForReadyRead(30000)) {
        *why = "Xvfb did not start";
        return nullptr;
    }
    // The server writes its number once it is ready, so this line also marks the moment to
    // connect. "99\n" becomes ":99".
    x->name = ":" + QString::fromLatin1(x->server.readLine()).trimmed().toStdString();
    x->connection = XOpenDisplay(x->name.c_str());
    if (!x->connection) {
        *why = "cannot connect to Xvfb on " + x->name;
        return nullptr;
    }
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(x->connection, &event, &error, &major, &minor)) {
        if (skip)
            *skip = true;
        *why = "the X server has no XTest extension";
        return nullptr;
    }
    return x;
}

XScreen::~XScreen()
{
    // The connection is closed while the server still runs; by default Xlib ends the whole process
    // when it finds its server gone.
    if (connection)
        XCloseDisplay(connection);
    if (server.state() != QProcess::NotRunning) {
        server.terminate();
        // The server gets 5 s to end by itself. After a kill the second wait collects it, so that
        // QProcess is not destroyed with a running child.
        if (!server.waitForFinished(5000))
            server.kill();
        server.waitForFinished(2000);
    }
}

QImage XScreen::grab() const
{
    XImage *shot = XGetImage(connection, DefaultRootWindow(connection), 0, 0, screenSize.width(), screenSize.height(),
                             AllPlanes, ZPixmap);
    if (!shot)
        return {};
    QImage image(screenSize, QImage::Format_RGB32);
    for (int y = 0; y < screenSize.height(); ++y)
        for (int x = 0; x < screenSize.width(); ++x) {
            // XGetPixel deals with byte order and padding itself, so only the masks are left to
            // apply here.
            const unsigned long v = XGetPixel(shot, x, y);
            image.setPixel(x, y,
                           qRgb(channel(v, shot->red_mask), channel(v, shot->green_mask), channel(v, shot->blue_mask)));
        }
    XDestroyImage(shot);
    return image;
}

namespace
{
// Xlib passes no user data to an error handler and keeps one handler for the whole process, so the
// previous one has to be kept at file scope.
XErrorHandler handlerBeforeWalk = nullptr;

// A window listed by the tree may be gone by the time it is asked about
// (a box that closes meanwhile): that is no error of the test's.
int ignoreGoneWindow(Display *display, XErrorEvent *error)
{
    if (error->error_code == BadWindow)
        return 0;
    return handlerBeforeWalk ? handlerBeforeWalk(display, error) : 0;
}
} // namespace

QStringList XScreen::shownTitles() const
{
    // Errors arrive later than the requests that cause them. This sync delivers those of earlier
    // requests to the old handler, and the one after the walk delivers the walk's own while
    // ignoreGoneWindow is still installed.
    XSync(connection, False);
    handlerBeforeWalk = XSetErrorHandler(ignoreGoneWindow);
    const QStringList titles = walkTitles();
    XSync(connection, False);
    XSetErrorHandler(handlerBeforeWalk);
    return titles;
}

// Looks only at the direct children of the root window, without going deeper. Windows that are not
// viewable, have vanished or carry no UTF-8 _NET_WM_NAME are left out.
QStringList XScreen::walkTitles() const
{
    QStringList titles;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(connection, DefaultRootWindow(connection), &root, &parent, &children, &count))
        return titles;
    const Atom name = XInternAtom(connection, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(connection, "UTF8_STRING", False);
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(connection, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, left = 0;
        unsigned char *value = nullptr;
        // The length counts 32-bit units, so at most 4096 bytes of a title are read. A property of
        // another type can still return a buffer, hence the separate type check and the XFree in
        // either case.
        if (XGetWindowProperty(connection, children[i], name, 0, 1024, False, utf8, &type, &format, &items, &left,
                               &value) == Success &&
            value) {
            if (type == utf8 && format == 8)
                titles << QString::fromUtf8(reinterpret_cast<const char *>(value), qsizetype(items));
            XFree(value);
        }
    }
    if (children)
        XFree(children);
    return titles;
}

void XScreen::flush()
{
    // XSync waits until the server has handled the requests, where XFlush would only send them.
    XSync(connection, False);
}

// The button stays down until release(), so moveTo() calls in between make a drag. Screen -1 means
// the one the pointer is on.
void XScreen::press(QPoint at)
{
    XTestFakeMotionEvent(connection, -1, at.x(), at.y(), CurrentTime);
    XTestFakeButtonEvent(connection, 1, True, CurrentTime);
    flush();
}

void XScreen::moveTo(QPoint at)
{
    XTestFakeMotionEvent(connection, -1, at.x(), at.y(), CurrentTime);
    flush();
}

void XScreen::release()
{
    XTestFakeButtonEvent(connection, 1, False, CurrentTime);
    flush();
}

void XScreen::tap(QPoint at)
{
    press(at);
    // A finger rests a moment; a press and release in one instant is a
    // click no hand makes.
    QThread::msleep(60);
    release();
}

void XScreen::doubleTap(QPoint at)
{
    // The delays are the server's: each event waits that long after the one
    // before, however late this process is.
    XTestFakeMotionEvent(connection, -1, at.x(), at.y(), CurrentTime);
    // The last argument is the delay in milliseconds. The second press comes 60 + 80 = 140 ms
    // after the first, and the last release at 200 ms.
    XTestFakeButtonEvent(connection, 1, True, CurrentTime);
    XTestFakeButtonEvent(connection, 1, False, 60);
    XTestFakeButtonEvent(connection, 1, True, 80);
    XTestFakeButtonEvent(connection, 1, False, 60);
    flush();
}

void XScreen::drag(QPoint from, QPoint to, int steps, int msBetween)
{
    press(from);
    for (int i = 1; i <= steps; ++i) {
        QThread::msleep(msBetween);
        // Multiplying before dividing makes the last step land exactly on the target. From x = 0
        // to 100 in 4 steps the pointer stops at 25, 50, 75 and 100. With 0 steps the loop is
        // skipped and the move below jumps there at once.
        moveTo(from + (to - from) * i / steps);
    }
    // Held still at the end, so that the drag does not fling on.
    QThread::msleep(msBetween * 4);
    moveTo(to);
    QThread::msleep(msBetween * 4);
    release();
}

} // namespace testsupport
