// One installable OS image set found on the installer card or the USB
// drive: a directory with a layout file and its images, or one image file
// written whole. A plain value, copied into the OS list, the screens, the
// signals between them and the installation thread.
#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

class BoardHardwareInfo;

class OSConfig
{
public:
    // Paths handed to the storage layer live in fixed fields of 255 bytes;
    // a longer path is refused rather than cut (a cut path names another file).
    static constexpr int MaxStoragePathBytes = 254;

    // OS type codes; they also order the OS list.
    enum {
        Android = 0,
        Ubuntu = 1,
        HalverinCore = 2,
        HalverinDesktop = 3,
        Lubuntu = 4,
        OpenWrt = 5,
        HalverinWrt = 6,
        Debian = 7,
        OpenMediaVault = 8,
        ProxmoxVE = 9,
        OpenHarmony = 10,
        Rocknix = 11,
        AlpineLinux = 12,
        Buildroot = 13,
        OtherLinux = 14,
        SingleImage = 15,
    };

    // An empty record that is not valid; Qt's meta-type system needs it.
    OSConfig();
    // An image-set directory and the names of the files the media scan listed in it.
    OSConfig(const QString &dir, const QStringList &files);
    // One image file, written whole.
    OSConfig(const QString &dir, const QString &file);

    QString sizeHumanOfFile(const QString &name) const;
    qint64 sizeOfFile(const QString &name) const;
    static QString getCPUNameUpper();

    // Applies the settings file imagePath/name, when there is one.
    void reSetTitleFromConfFile(const QString &name);
    // Prints the words of bootArgsExt on standard output: "key = value"
    // for each key=value word, the word alone otherwise.
    void dumpBootArgsExt() const;
    // The set may be offered on the running board.
    bool isMatchBoard();
    // The set is the one the automatic-install entry of the configuration names.
    bool isAutoStart() const;
    // Kernel generation (3 or 4) of a set meant for S5P4418 or S5P6818.
    void reSetS5Pxx18KernelVersion();

    // The environment script to use: the set's own, or, with the overlay root
    // file system off, an edited copy without data= arguments. Empty when the
    // set brings none.
    QString getEnvConf(bool overlayOff) const;
    // The set's private temporary directory; created by this process when
    // create is set. Empty when it does not exist (yet) or cannot be made.
    QString getTmpImagePath(bool create) const;
    // Removes the temporary directory, if this process made it.
    void cleanTmpImagePath() const;

    int osType = OtherLinux;
    QString title;
    QString icon;
    QStringList imageFiles;
    QStringList imageSizesHuman;
    QList<qint64> imageSizes;
    QString version;
    QStringList requireBoards;
    bool disableAutoIdbloader = false;
    QStringList androidLoaderImages;
    QStringList androidBootloaderImages;
    QStringList androidKernelImages;
    QStringList androidCacheImages;
    QStringList androidSystemImages;
    QStringList androidUserdataImages;
    QStringList linuxLoaderImages;
    QStringList linuxBootloaderImages;
    QStringList linuxKernelImages;
    QStringList linuxRootfsImages;
    QStringList linuxUserdataImages;
    QStringList linuxOptImages;
    QStringList linuxStorageImages;
    QString os_partmap_txt;
    int s5pxx18KernelVersion = -1;
    QString rawImageFile;
    QString os_idbloader_img;
    QString os_rocknix_uboot_bin;
    QString os_rocknix_dtb;
    QString os_env_conf;
    QString imagePath;
    bool valid = false;
    // The first path of the set too long for the storage layer (the reason
    // it is not valid); empty when every path fits.
    QString tooLongPath;
    bool isRocknix = false;
    bool unattendedStart = false;
    bool noLowFormat = false;
    bool noResizeFs = false;
    QString bootArgsExt;
    QStringList rootfsFsTypes;

private:
    // gCurrentBoardInfo, or an empty record when none is set.
    static const BoardHardwareInfo &runningBoard();
    void classify(const QStringList &files);
    void fillSizes();
    // False, with a debug line, when imagePath/name does not fit the storage layer.
    bool fitsStoragePath(const QString &name, const char *kind);
};

Q_DECLARE_METATYPE(OSConfig)

// Shared by the catalogue's modules.
QString getFileExtension(const QString &name);
QString removeQuotes(const QString &text);
QString getNexellNewCmdLineRemovedUserData(const QString &cmdline);
