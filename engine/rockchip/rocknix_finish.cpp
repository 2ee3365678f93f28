/*
 * Points a boot partition at another device tree by generating a bash script and running it.
 * rocknix_switch_dtb makes a scratch folder, copies the already opened device tree into it, has
 * rocknix_script_text render the script around that copy, runs it and judges the outcome by exit
 * status and flag files. The script mounts the partition, edits extlinux.conf, copies the device
 * tree and unmounts. The mount point is the only state kept between calls.
 */
#include "engine/rockchip/rocknix_finish.h"

#include "board/file_util.h"
#include "board/globals.h"
#include "board/log2file.h"
#include "board/seams.h"
#include "board/stoprule.h"

#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Guards mountPoint; the getter returns a copy, so nobody holds a reference to it outside the
// lock.
std::mutex mountLock;
std::string mountPoint = "/mnt/boot";

// Values reach the script through this quoting, so that a space or a dollar sign in a path stays
// part of one literal word.
std::string q(const QString &text)
{
    return shell_quote(QFile::encodeName(text).toStdString());
}

// The name as the replacement of sed's s|...|...| command: the delimiter,
// '&', backslash and line feed taken literally.
QString sedReplacement(const QString &text)
{
    // a&b|c.dtb becomes a\&b\|c.dtb. Unescaped, the & would insert the matched text and the |
    // would end the replacement early.
    QString out;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\') || c == QLatin1Char('|') || c == QLatin1Char('&') || c == QLatin1Char('\n'))
            out += QLatin1Char('\\');
        out += c;
    }
    return out;
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// Copies the open file from its first byte into a new file at path, with
// its mode and times, as cp -a would: the script copies that, never what
// the set's path leads to by then. 0 or -1.
int copy_open_file(FILE *from, const std::string &path)
{
    const int in = fileno(from);
    struct stat st;
    if (fstat(in, &st) != 0)
        return -1;
    // Created with 0600 so that it can be written even if the source is read-only; the real mode
    // follows once the data is in.
    const int out = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0)
        return -1;
    char buf[64 * 1024];
    int rc = 0;
    // pread with an offset of its own starts at byte 0 wherever the stream stands, and does not
    // move it.
    for (off_t at = 0;;) {
        const ssize_t got = pread(in, buf, sizeof buf, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            rc = got < 0 ? -1 : 0;
            break;
        }
        if (write_all(out, buf, static_cast<size_t>(got)) != 0) {
            rc = -1;
            break;
        }
        at += got;
    }
    // Mode and times come after the last write, since each write would renew the modification
    // time. fchmod also sidesteps the umask.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (rc == 0 && (fchmod(out, st.st_mode & 07777) != 0 || futimens(out, times) != 0))
        rc = -1;
    // A write error may surface only on close. The partial file is left to the caller, which
    // discards the whole scratch folder.
    if (close(out) != 0)
        rc = -1;
    return rc;
}
} // namespace

void rocknix_set_mount_point(const char *dir)
{
    std::lock_guard<std::mutex> guard(mountLock);
    // Null or an empty string restores the default.
    mountPoint = dir && *dir ? dir : "/mnt/boot";
}

QString rocknix_mount_point()
{
    std::lock_guard<std::mutex> guard(mountLock);
    return QString::fromStdString(mountPoint);
}

QByteArray rocknix_script_text(const rocknix_script_values &v)
{
    // The flag names below must match the ones rocknix_switch_dtb looks for in the same folder.
    const QString dir = v.workDir + QLatin1Char('/');
    const QString dtbName = QFileInfo(v.dtbPath).fileName();
    std::string s;
    s += "#!/bin/bash\n";
    s += "\n";
    s += "LOG=" + q(dir + QLatin1String("rocknix_change_dtb.log")) + "\n";
    s += "ERRFLAG=" + q(dir + QLatin1String("rocknix_change_dtb_error")) + "\n";
    s += "OKFLAG=" + q(dir + QLatin1String("rocknix_change_dtb_ok")) + "\n";
    s += "MNT=" + q(v.mountPoint) + "\n";
    s += "BOOT_PART=" + q(v.bootPartition) + "\n";
    s += "DTB_SRC=" + q(v.dtbPath) + "\n";
    s += "rm -f \"$LOG\" \"$ERRFLAG\" \"$OKFLAG\"\n";
    s += "\n";
    s += "log() {\n";
    s += "    echo \"$(date '+%F %T') $*\" >> \"$LOG\"\n";
    s += "}\n";
    s += "\n";
    // Steps that fail through on_error do not leave the partition mounted if it can be unmounted,
    // and they leave the error flag behind.
    s += "on_error() {\n";
    s += "    log \"ERROR: $*\"\n";
    s += "    if mountpoint -q \"$MNT\"; then\n";
    s += "        log \"Unmounting $MNT on error\"\n";
    s += "        umount \"$MNT\" >> \"$LOG\" 2>&1 || log \"Failed to unmount $MNT\"\n";
    s += "    fi\n";
    s += "    touch \"$ERRFLAG\"\n";
    s += "    exit 1\n";
    s += "}\n";
    s += "\n";
    // A failing command without its own || handler ends the script here with neither flag set,
    // which is why the caller also looks at the exit status and demands the ok flag.
    s += "set -e\n";
    s += "log \"=== Start updating DTB ===\"\n";
    s += "\n";
    s += "NEW_DTB=" + q(dtbName) + "\n";
    // Two forms of one name: the plain one for the log, the escaped one for sed.
    s += "NEW_DTB_SED=" + q(sedReplacement(dtbName)) + "\n";
    s += "log \"New DTB: $NEW_DTB\"\n";
    s += "\n";
    s += "log \"Creating mount point $MNT\"\n";
    s += "mkdir -p \"$MNT\" || on_error \"Failed to create $MNT\"\n";
    s += "\n";
    s += "log \"Mounting $BOOT_PART to $MNT\"\n";
    s += "mount \"$BOOT_PART\" \"$MNT\" >> \"$LOG\" 2>&1 || on_error \"Failed to mount $BOOT_PART\"\n";
    s += "\n";
    s += "CONFIG_FILE=\"$MNT/extlinux/extlinux.conf\"\n";
    s += "log \"Modifying $CONFIG_FILE\"\n";
    s += "\n";
    s += "if [ ! -f \"$CONFIG_FILE\" ]; then\n";
    s += "    on_error \"Config file not found: $CONFIG_FILE\"\n";
    s += "fi\n";
    s += "\n";
    // "  FDT /dtbs/old.dtb" becomes "  FDT /new.dtb": the group keeps indent, keyword and slash,
    // and the rest up to the next blank is replaced. An FDTDIR line does not match, because only
    // blanks may stand between FDT and the slash.
    s += "sed -i -E \"s|^([[:space:]]*FDT[[:space:]]*/)[^[:space:]]+|\\1$NEW_DTB_SED|\" \"$CONFIG_FILE\" >> \"$LOG\" "
         "2>&1 || on_error \"sed replace failed\"\n";
    s += "\n";
    s += "log \"Copying dtb file to $MNT\"\n";
    // The file lands in the partition's root under the name the FDT line now carries, as both come
    // from dtbPath.
    s += "cp -af \"$DTB_SRC\" \"$MNT/\" || on_error \"Failed to copy dtb file to $MNT\"\n";
    s += "\n";
    s += "log \"Removing fbcon=rotate:1 from extlinux.conf if present\"\n";
    // This step is optional: without "|| true" a failure would end the script under set -e.
    s += "sed -i \"s/ fbcon=rotate:1//g\" \"$CONFIG_FILE\" || true\n";
    s += "\n";
    s += "log \"Unmounting $MNT\"\n";
    s += "umount \"$MNT\" >> \"$LOG\" 2>&1 || on_error \"Failed to unmount $MNT\"\n";
    s += "log \"DTB update complete\"\n";
    // Set only after the unmount succeeded, so the flag also stands for a completed unmount.
    s += "touch \"$OKFLAG\"\n";
    s += "log \"=== Done ===\"\n";
    return QByteArray::fromStdString(s);
}

// Returns 0, -1 with a message in *error, or -ECANCELED with *error untouched. dtb must be open
// for reading and is not closed here; dtbPath supplies just the file name.
int rocknix_switch_dtb(const QString &bootPartition, const QString &dtbPath, FILE *dtb, QString *error)
{
    std::string made = seam_scratch_dir() + "/rocknix.XXXXXX";
    // mkdtemp replaces the six X in place, so made holds the real folder name afterwards.
    if (!mkdtemp(made.data())) {
        *error = QStringLiteral("Failed to mkdtemp.");
        return -1;
    }
    const std::string script = made + "/rocknix_change_dtb.sh";
    const std::string okFlag = made + "/rocknix_change_dtb_ok";
    const std::string errorFlag = made + "/rocknix_change_dtb_error";
    // Every return from here on goes through finish, which removes the scratch folder unless debug
    // mode keeps it for inspection.
    const auto finish = [&](int rc) {
        if (!debugMode())
            remove_directory(made.c_str());
        return rc;
    };

    // In a folder of its own, so that no name of a device tree meets the
    // script's files.
    const std::string dtbDir = made + "/dtb";
    const std::string dtbCopy = dtbDir + "/" + QFile::encodeName(QFileInfo(dtbPath).fileName()).toStdString();
    if (mkdir(dtbDir.c_str(), 0700) != 0 || copy_open_file(dtb, dtbCopy) != 0) {
        *error = QStringLiteral("Failed to create file %1.").arg(QString::fromStdString(dtbCopy));
        return finish(-1);
    }

    const int fd = open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        *error = QStringLiteral("Failed to create file %1.").arg(QString::fromStdString(script));
        return finish(-1);
    }
    const QByteArray text = rocknix_script_text(
        {QString::fromStdString(made), rocknix_mount_point(), bootPartition, QString::fromStdString(dtbCopy)});
    const bool written = write_all(fd, text.constData(), static_cast<size_t>(text.size())) == 0;
    // The mode given to open is reduced by the umask; fchmod sets it exactly.
    const bool modeSet = fchmod(fd, 0755) == 0;
    // close runs first in the condition, so the descriptor is given up even when the write failed.
    if (close(fd) != 0 || !written) {
        *error = QStringLiteral("Failed to create file %1.").arg(QString::fromStdString(script));
        return finish(-1);
    }
    if (!modeSet) {
        *error = QStringLiteral("Failed to set file permissions.");
        return finish(-1);
    }

    const char *argv[] = {"/bin/bash", script.c_str(), nullptr};
    const int status = seam_run(argv);
    // A stopped script proves nothing, whatever it left: the run is
    // cancelled, not failed.
    if (stop_requested())
        return finish(-ECANCELED);
    // All three signs must agree: exit status 0, no error flag, and the ok flag present.
    if (status != 0 || exists(errorFlag) || !exists(okFlag)) {
        *error = QStringLiteral("Failed to update DTB settings.");
        return finish(-1);
    }
    log2file(" : done.\n");
    log2file("%s", LOG_RULE_77);
    return finish(0);
}
