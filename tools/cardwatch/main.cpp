// cardwatch: started after a finished installation, waits until the
// installer card's whole disk is removed, shows that on the LEDs and reboots.
#include "tools/boardtype_corvane.h"
#include "tools/cardwatch/daemonize.h"
#include "tools/cardwatch/leds.h"
#include "tools/cardwatch/status2json.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

static const char *const kLockPath = "/var/run/cardwatch.pid";
static const char *const kJsonPath = "/tmp/cardwatch.json";
static const char *const kSocketError = "Failed to get tf card status.\n";

int lockfile(int fd)
{
    struct flock fl;
    memset(&fl, 0, sizeof fl);
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fcntl(fd, F_SETLK, &fl);
}

// 0 when this process now holds the lock (the file then names it), 1 when
// another process holds it.
int is_already_running()
{
    int fd = open(kLockPath, O_RDWR | O_CREAT, 0644);
    if (fd < 0) {
        printf("can't open %s: %s\n", kLockPath, strerror(errno));
        exit(1);
    }
    if (lockfile(fd) < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            close(fd);
            return 1;
        }
        printf("can't lock %s: %s\n", kLockPath, strerror(errno));
        exit(1);
    }
    if (ftruncate(fd, 0) < 0)
        printf("warning: can't truncate file %s: %s\n", kLockPath, strerror(errno));
    char buf[32];
    snprintf(buf, sizeof buf, "%ld", (long)getpid());
    // The descriptor stays open: the lock lasts as long as the process.
    if (write(fd, buf, strlen(buf) + 1) < 0)
        printf("warning: can't write file %s: %s\n", kLockPath, strerror(errno));
    return 0;
}

// A whole MMC disk (mmcblk0, mmcblk12), not a partition or a boot area.
int is_device_not_partition(const char *name)
{
    if (strlen(name) <= 6 || strncmp(name, "mmcblk", 6) != 0)
        return 0;
    for (const char *p = name + 6; *p; p++) {
        if (*p < '0' || *p > '9')
            return 0;
    }
    return 1;
}

// The whole MMC disks the kernel lists now, as one text of names each
// followed by '\n' (at most what fits).
static void list_mmc_disks(char *names, size_t len)
{
    names[0] = '\0';
    DIR *dir = opendir("/sys/block");
    if (!dir)
        return;
    size_t used = 0;
    for (struct dirent *e; (e = readdir(dir)) != NULL;) {
        size_t n = strlen(e->d_name);
        if (is_device_not_partition(e->d_name) && used + n + 2 <= len) {
            memcpy(names + used, e->d_name, n);
            names[used + n] = '\n';
            used += n + 1;
            names[used] = '\0';
        }
    }
    closedir(dir);
}

// A disk of the earlier list that the kernel no longer lists; NULL when
// all are still there. The name is copied into gone.
static const char *find_removed_disk(const char *before, char *gone, size_t len)
{
    char now[4096];
    list_mmc_disks(now, sizeof now);
    for (const char *p = before; *p;) {
        const char *end = strchr(p, '\n');
        size_t n = (size_t)(end - p);
        int present = 0;
        for (const char *q = now; *q;) {
            const char *qend = strchr(q, '\n');
            if ((size_t)(qend - q) == n && strncmp(p, q, n) == 0)
                present = 1;
            q = qend + 1;
        }
        if (!present && n < len) {
            memcpy(gone, p, n);
            gone[n] = '\0';
            return gone;
        }
        p = end + 1;
    }
    return NULL;
}

static int open_uevent_socket()
{
    int sock = socket(PF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT);
    if (sock < 0) {
        cardwatch_printf("error getting socket: %s\n", strerror(errno));
        return -1;
    }
    int size = 16 * 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    struct sockaddr_nl addr;
    memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_pid = (unsigned)getpid();
    addr.nl_groups = 1;
    if (bind(sock, (struct sockaddr *)&addr, sizeof addr) < 0) {
        cardwatch_printf("bind failed: %s\n", strerror(errno));
        close(sock);
        return -1;
    }
    return sock;
}

int main(int argc, char **argv)
{
    (void)argc;
    daemonize("cardwatch");
    if (is_already_running())
        return -1;

    set_json_path(kJsonPath);
    cardwatch_printf("%s started\n", argv[0]);
    json_preparing();

    int sock = open_uevent_socket();
    if (sock < 0) {
        json_done_with_err("%s", kSocketError);
        return -1;
    }
    // Taken once the socket listens: a card that goes after this either
    // sends its removal or, when an overflow lost it, is missed from here.
    char disks[4096];
    list_mmc_disks(disks, sizeof disks);
    json_waiting();

    const BoardRecord *board = NULL;
    int boardId = getBoardType(&board);
    if (boardId >= 0 && board)
        cardwatch_printf("boardName:%s,boardId:%d\n", board->name, boardId);
    else
        cardwatch_printf("unknow board:%d\n", boardId);

    char buf[4096];
    for (;;) {
        memset(buf, 0, sizeof buf);
        ssize_t n = recv(sock, buf, sizeof buf - 1, 0);
        int err = errno;
        cardwatch_printf("recv: %s\n", buf);
        if (n < 0) {
            // A signal loses nothing: the removal is still to come.
            if (err == EINTR) {
                cardwatch_printf("recv failed: %s, retrying\n", strerror(err));
                continue;
            }
            // An overflow may have dropped the removal itself: look at the
            // cards again instead of waiting for an event that never comes.
            if (err == ENOBUFS) {
                cardwatch_printf("recv failed: %s, retrying\n", strerror(err));
                char gone[256];
                if (find_removed_disk(disks, gone, sizeof gone)) {
                    cardwatch_printf("%s was removed\n", gone);
                    break;
                }
                continue;
            }
            json_done_with_err("%s", kSocketError);
            close(sock);
            cardwatch_printf("%s exited\n", argv[0]);
            return 0;
        }
        if (n == 0)
            continue;
        if (strncmp(buf, "remove@", 7) != 0)
            continue;
        const char *slash = strrchr(buf, '/');
        if (slash && is_device_not_partition(slash + 1))
            break;
    }

    json_done_with_ok();
    close(sock);
    setStatusLEDAlwayOn();
    setNetworkLEDAlwayOff();
    sleep(1);
    // The SysRq reboot neither syncs nor unmounts: flush what the installed
    // system and the logs still hold in memory first.
    sync();
    writeFile("/proc/sysrq-trigger", "b");
    cardwatch_printf("%s exited\n", argv[0]);
    return 0;
}
