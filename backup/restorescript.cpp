#include "backup/restorescript.h"

#include "board/file_util.h"
#include "board/boardtype.h"
#include "board/loopedrun.h"
#include "board/seams.h"
#include "board/util.h"
#include "shell/shellresources.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// A place in the folder of the wrapper file.
QString besideWrapper(const QString &scriptFile, const QString &rel)
{
    return scriptFile.section(QLatin1Char('/'), 0, -2) + QLatin1Char('/') + rel;
}

const char *const kWrapperName = "vellix-restore-custome-script.sh";

QString flashWord()
{
    return gCurrentBoardInfo && gCurrentBoardInfo->isOnboardFlashUFS() ? QStringLiteral("ufs") : QStringLiteral("emmc");
}

QString q(const QString &text)
{
    return QString::fromStdString(shell_quote(text.toStdString()));
}

// On the GUI thread, before the scripts' dialog opens and after it has
// closed: the event loop goes on while umount runs, so that a hung one is
// ended by Cancel from any front-end, as the scripts are.
void unmountNow(const QStringList &paths)
{
    for (const QString &path : paths) {
        const std::string p = path.toStdString();
        const char *argv[] = {"umount", p.c_str(), nullptr};
        runKeepingEventLoop(argv);
    }
}

// "mount [-t type] partition dir", ending the wrapper when it fails: scripts
// run against an empty directory would report success for work never done.
QString mountLine(const QString &type, const QString &partition, const QString &dir)
{
    QString line = QStringLiteral("mount ");
    if (!type.isEmpty())
        line += QStringLiteral("-t %1 ").arg(q(type));
    return line + QStringLiteral("%1 %2 || exit 1\n").arg(q(partition), dir);
}

// "export NAME=dir", the directory made new and partition mounted on it.
// Made new in the run's own folder: whatever is there already (a link, a
// mount of something else) ends the wrapper instead of being taken for
// the flash's file system.
QString exportMountedDir(const QString &name, const QString &dir, const QString &type, const QString &partition)
{
    QString text = QStringLiteral("export %1=%2\n").arg(name, q(dir));
    text += QStringLiteral("mkdir \"$%1\" || exit 1\n").arg(name);
    text += mountLine(type, partition, QStringLiteral("\"$%1\"").arg(name));
    return text;
}

bool writeAll(int fd, const QByteArray &data)
{
    return write_all(fd, data.constData(), static_cast<size_t>(data.size())) == 0;
}
} // namespace

QString RestoreScript::bootDir(const QString &scriptFile)
{
    return besideWrapper(scriptFile, QStringLiteral("%1-boot").arg(flashWord()));
}

QString RestoreScript::rootDir(const QString &scriptFile)
{
    return besideWrapper(scriptFile, QStringLiteral("%1-rootfs").arg(flashWord()));
}

QString RestoreScript::lowerDir(const QString &scriptFile)
{
    return besideWrapper(scriptFile, QStringLiteral("mnt/root"));
}

QString RestoreScript::dataDir(const QString &scriptFile)
{
    return besideWrapper(scriptFile, QStringLiteral("mnt/data"));
}

QString RestoreScript::cleanupScriptResource()
{
    initShellResources();
    return QStringLiteral(":/cleanup_rootfs.sh");
}

bool RestoreScript::makeOnboardFlashCustomeScript(const QString &scriptFile, const QString &bootPartition,
                                                  const QString &rootfsPartition, const QString &userdataPartition,
                                                  const QString &scriptDir, const QStringList &scripts,
                                                  const QMap<QString, QString> &fsTypes)
{
    const QByteArray path = scriptFile.toLocal8Bit();
    ::unlink(path.constData());
    // A new file only: a link planted at the name is never followed.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0)
        return false;

    const bool haveBoot = !bootPartition.isEmpty();
    const bool overlay = !userdataPartition.isEmpty();
    const QString lower = lowerDir(scriptFile);
    const QString data = dataDir(scriptFile);
    const QString root = rootDir(scriptFile);

    QString text = QStringLiteral("#!/bin/bash\n");
    // A failed script fails the run; the ones after it still run.
    text += QStringLiteral("vellix_restore_status=0\n");
    // The restored partitions are unmounted however the wrapper ends, also
    // when a script it sources exits or a mount fails.
    text += QStringLiteral("vellix_restore_unmount() {\n    trap - EXIT\n");
    if (haveBoot)
        text += QStringLiteral("    umount %1\n").arg(q(bootPartition));
    // The path as written here: a script may have changed ROOTDIR.
    text += QStringLiteral("    umount %1\n").arg(q(root));
    if (overlay)
        text += QStringLiteral("    umount %1 %2\n").arg(q(lower), q(data));
    text += QStringLiteral("}\ntrap vellix_restore_unmount EXIT\n");

    if (haveBoot) {
        if (Util::isMountPoint(bootPartition.toLocal8Bit().constData()) == 1)
            unmountNow({bootPartition});
        text += exportMountedDir(QStringLiteral("BOOTDIR"), bootDir(scriptFile), fsTypes.value(bootPartition),
                                 bootPartition);
    }

    if (!overlay) {
        if (Util::isMountPoint(rootfsPartition.toLocal8Bit().constData()) == 1)
            unmountNow({rootfsPartition});
        text += exportMountedDir(QStringLiteral("ROOTDIR"), root, fsTypes.value(rootfsPartition), rootfsPartition);
    } else {
        if (Util::isMountPoint(rootfsPartition.toLocal8Bit().constData()) == 1)
            unmountNow({rootfsPartition});
        text += QStringLiteral("export ROOTDIR=%1\n").arg(q(root));
        text += QStringLiteral("mkdir %1 %2 %3 \"$ROOTDIR\" || exit 1\n")
                    .arg(q(lower.section(QLatin1Char('/'), 0, -2)), q(lower), q(data));
        text += QStringLiteral("mount -o ro %1 %2 || exit 1\n").arg(q(rootfsPartition), q(lower));
        text += QStringLiteral("mount %1 %2 || exit 1\n").arg(q(userdataPartition), q(data));
        text += QStringLiteral("mount -t overlay overlay %1 \"$ROOTDIR\" || exit 1\n")
                    .arg(q(QStringLiteral("-olowerdir=%1,upperdir=%2/root,workdir=%2/work").arg(lower, data)));
    }

    for (const QString &name : scripts) {
        const QString script = scriptDir + QLatin1Char('/') + name;
        text += QStringLiteral("echo %1\n").arg(q(QStringLiteral("---- %1 ----").arg(script)));
        text += QStringLiteral("source %1 || vellix_restore_status=1\n").arg(q(script));
    }

    text += QStringLiteral("vellix_restore_unmount\n");
    text += QStringLiteral("[ \"$vellix_restore_status\" = 0 ] && echo \"All done.\"\n");
    text += QStringLiteral("exit \"$vellix_restore_status\"\n");

    bool ok = writeAll(fd, text.toUtf8());
    ok = ::close(fd) == 0 && ok;
    if (!ok)
        ::unlink(path.constData());
    return ok;
}

RestoreScriptFile::RestoreScriptFile()
{
    std::string made = seam_scratch_dir() + "/vellix-restore.XXXXXX";
    if (mkdtemp(made.data()))
        folder = made;
}

RestoreScriptFile::~RestoreScriptFile()
{
    if (folder.empty())
        return;
    const QString wrapper = path();
    ::unlink(wrapper.toLocal8Bit().constData());
    // The overlay before its layers. A mount left by a wrapper that was
    // killed goes first; rmdir removes only what is empty, so a mount that
    // stays keeps its files.
    const QString dirs[] = {RestoreScript::rootDir(wrapper), RestoreScript::bootDir(wrapper),
                            RestoreScript::lowerDir(wrapper), RestoreScript::dataDir(wrapper)};
    for (const QString &dir : dirs) {
        const QByteArray d = dir.toLocal8Bit();
        if (Util::isMountPoint(d.constData()) == 1)
            unmountNow({dir});
        ::rmdir(d.constData());
    }
    ::rmdir(RestoreScript::lowerDir(wrapper).section(QLatin1Char('/'), 0, -2).toLocal8Bit().constData());
    ::rmdir(folder.c_str());
}

QString RestoreScriptFile::path() const
{
    if (folder.empty())
        return QString();
    return QString::fromStdString(folder) + QLatin1Char('/') + QLatin1String(kWrapperName);
}
