/*
 * Turns plain values from the installation thread into heap-allocated Qt events, one per call, and
 * hands each to postToMainWidget. No state is kept between calls, so the receiver has to work from
 * the event's type and fields alone.
 */
#include "engine/install/sdupdatethreadevent.h"

#include "board/globals.h"

// Defined out of line so that each event class has its vtable emitted in this one place.
SDUpdateThreadEvent::~SDUpdateThreadEvent() = default;
SDUpdateThreadSpeedEvent::~SDUpdateThreadSpeedEvent() = default;
SDUpdateThreadLowFormatEvent::~SDUpdateThreadLowFormatEvent() = default;
SDUpdateFinishThreadEvent::~SDUpdateFinishThreadEvent() = default;

void postProgressMessage(bool erasing, const QString &image, const QString &partition, int percent, int stepCount,
                         int stepIndex)
{
    auto *e = new SDUpdateThreadEvent;
    e->erasing = erasing;
    e->percent = percent;
    e->imageFile = image;
    e->partitionName = partition;
    e->stepCount = stepCount;
    e->stepIndex = stepIndex;
    postToMainWidget(e);
}

void postErrorMessage(const QString &message)
{
    // Shares its type with progress events: a receiver must test isError first, as percent stays 0
    // here.
    auto *e = new SDUpdateThreadEvent;
    e->isError = true;
    e->errorMessage = message;
    postToMainWidget(e);
}

void postSpeedMessage(const QString &image, const QString &partition, qint64 bytesDone, qint64 bytesTotal,
                      double elapsedMs)
{
    // No rate is computed here, so an elapsedMs of 0 reaches the receiver unchanged.
    auto *e = new SDUpdateThreadSpeedEvent;
    e->imageFile = image;
    e->partitionName = partition;
    e->bytesDone = bytesDone;
    e->bytesTotal = bytesTotal;
    e->elapsedMs = elapsedMs;
    postToMainWidget(e);
}

void postLowFormatMessage(bool active, int percent)
{
    auto *e = new SDUpdateThreadLowFormatEvent;
    e->active = active;
    e->percent = percent;
    postToMainWidget(e);
}

void postFinishMessage(const TargetDevice &boot, const TargetDevice &system)
{
    auto *e = new SDUpdateFinishThreadEvent;
    e->bootDevice = boot;
    e->systemDevice = system;
    postToMainWidget(e);
}

void lowformat_callback(const char *, int, int, int finished, int percent)
{
    // Finished 0 with percent 40 posts active, 40; finished 1 with percent 100 posts inactive, 0.
    if (finished == 1)
        postLowFormatMessage(false, 0);
    else
        postLowFormatMessage(true, percent);
}
