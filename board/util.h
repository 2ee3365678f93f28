// Small stateless services of the board and system layer. Every member is
// static and reentrant; missing sysfs or proc files are ordinary answers.
#pragma once

#include <QColor>
#include <QMap>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <cstdint>

class Util
{
public:
    Util() = delete;

    // ---- text, number and time formatting (util_format.cpp)
    static QString size_human(int64_t bytes);
    static QString size_human1000(int64_t bytes);
    static QString seconds_to_DHMS_US2(uint32_t s);
    static QString seconds_to_DHMS_US(uint32_t s);
    static QString seconds_to_DHMS(uint32_t s);
    static QString int64ToHexString(int64_t v);
    static int64_t hexStringToLongLong(const QString &text, bool *ok = nullptr);
    static bool isdigitstr(const char *s);
    static QStringList removeSameItem(const QStringList &list);
    // The words of a kernel command line, split at every white-space
    // character (blank, tab, no-break space, NEL, ...), one separator per
    // character: the empty word between two of them is kept, so that
    // joining with blanks keeps the spacing.
    static QStringList splitWords(const QString &text);
    static void printCharacters(const QString &text);

    // ---- files and directories (util_files.cpp)
    static QString readFile(const QString &path);
    static void writeFile(const QString &path, const QString &text);
    static void removeFile(const QString &path);
    static bool searchStringInFile(const QString &path, const QString &text);
    static QStringList getAllFileInPath(const QString &dir, const QString &ext);
    static QString removeDirRightSeparator(const QString &path);
    static bool removeDir(const QString &path);
    static bool writeResourceToFile(const QString &resource, const QString &path);
    static bool hasCommandFound(const QString &cmd);
    static QString readFileAsHex(const QString &path, int max);
    // A value of an INI file read through QSettings, as text: Qt hands back
    // a value holding a comma as a list (its items trimmed), which is joined
    // again with the joiner.
    static QString settingText(const QSettings &settings, const QString &key, const QString &fallback = QString(),
                               const QString &joiner = QStringLiteral(", "));

    // ---- system information (util_sysinfo.cpp)
    static int getKernelVersion(int *numbers, int count);
    static bool isKernelVersionAtLeast4();
    static bool isKernelVersionAtLeast419(); // major 5+, or 4 with minor 19+
    static int getMacAddress(const char *ifname, char *buf, int len);
    static int getIPAddress(const char *ifname, char *buf, int len);
    static int GetMemInfoMB();
    static int GetFreeMemMB();
    static bool isEnableSingleCPUCore() { return false; }
    static bool isUsingCustomeMemTestSizeMB() { return false; }
    static QString getCustomeMemTestSizeMB() { return QStringLiteral("30M"); }

    // The colour every screen paints its background with first.
    static const QColor BG_COLOR;

    // ---- mounts (util_mounts.cpp)
    static int isMountPoint(const char *s);
    static int getMountPointStatus(const char *s, char *type, int typeLen, char *options, int optionsLen,
                                   int *freq = nullptr, int *passno = nullptr);

    // ---- board identification (boardtype.cpp)
    // The Allwinner board id ("3(0)"), lower-cased, or "".
    static QString readAllwinnerBoardID();

    // ---- partitions and file-system probes (util_partitions.cpp)
    // Fills labels and types (node path -> libblkid LABEL / TYPE, "" when not
    // reported) for the partitions of disk ("/dev/mmcblk2"); 0, or -1 when the
    // disk cannot be probed or has no partition table.
    static int getPartitionInfo(const char *disk, QMap<QString, QString> &labels, QMap<QString, QString> &types);
    // "android", "linux" or "unknow" from the maps getPartitionInfo filled.
    static QString getCurrntOSInOnboardFlash(const QMap<QString, QString> &labels, const QMap<QString, QString> &types);
    // Last partition of disk ("mmcblk1") that the kernel lists, boot areas aside; "" when none.
    static QString getLastPartitionName(const QString &disk);
    // n - 1 for the first n from 2 on whose partition node /dev/<disk><n>
    // (with "p" between for a disk name ending in a digit) does not exist.
    static int getDiskLastPartitionNumber(const QString &disk);

    // ---- LEDs (util_leds.cpp); LEDs or attributes the board lacks are skipped
    static void setStatusLEDAlwaysOn();
    static void setStatusLEDSlowFlash();
    static void setStatusLEDQuickFlash();
    static void setStatusLEDHeartbeat();
    static void setNetworkLEDAlwayOff();
    static void setNetworkLEDAlwayOn();

    // ---- target devices and card readers (util_devices.cpp)
    // Some column of the kernel's partition list equals name exactly.
    static bool isDeviceInPartitions(const QString &name);
    // By product name ("reader") or by the built-in list of card-reader ids;
    // the caller passes the texts simplified.
    static bool isUSBCardReader(const QString &product, const QString &idProduct, const QString &idVendor);
};
