#include "shell/consoldirozovo.h"

#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/tlocalserver.h"

#include <QDebug>
#include <QFile>
#include <QSharedMemory>

#include <cstring>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

const QString ConsoldIrozovo::console_Title_SplitText = QString(70, QLatin1Char('-'));
const QString ConsoldIrozovo::console_Tail_SplitText = QString(70, QLatin1Char('-'));
const QString ConsoldIrozovo::console_UseChoose_PrefixText = QStringLiteral(">>>");
const QString ConsoldIrozovo::console_spaces = QStringLiteral("  ");
const QString ConsoldIrozovo::SHARED_MEMORY_KEY = QStringLiteral("corvane-vellix");

namespace
{
// The toolkit names the key files of a segment and of its lock's semaphore
// alike, but for these prefixes.
const char kSegmentKeyPrefix[] = "qipc_sharedmemory_";
const char kSemaphoreKeyPrefix[] = "qipc_systemsem_";
} // namespace

ConsoldIrozovo::ConsoldIrozovo(QObject *parent) : QObject(parent)
{
    localServer = new TLocalServer(this);
    connect(localServer, &TLocalServer::textReceived, this, &ConsoldIrozovo::socketTextReceived);

    sharedMemory = new QSharedMemory(SHARED_MEMORY_KEY, this);
    // The socket decides who owns the console: without it another installer
    // may be live, and its clients read this segment, so it stays untouched.
    bool created = false;
    if (localServer->isListening()) {
        created = sharedMemory->create(SHARED_MEMORY_SIZE, QSharedMemory::ReadWrite);
        // A segment left by an earlier run that was killed keeps the key
        // taken; it is ours to reuse when it has the size the clients expect.
        if (!created && sharedMemory->error() == QSharedMemory::AlreadyExists && sharedMemory->attach()) {
            created = sharedMemory->size() >= SHARED_MEMORY_SIZE;
            if (!created)
                sharedMemory->detach();
        }
    }
    if (created) {
        if (debugMode())
            qDebug() << "Ready: shared memory ready.";
        ready = true;
    } else if (debugMode()) {
        qDebug() << "Error: Unable to create shared memory segment!";
    }
}

namespace
{
// The segment, or the semaphore that locks it, that ftok finds through a
// key file, and the key file itself.
void removeIpcObject(const QByteArray &keyFile, bool segment)
{
    const key_t key = ftok(keyFile.constData(), 'Q');
    if (key == -1)
        return;
    const int id = segment ? shmget(key, 0, 0) : semget(key, 0, 0);
    if (id != -1) {
        if (segment)
            shmctl(id, IPC_RMID, nullptr);
        else
            semctl(id, 0, IPC_RMID);
    }
    unlink(keyFile.constData());
}
} // namespace

ConsoldIrozovo::~ConsoldIrozovo()
{
    if (!ready)
        return;
    // A client still attached keeps the segment, and then the key file
    // stays too: the segment is marked to go with its last client, and the
    // key file goes with this program. The lock's semaphore and its key
    // file go as well: made by a run that was killed and taken over here,
    // they would otherwise stay for good, as the toolkit removes only what
    // it made itself.
    const QByteArray keyFile = QFile::encodeName(sharedMemory->nativeKey());
    QByteArray semaphoreKeyFile = keyFile;
    const qsizetype slash = semaphoreKeyFile.lastIndexOf('/') + 1;
    if (semaphoreKeyFile.mid(slash).startsWith(kSegmentKeyPrefix))
        semaphoreKeyFile.replace(slash, sizeof kSegmentKeyPrefix - 1, kSemaphoreKeyPrefix);
    else
        semaphoreKeyFile.clear();
    delete sharedMemory;
    sharedMemory = nullptr;
    removeIpcObject(keyFile, true);
    if (!semaphoreKeyFile.isEmpty())
        removeIpcObject(semaphoreKeyFile, false);
}

bool ConsoldIrozovo::isSplitString(const QString &line)
{
    return line.startsWith(console_Title_SplitText) || line.startsWith(console_Tail_SplitText) ||
           line.startsWith(console_UseChoose_PrefixText + QLatin1Char(' '));
}

QByteArray ConsoldIrozovo::screenBytes(const QStringList &lines)
{
    QString text;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (!isSplitString(lines[i]))
            text += console_spaces;
        text += lines[i];
        if (i + 1 < lines.size())
            text += QLatin1Char('\n');
    }
    QByteArray bytes(SHARED_MEMORY_SIZE, '\0');
    const QByteArray latin1 = text.toLatin1();
    // The last byte stays zero: the text is always terminated.
    const size_t length = strnlen(latin1.constData(), SHARED_MEMORY_SIZE - 1);
    memcpy(bytes.data(), latin1.constData(), length);
    return bytes;
}

void ConsoldIrozovo::displayTextToConsoldIrozovo(const QStringList &lines)
{
    if (!ready) {
        if (debugMode() && !droppedTold)
            qDebug() << "Console screen not shown: the console is another installer's.";
        droppedTold = true;
        return;
    }
    const QByteArray bytes = screenBytes(lines);
    sharedMemory->lock();
    memcpy(sharedMemory->data(), bytes.constData(), SHARED_MEMORY_SIZE);
    sharedMemory->unlock();
    localServer->sendMessage(QStringLiteral("mem-updated"));
}

void ConsoldIrozovo::socketTextReceived(QString text)
{
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent(text);
}
