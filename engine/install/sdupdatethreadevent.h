// The events through which the installation thread reports to the GUI
// thread, and the functions that post them to the main window. The posting
// functions double as the transfer stream's progress and speed hooks and as
// the discard's progress callback, so the writers never see a widget.
#pragma once

#include "board/targetdevice.h"

#include <QEvent>
#include <QString>
#include <QtGlobal>

// The type numbers are fixed: the receivers switch on them, so they are not
// taken from Qt's registry of event types.

// Progress of one image step, or the one error of a run.
class SDUpdateThreadEvent : public QEvent
{
public:
    static constexpr QEvent::Type SDUPDATE_EVENT_TYPE = static_cast<QEvent::Type>(1100);
    SDUpdateThreadEvent() : QEvent(SDUPDATE_EVENT_TYPE) {}
    ~SDUpdateThreadEvent() override;

    bool erasing = false;
    int percent = 0;
    QString imageFile;
    QString partitionName;
    int stepCount = 0;
    int stepIndex = 0;
    bool isError = false;
    QString errorMessage;
};

// Transfer speed of the current image.
class SDUpdateThreadSpeedEvent : public QEvent
{
public:
    static constexpr QEvent::Type SDUPDATE_SPEED_EVENT_TYPE = static_cast<QEvent::Type>(1101);
    SDUpdateThreadSpeedEvent() : QEvent(SDUPDATE_SPEED_EVENT_TYPE) {}
    ~SDUpdateThreadSpeedEvent() override;

    QString imageFile;
    QString partitionName;
    qint64 bytesDone = 0;
    qint64 bytesTotal = 0;
    double elapsedMs = 0;
};

// Progress of the discard of a target device (low format).
class SDUpdateThreadLowFormatEvent : public QEvent
{
public:
    static constexpr QEvent::Type SDUPDATE_LOWFORMAT_EVENT_TYPE = static_cast<QEvent::Type>(1110);
    SDUpdateThreadLowFormatEvent() : QEvent(SDUPDATE_LOWFORMAT_EVENT_TYPE) {}
    ~SDUpdateThreadLowFormatEvent() override;

    bool active = false;
    int percent = 0;
};

// The end of a successful installation, with the devices it wrote.
class SDUpdateFinishThreadEvent : public QEvent
{
public:
    static constexpr QEvent::Type SDUPDATE_FINISH_EVENT_TYPE = static_cast<QEvent::Type>(1111);
    SDUpdateFinishThreadEvent() : QEvent(SDUPDATE_FINISH_EVENT_TYPE) {}
    ~SDUpdateFinishThreadEvent() override;

    TargetDevice bootDevice;
    TargetDevice systemDevice;
};

// Each posts one new event to gMainWidget (nothing when it is null); safe
// from any thread, never blocks.
void postProgressMessage(bool erasing, const QString &image, const QString &partition, int percent, int stepCount,
                         int stepIndex);
void postErrorMessage(const QString &message);
void postSpeedMessage(const QString &image, const QString &partition, qint64 bytesDone, qint64 bytesTotal,
                      double elapsedMs);
void postLowFormatMessage(bool active, int percent);
void postFinishMessage(const TargetDevice &boot, const TargetDevice &system);

// Progress callback of mmc_discard: the closing report (finished 1) posts an
// inactive low-format event, every other one an active event with percent.
void lowformat_callback(const char *name, int stepCount, int stepIndex, int finished, int percent);
