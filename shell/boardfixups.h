// Work on the board itself after an image was written: the scripts that
// come with a restored backup, the MAC addresses a Rockchip boot loader
// keeps on the onboard flash, and the installer's own network set-up.
// Everything runs on the GUI thread; the scripts run in a modal dialog.
#pragma once

#include "shell/runscriptdialog.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <functional>

// What start-up learnt of the onboard flash: the OS it holds ("linux",
// "android", "unknow") and the label and file-system type of each
// partition node.
struct OnboardFlashInfo {
    QString currentOS;
    QMap<QString, QString> labels;
    QMap<QString, QString> fsTypes;
};

class BoardFixups
{
public:
    BoardFixups() = delete;

    // Posts a console screen and the answers it accepts.
    using ConsoleScreenFn = std::function<void(const QStringList &lines, const QStringList &answers)>;

    // Runs the *.sh files of scriptDir, in name order, against the restored
    // system through a wrapper written to scriptFile. 0: done or nothing to
    // do; -1: the wrapper could not be written or the scripts failed (or
    // were stopped); -2: no Linux root file system on the onboard flash.
    // With stoppable, the scripts can be stopped while they run (see
    // RunScriptDialog::Stoppable).
    static int doScriptsInPath(const QString &scriptDir, const QString &scriptFile, const OnboardFlashInfo &flash,
                               const ConsoleScreenFn &console = {},
                               const RunScriptDialog::Stoppable *stoppable = nullptr);

    // The partitions of the restored system that the scripts' wrapper
    // mounts (its boot, root and user-data partition, each where there is
    // one); none when the flash holds no Linux root file system.
    static QStringList restoredPartitions(const OnboardFlashInfo &flash);

    // The three operations on the onboard flash; node is the flash's device
    // node (onboardFlashNode() on the board).
    static void resetRK3399MacAddress(const QString &node);
    static void resetRockchipUbootMacAddress(const QString &node);
    static void dumpRockchipVendorStorage(const QString &node);
    static QString onboardFlashNode();

    // Switches the installer system's eth0 to DHCP. Each file is written
    // whole beside the old one and then put in its place, so a failed write
    // leaves the old file as it was. True when the eth0 file was written.
    static bool dhcp(bool showError);

    // Fixed places on the onboard flash, 512 bytes each.
    static constexpr qint64 RK3399_UBOOT_ENV_OFFSET = 0x3F8000;
    static constexpr qint64 VENDOR_STORAGE_OFFSET = 0x380000;
    static constexpr int REGION_SIZE = 512;

private:
    static void findRestored(const OnboardFlashInfo &flash, QString *boot, QString *rootfs, QString *userdata);

public:
    // True when some entry of a boot-loader environment region (after its
    // 4-byte checksum; entries are NUL-separated "name=value" texts) is the
    // ethaddr entry, in any letter case.
    static bool environmentHasEthaddr(const QByteArray &region);
    // The region's printable bytes, in order.
    static QString printableText(const QByteArray &region);
};
