// The image scan: which directories of the media are visited, which files
// become single-image entries, the order of the list, and the configuration
// file written after the first scan.
#include "screens/osbutton.h"
#include "screens/tosselectwidget.h"

#include "board/boardtype.h"
#include "board/util.h"
#include "shell/globals.h"
#include "shell/mainwidget.h"
#include "shell/vellixconf.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QTextEdit>
#include <QTimer>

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
    if (auto *mw = qobject_cast<TMainWidget *>(gMainWidget); mw && mw->isBackingUp()) {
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
        for (OSButton *b : osButtons) {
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
        if (!QFileInfo::exists(getVellixConfFileName())) {
            QStringList ids;
            for (OSButton *b : osButtons) {
                QString id = osIdOf(b->getOSConfig());
                // Sets on the card are named relative to it; on the USB drive absolute.
                const QString cardPrefix = gSDCardPath + "/";
                if (id.startsWith(cardPrefix))
                    id.remove(cardPrefix);
                ids << id;
            }
            genVellixConf(getVellixConfFileName(), ids.join(", "), QString(), false, "auto", QString(), false, false,
                          false, false);
        }
    }

    if (!userAskedReload) {
        if (autoTaskTimer->isActive())
            autoTaskTimer->stop();
        if (autoTask != 0)
            autoTaskTimer->start(200);
    }

    if (!boardHasOnboardFlash()) {
        captionLabel->setStyleSheet("color:red");
        captionLabel->setText(
            QString("Error: %1 not recognized")
                .arg(gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashType() : QStringLiteral("eMMC Flash")));
    }

    currentIndex = 0;
    // The panel and the console get the main menu only while it is the
    // screen shown; under the detail or backup screen they keep theirs.
    auto *mw = qobject_cast<TMainWidget *>(gMainWidget);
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
    if (level == 0) {
        const QDir top(path);
        bool rootFs = true;
        for (const char *d : {"bin", "dev", "usr", "root", "home"})
            rootFs = rootFs && top.exists(d);
        if (rootFs)
            return;
    }
    if (level >= 3)
        return;

    QStringList names = listNames(path, QDir::Files);
    const QDir dir(path);
    const bool hasLayout = names.contains("partmap.txt") || names.contains("parameter.txt");
    auto addIfFits = [&](OSConfig oc, const QString &what) {
        if (!oc.valid)
            return;
        if (oc.isMatchBoard()) {
            osButtons.append(new OSButton(oc, viewType, this));
        } else if (debugMode()) {
            qDebug() << "\t!!! Skip: " << what << ", this rom is for: " << oc.requireBoards.join(",")
                     << (oc.osType == OSConfig::SingleImage
                             ? QString()
                             : QString(", but board is: %1")
                                   .arg(gCurrentBoardInfo ? gCurrentBoardInfo->CPUName : QString()));
        }
    };
    for (int i = names.size() - 1; i >= 0; --i) {
        const QString name = names.at(i);
        bool single = false;
        if (name.endsWith(".raw") || name.endsWith(".gz"))
            single = true;
        else if (name.endsWith(".img") && name != QLatin1String("idbloader.img") && !hasLayout)
            single = true;
        if (single) {
            names.removeAt(i);
            addIfFits(OSConfig(path, name), path + "/" + name);
        } else if (name.endsWith(".conf") && name != QLatin1String("env.conf")) {
            names.removeAt(i);
        }
    }
    addIfFits(OSConfig(path, names), path);

    for (const QString &sub : listNames(path, QDir::Dirs))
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
    auto *b = dynamic_cast<OSButton *>(sender());
    const int i = osButtons.indexOf(b);
    if (i >= 0)
        currentIndex = i;
    if (b)
        emit osSelected(b->getOSConfig());
}
