/*
 * Answers questions about the running system: kernel version, memory in MB, and the MAC and IPv4
 * address of an interface. The kernel release, the MAC address and the memory figures are read
 * through the seam functions, while the IPv4 address comes straight from getifaddrs. The two
 * version tests build on getKernelVersion and answer false when it fails. No results are cached,
 * so each call reads the system again.
 */
#include "board/util.h"

#include "board/seams.h"

#include <QFile>
#include <QRegularExpression>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

const QColor Util::BG_COLOR(238, 238, 238, 255);

int Util::getKernelVersion(int *numbers, int count)
{
    if (!numbers)
        return -1;
    char release[256];
    if (seam_kernel_release(release, sizeof release) != 0)
        return -ENOENT;
    // Done only after the release was read, so a failed call leaves the array untouched. Positions
    // without a number stay 0: "4.19.232" with count 4 gives 4, 19, 232, 0.
    for (int i = 0; i < count; ++i)
        numbers[i] = 0;
    // strtok_r: the GUI and installation threads parse at the same time.
    int stored = 0;
    char *save = nullptr;
    for (char *part = strtok_r(release, ".", &save); part && stored < count; part = strtok_r(nullptr, ".", &save)) {
        if (!isdigitstr(part))
            continue;
        numbers[stored++] = static_cast<int>(strtol(part, nullptr, 10));
    }
    return 0;
}

bool Util::isKernelVersionAtLeast4()
{
    int v[4];
    if (getKernelVersion(v, 4) != 0)
        return false;
    return v[0] > 3;
}

bool Util::isKernelVersionAtLeast419()
{
    int v[4];
    if (getKernelVersion(v, 4) != 0)
        return false;
    // The minor number counts only for major 4: 5.4 passes although 4 is below 19, and 4.9 does
    // not.
    return v[0] >= 5 || (v[0] == 4 && v[1] >= 19);
}

int Util::getMacAddress(const char *ifname, char *buf, int len)
{
    if (len < 1 || !ifname || !buf)
        return -1;
    char rel[300];
    snprintf(rel, sizeof rel, "/sys/class/net/%s/address", ifname);
    char path[512];
    if (seam_path(path, sizeof path, rel) != 0)
        return -1;
    FILE *f = fopen(path, "re");
    if (!f)
        return -1;
    char tmp[18] = {0};
    // An address such as aa:bb:cc:dd:ee:ff has 17 characters; stopping there leaves the line feed
    // unread and the last byte of tmp zero.
    size_t want = len < 17 ? static_cast<size_t>(len) : 17;
    size_t got = fread(tmp, 1, want, f);
    fclose(f);
    if (got == 0)
        return -1;
    memcpy(buf, tmp, got);
    return (got == 17 && strnlen(tmp, 17) == 17) ? 0 : -1;
}

int Util::getIPAddress(const char *ifname, char *buf, int len)
{
    if (!ifname || !buf || len < 1)
        return -1;
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return -1;
    int result = -1;
    for (struct ifaddrs *a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
            continue;
        // The first IPv4 address of the named interface wins, provided that it is up and not a
        // loopback.
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK) || strcmp(a->ifa_name, ifname) != 0)
            continue;
        char text[INET_ADDRSTRLEN] = {0};
        const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(a->ifa_addr);
        if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text))
            break;
        memset(buf, 0, static_cast<size_t>(len));
        strncpy(buf, text, static_cast<size_t>(len));
        result = 0;
        break;
    }
    freeifaddrs(list);
    return result;
}

namespace
{
int meminfoMB(const char *key)
{
    QFile file(QString::fromStdString(seam_path("/proc/meminfo")));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return 0;
    // MultilineOption lets ^ match at every line start, so the key must begin a line. The number
    // is in kB: 2048000 gives 2000 MB.
    const QRegularExpression line(QStringLiteral("^%1:\\s*(\\d+)").arg(QLatin1String(key)),
                                  QRegularExpression::MultilineOption);
    QRegularExpressionMatch m = line.match(QString::fromLatin1(file.readAll()));
    return m.hasMatch() ? static_cast<int>(m.captured(1).toLongLong() / 1024) : 0;
}
} // namespace

int Util::GetMemInfoMB()
{
    return meminfoMB("MemTotal");
}

int Util::GetFreeMemMB()
{
    return meminfoMB("MemFree");
}
