// The Qt side of the USB panel: the text event every screen posts, the key
// event of the key thread, the key thread itself and the lock that keeps the
// GUI thread's texts and the key polls apart.
#pragma once

#include <QEvent>
#include <QMutex>
#include <QStringList>
#include <QThread>

// Guards every use of the panel driver (shell/usblcd.h): texts, key polls,
// opening and closing the panel.
extern QMutex mUSBLCDMutex;

// Up to four panel rows for the main window to write.
class USBLCDEvent : public QEvent
{
public:
    static constexpr QEvent::Type USBLCD_EVENT_TYPE = static_cast<QEvent::Type>(1102);
    explicit USBLCDEvent(const QStringList &lines);
    ~USBLCDEvent() override;

    // Posts lcdLines to the main window and prints the status line: the
    // console lines joined with ",", or the panel lines when there are none,
    // ended by "\r" so the next status overwrites it, or "\n" with newline.
    static void showTextToUSBLCD(const QStringList &lcdLines, const QStringList &consoleLines, bool newline);
    // Forgets the longest status line printed, as at start (for tests).
    static void resetStatusLineLength();
    // The panel lines posted last: what the panel shows once the main
    // window has taken every text posted so far.
    static QStringList postedLines();

    QStringList lines;
};

// A panel key (1 or 2), posted once per press when it is released.
class USBLCDKeyEvent : public QEvent
{
public:
    static constexpr QEvent::Type USBLCDKEY_EVENT_TYPE = static_cast<QEvent::Type>(1103);
    explicit USBLCDKeyEvent(int key);
    ~USBLCDKeyEvent() override;

    static void sendUsbLCDKeyPressedEvent(int key);

    int key;
};

// Polls the panel's keys every 100 ms until asked to stop.
class USBLCDKeyThread : public QThread
{
    Q_OBJECT
public:
    explicit USBLCDKeyThread(QObject *parent = nullptr);
    ~USBLCDKeyThread() override;

    // One poll under the panel lock.
    void grabKey();
    // Asks the thread to end after its current poll and waits for it.
    void stopPolling();

public slots:
    // Both forget the remembered key, then start the thread.
    void start(QThread::Priority priority);
    void start();

protected:
    void run() override;

private:
    int lastKey = 0;
};
