#include "board/log2file.h"

#include "board/seams.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void log2file(const char *format, ...)
{
    // Format first so that the message reaches the file in one append and
    // messages of concurrent threads never interleave.
    char small[1024];
    va_list args;
    va_start(args, format);
    int needed = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (needed <= 0)
        return;

    char *text = small;
    if (static_cast<size_t>(needed) >= sizeof small) {
        text = static_cast<char *>(malloc(static_cast<size_t>(needed) + 1));
        if (!text)
            return;
        va_start(args, format);
        vsnprintf(text, static_cast<size_t>(needed) + 1, format, args);
        va_end(args);
    }

    // Without O_NONBLOCK a FIFO planted at the path would hold the caller
    // until someone reads it; only a regular file is the log.
    int fd = open(seam_log_path().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0) {
        // A regular file takes the whole buffer in one append; the loop only
        // covers a write cut short by a signal.
        size_t done = 0;
        while (done < static_cast<size_t>(needed)) {
            ssize_t n = write(fd, text + done, static_cast<size_t>(needed) - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    }
    if (text != small)
        free(text);
}
