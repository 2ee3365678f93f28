// The console's socket: clients send typed text, and hear "mem-updated"
// each time the shared-memory screen changes.
#pragma once

#include <QByteArray>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

class TLocalServer : public QObject
{
    Q_OBJECT
public:
    // Name of the socket the console client connects to.
    static const QString SERVER_NAME;
    // Most bytes one inbound message may take; the rest is dropped.
    static constexpr qint64 MAX_MESSAGE_BYTES = 4096;

    explicit TLocalServer(QObject *parent = nullptr);
    ~TLocalServer() override;

    bool isListening() const { return server.isListening(); }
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
    QLocalServer server{this};
    QList<QLocalSocket *> clientSockets;
};
