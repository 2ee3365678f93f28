#include "shell/usblcdevent.h"

#include "board/globals.h"
#include "shell/terminaltext.h"
#include "shell/usblcd.h"

#include <QCoreApplication>
#include <QDebug>
#include <QMutexLocker>

#include <climits>
#include <cstdio>
#include <cwchar>

QMutex mUSBLCDMutex;

USBLCDEvent::USBLCDEvent(const QStringList &lines) : QEvent(USBLCD_EVENT_TYPE), lines(lines) {}

USBLCDEvent::~USBLCDEvent() = default;

namespace
{
// Longest status line so far, so that a shorter one ending in "\r" covers it
// completely.
int maxlen = 0;

// The lines posted last, and the lock that keeps them in the order of the
// posts.
QMutex postedMutex;
QStringList posted;

// The text in the encoding of the locale the program runs under (the
// application object set it up from the environment), so that the terminal
// shows every title as it reads; what the locale cannot write becomes "?".
QByteArray localeText(const QString &text)
{
    QByteArray out;
    char buffer[MB_LEN_MAX];
    std::mbstate_t state{};
    for (const char32_t c : text.toStdU32String()) {
        const size_t n = std::wcrtomb(buffer, static_cast<wchar_t>(c), &state);
        if (n == static_cast<size_t>(-1)) {
            state = std::mbstate_t{};
            out += '?';
        } else {
            out.append(buffer, static_cast<qsizetype>(n));
        }
    }
    return out;
}
} // namespace

void USBLCDEvent::resetStatusLineLength()
{
    maxlen = 0;
}

QStringList USBLCDEvent::postedLines()
{
    QMutexLocker lock(&postedMutex);
    return posted;
}

void USBLCDEvent::showTextToUSBLCD(const QStringList &lcdLines, const QStringList &consoleLines, bool newline)
{
    {
        QMutexLocker lock(&postedMutex);
        posted = lcdLines;
        postToMainWidget(new USBLCDEvent(lcdLines));
    }

    // One line on the terminal: a line feed or escape in a name must not break it.
    const QString status = terminalText((consoleLines.isEmpty() ? lcdLines : consoleLines).join(QLatin1Char(',')));
    const QByteArray text = localeText(status);
    fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stdout);
    const int length = static_cast<int>(status.size());
    if (maxlen != 0 && length < maxlen) {
        for (int i = length; i < maxlen; ++i)
            fputc(' ', stdout);
    }
    if (length > maxlen)
        maxlen = length;
    fputc(newline ? '\n' : '\r', stdout);
    fflush(stdout);
}

USBLCDKeyEvent::USBLCDKeyEvent(int key) : QEvent(USBLCDKEY_EVENT_TYPE), key(key) {}

USBLCDKeyEvent::~USBLCDKeyEvent() = default;

void USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(int key)
{
    if (debugMode())
        qDebug().nospace() << "#### USBLCDKeyPressed: " << key;
    postToMainWidget(new USBLCDKeyEvent(key));
}

USBLCDKeyThread::USBLCDKeyThread(QObject *parent) : QThread(parent) {}

USBLCDKeyThread::~USBLCDKeyThread()
{
    stopPolling();
}

void USBLCDKeyThread::start(QThread::Priority priority)
{
    lastKey = 0;
    QThread::start(priority);
}

void USBLCDKeyThread::start()
{
    start(QThread::InheritPriority);
}

void USBLCDKeyThread::stopPolling()
{
    requestInterruption();
    wait();
}

void USBLCDKeyThread::grabKey()
{
    QMutexLocker lock(&mUSBLCDMutex);
    const int key = is_key_pressed();
    if (key == 1 || key == 2) {
        lastKey = key;
    } else if (lastKey != 0) {
        USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(lastKey);
        lastKey = 0;
    }
}

void USBLCDKeyThread::run()
{
    // Short naps keep a stop request from waiting for a whole period.
    while (!isInterruptionRequested()) {
        grabKey();
        for (int slept = 0; slept < 100 && !isInterruptionRequested(); slept += 10)
            msleep(10);
    }
}
