// The backup worker: copies the whole onboard flash device into a raw file
// on the installer card or the USB drive, and the three events through
// which it reports to the GUI thread (posted to gMainWidget).
#pragma once

#include <QEvent>
#include <QString>
#include <QThread>
#include <QtGlobal>
#include <atomic>

// The type numbers of the three are fixed: the main window routes them to
// the backup page by value.

// Progress of the backup (action 1), or its one error.
class OnboardFlashBackupAndRestoreThreadEvent : public QEvent
{
public:
    static constexpr QEvent::Type ONBOARD_FLASH_BR_EVENT_TYPE = static_cast<QEvent::Type>(1200);
    OnboardFlashBackupAndRestoreThreadEvent() : QEvent(ONBOARD_FLASH_BR_EVENT_TYPE) {}
    ~OnboardFlashBackupAndRestoreThreadEvent() override;

    int action = 0;
    int percent = 0;
    bool isError = false;
    QString message;
};

// Bytes copied so far; the total comes first.
class OnboardFlashBackupAndRestoreSpeedEvent : public QEvent
{
public:
    static constexpr QEvent::Type ONBOARD_FLASH_BR_SPEED_EVENT_TYPE = static_cast<QEvent::Type>(1201);
    OnboardFlashBackupAndRestoreSpeedEvent() : QEvent(ONBOARD_FLASH_BR_SPEED_EVENT_TYPE) {}
    ~OnboardFlashBackupAndRestoreSpeedEvent() override;

    qint64 totalBytes = 0;
    qint64 doneBytes = 0;
    double elapsedMs = 0;
};

// The end of a backup that succeeded: the file is complete and on the medium.
class OnboardFlashBackupAndRestoreFinishThreadEvent : public QEvent
{
public:
    static constexpr QEvent::Type ONBOARD_FLASH_BR_FINISH_EVENT_TYPE = static_cast<QEvent::Type>(1202);
    OnboardFlashBackupAndRestoreFinishThreadEvent() : QEvent(ONBOARD_FLASH_BR_FINISH_EVENT_TYPE) {}
    ~OnboardFlashBackupAndRestoreFinishThreadEvent() override;

    bool autoExit = false;
};

// Each posts one new event to gMainWidget (nothing when it is null).
void postOnboardFlashBRProgressMessage(int action, int percent);
void postOnboardFlashBRErrorMessage(const QString &message);
void postOnboardFlashBRFinishMessage(bool autoExit);
// The transfer stream's hooks while a backup runs.
void postProgressMessage2(bool erasing, const QString &image, const QString &partition, int percent, int stepCount,
                          int stepIndex);
void postSpeedMessage2(const QString &image, const QString &partition, qint64 bytesDone, qint64 bytesTotal,
                       double elapsedMs);

class OnboardFlashBackupAndRestoreThread : public QThread
{
public:
    explicit OnboardFlashBackupAndRestoreThread(QObject *parent = nullptr);
    ~OnboardFlashBackupAndRestoreThread() override;

    // Set by the GUI thread while the thread is not running.
    QString imageFile;
    int target = 0; // a BackupTarget
    bool autoExit = false;
    // An existing regular file at imageFile is replaced only when the user
    // said so; otherwise the backup refuses it. It keeps its name until the
    // new file is whole, unless the medium cannot hold both and the user
    // agreed that it goes before the copy (oldGoesFirstConfirmed).
    bool overwriteConfirmed = false;
    bool oldGoesFirstConfirmed = false;
    // The flash holds Linux: the file gets its companion folder of scripts
    // run after a restore, written before the backup counts as done.
    bool withCompanionFolder = false;

    // 1 backup; -1 until the first backup starts.
    static int currentAction;

    // Asks a running backup to stop; it stops between two chunks, releases
    // the device and removes its partial file. The caller then wait()s.
    void requestCancel();
    // Clears a cancel request; called before each start.
    void clearCancel() { cancelRequested = false; }

protected:
    void run() override;

private:
    void backup();
    std::atomic<bool> cancelRequested{false};
};
