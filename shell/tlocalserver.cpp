#include "shell/tlocalserver.h"

#include "board/globals.h"
#include "board/log2file.h"

#include <QDataStream>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QIODevice>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

const QString TLocalServer::SERVER_NAME = QStringLiteral("vellix-gui");

namespace
{
// Pending connections the kernel holds while the GUI thread is busy.
constexpr int kListenBacklog = 50;
// After an accept that failed for want of descriptors or memory: the next try.
constexpr int kAcceptRetryMs = 100;
// A message over the cap without a line feed has ended once its client has
// sent nothing for this long; a long message written at once arrives in
// reads far closer together.
constexpr int kDropQuietMs = 500;

// A name nobody answers on is left over from a run that ended without
// closing it (a crash, a power cut). Anything else, a live installer or one
// too busy to answer in time, keeps its socket.
bool isStaleServerName(const QString &name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    if (probe.waitForConnected(200)) {
        probe.abort();
        return false;
    }
    const QLocalSocket::LocalSocketError error = probe.error();
    return error == QLocalSocket::ServerNotFoundError || error == QLocalSocket::ConnectionRefusedError;
}

bool fillAddress(sockaddr_un *address, const QByteArray &path)
{
    memset(address, 0, sizeof *address);
    address->sun_family = AF_UNIX;
    if (path.size() >= static_cast<qsizetype>(sizeof address->sun_path))
        return false;
    memcpy(address->sun_path, path.constData(), static_cast<size_t>(path.size()));
    return true;
}

// A listening socket at path that only the owner may connect to: bound in
// a private folder, made owner-only, then moved into place, so it is never
// reachable with wider rights. The descriptor, or -1.
int listenOwnerOnly(const QByteArray &path)
{
    QByteArray folder = path + ".XXXXXX";
    if (!mkdtemp(folder.data()))
        return -1;
    const QByteArray bound = folder + "/s";
    sockaddr_un address;
    int fd = -1;
    if (fillAddress(&address, bound))
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const bool ready = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
                       chmod(bound.constData(), 0600) == 0 && listen(fd, kListenBacklog) == 0 &&
                       rename(bound.constData(), path.constData()) == 0;
    if (!ready && fd >= 0) {
        close(fd);
        fd = -1;
    }
    unlink(bound.constData());
    rmdir(folder.constData());
    return fd;
}
} // namespace

// For the code that runs when every descriptor may be taken: the sanitizer's
// type check proves an object's type readable through a pipe of its own, and
// with no descriptor left reports a live object as having no type. Only that
// check, only there; a build without the sanitizer is the same.
#define NO_TYPE_CHECK_WITHOUT_DESCRIPTORS __attribute__((no_sanitize("vptr")))

TLocalServer::TLocalServer(QObject *parent) : QObject(parent)
{
    // Where a QLocalSocket looks for the name.
    const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + SERVER_NAME);
    if (isStaleServerName(SERVER_NAME)) {
        unlink(path.constData());
        // Typed text can start an installation: only the owner may connect.
        listenFd = listenOwnerOnly(path);
    }
    if (listenFd < 0) {
        if (debugMode())
            qDebug() << "Error: Local Server failed to start!";
        return;
    }
    socketPath = path;
    if (debugMode())
        qDebug() << "Ready: Local Server Ready!";
    acceptNotifier = new QSocketNotifier(listenFd, QSocketNotifier::Read, this);
    connect(acceptNotifier, &QSocketNotifier::activated, this, &TLocalServer::localSocketNewConnection);
    acceptPause = new QTimer(this);
    acceptPause->setSingleShot(true);
    acceptPause->setInterval(kAcceptRetryMs);
    connect(acceptPause, &QTimer::timeout, acceptNotifier,
            [this]() NO_TYPE_CHECK_WITHOUT_DESCRIPTORS { acceptNotifier->setEnabled(true); });
}

TLocalServer::~TLocalServer()
{
    // The sockets are deleted after this body, as children: they must not
    // call back into this object on their way out.
    for (QLocalSocket *socket : std::as_const(clientSockets))
        disconnect(socket, nullptr, this, nullptr);
    clientSockets.clear();
    if (listenFd >= 0) {
        delete acceptNotifier;
        acceptNotifier = nullptr;
        close(listenFd);
        unlink(socketPath.constData());
    }
}

QByteArray TLocalServer::serialise(const QString &message)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    // Clients read the record byte for byte; keep the encoding of this version.
    out.setVersion(QDataStream::Qt_5_15);
    out << message;
    return bytes;
}

void TLocalServer::sendMessage(const QString &message)
{
    for (QLocalSocket *socket : clientSockets)
        sendToLocalSocket(socket, message);
}

void TLocalServer::sendToLocalSocket(QLocalSocket *socket, QString message)
{
    if (!socket || !socket->isOpen())
        return;
    socket->write(serialise(message));
}

void TLocalServer::addLocalSocketToList(QLocalSocket *socket)
{
    clientSockets.append(socket);
    // Bounds what a flooding client can make this process hold.
    socket->setReadBufferSize(16 * MAX_MESSAGE_BYTES);
    connect(socket, &QLocalSocket::readyRead, this, &TLocalServer::localSocketReadyRead);
    connect(socket, &QLocalSocket::disconnected, this, &TLocalServer::localSocketDisconnected);
}

NO_TYPE_CHECK_WITHOUT_DESCRIPTORS void TLocalServer::localSocketNewConnection()
{
    for (;;) {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            // Out of descriptors or memory: the connection waits in the
            // queue, and the server keeps listening.
            if (debugMode())
                qDebug() << "console accept failed:" << strerror(errno);
            acceptNotifier->setEnabled(false);
            acceptPause->start();
            return;
        }
        if (clientSockets.size() >= MAX_CLIENTS) {
            if (debugMode())
                qDebug() << "console client refused, already serving" << MAX_CLIENTS;
            close(fd);
            continue;
        }
        auto *socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd)) {
            delete socket;
            close(fd);
            continue;
        }
        addLocalSocketToList(socket);
    }
}

void TLocalServer::startDropping(QLocalSocket *socket, qint64 bytes)
{
    Dropping &d = dropping[socket];
    if (!d.quiet) {
        d.quiet = new QTimer(socket);
        d.quiet->setSingleShot(true);
        d.quiet->setInterval(kDropQuietMs);
        connect(d.quiet, &QTimer::timeout, this, [this, socket] { stopDropping(socket); });
    }
    d.bytes += bytes;
    d.quiet->start();
}

void TLocalServer::stopDropping(QLocalSocket *socket)
{
    const auto it = dropping.find(socket);
    if (it == dropping.end())
        return;
    const qint64 bytes = it->bytes;
    it->quiet->stop();
    it->quiet->deleteLater();
    dropping.erase(it);
    qDebug() << "console message over" << MAX_MESSAGE_BYTES << "bytes dropped";
    log2file("console message of %lld bytes dropped, over %lld\n", static_cast<long long>(bytes),
             static_cast<long long>(MAX_MESSAGE_BYTES));
}

void TLocalServer::localSocketReadyRead()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    // At most the read buffer's size: the rest waits in the kernel.
    QByteArray data = socket->readAll();
    bool dropped = false;
    for (;;) {
        if (dropping.contains(socket)) {
            const qsizetype end = data.indexOf('\n');
            if (end < 0) {
                startDropping(socket, data.size());
                return;
            }
            dropping[socket].bytes += end + 1;
            stopDropping(socket);
            data.remove(0, end + 1);
            dropped = true;
        }
        if (data.size() <= MAX_MESSAGE_BYTES)
            break;
        // Over the cap: dropped up to the end of the line that crosses it,
        // so that its tail never becomes an answer of its own; what follows
        // that line is read afresh.
        startDropping(socket, MAX_MESSAGE_BYTES);
        data.remove(0, MAX_MESSAGE_BYTES);
    }
    if (dropped && data.isEmpty())
        return;
    emit textReceived(QString::fromLocal8Bit(data).simplified());
}

void TLocalServer::localSocketDisconnected()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    clientSockets.removeOne(socket);
    stopDropping(socket);
    socket->deleteLater();
}
