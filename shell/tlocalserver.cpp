#include "shell/tlocalserver.h"

#include "shell/globals.h"

#include <QDataStream>
#include <QDebug>
#include <QIODevice>
#include <QLocalSocket>

const QString TLocalServer::SERVER_NAME = QStringLiteral("vellix-gui");

namespace
{
// A name nobody answers on is left over from a run that ended without
// closing it (a crash, a power cut); a live one belongs to another installer.
bool isStaleServerName(const QString &name)
{
    QLocalSocket probe;
    probe.connectToServer(name);
    const bool live = probe.waitForConnected(200);
    probe.abort();
    return !live;
}
} // namespace

TLocalServer::TLocalServer(QObject *parent) : QObject(parent)
{
    // Listening with access options puts the new socket in place of any
    // file of that name, so a live one is kept from being displaced here.
    bool listening = false;
    if (isStaleServerName(SERVER_NAME)) {
        QLocalServer::removeServer(SERVER_NAME);
        // Typed text can start an installation: only the owner may connect.
        server.setSocketOptions(QLocalServer::UserAccessOption);
        listening = server.listen(SERVER_NAME);
    }
    if (listening) {
        if (debugMode())
            qDebug() << "Ready: Local Server Ready!";
        connect(&server, &QLocalServer::newConnection, this, &TLocalServer::localSocketNewConnection);
    } else if (debugMode()) {
        qDebug() << "Error: Local Server failed to start!";
    }
}

TLocalServer::~TLocalServer()
{
    // The sockets go with the server, after this object's members: they
    // must not call back into it on their way out.
    for (QLocalSocket *socket : std::as_const(clientSockets))
        disconnect(socket, nullptr, this, nullptr);
    clientSockets.clear();
    if (server.isListening())
        server.close();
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

void TLocalServer::localSocketNewConnection()
{
    while (server.hasPendingConnections()) {
        if (QLocalSocket *socket = server.nextPendingConnection())
            addLocalSocketToList(socket);
    }
}

void TLocalServer::localSocketReadyRead()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    const QByteArray data = socket->read(MAX_MESSAGE_BYTES);
    if (socket->bytesAvailable() > 0) {
        qint64 dropped = 0;
        while (socket->bytesAvailable() > 0)
            dropped += socket->skip(socket->bytesAvailable());
        qDebug() << "console message over" << MAX_MESSAGE_BYTES << "bytes, dropped" << dropped << "bytes";
    }
    emit textReceived(QString::fromLocal8Bit(data).simplified());
}

void TLocalServer::localSocketDisconnected()
{
    auto *socket = qobject_cast<QLocalSocket *>(sender());
    if (!socket)
        return;
    clientSockets.removeOne(socket);
    socket->deleteLater();
}
