// A console client as an outside program would write one: it connects to
// the installer's local socket, attaches to the shared-memory screen and
// sends typed text, using nothing but the toolkit's local socket and shared
// memory. Tests drive it through standard input, one command a line, and
// read one reply line per command on standard output:
//
//   (at start)    "attached <hex of the segment>" or "error <reason>"
//   screen        "screen <hex>": the segment, read under its lock
//   text          "text <screen text up to the first zero byte, \n as \\n>"
//   wait [ms]     "record <hex of the next 26-byte record>" or "timeout"
//   records [ms]  "records <n>": records received so far, after reading for ms
//   send <text>   "sent <n>": writes the text, with \n, \t and \\ unescaped
//   hold <ms>     "holding" once the lock is taken, "released" after ms
//   quit          ends the program
//
// Options: --name <socket name> (default vellix-gui), --key <segment key>
// (default corvane-vellix).
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLocalSocket>
#include <QSharedMemory>
#include <QThread>

#include <cstdio>
#include <iostream>
#include <string>

namespace
{
constexpr int RecordBytes = 26;

void reply(const QByteArray &line)
{
    fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

QByteArray readSegment(QSharedMemory &memory)
{
    memory.lock();
    QByteArray bytes(static_cast<const char *>(memory.constData()), memory.size());
    memory.unlock();
    return bytes;
}

QByteArray unescape(const std::string &text)
{
    QByteArray out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
            out.append(text[i] == 'n' ? '\n' : text[i] == 't' ? '\t' : text[i]);
        } else {
            out.append(text[i]);
        }
    }
    return out;
}

// Takes whatever the socket holds into the pending bytes, waiting up to ms.
void pump(QLocalSocket &socket, QByteArray &pending, int ms)
{
    if (socket.bytesAvailable() == 0)
        socket.waitForReadyRead(ms);
    pending.append(socket.readAll());
}
} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QString name = QStringLiteral("vellix-gui");
    QString key = QStringLiteral("corvane-vellix");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--name"))
            name = args[i + 1];
        else if (args[i] == QLatin1String("--key"))
            key = args[i + 1];
    }

    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(5000)) {
        reply("error connect " + socket.errorString().toUtf8());
        return 1;
    }
    // The installer makes its segment just after its socket appears: a
    // client that connects at once may be a moment ahead of it.
    QSharedMemory memory(key);
    bool attached = memory.attach(QSharedMemory::ReadOnly);
    for (int i = 0; !attached && memory.error() == QSharedMemory::NotFound && i < 100; ++i) {
        QThread::msleep(50);
        attached = memory.attach(QSharedMemory::ReadOnly);
    }
    if (!attached) {
        reply("error attach " + memory.errorString().toUtf8());
        return 1;
    }
    reply("attached " + readSegment(memory).toHex());

    QByteArray pending;
    int received = 0;
    std::string line;
    while (std::getline(std::cin, line)) {
        const size_t blank = line.find(' ');
        const std::string command = line.substr(0, blank);
        const std::string argument = blank == std::string::npos ? std::string() : line.substr(blank + 1);
        if (command == "screen") {
            reply("screen " + readSegment(memory).toHex());
        } else if (command == "text") {
            const QByteArray bytes = readSegment(memory);
            QByteArray text = bytes.left(static_cast<qsizetype>(qstrnlen(bytes.constData(), bytes.size())));
            reply("text " + text.replace("\\", "\\\\").replace("\n", "\\n"));
        } else if (command == "wait") {
            const int ms = argument.empty() ? 5000 : std::stoi(argument);
            QElapsedTimer clock;
            clock.start();
            while (pending.size() < RecordBytes && clock.elapsed() < ms &&
                   socket.state() == QLocalSocket::ConnectedState)
                pump(socket, pending, 50);
            if (pending.size() < RecordBytes) {
                reply("timeout");
            } else {
                reply("record " + pending.left(RecordBytes).toHex());
                pending.remove(0, RecordBytes);
                ++received;
            }
        } else if (command == "records") {
            const int ms = argument.empty() ? 0 : std::stoi(argument);
            QElapsedTimer clock;
            clock.start();
            do
                pump(socket, pending, 20);
            while (clock.elapsed() < ms);
            reply("records " + QByteArray::number(received + static_cast<int>(pending.size() / RecordBytes)));
        } else if (command == "send") {
            const QByteArray bytes = unescape(argument);
            socket.write(bytes);
            // All of it: a long text goes out in several writes.
            while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(5000)) {
            }
            reply("sent " + QByteArray::number(bytes.size()));
        } else if (command == "hold") {
            memory.lock();
            reply("holding");
            QThread::msleep(std::stoul(argument));
            memory.unlock();
            reply("released");
        } else if (command == "quit") {
            break;
        } else {
            reply("error command");
        }
    }
    socket.disconnectFromServer();
    return 0;
}
