// The supported board models, the identification of the running board and
// the questions about its onboard storage, SD card slot and disks.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

// The data of one board model, kept apart from QObject so that a derived
// table row can take every field of its parent in one assignment.
struct BoardFields {
    QString CPUName;                                   // SoC as the table spells it ("RK3588", "H3")
    QString ChipVendor;                                // "rockchip", "allwinner", ...
    QString BoardName;                                 // display name
    QString RocknixSubDeviceName = QStringLiteral(""); // boot-loader alias of four boards
    QString DTSFileName = QStringLiteral("");          // device-tree base name of the same four boards
    QString BoardCode;                                 // lower case, no separators
    QString Vendor;                                    // "tessmoor", "raspberrypi", "qoj", "apple"
    bool HasEMMC = false;
    int EMMCKind = 0; // 1 and 2 also mean eMMC
    bool HasUFS = false;
    int FlashKind = 0; // 1 and 2 also mean UFS
    QString RecommendedOSDir;
    QString HardwareFamily; // "hardware" value of the board information, any letter case
    int Revision = 0;       // -1: catch-all row of a family
    QString AllwinnerBoardID;
    QString EthernetPrefix;
    QString CPUSerialPath;
    int EthernetCount = 0;
    QString WiFiPrefix; // WiFi interfaces are this prefix and an index ("wlan0")
    // Listed by the eMMC tools' board list (dumpSupportedBoardsForEMMCTools).
    bool ListedForEMMCTools = false;
};

class BoardHardwareInfo : public QObject, public BoardFields
{
public:
    BoardHardwareInfo() = default;
    ~BoardHardwareInfo() override;

    // Total and free memory in MiB and the CPU core count, 0 until
    // initMemAndCpuCores fills them.
    static int SystemMemMB;
    static int SystemFreeMemMB;
    static int CpuCores;
    static void initMemAndCpuCores();

    // The WiFi MAC address once found; not copied by newOne.
    QString WiFiMacAddress;

    // A new record holding every field of src.
    static BoardHardwareInfo *newOne(const BoardHardwareInfo *src);

    // UFS when HasUFS is set or FlashKind is 1 or 2; everything else counts as eMMC.
    bool isOnboardFlashUFS() const;
    // Not UFS, and HasEMMC set or EMMCKind 1 or 2.
    bool hasOnboardEMMC() const;
    bool isRockchipCPU() const;

    // Node of the onboard flash; "" for a UFS board whose UFS disk is not there.
    QString getOnboardFlashDevFullName() const;
    // Size of the onboard flash in KiB, 0 when unknown.
    qint64 getOnboardFlashSize() const;
    QString getOnboardFlashType() const;
    bool isExistUFS() const;
    bool isExistEMMC() const;
    // Block device name of the SD card slot ("mmcblk0" or "mmcblk1").
    QString getSDCardDevName() const;
    QString getSDCardFatPartitionFullName() const;
    // Size in KiB of the block device named dev ("mmcblk2", "sda"), 0 when unknown.
    static qint64 getDiskSize(const QString &dev);
    // Size in KiB of partition part ("mmcblk2p1") of disk, 0 when unknown.
    static qint64 getPartitionSize(const QString &disk, const QString &part);
    // Memory-test size text ("30M", "120MB"); tells once which rule applied.
    QString getMemTestSizeStr() const;

    // The value of the first "serial" line of the file, simplified and lower-cased.
    static QString getCPUSerialNum(const QString &path);
    QString getCPUID() const;

    // Part number of the onboard eMMC chip, "Unknow" or "Unknow(<name>)";
    // worked out once per run.
    QString getEMMCModel() const;
    static void resetEMMCModelCache(); // for tests only
    // Product name of the UFS device on an RK3576 board, kept once read;
    // "UNKNOW" on other SoCs.
    QString getUFSModel() const;
    static void resetUFSModelCache(); // for tests only

    // Identification registers and addresses of the board's parts, "" when
    // the board or the kernel does not give them.
    QString getEMMCID() const;
    QString getUFSID() const;
    QString getSDCardID() const;
    QString getBTMacAddress() const; // as the file holds it, line end included
    // From ethtool's permanent address, else from sysfs; kept once found.
    QString getWiFiMacAddress();
    QString getWiFiMacAddressFunc1() const;
    QString getWiFiMacAddressFunc2() const;
    bool isWiFiChipExist() const;

    // ---- disks of the board; nothing is kept, each call looks again
    // The USB drive whose first partition is the USB medium ("sda"), or "".
    QString getUdiskDevName() const;
    // Node of that drive's first partition ("/dev/sda1"), "" when there is no drive.
    QString getUdiskPartitionName() const;
    // Every sda..sdz, in order, whose sysfs path below the system root holds kind.
    QStringList getAllSCSIDevNames(const QString &kind) const;
    QStringList getAllUdiskDevNames() const;  // the USB disks offered as targets
    QStringList getAllM2SataDevNames() const; // the SATA disks offered as targets
    QStringList getAllNVMEDevNames() const;   // nvme0n1..nvme3n1 present as NVMe disks
    // The disk named dev hangs below a controller of that kind; false for "".
    bool isUFSDrive(const QString &dev) const;
    bool isSataDrive(const QString &dev) const;
    bool isPCIEDrive(const QString &dev) const;
    bool isUSBDrive(const QString &dev) const;
};

// The built-in table, filled once by initBoardType; its records live for the whole run.
extern QList<BoardHardwareInfo *> gAllBoardHardwareInfo;
// The running board, set once at start-up from GetBoardType.
extern BoardHardwareInfo *gCurrentBoardInfo;

void initBoardType();
// The table row of the running board, or a placeholder when no row fits.
BoardHardwareInfo *GetBoardType();
// Prints the boards of the maker's own table rows, grouped by SoC.
void dumpSupportedBoards();
// Prints, as shell array assignments on standard output, the hardware
// family and revision of the maker's Rockchip boards with onboard flash
// that are listed for the eMMC tools.
void dumpSupportedBoardsForEMMCTools();
// The value of the kernel command line's "lcd=" word, "" when there is none.
QString getLCDTypeFromCmdline();
// The kernel command line holds "fuse.programmed=1".
bool isCpuOTPProgrammed();
