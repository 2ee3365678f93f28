/*
 * Builds the record of an installable image set from a folder's file names, or of one image file
 * written whole. For a set, classify sorts the names into groups, checks that the set is complete
 * and its paths fit, and only then picks title and icon, lists the images with their sizes and
 * applies info.conf. A single image skips the sorting and may gain an idbloader entry. Both paths
 * depend on the running board, and both report their verdict in valid, with the other fields
 * filled only as far as the work got.
 */
#include "catalogue/osconfig.h"

#include "board/boardtype.h"
#include "board/btrfs_utils.h"
#include "board/util.h"
#include "catalogue/builtin_idbloader_lengths.h"
#include "board/globals.h"

#include <QDebug>
#include <QFileInfo>

namespace
{
// Records travel in queued signals and events; the type must be known by
// name before the first one is sent.
void registerMetaType()
{
    // A local static is initialised once, even with several threads, so the constructors can all
    // call this freely.
    static const int id = qRegisterMetaType<OSConfig>("OSConfig");
    Q_UNUSED(id);
}

bool isRegularFile(const QString &path)
{
    return QFileInfo(path).isFile();
}

bool startsWithUpper(const QString &name, const char *prefix)
{
    // Only the name is raised to upper case, so prefix must already be: "no_resizefs.txt" matches
    // "NO_RESIZEFS".
    return name.toUpper().startsWith(QLatin1String(prefix));
}

bool isOneOf(const QString &name, std::initializer_list<const char *> names)
{
    for (const char *n : names)
        if (name == QLatin1String(n))
            return true;
    return false;
}

// One row of the table below: any of the words in the folder's path selects the type, title and
// icon. The words must be in lower case, because the path is lowered before the search.
struct Keyword {
    std::initializer_list<const char *> words;
    int type;
    const char *title, *icon;
};

// Tested in this order; the last match wins.
const Keyword linuxKeywords[] = {
    {{"ubuntu"}, OSConfig::Ubuntu, "Ubuntu", ":/ubuntuos.png"},
    {{"halverincore", "core-qte"}, OSConfig::HalverinCore, "HalverinCore", ":/ubuntuos.png"},
    {{"openwrt"}, OSConfig::OpenWrt, "HalverinWrt", ":/openwrt.png"},
    {{"halverinwrt"}, OSConfig::HalverinWrt, "HalverinWrt", ":/openwrt.png"},
    {{"halverindesktop"}, OSConfig::HalverinDesktop, "HalverinDesktop", ":/lxde.png"},
    {{"lubuntu"}, OSConfig::Lubuntu, "Lubuntu", ":/lxde.png"},
    {{"debian"}, OSConfig::Debian, "Debian", ":/debianos.png"},
    {{"proxmox"}, OSConfig::ProxmoxVE, "Proxmox VE", ":/proxmox.png"},
    {{"openmediavault"}, OSConfig::OpenMediaVault, "OpenMediaVault", ":/openmediavault.png"},
    {{"alpine"}, OSConfig::AlpineLinux, "Alpine Linux", ":/alpine.png"},
    {{"buildroot"}, OSConfig::Buildroot, "Buildroot", ":/buildroot.png"},
    {{"rocknix"}, OSConfig::Rocknix, "ROCKNIX", ":/rocknix.png"},
};

// Looks into the image itself rather than at its name; btrfs is tried before ext4, and anything
// else, including a failed test, gives "unknow".
QString rootfsType(const QString &path)
{
    const QByteArray local = path.toLocal8Bit();
    if (is_btrfs_image(local.constData()) == 1)
        return QStringLiteral("btrfs");
    if (is_ext4_filesystem(local.constData()) == 1)
        return QStringLiteral("ext4");
    return QStringLiteral("unknow");
}
} // namespace

QString getFileExtension(const QString &name)
{
    return QFileInfo(name).suffix();
}

// Strips one pair of quotes, and only when both ends have one: a text with just an opening quote
// comes back unchanged.
QString removeQuotes(const QString &text)
{
    if (text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'))) {
        // A lone quote is both the first and the last character, so it passes the test above
        // without being a pair.
        if (text.size() == 1)
            return QString();
        return text.mid(1, text.size() - 2);
    }
    return text;
}

// gCurrentBoardInfo is set at start-up before any record is built; an
// empty record keeps a missing board from crashing the scan.
const BoardHardwareInfo &OSConfig::runningBoard()
{
    // Static, because the function returns a reference that must outlive the call.
    static const BoardHardwareInfo none;
    return gCurrentBoardInfo ? *gCurrentBoardInfo : none;
}

OSConfig::OSConfig()
{
    registerMetaType();
}

QString OSConfig::sizeHumanOfFile(const QString &name) const
{
    return Util::size_human(sizeOfFile(name));
}

qint64 OSConfig::sizeOfFile(const QString &name) const
{
    // QFileInfo reports 0 for a file that does not exist, so a missing image shows up as an empty
    // one.
    return QFileInfo(imagePath + QLatin1Char('/') + name).size();
}

QString OSConfig::getCPUNameUpper()
{
    return runningBoard().CPUName.toUpper();
}

// Measures the path in encoded bytes, not characters, so a letter that takes two bytes counts
// twice. 254 bytes pass and 255 do not. The kind serves only the debug line.
bool OSConfig::fitsStoragePath(const QString &name, const char *kind)
{
    const QString path = imagePath + QLatin1Char('/') + name;
    if (path.toLocal8Bit().size() <= MaxStoragePathBytes)
        return true;
    // Only the first path is kept; later ones are still refused and logged.
    if (tooLongPath.isEmpty())
        tooLongPath = path;
    if (debugMode())
        qDebug() << "\t\t!!! skip" << kind << imagePath << ", because the path of" << name << "is too long.";
    return false;
}

// Rebuilds both size lists in the order of imageFiles, so that one index serves all three. Call it
// again after any change to imageFiles.
void OSConfig::fillSizes()
{
    imageSizesHuman.clear();
    imageSizes.clear();
    for (const QString &name : std::as_const(imageFiles)) {
        imageSizesHuman.append(sizeHumanOfFile(name));
        imageSizes.append(sizeOfFile(name));
    }
}

// imagePath has to be set before classify runs, which uses it for the file system test, the path
// lengths and the keywords.
OSConfig::OSConfig(const QString &dir, const QStringList &files) : imagePath(dir)
{
    registerMetaType();
    classify(files);
}

// Goes over the names twice, because the group of a file such as boot.img depends on whether the
// set is Android, and the name that settles this may come later in the list. A return before the
// end leaves valid false.
void OSConfig::classify(const QStringList &files)
{
    const BoardHardwareInfo &board = runningBoard();
    bool android = false;
    for (const QString &name : files) {
        if (isOneOf(name, {"system.img", "super.img"}))
            android = true;
        else if (startsWithUpper(name, "NO_LOW_FORMAT"))
            noLowFormat = true;
        else if (startsWithUpper(name, "NO_RESIZEFS"))
            noResizeFs = true;
        else if (name == QLatin1String("rocknix_idbloader.img"))
            isRocknix = true;
    }

    // The board's two names are needed to recognise the U-Boot and device tree files of such a
    // set, so without either of them it is given up here, before any sorting.
    if (isRocknix) {
        if (board.RocknixSubDeviceName.isEmpty()) {
            if (debugMode())
                qDebug() << "\t\t!!! skip rocknix" << imagePath << ", because info->RocknixSubDeviceName is empty.";
            return;
        }
        if (board.DTSFileName.isEmpty()) {
            if (debugMode())
                qDebug() << "\t\t!!! skip rocknix" << imagePath << ", because info->DTSFileName is empty.";
            return;
        }
        // A Rocknix set may also hold system.img, which the loop above took for Android; as Linux,
        // that file becomes a root file system image.
        android = false;
    }

    const QString rocknixUboot = board.RocknixSubDeviceName + QLatin1String("_uboot.bin");
    const QString rocknixDtb = board.DTSFileName + QLatin1String(".dtb");
    const bool rockchip = board.isRockchipCPU();

    for (const QString &name : files) {
        if (name == QLatin1String("info.conf"))
            continue;
        // Pictures in an Android set are passed over silently; in a Linux set they reach the debug
        // line for unknown names.
        if (android && isOneOf(getFileExtension(name), {"png", "jpeg", "jpg"}))
            continue;
        if (startsWithUpper(name, "NO_LOW_FORMAT") || startsWithUpper(name, "NO_RESIZEFS"))
            continue;
        if (name == QLatin1String("vellix.conf"))
            continue;

        // Serves only the debug line: an unknown file is left out of the groups but does not make
        // the set invalid.
        bool known = true;
        if (isOneOf(name, {"2ndboot.bin", "bl1-mmcboot.bin"})) {
            (android ? androidLoaderImages : linuxLoaderImages).append(name);
        } else if (name == QLatin1String("idbloader.img")) {
            (android ? androidLoaderImages : linuxLoaderImages).append(name);
            // Kept apart from the group as well, because the UFS check below asks whether the set
            // brought one.
            os_idbloader_img = name;
        } else if (isOneOf(name, {"bootloader", "uboot.img", "trust.img", "fip-loader.img", "fip-secure.img",
                                  "fip-nonsecure.img", "loader-mmc.img", "bl_mon.img", "bootloader.img"})) {
            (android ? androidBootloaderImages : linuxBootloaderImages).append(name);
        } else if (isOneOf(name, {"boot.img", "kernel.img", "resource.img", "dtbo.img"})) {
            (android ? androidKernelImages : linuxKernelImages).append(name);
        } else if (name == QLatin1String("misc.img")) {
            (android ? androidSystemImages : linuxKernelImages).append(name);
        } else if (name == QLatin1String("parameter.txt")) {
            // Counts as the layout only on a Rockchip board; elsewhere a set with no partmap.txt
            // beside it ends up invalid.
            if (rockchip)
                os_partmap_txt = name;
        } else if (name == QLatin1String("partmap.txt")) {
            // With both layout files present on a Rockchip board, the later one in the list is
            // used.
            os_partmap_txt = name;
        } else if (name == QLatin1String("userdata.img")) {
            (android ? androidUserdataImages : linuxUserdataImages).append(name);
        } else if (name == QLatin1String("env.conf")) {
            os_env_conf = name;
        } else if (android) {
            if (name == QLatin1String("cache.img"))
                androidCacheImages.append(name);
            else if (isOneOf(name, {"system.img", "super.img", "recovery.img", "vbmeta.img"}))
                androidSystemImages.append(name);
            else
                known = false;
        } else {
            if (name == QLatin1String("rocknix_idbloader.img")) {
                linuxLoaderImages.append(name);
                os_idbloader_img = name;
            } else if (isOneOf(name, {"boot0_sdcard.fex", "u-boot-sunxi-with-spl.bin", "sunxi-spl.bin"})) {
                linuxLoaderImages.append(name);
            } else if (isOneOf(name, {"boot_package.fex", "u-boot.fex", "u-boot.itb", "MiniLoaderAll.bin"})) {
                linuxBootloaderImages.append(name);
            } else if (name == rocknixUboot) {
                // Grouped with the kernel images, so it is listed, sized and length-checked with
                // them.
                linuxKernelImages.append(name);
                os_rocknix_uboot_bin = name;
            } else if (name == rocknixDtb) {
                // Belongs to no group, so it does not appear in imageFiles; its path is added to
                // the length check separately.
                os_rocknix_dtb = name;
            } else if (isOneOf(name, {"system.img", "rootfs.img"})) {
                linuxRootfsImages.append(name);
                // Appended together with the image, so entry i here describes linuxRootfsImages
                // entry i.
                rootfsFsTypes.append(rootfsType(imagePath + QLatin1Char('/') + name));
            } else if (name == QLatin1String("opt.img")) {
                linuxOptImages.append(name);
            } else if (name == QLatin1String("storage.img")) {
                linuxStorageImages.append(name);
            } else {
                known = false;
            }
        }
        if (!known && debugMode())
            qDebug() << "\t\tTODO: unsupport image name: " << name;
    }

    const char *kind = android ? "android" : "linux";
    if (android) {
        osType = Android;
        title = QStringLiteral("Android");
        icon = QStringLiteral(":/androidos.png");
    } else {
        osType = OtherLinux;
        title = QStringLiteral("Linux");
        icon = QStringLiteral(":/linuxos.png");
    }

    // From here on checks can only clear the flag. They all run even after a failure, so the debug
    // output names every reason and tooLongPath is filled in as well.
    valid = true;
    if (os_partmap_txt.isEmpty()) {
        valid = false;
        if (debugMode())
            qDebug() << "\t\t!!! skip" << kind << imagePath << ", because os_partmap_txt is empty.";
    }
    // On a board with UFS flash and an RK processor, a set needs its own idbloader; unlike for a
    // single image, no built-in one is substituted here.
    if (board.isOnboardFlashUFS() && board.CPUName.toUpper().startsWith(QLatin1String("RK")) &&
        os_idbloader_img.isEmpty()) {
        valid = false;
        if (debugMode())
            qDebug() << "\t\t!!! skip" << kind << imagePath << ", because os_idbloader_img is empty.";
    }
    if (isRocknix) {
        if (os_rocknix_uboot_bin.isEmpty()) {
            valid = false;
            if (debugMode())
                qDebug() << "\t\t!!! skip rocknix" << imagePath << ", because os_rocknix_uboot_bin is empty.";
        }
        if (os_rocknix_dtb.isEmpty()) {
            valid = false;
            if (debugMode())
                qDebug() << "\t\t!!! skip rocknix" << imagePath << ", because os_rocknix_dtb is empty.";
        }
    }

    // Pointers to the member lists, used for the length check and again to fill imageFiles; the
    // order here is the order of the images in the record.
    const QList<const QStringList *> groups =
        android ? QList<const QStringList *>{&androidLoaderImages, &androidBootloaderImages, &androidKernelImages,
                                             &androidCacheImages,  &androidSystemImages,     &androidUserdataImages}
                : QList<const QStringList *>{&linuxLoaderImages, &linuxBootloaderImages, &linuxKernelImages,
                                             &linuxRootfsImages, &linuxUserdataImages,   &linuxOptImages,
                                             &linuxStorageImages};
    // Every file the installation hands to the storage layer by path.
    QStringList stored;
    for (const QStringList *group : groups)
        stored += *group;
    stored << os_partmap_txt << os_env_conf << os_rocknix_dtb;
    // The layout, environment and device tree names may be empty, and an empty name would measure
    // the folder instead of a file.
    for (const QString &name : std::as_const(stored))
        if (!name.isEmpty() && !fitsStoragePath(name, kind))
            valid = false;

    // A refused set keeps its general title and has no image list or sizes; its groups and
    // tooLongPath stay filled.
    if (!valid)
        return;

    // The whole path is searched, so the name of a parent folder counts too.
    const QString lowerPath = imagePath.toLower();
    if (android) {
        if (lowerPath.contains(QLatin1String("openharmony"))) {
            osType = OpenHarmony;
            title = QStringLiteral("OpenHarmony");
            icon = QStringLiteral(":/openharmony.png");
        }
    } else {
        // Every keyword is tested, in table order: the break below leaves only
        // the words of one keyword, so a later matching keyword overrides an
        // earlier one and the last match wins.
        for (const Keyword &k : linuxKeywords) {
            for (const char *word : k.words) {
                // A path with "lubuntu" also contains "ubuntu": the Ubuntu row matches first and
                // the Lubuntu row, further down, then replaces it. A new row whose word contains
                // another row's word must therefore stand below that row.
                if (lowerPath.contains(QLatin1String(word))) {
                    osType = k.type;
                    title = QLatin1String(k.title);
                    icon = QLatin1String(k.icon);
                    break;
                }
            }
        }
    }

    imageFiles.clear();
    for (const QStringList *group : groups)
        imageFiles += *group;

    const QStringList excluded = getExcledeFilesList();
    // Runs backwards, because removeAt shifts the later entries down, and going forwards would
    // skip the one after each removal.
    for (qsizetype i = imageFiles.size() - 1; i >= 0; --i)
        if (excluded.contains(imageFiles.at(i)))
            imageFiles.removeAt(i);

    // Has to follow the removal, or the sizes would no longer line up with the names.
    fillSizes();
    if (android) {
        // Printed in every mode: the scan's log shows what an Android set will write.
        for (qsizetype i = 0; i < imageFiles.size(); ++i)
            qDebug() << "\t\t" << title << " " << i << ": " << imageFiles.at(i);
    }

    // Comes after the title was chosen from the path, so that the settings file has the last word
    // over it.
    reSetTitleFromConfFile(QStringLiteral("info.conf"));
    reSetS5Pxx18KernelVersion();
}

// The record of one file, valid unless a path is too long. Nothing is sorted, so the image groups
// and os_partmap_txt stay empty.
OSConfig::OSConfig(const QString &dir, const QString &file) : rawImageFile(file), imagePath(dir)
{
    registerMetaType();
    const BoardHardwareInfo &board = runningBoard();
    osType = SingleImage;
    valid = true;
    title = file;
    icon = QStringLiteral(":/backup.png");
    // Changes only what is shown; the type stays SingleImage.
    if (file.toLower().contains(QLatin1String("rocknix"))) {
        title = QStringLiteral("ROCKNIX");
        icon = QStringLiteral(":/rocknix.png");
    }

    // For "a.raw" the file "a.raw.conf" is preferred, and info.conf is applied only when that is
    // absent; the two are never combined.
    const QString ownConf = file + QLatin1String(".conf");
    reSetTitleFromConfFile(isRegularFile(imagePath + QLatin1Char('/') + ownConf) ? ownConf
                                                                                 : QStringLiteral("info.conf"));
    reSetS5Pxx18KernelVersion();

    imageFiles.append(file);
    imageSizesHuman.append(sizeHumanOfFile(file));
    imageSizes.append(sizeOfFile(file));
    if (!fitsStoragePath(file, "image"))
        valid = false;

    // disableAutoIdbloader starts out false, so this test must stay below the settings call, which
    // is where it could be turned on.
    if (!disableAutoIdbloader && board.isOnboardFlashUFS() && getCPUNameUpper().startsWith(QLatin1String("RK"))) {
        const QString idb = QStringLiteral("idbloader.img");
        os_idbloader_img = idb;
        // Listed even when the folder has no such file. Each branch below must then add one entry
        // to both size lists to keep them in step with imageFiles.
        imageFiles.append(idb);
        if (isRegularFile(imagePath + QLatin1Char('/') + idb)) {
            imageSizesHuman.append(sizeHumanOfFile(idb));
            imageSizes.append(sizeOfFile(idb));
            if (!fitsStoragePath(idb, "image"))
                valid = false;
        } else {
            // The installation writes the program's own image for the SoC instead.
            const qint64 length = builtin_idbloader_length(getCPUNameUpper().toStdString());
            // An RK3588 gets 331776 bytes from the table; a processor that is not in it gets 0.
            // There is no path to measure here, as no file in the folder is used.
            imageSizesHuman.append(Util::size_human(length));
            imageSizes.append(length);
        }
    }
}
