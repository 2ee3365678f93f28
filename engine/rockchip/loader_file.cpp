/*
 * Carries one loader file onto a device: size the device, open it, ask fit() for the room, run the
 * writer, release. The closing 100 % report comes only after a successful release.
 */
#include "engine/rockchip/loader_file.h"

#include "board/file_util.h"
#include "board/log2file.h"
#include "board/targetclaim.h"
#include "engine/writers/devio_util.h"
#include "engine/writers/mmc.h"

#include <QFile>
#include <cerrno>
#include <cstring>

int write_loader_file(const loader_write &w, QString *error)
{
    // Counted in 512-byte sectors, hence the multiplication before fit() is asked.
    const int64_t capacity = get_disk_capacity(w.dev_path, nullptr, nullptr);
    if (capacity <= 0) {
        *error = QStringLiteral("Invalid disk size (%1) %2").arg(QString::number(capacity), w.node);
        return -1;
    }
    const QByteArray image = QFile::encodeName(w.name);
    log2file("%s", LOG_RULE_77);
    log2file("copy from: %s to %s", image.constData(), QFile::encodeName(w.node).constData());
    stream_report_step(w.name, QStringLiteral("root"), 0, 1, 1);
    if (mmc_open(w.dev_path) < 0) {
        // Where what lies there now is no disk, refused in the claim's words.
        const int err = errno;
        *error = TargetClaim::openFailure(w.node, err, QStringLiteral("Fail to call mmc_open on %1.").arg(w.node));
        return -1;
    }

    // A negative room skips the writer and leaves ret at -1, so the refusal takes the same release
    // path as a failed write and keeps fit()'s message.
    const int64_t room = w.fit(w.size, capacity * 512, error);
    int ret = -1;
    if (room >= 0) {
        rewind(w.file);
        ret = w.writer(w.dev_path, w.offset, room, w.file, w.size, image.constData(), "root", 1, 1);
        // The writer has already released the device on a cancel, so it is not released again, and
        // *error stays unset.
        if (ret == -ECANCELED && stream_cancel_requested())
            return -ECANCELED;
        if (ret < 0)
            *error = QStringLiteral("Failed to write image file %1 to %2.").arg(w.name, w.node);
    }
    if (ret < 0) {
        mmc_release();
        return -1;
    }
    // The loader is on the device only once the flush and close succeed.
    if (mmc_release() < 0) {
        *error = QStringLiteral("Failed to write image file %1 to %2.").arg(w.name, w.node);
        return -1;
    }
    stream_report_step(w.name, w.done_part, 100, 1, 1);
    return 0;
}
