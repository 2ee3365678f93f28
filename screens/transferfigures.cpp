/*
 * Keeps the byte counts of each image and a short history of speed reports, and works out the
 * speed, the time left and the final average from them. reset prepares the records for an
 * installation; takeSpeed then feeds both the records and the window. The speed comes from the
 * window of the current image alone, while the time left and the average use the sums over all
 * images. The start and end marks are separate from the reports and serve only the total time and
 * the average.
 */
#include "screens/transferfigures.h"

#include <QFileInfo>

#include <cmath>

TransferFigures::~TransferFigures()
{
    qDeleteAll(list);
}

void TransferFigures::reset(const QStringList &files, const QList<qint64> &sizes)
{
    // The records are owned here, so pointers taken from records() before a reset are invalid
    // after it.
    qDeleteAll(list);
    list.clear();
    for (int i = 0; i < files.size() && i < sizes.size(); ++i)
        list << new ImageFileTransferStatus{files[i], 0, sizes[i]};
    windowImage.clear();
    window.clear();
    startMs = -1;
    endMs = -1;
}

bool TransferFigures::takeSpeed(const QString &imageFile, qint64 bytesDone, qint64 bytesTotal, double elapsedMs)
{
    // Only the file name is compared, so the names given to reset must be without a directory. Of
    // two records with the same name only the first takes the counts.
    const QString image = QFileInfo(imageFile).fileName();
    for (ImageFileTransferStatus *status : std::as_const(list)) {
        if (status->fileName != image)
            continue;
        status->transferred = bytesDone;
        status->total = bytesTotal;
        break;
    }
    if (image != windowImage) {
        windowImage = image;
        // The new image's window starts at zero time and zero bytes, so its first report already
        // gives a speed: 8,000,000 bytes after 2000 ms are 4,000,000 bytes per second.
        window = {Sample{0, 0}};
    }
    // A report without time, or one that goes back, is no sample.
    if (!(elapsedMs > 0) || !std::isfinite(elapsedMs) || bytesDone <= 0)
        return false;
    const Sample &last = window.last();
    if (elapsedMs < last.ms || bytesDone < last.bytes)
        return false;
    // Two reports at the same moment are merged, so neighbouring samples always differ in time.
    if (elapsedMs == last.ms)
        window.last().bytes = bytesDone;
    else
        window << Sample{elapsedMs, bytesDone};
    // The newest sample always stays. After a pause from 12,000 to 30,000 ms the older samples
    // fall below the limit of 20,000, and speed() gives 0 until another report follows.
    while (window.size() > 1 && window.first().ms < elapsedMs - kWindowMs)
        window.removeFirst();
    return true;
}

double TransferFigures::speed() const
{
    if (window.size() < 2)
        return 0;
    const Sample &first = window.first();
    const Sample &last = window.last();
    const double ms = last.ms - first.ms;
    if (!(ms > 0) || last.bytes <= first.bytes)
        return 0;
    return (last.bytes - first.bytes) * 1000.0 / ms;
}

qint64 TransferFigures::sumTotal() const
{
    qint64 sum = 0;
    for (const ImageFileTransferStatus *s : list)
        sum += s->total;
    return sum;
}

qint64 TransferFigures::sumTransferred() const
{
    qint64 sum = 0;
    for (const ImageFileTransferStatus *s : list)
        sum += s->transferred;
    return sum;
}

qint64 TransferFigures::remainingSeconds() const
{
    const double v = speed();
    if (!(v > 0))
        return 0;
    const double remaining = (sumTotal() - sumTransferred()) / v;
    // Counts beyond the total give 0, and the upper limit is the largest 32-bit unsigned number.
    // With 60 MB left at 4 MB per second the result is 15.
    return remaining > 0 ? static_cast<qint64>(std::min(remaining, 4294967295.0)) : 0;
}

void TransferFigures::markWriteStart(qint64 ms)
{
    if (startMs < 0)
        startMs = ms;
}

void TransferFigures::markWriteEnd(qint64 ms)
{
    // The latest mark: a run that writes two devices ends the steps of the
    // first one long before it ends its own.
    endMs = ms;
}

qint64 TransferFigures::writeMs() const
{
    if (startMs < 0 || endMs < 0 || endMs < startMs)
        return -1;
    return endMs - startMs;
}

qint64 TransferFigures::averageSpeed() const
{
    const qint64 ms = writeMs();
    const qint64 bytes = sumTransferred();
    // Below a second the time shows as 00:00:00 and carries no speed.
    if (ms < 1000 || bytes <= 0)
        return -1;
    return static_cast<qint64>(bytes * 1000.0 / static_cast<double>(ms));
}
