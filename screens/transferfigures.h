// The transfer figures of one installation: bytes per image from the
// thread's speed reports, the speed over a recent window of them, the
// remaining time, and the average and total time at the end. A figure that
// was not measured is not given.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

struct ImageFileTransferStatus {
    QString fileName;
    qint64 transferred = 0;
    qint64 total = 0;
};

class TransferFigures
{
public:
    // A report older than this, on the writer's clock, says nothing of the
    // speed now: a card that stopped answering gives no window.
    static constexpr double kWindowMs = 10000;

    TransferFigures() = default;
    ~TransferFigures();
    TransferFigures(const TransferFigures &) = delete;
    TransferFigures &operator=(const TransferFigures &) = delete;

    // One record per image, {file i, 0, size i} while i is below both counts.
    void reset(const QStringList &files, const QList<qint64> &sizes);
    const QList<ImageFileTransferStatus *> &records() const { return list; }

    // Takes one speed report: the image's bytes done of its total after
    // elapsedMs of its writing. The record of the image takes the counts;
    // false when the report is no sample of the speed (no time, no bytes, or
    // going back).
    bool takeSpeed(const QString &imageFile, qint64 bytesDone, qint64 bytesTotal, double elapsedMs);
    // Bytes per second over the window ending at the last report; 0 when no
    // bytes moved over a measured time.
    double speed() const;
    bool hasSpeed() const { return speed() > 0; }
    // Seconds left at speed(), cut toward zero; 0 without a speed.
    qint64 remainingSeconds() const;
    qint64 sumTotal() const;
    qint64 sumTransferred() const;

    // The writing began and ended, on a monotonic clock in milliseconds:
    // the first start mark, the latest end mark.
    void markWriteStart(qint64 ms);
    void markWriteEnd(qint64 ms);
    bool writeStartTaken() const { return startMs >= 0; }
    bool writeEndTaken() const { return endMs >= 0; }
    // Milliseconds from the first start mark to the latest end mark; -1
    // without both.
    qint64 writeMs() const;
    // Bytes per second over the whole writing: the bytes the target took
    // over at least a second measured; -1 otherwise.
    qint64 averageSpeed() const;

private:
    struct Sample {
        double ms;
        qint64 bytes;
    };
    QList<ImageFileTransferStatus *> list;
    // The reports of the image now written, oldest first, beginning with
    // its start.
    QString windowImage;
    QList<Sample> window;
    qint64 startMs = -1;
    qint64 endMs = -1;
};
