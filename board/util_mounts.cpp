#include "board/util.h"

#include "board/seams.h"

#include <cstring>
#include <functional>
#include <mntent.h>

namespace
{
// Finds the first mount entry whose device or directory equals s exactly.
// 1 found (entry copied out), 0 not found, -1 table unreadable.
int findMount(const char *s, const std::function<void(const struct mntent &)> &found)
{
    FILE *table = setmntent(seam_path("/proc/mounts").c_str(), "re");
    if (!table)
        return -1;
    int result = 0;
    struct mntent entry;
    char strings[4096];
    while (getmntent_r(table, &entry, strings, sizeof strings)) {
        if (s && (strcmp(entry.mnt_dir, s) == 0 || strcmp(entry.mnt_fsname, s) == 0)) {
            found(entry);
            result = 1;
            break;
        }
    }
    endmntent(table);
    return result;
}

void copyField(char *dst, int len, const char *src)
{
    if (!dst || len <= 0)
        return;
    // Zero-fills the whole length; callers hold one more byte for the terminator.
    strncpy(dst, src, static_cast<size_t>(len));
}
} // namespace

int Util::isMountPoint(const char *s)
{
    return findMount(s, [](const struct mntent &) {});
}

int Util::getMountPointStatus(const char *s, char *type, int typeLen, char *options, int optionsLen, int *freq,
                              int *passno)
{
    return findMount(s, [&](const struct mntent &e) {
        copyField(type, typeLen, e.mnt_type);
        copyField(options, optionsLen, e.mnt_opts);
        if (freq)
            *freq = e.mnt_freq;
        if (passno)
            *passno = e.mnt_passno;
    });
}
