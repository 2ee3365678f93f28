/*
 * Keeps a small JSON object on disk in step with the program's progress. The state functions all
 * end in write_status, which reopens the path stored by set_json_path and replaces the content, so
 * the path must be set before the first state is reported. Only the error state carries a message,
 * held in a static buffer that outlives the call.
 */
#include "tools/cardwatch/status2json.h"

#include <stdarg.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <string.h>

static char json_path[4096];
static char msg[255];

void set_json_path(const char *path)
{
    memset(json_path, 0, sizeof json_path);
    if (path)
        strncpy(json_path, path, sizeof json_path - 1);
}

// Texts go into JSON strings: quotes, backslashes and control characters
// must be escaped or the reader gets a broken object.
static void put_json_text(FILE *f, const char *text)
{
    // Unsigned bytes keep UTF-8 intact: as signed char, values from 0x80 up would be negative and
    // take the control character branch.
    for (const unsigned char *p = (const unsigned char *)text; *p; p++) {
        if (*p == '"' || *p == '\\')
            fprintf(f, "\\%c", *p);
        else if (*p < 0x20)
            fprintf(f, "\\u%04x", *p);
        else
            fputc(*p, f);
    }
}

static void write_status(const char *state, const char *message)
{
    if (!json_path[0])
        return;
    // Root writes this file in a shared /tmp: never through a planted link.
    int fd = open(json_path, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    FILE *f = fd >= 0 ? fdopen(fd, "w+") : NULL;
    if (!f) {
        // When fdopen fails the descriptor is still open and must be closed here; on success
        // fclose closes it.
        if (fd >= 0)
            close(fd);
        return;
    }
    fputs("{ \"status\": \"", f);
    put_json_text(f, state);
    fputs("\", \"error_msg\": \"", f);
    put_json_text(f, message);
    fputs("\" }", f);
    fclose(f);
}

void json_status(const char *state)
{
    write_status(state, "");
}

void json_preparing()
{
    json_status("preparing");
}

void json_waiting()
{
    json_status("waiting_user");
}

void json_done_with_ok()
{
    json_status("done_with_ok");
}

void json_done_with_err(const char *format, ...)
{
    if (format && format[0]) {
        memset(msg, 0, sizeof msg);
        va_list ap;
        va_start(ap, format);
        vsnprintf(msg, sizeof msg - 1, format, ap);
        va_end(ap);
        for (char *p = msg; *p; p++) {
            // "card lost\n" becomes "card lost", as the terminator replaces the line end.
            if (*p == '\r' || *p == '\n')
                *p = '\0';
            else if (*p == '\\')
                *p = '/';
        }
    }
    write_status("done_with_error", msg);
}
