// The image scan: which directories of the media are visited, which files
// become single-image entries, the order of the list, and the configuration
// file written after the first scan.
#include "screens/osbutton.h"
#include "screens/tosselectwidget.h"

#include "backup/backupfile.h"
#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/util.h"
#include "catalogue/imagescanrule.h"
#include "screens/onboardflash.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "shell/terminaltext.h"
#include "shell/vellixconf.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QPointer>
#include <QTextEdit>
#include <QTimer>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

namespace
{
// Why the set that -i names is not offered: it is not on a medium the scan
// reads, it is a folder without a layout (its images are each a set of
// their own), or the scan did not take it (another board's, too deep).
QString whyNotOffered(const QString &typed)
{
    const QString resolved = readAutoFlashingImagePathOrRawFile();
    bool onMedium = false;
    for (const QString &medium : {gUDiskPath, gSDCardPath})
        onMedium = onMedium || (resolved.startsWith(medium + QLatin1Char('/')) &&
                                Util::isMountPoint(medium.toLocal8Bit().constData()) == 1);
    const auto quoted = [](const QString &path) { return QLatin1Char('"') + path + QLatin1Char('"'); };
    if (!onMedium)
        return QStringLiteral("Error: not an image set on the TF card or the USB drive: ") + quoted(typed);
    const QDir dir(resolved);
    if (QFileInfo(resolved).isDir() && !dir.exists(QStringLiteral("partmap.txt")) &&
        !dir.exists(QStringLiteral("parameter.txt")))
        return QStringLiteral("Error: not an image set, there is no partmap.txt or parameter.txt in: ") +
               quoted(resolved);
    return QStringLiteral("Error: no image set for this board at: ") + quoted(resolved);
}
} // namespace

void TOSSelectWidget::checkCommandLineSet()
{
    const QString typed = commandLineInstallPath();
    if (commandLineSetChecked || typed.isEmpty())
        return;
    commandLineSetChecked = true;
    for (const OSButton *b : std::as_const(osButtons))
        if (b->isAutoStart())
            return;
    // Nothing would ever start: a script or a factory line waiting for the
    // end must hear why, and not wait for ever.
    const QByteArray why = terminalText(whyNotOffered(typed)).toUtf8();
    fprintf(stdout, "%s\n", why.constData());
    fflush(stdout);
    log2file("%s\n", why.constData());
    if (autoExitConfigured())
        QTimer::singleShot(0, this, [] { QCoreApplication::exit(kNothingToInstallStatus); });
}

bool variantLessThan(OSButton *a, OSButton *b)
{
    return a->getOSConfig().osType < b->getOSConfig().osType;
}

namespace
{

// Quicksort over [start, end): median of three as pivot, parked at the end
// during an in-place partition, then the left part by recursion and the
// right part by iteration. The order of equal entries is what this gives.
void quickSort(QList<OSButton *> &v, int start, int end)
{
    for (;;) {
        const int span = end - start;
        if (span < 2)
            return;
        int last = end - 1;
        int low = start;
        int high = last - 1;
        const int pivot = start + span / 2;
        if (variantLessThan(v[last], v[start]))
            v.swapItemsAt(last, start);
        if (span == 2)
            return;
        if (variantLessThan(v[pivot], v[start]))
            v.swapItemsAt(pivot, start);
        if (variantLessThan(v[last], v[pivot]))
            v.swapItemsAt(last, pivot);
        if (span == 3)
            return;
        v.swapItemsAt(pivot, last);
        while (low < high) {
            while (low < high && variantLessThan(v[low], v[last]))
                ++low;
            while (high > low && variantLessThan(v[last], v[high]))
                --high;
            if (low < high) {
                v.swapItemsAt(low, high);
                ++low;
                --high;
            } else {
                break;
            }
        }
        if (variantLessThan(v[low], v[last]))
            ++low;
        v.swapItemsAt(last, low);
        quickSort(v, start, low);
        start = low + 1;
    }
}

QStringList listNames(const QString &path, QDir::Filters kind)
{
    // Hidden entries and links are left out; QDir's default order is by
    // name, ignoring case.
    return QDir(path).entryList(kind | QDir::NoSymLinks | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
}

// The bytes of a path for the log: printable ASCII as it is, a backslash
// doubled, every other byte as \xHH.
QByteArray escapedBytes(const QByteArray &bytes)
{
    QByteArray out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        if (b == '\\')
            out += "\\\\";
        else if (b >= 0x20 && b < 0x7f)
            out += c;
        else
            out += QByteArray("\\x") + QByteArray::number(b, 16).rightJustified(2, '0');
    }
    return out;
}

// Entries of one directory whose names do not decode in the file system's
// encoding, in the form the listings above give them.
struct UndecodableNames {
    QStringList files;
    QStringList dirs;
};

// A name that does not decode comes out of a listing changed, so nothing of
// that entry can ever be opened: each one the scan would have visited is
// logged, its bytes escaped, for the caller to leave out.
UndecodableNames findUndecodableNames(const QString &path)
{
    UndecodableNames found;
    const QByteArray dirBytes = QFile::encodeName(path);
    DIR *dir = opendir(dirBytes.constData());
    if (!dir)
        return found;
    while (const dirent *entry = readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (isHiddenScanName(name) || !isUndecodableScanName(name))
            continue;
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        QStringList *kind = S_ISREG(st.st_mode) ? &found.files : S_ISDIR(st.st_mode) ? &found.dirs : nullptr;
        if (!kind)
            continue;
        log2file("Skip %s: the name is not valid in the file system's encoding\n",
                 escapedBytes(dirBytes + '/' + name).constData());
        kind->append(QFile::decodeName(name));
    }
    closedir(dir);
    return found;
}

// Drops one listed name for each undecodable one: a valid name that
// decodes alike stays.
void removeEach(QStringList &names, const QStringList &undecodable)
{
    for (const QString &name : undecodable)
        names.removeOne(name);
}

} // namespace

void sortOSButtons(QList<OSButton *> &list)
{
    quickSort(list, 0, list.size());
}

QString TOSSelectWidget::osIdOf(const OSConfig &oc)
{
    if (oc.osType == OSConfig::SingleImage)
        return (oc.imagePath + QDir::separator() + oc.rawImageFile).simplified();
    return oc.imagePath.simplified();
}

void TOSSelectWidget::reloadImageFiles_Func()
{
    // While a backup writes its raw file, a scan would offer the half-written
    // file as an image to install; the scan waits for its end.
    if (TMainWidget *mw = mainWidget(); mw && mw->isBackingUp()) {
        if (debugMode())
            qDebug() << "backup in progress, rescan after it";
        reloadTimer->start(1000);
        return;
    }
    for (OSButton *b : osButtons) {
        disconnect(b, &QAbstractButton::clicked, this, &TOSSelectWidget::osButtonsClicked);
        delete b;
    }
    osButtons.clear();

    for (const QString &medium : {gUDiskPath, gSDCardPath}) {
        // A pulled drive's mount still in place offers nothing: its sets are gone.
        if (medium == gUDiskPath && udiskMountIsStale())
            continue;
        if (Util::isMountPoint(medium.toLocal8Bit().constData()) == 1)
            loadImageFromPath(medium, 0);
        else if (debugMode())
            qDebug() << medium << "isnot mountpoint";
    }

    if (osButtons.isEmpty()) {
        showDetails(helpView, noImageHelpText(), ":/sdcardfiles.png");
        helpView->show();
        captionLabel->clear();
        captionLabel->hide();
    } else {
        sortOSButtons(osButtons);
        if (gCurrentBoardInfo && !gCurrentBoardInfo->RecommendedOSDir.isEmpty())
            reSortOSListByRecommendedOS(gCurrentBoardInfo->RecommendedOSDir);
        for (OSButton *b : std::as_const(osButtons)) {
            b->show();
            connect(b, &QAbstractButton::clicked, this, &TOSSelectWidget::osButtonsClicked);
        }
        updateAutoFlashingFlag();
        helpView->hide();
        captionLabel->setText("Select an OS:");
        captionLabel->show();
        for (OSButton *b : osButtons) {
            if (b->isAutoStart()) {
                autoTask = 1;
                break;
            }
        }
        // Written only where it may be: never into the card's bare mount point.
        if (const QString conf = writableVellixConfFileName(); !conf.isEmpty() && !QFileInfo::exists(conf)) {
            QStringList ids;
            for (OSButton *b : osButtons) {
                QString id = osIdOf(b->getOSConfig());
                // Sets on the card are named relative to it; on the USB drive absolute.
                const QString cardPrefix = gSDCardPath + "/";
                if (id.startsWith(cardPrefix))
                    id.remove(cardPrefix);
                ids << id;
            }
            genVellixConf(conf, ids.join(", "), QString(), false, "auto", QString(), false, false, false, false);
        }
    }

    if (!userAskedReload) {
        if (autoTaskTimer->isActive())
            autoTaskTimer->stop();
        if (autoTask != 0)
            autoTaskTimer->start(200);
    }

    updateFlashCaption();
    checkCommandLineSet();

    currentIndex = 0;
    // The panel and the console get the main menu only while it is the
    // screen shown; under the detail or backup screen they keep theirs.
    TMainWidget *mw = mainWidget();
    if (!mw || mw->isOSSelectionShown()) {
        updateUSBLCDDisplay();
        updateConsoldIrozovo();
    } else {
        mw->osListRenewedUnderDetail();
    }
    relayoutUI(width(), height());
}

void TOSSelectWidget::loadImageFromPath(const QString &path, int level)
{
    if (level == 0 && imageScanSkipsMedium(path))
        return;
    if (level >= kImageScanLevels)
        return;
    // What a killed backup left is never listed (a hidden name), and goes.
    removeUnfinishedBackups(path);

    const UndecodableNames undecodable = findUndecodableNames(path);
    QStringList names = listNames(path, QDir::Files);
    removeEach(names, undecodable.files);
    const QDir dir(path);
    const bool hasLayout = names.contains("partmap.txt") || names.contains("parameter.txt");
    auto addIfFits = [&](OSConfig oc, const QString &what) {
        if (imageScanOffers(oc)) {
            osButtons.append(new OSButton(oc, viewType, listPanel));
        } else if (oc.valid && debugMode()) {
            qDebug() << "\t!!! Skip: " << what << ", this rom is for: " << oc.requireBoards.join(",")
                     << (oc.osType == OSConfig::SingleImage
                             ? QString()
                             : QString(", but board is: %1")
                                   .arg(gCurrentBoardInfo ? gCurrentBoardInfo->CPUName : QString()));
        }
    };
    for (int i = names.size() - 1; i >= 0; --i) {
        const QString name = names.at(i);
        if (isSingleImageName(name, hasLayout)) {
            names.removeAt(i);
            addIfFits(OSConfig(path, name), path + "/" + name);
        } else if (name.endsWith(".conf") && name != QLatin1String("env.conf")) {
            names.removeAt(i);
        }
    }
    addIfFits(OSConfig(path, names), path);

    QStringList subs = listNames(path, QDir::Dirs);
    removeEach(subs, undecodable.dirs);
    for (const QString &sub : std::as_const(subs))
        loadImageFromPath(path + "/" + sub, level + 1);
}

void TOSSelectWidget::reSortOSListByRecommendedOS(const QString &dir)
{
    if (osButtons.size() < 2)
        return;
    for (int i = 0; i < osButtons.size(); ++i) {
        QString imageDir = osButtons.at(i)->getOSConfig().imagePath;
        while (imageDir.endsWith('/') || imageDir.endsWith('\\'))
            imageDir.chop(1);
        if (imageDir.endsWith("/" + dir)) {
            osButtons.move(i, 0);
            return;
        }
    }
}

int TOSSelectWidget::indexOfOS(const OSConfig &oc) const
{
    const QString id = osIdOf(oc);
    for (int i = 0; i < osButtons.size(); ++i)
        if (osIdOf(osButtons.at(i)->getOSConfig()) == id)
            return i;
    return -1;
}

void TOSSelectWidget::osButtonsClicked()
{
    // A tap on the list reaches its button from inside the list's drag
    // gesture: the toolkit holds the press back to tell a tap from a drag
    // and hands both press and release to the button from within its
    // gesture handling. A pick hides this screen and replaces the detail
    // screen's pages, whose summary log has a drag gesture of its own;
    // deleting that in the middle of the gesture handling leaves the
    // toolkit's gesture records pointing at nothing. The pick is acted on
    // once the tap has been dealt with.
    const QPointer<OSButton> b = dynamic_cast<OSButton *>(sender());
    if (!b)
        return;
    QTimer::singleShot(0, this, [this, b] {
        if (!b)
            return; // gone with a rescan in the meantime
        const int i = osButtons.indexOf(b.data());
        if (i >= 0)
            currentIndex = i;
        emit osSelected(b->getOSConfig());
    });
}
