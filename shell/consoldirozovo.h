// The installer's side of the text console: the current console screen in
// a shared-memory segment and the socket that carries typed text in and
// "mem-updated" notices out. Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QSharedMemory;
class TLocalServer;

class ConsoldIrozovo : public QObject
{
    Q_OBJECT
public:
    static const QString console_Title_SplitText;
    static const QString console_Tail_SplitText;
    static const QString console_UseChoose_PrefixText;
    static const QString console_spaces;
    // Key and size of the shared-memory screen the client attaches to.
    static const QString SHARED_MEMORY_KEY;
    static constexpr int SHARED_MEMORY_SIZE = 4096;

    explicit ConsoldIrozovo(QObject *parent = nullptr);
    ~ConsoldIrozovo() override;

    bool isReady() const { return ready; }
    TLocalServer *server() const { return localServer; }
    // Writes one screen into the segment and notifies the clients.
    void displayTextToConsoldIrozovo(const QStringList &lines);
    // Rules and the ">>> " prompt are written as they stand.
    static bool isSplitString(const QString &line);
    // The segment's bytes for a screen: Latin-1, indented, zero-filled.
    static QByteArray screenBytes(const QStringList &lines);

private slots:
    void socketTextReceived(QString text);

private:
    TLocalServer *localServer = nullptr;
    QSharedMemory *sharedMemory = nullptr;
    bool ready = false;
    // A screen was dropped, as the console is another installer's (told once).
    bool droppedTold = false;
};

// The one console bridge; created before the main window.
extern ConsoldIrozovo *gConsoldIrozovo;
