// The console's socket: clients send typed text, and hear "mem-updated"
// each time the shared-memory screen changes.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

class TLocalServer : public QObject
{
    Q_OBJECT
public:
    // Name of the socket the console client connects to.
    static const QString SERVER_NAME;
    // Most bytes one inbound message may take; a longer one is dropped.
    static constexpr qint64 MAX_MESSAGE_BYTES = 4096;
    // Clients served at once; one more is accepted and closed straight away.
    static constexpr int MAX_CLIENTS = 16;

    explicit TLocalServer(QObject *parent = nullptr);
    ~TLocalServer() override;

    bool isListening() const { return listenFd >= 0; }
    int clientCount() const { return static_cast<int>(clientSockets.size()); }
    // Sends the message to every client, first connected first.
    void sendMessage(const QString &message);
    void addLocalSocketToList(QLocalSocket *socket);
    // The record a client receives for a message: a data-stream string.
    static QByteArray serialise(const QString &message);

signals:
    void textReceived(QString message);

private slots:
    void sendToLocalSocket(QLocalSocket *socket, QString message);
    void localSocketNewConnection();
    void localSocketReadyRead();
    void localSocketDisconnected();

private:
    // The listening socket is our own rather than a QLocalServer's: that
    // one closes for good, and removes its file, on the first failed accept.
    int listenFd = -1;
    QByteArray socketPath;
    QSocketNotifier *acceptNotifier = nullptr;
    QTimer *acceptPause = nullptr;
    QList<QLocalSocket *> clientSockets;
    // A client's message that went over the cap: the rest of it is dropped
    // as it comes, up to its line feed, or, for a message without one, up
    // to the end of the client's burst (nothing more for a while), so that
    // its next message is read.
    struct Dropping {
        QTimer *quiet = nullptr;
        qint64 bytes = 0;
    };
    QHash<QLocalSocket *, Dropping> dropping;
    void startDropping(QLocalSocket *socket, qint64 bytes);
    void stopDropping(QLocalSocket *socket);
};
