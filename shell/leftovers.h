// The scratch folders of a run, held while it runs, and the clean-up at
// start-up of what runs that were killed (SIGKILL, a power cut) left in the
// scratch base, where nothing else would ever remove it.
#pragma once

#include <QByteArray>
#include <QString>

// A new private folder "<base>/<prefix>XXXXXX" that this run holds (a lock
// on the folder itself) for as long as the object lives, and removes, with
// what it holds, when the object goes. Another start sees the lock and
// leaves the folder alone.
class HeldScratchFolder
{
public:
    HeldScratchFolder() = default;
    ~HeldScratchFolder() { remove(); }
    HeldScratchFolder(const HeldScratchFolder &) = delete;
    HeldScratchFolder &operator=(const HeldScratchFolder &) = delete;

    // False when no folder could be made.
    bool make(const QString &base, const QByteArray &prefix);
    QString path() const { return QString::fromLocal8Bit(folder); }
    void remove();

private:
    int fd = -1;
    QByteArray folder;
};

// The prefix of the folder that holds the generated configuration.
extern const char kConfScratchPrefix[];

// Removes from base the folders "<prefix>XXXXXX" that no running program
// holds, with the plain files in them; a link or any other kind of entry
// by such a name stays. The number removed.
int removeUnheldScratchFolders(const QString &base, const QByteArray &prefix);
