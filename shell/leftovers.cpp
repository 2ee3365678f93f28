/*
 * Makes, holds and clears scratch folders that several running programs may share a base with. An
 * flock on the folder's own descriptor marks it as in use, and the kernel drops that lock when the
 * process dies, so a killed run's folder can be told from a live one. Maker and cleaner both
 * compare the locked folder with what the name now leads to before they rely on it.
 */
#include "shell/leftovers.h"

#include "board/file_util.h"

#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

const char kConfScratchPrefix[] = "vellix-conf-";

namespace
{
// The six letters or digits that mkdtemp puts in place of "XXXXXX".
constexpr int kRandomPart = 6;

bool isScratchName(const QByteArray &name, const QByteArray &prefix)
{
    // With the prefix "vellix-conf-" only names of 18 characters pass, such as
    // "vellix-conf-aB3xZ9".
    if (name.size() != prefix.size() + kRandomPart || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const char c = name.at(i);
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

} // namespace

bool HeldScratchFolder::make(const QString &base, const QByteArray &prefix)
{
    remove();
    // A start that cleans up at the same moment may take a folder for a
    // leftover between its making and its lock: then another is made.
    for (int attempt = 0; attempt < 8; ++attempt) {
        QByteArray name = QFile::encodeName(base) + '/' + prefix + "XXXXXX";
        if (!mkdtemp(name.data()))
            return false;
        const int dirFd = open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat held, now;
        // This lock waits for a cleaner that got there first; if it removed the folder meanwhile,
        // lstat fails or finds another one, and the loop tries again.
        if (dirFd >= 0 && flock(dirFd, LOCK_EX) == 0 && fstat(dirFd, &held) == 0 &&
            lstat(name.constData(), &now) == 0 && sameFile(held, now)) {
            fd = dirFd;
            folder = name;
            return true;
        }
        if (dirFd >= 0)
            close(dirFd);
    }
    return false;
}

void HeldScratchFolder::remove()
{
    if (fd < 0)
        return;
    // The folder goes while the lock is still held; closing first would let a cleaner in halfway.
    if (empty_folder_of_files(fd) == 0)
        rmdir(folder.constData());
    close(fd);
    fd = -1;
    folder.clear();
}

int removeUnheldScratchFolders(const QString &base, const QByteArray &prefix)
{
    const int baseFd = open(QFile::encodeName(base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0)
        return 0;
    // closedir closes the descriptor it was given, so the listing gets a duplicate and baseFd
    // stays usable for openat and unlinkat.
    const int listFd = fcntl(baseFd, F_DUPFD_CLOEXEC, 0);
    DIR *listing = listFd >= 0 ? fdopendir(listFd) : nullptr;
    if (!listing && listFd >= 0)
        close(listFd);
    int removed = 0;
    while (const dirent *entry = listing ? readdir(listing) : nullptr) {
        if (!isScratchName(QByteArray(entry->d_name), prefix))
            continue;
        const int fd = openat(baseFd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        // Held: a running program's. Emptied only while it is the folder
        // whose lock was had.
        struct stat held, now;
        // LOCK_NB skips a held folder at once instead of waiting for its owner to end.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            fstatat(baseFd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, now)) {
            if (empty_folder_of_files(fd) == 0 && unlinkat(baseFd, entry->d_name, AT_REMOVEDIR) == 0)
                ++removed;
        }
        close(fd);
    }
    if (listing)
        closedir(listing);
    close(baseFd);
    return removed;
}
