// Every screen of the install flow, the device and script dialogs and the
// backup page, at the display sizes in use and with the longest texts the
// media and the installer give them: each visible text, as drawn with its
// font, lies inside its rectangle (shortened with an ellipsis where it had
// to be), no two texts overlap, and none shrinks below a readable size.
// A picture of each screen at each size goes to <build>/pictures/.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "backup/myinputdialog.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/udiskstatus.h"
#include "engine/install/sdupdatethreadevent.h"
#include "engine/install/sdupdatethread.h"
#include "screens/installationrun.h"
#include "screens/deviceselectdialog.h"
#include "screens/osbutton.h"
#include "screens/targetdevicebutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/textfit.h"
#include "screens/tosselectwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "shell/runscriptdialog.h"
#include "tests/screens/install_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QStyleOptionButton>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

using screentest::Board;

namespace
{
// A text of exactly n characters that starts with the given words.
QString ofLength(const QString &start, int n)
{
    QString text = start;
    while (text.size() < n)
        text += QStringLiteral(" and more words");
    return text.left(n);
}

const QString kTitle = ofLength(QStringLiteral("A very long image set title that keeps growing"), 120);
const QString kVersion = ofLength(QStringLiteral("2024.01.31-rc1-build-1234567890-abcdef"), 40);

// A deep path of 200 characters below the USB drive, ending in its file.
QString deepPath(const QString &file)
{
    QString dirs = QStringLiteral("/mnt/udisk/");
    while (dirs.size() < 200 - 1 - file.size())
        dirs += QStringLiteral("ddd");
    return dirs.left(200 - 1 - file.size()) + QLatin1Char('/') + file;
}

const QString kImage = deepPath(QStringLiteral("rootfs.img"));
const QString kFourLineError = QStringLiteral("File too big: %1.\nThe image needs 31.3 GB, the target holds 29.1 GB.\n"
                                              "Nothing was written to the target.\nChoose a larger target device.")
                                   .arg(kImage);

// What one visible text occupies, in the coordinates of the checked window.
struct Ink {
    QRect rect;
    QString text;
};

QString describe(const QWidget *w, const QString &text)
{
    return QStringLiteral("%1 \"%2\"").arg(QLatin1String(w->metaObject()->className()), text.left(60));
}

QRect inRoot(const QWidget *root, const QWidget *w, const QRect &r)
{
    return r.translated(w->mapTo(root, QPoint(0, 0)));
}

// The part of the widget that shows: its rectangle cut by every parent's.
QRect visiblePart(const QWidget *root, const QWidget *w)
{
    if (w == root)
        return root->rect();
    QRect clip = inRoot(root, w, w->rect());
    for (const QWidget *p = w->parentWidget(); p && p != root; p = p->parentWidget())
        clip &= inRoot(root, p, p->rect());
    return clip & root->rect();
}

QStyleOptionButton buttonOption(const QAbstractButton *b)
{
    QStyleOptionButton option;
    option.initFrom(b);
    option.text = b->text();
    option.icon = b->icon();
    option.iconSize = b->iconSize();
    return option;
}

// How a widget that is not one of our own draws its text.
QList<DrawnText> standardTexts(const QWidget *w)
{
    if (auto *label = qobject_cast<const QLabel *>(w)) {
        if (label->text().isEmpty())
            return {};
        const int m = label->margin();
        const int wrap = label->wordWrap() ? int(Qt::TextWordWrap) : 0;
        return {{label->contentsRect().adjusted(m, m, -m, -m), int(label->alignment()) | wrap, label->font(),
                 label->text()}};
    }
    if (auto *box = qobject_cast<const QCheckBox *>(w)) {
        const QStyleOptionButton option = buttonOption(box);
        return {{box->style()->subElementRect(QStyle::SE_CheckBoxContents, &option, box),
                 Qt::AlignLeft | Qt::AlignVCenter, box->font(), box->text()}};
    }
    if (auto *button = qobject_cast<const QPushButton *>(w)) {
        if (button->text().isEmpty())
            return {};
        const QStyleOptionButton option = buttonOption(button);
        return {{button->style()->subElementRect(QStyle::SE_PushButtonContents, &option, button), Qt::AlignCenter,
                 button->font(), button->text()}};
    }
    return {};
}

// Where the text's glyphs land. For one line, the height is that of the
// glyphs themselves: the font's line box may reach past a low rectangle
// without cutting anything.
QRect inkOf(const DrawnText &piece)
{
    const QFontMetrics fm(piece.font);
    QRect box = fm.boundingRect(piece.rect, piece.flags, piece.text);
    const bool oneLine = !piece.text.contains(QLatin1Char('\n')) &&
                         (!(piece.flags & Qt::TextWordWrap) || fm.horizontalAdvance(piece.text) <= piece.rect.width());
    if (oneLine) {
        const QRect glyphs = fm.tightBoundingRect(piece.text);
        const int baseline = box.top() + fm.ascent();
        box.setTop(baseline + glyphs.top());
        box.setBottom(baseline + glyphs.bottom());
    }
    return box;
}

// Checks every visible text of the window; returns the faults found.
QStringList checkTexts(QWidget *root)
{
    QStringList faults;
    QList<Ink> inks;
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(root);
    for (QWidget *w : std::as_const(widgets)) {
        if (w != root && !w->isVisibleTo(root))
            continue;
        QList<DrawnText> pieces;
        if (auto *own = dynamic_cast<TextDrawing *>(w)) {
            pieces = own->drawnTexts();
        } else {
            pieces = standardTexts(w);
            auto *button = qobject_cast<QAbstractButton *>(w);
            if (pieces.isEmpty() && button && !button->text().isEmpty() && !qobject_cast<QPushButton *>(w))
                faults << describe(w, button->text()) + " draws a text without telling where";
        }
        const QRect shown = visiblePart(root, w);
        for (const DrawnText &piece : std::as_const(pieces)) {
            const QRect ink = inkOf(piece);
            if (!piece.rect.contains(ink))
                faults << describe(w, piece.text) + QStringLiteral(" runs out of its rectangle (%1 wide, %2 high in "
                                                                   "%3 x %4)")
                                                        .arg(ink.width())
                                                        .arg(ink.height())
                                                        .arg(piece.rect.width())
                                                        .arg(piece.rect.height());
            else if (!shown.contains(inRoot(root, w, ink)))
                faults << describe(w, piece.text) + " is cut by the edge of its widget or window";
            if (QFontInfo(piece.font).pointSizeF() < kSmallestReadablePointSize - 0.01)
                faults << describe(w, piece.text) +
                              QStringLiteral(" is too small to read (%1 pt)").arg(QFontInfo(piece.font).pointSizeF());
            inks << Ink{inRoot(root, w, ink), piece.text};
        }
        // A device button must say which role it stands for.
        if (auto *device = qobject_cast<TargetDeviceButton *>(w)) {
            if (!device->title.isEmpty() && (pieces.isEmpty() || !pieces.first().text.startsWith(device->title)))
                faults << describe(w, pieces.isEmpty() ? QString() : pieces.first().text) + " lost its role word " +
                              device->title;
        }
    }
    for (int i = 0; i < inks.size(); ++i)
        for (int j = i + 1; j < inks.size(); ++j)
            if (inks[i].rect.intersects(inks[j].rect))
                faults << QStringLiteral("\"%1\" overlaps \"%2\"").arg(inks[i].text.left(40), inks[j].text.left(40));
    return faults;
}

// Writes a set on the installer card with its title and version.
void titledSet(const Board &board, const std::string &dir, const QString &title, const QString &version)
{
    Board::put(board.card(dir + "/partmap.txt"));
    Board::put(board.card(dir + "/info.conf"), "title=" + title.toStdString() + "\n" +
                                                   (version.isEmpty() ? "" : "version=" + version.toStdString()) +
                                                   "\n");
}

SDUpdateThreadEvent installEvent(const QString &image, const QString &error)
{
    SDUpdateThreadEvent e;
    e.percent = 40;
    e.stepIndex = 1;
    e.stepCount = 1;
    e.imageFile = image;
    e.isError = !error.isEmpty();
    e.errorMessage = error;
    return e;
}

// Everything the screens need, built once; each screen is brought into its
// state and sized by its entry in the table below.
struct Screens {
    Screens()
    {
        QApplication::setFont(QFont(QStringLiteral("Droid Sans Fallback"), 12)); // as the program does at start-up
        installtest::partitions(board.root, {{"mmcblk2", 30 << 20}});
        titledSet(board, "long-both", kTitle, kVersion);
        titledSet(board, "long-title", kTitle, QStringLiteral("20240131"));
        titledSet(board, "long-version", QStringLiteral("Debian"), kVersion);
        split = installtest::makeSet(
            board.udisk("split"),
            {{"parameter.txt", "CMDLINE: x"}, {"dtbo.img", "d"}, {"boot.img", "b"}, {"rootfs.img", "r"}});
        split.os_partmap_txt = QStringLiteral("parameter.txt");
        split.osType = OSConfig::Debian;
        split.title = kTitle;
        split.version = kVersion;
        savedFlashSize = gOnboardFlashSize;
        gOnboardFlashSize = 30 << 20;
        tools.add("resize2fs");
        tools.add("fw_setenv");
    }
    ~Screens()
    {
        gOnboardFlashSize = savedFlashSize;
        gUdiskStatus.reCalcUdiskStatus();
        QApplication::setFont(savedFont);
    }

    QWidget *osSelect(int viewType, QSize size)
    {
        if (!window || viewType != shownView) {
            Board::put(board.confFile(), std::string("[UI]\nosListViewType=") +
                                             (viewType == OSButton::ICON_STYLE ? "icon" : "list") +
                                             "\nwelcomeMessage=" + kTitle.toStdString() + "\n");
            window = &board.start();
            shownView = viewType;
        }
        window->resize(size);
        window->show();
        Board::settle(50);
        return window;
    }

    // The install detail screen is never shown: showing its progress page
    // would start the installation.
    TDownloadDetailWidget *detail(QSize size)
    {
        install = std::make_unique<TDownloadDetailWidget>();
        install->resize(size);
        install->loadUIForOS(split, false);
        // A drive whose product text is as long as the dialog takes it.
        install->previewWidget->systemDeviceButton->setDev(
            TargetDevice{4, "sda", QStringLiteral("Ultra Flash Dri...")});
        return install.get();
    }
    // The page's run started as showing the page starts it, onto no device,
    // so that the events below are taken as from a run that writes.
    void startWritingNothing()
    {
        const TargetDevice none{TargetDevice::NullDevice, "null", ""};
        install->progressWidget->targetDeviceChanged(none, none);
        InstallationRun *run = install->progressWidget->run();
        EXPECT_TRUE(run->start(false, false, {}));
        run->thread()->wait();
    }
    TDownloadDetailWidget *progress(QSize size, const QString &error)
    {
        detail(size);
        install->nextButtonClicked();
        startWritingNothing();
        SDUpdateThreadEvent writing = installEvent(kImage, QString());
        install->handleProgressEvent(&writing);
        if (!error.isEmpty()) {
            SDUpdateThreadEvent failed = installEvent(kImage, error);
            install->handleProgressEvent(&failed);
        }
        return install.get();
    }

    // The completion after writing to the onboard flash: its longest text.
    TDownloadDetailWidget *done(QSize size)
    {
        detail(size);
        install->nextButtonClicked();
        startWritingNothing();
        SDUpdateFinishThreadEvent finish;
        finish.bootDevice = finish.systemDevice = TargetDevice{TargetDevice::OnboardEMMC, "mmcblk2", QString()};
        install->handleFinishEvent(&finish);
        EXPECT_TRUE(QTest::qWaitFor([this] { return install->progressWidget->run()->hasEnded(); }, 20000));
        return install.get();
    }

    QWidget *deviceDialog(QSize size)
    {
        dialog.reset(); // a child of the parent below
        parent = std::make_unique<QWidget>();
        parent->resize(size.width() - 10, size.height() - 73);
        dialog = std::make_unique<DeviceSelectDialog>(parent.get(), 1, TargetDevice{1, "mmcblk2", QString()},
                                                      split.imagePath);
        dialog->adjustSize();
        return dialog.get();
    }

    BackupRestoreModeMainWidget *backup(QSize size)
    {
        gUdiskStatus.exists = gUdiskStatus.mounted = gUdiskStatus.hasPartition1 = true;
        gUdiskStatus.readOnly = false;
        qstrcpy(gUdiskStatus.fsType, "vfat");
        page = std::make_unique<BackupRestoreModeMainWidget>();
        page->resize(size);
        page->selectorWidget->usbDiskButtonClickedSlot();
        return page.get();
    }
    QWidget *naming(QSize size)
    {
        backup(size);
        page->backupButtonClicked();
        MyInputDialog *name = page->findChild<MyInputDialog *>();
        name->setTextValue(kImage);
        name->show(); // as its timer does; it builds its layout then
        return name;
    }
    QWidget *backingUp(QSize size, const QString &error)
    {
        backup(size);
        page->selectorWidget->hide();
        page->progressWidget->show();
        page->titleLabel->setText(QStringLiteral("Backing up eMMC Flash to USB disk ..."));
        page->progressWidget->prepareUIToTransfer(QStringLiteral("Backing up eMMC Flash to ") + kImage, 1 << 30);
        if (!error.isEmpty()) {
            OnboardFlashBackupAndRestoreThreadEvent failed;
            failed.isError = true;
            failed.message = error;
            page->handleProgressEvent(&failed);
        }
        return page.get();
    }

    QWidget *scriptDialog(QSize size, const QString &title)
    {
        script = std::make_unique<RunScriptDialog>(QStringLiteral("Formatting USB Drive"), QStringLiteral("/none"),
                                                   QStringLiteral("/bin/bash"));
        // The result texts replace the caller's title when the script ends.
        if (!title.isEmpty())
            script->findChild<QLabel *>()->setText(title);
        script->resize(size);
        return script.get();
    }

    Board board{"Kelvra-W8L-LTS"};
    testsupport::FakeTools tools; // the end-of-install commands
    OSConfig split;
    TMainWidget *window = nullptr;
    int shownView = 0;
    std::unique_ptr<TDownloadDetailWidget> install;
    std::unique_ptr<QWidget> parent;
    std::unique_ptr<DeviceSelectDialog> dialog;
    std::unique_ptr<BackupRestoreModeMainWidget> page;
    std::unique_ptr<RunScriptDialog> script;
    qint64 savedFlashSize;
    QFont savedFont = QApplication::font();
};
} // namespace

TEST(ScreenTexts, FitAtEverySizeWithTheLongestTexts)
{
    Screens s;
    const struct {
        const char *name;
        std::function<QWidget *(QSize)> show;
    } screens[] = {
        {"osselect-list", [&](QSize z) { return s.osSelect(OSButton::LIST_STYLE, z); }},
        {"osselect-icon", [&](QSize z) { return s.osSelect(OSButton::ICON_STYLE, z); }},
        {"summary", [&](QSize z) { return s.detail(z); }},
        {"devicedialog", [&](QSize z) { return s.deviceDialog(z); }},
        {"progress-writing", [&](QSize z) { return s.progress(z, QString()); }},
        {"progress-error", [&](QSize z) { return s.progress(z, kFourLineError); }},
        {"progress-done", [&](QSize z) { return s.done(z); }},
        {"backup-selector", [&](QSize z) { return s.backup(z); }},
        {"backup-naming", [&](QSize z) { return s.naming(z); }},
        {"backup-running", [&](QSize z) { return s.backingUp(z, QString()); }},
        {"backup-error", [&](QSize z) { return s.backingUp(z, kFourLineError); }},
        {"scriptdialog", [&](QSize z) { return s.scriptDialog(z, QString()); }},
        {"scriptdialog-done", [&](QSize z) { return s.scriptDialog(z, "Operation Successfully Completed"); }},
    };
    const QSize sizes[] = {{800, 480}, {1024, 600}, {1280, 720}, {1920, 1080}, {480, 800}};
    const QString dir = QStringLiteral(VELLIX_BINARY_DIR "/pictures");
    QDir().mkpath(dir);
    for (const auto &screen : screens) {
        for (const QSize size : sizes) {
            const QString name = QStringLiteral("texts-%1-%2x%3").arg(screen.name).arg(size.width()).arg(size.height());
            SCOPED_TRACE(name.toStdString());
            QWidget *root = screen.show(size);
            ASSERT_NE(root, nullptr);
            // Grabbing delivers the pending resizes, so the layouts are in place.
            QPixmap picture = root->grab();
            if (root->layout())
                root->layout()->activate();
            picture = root->grab();
            EXPECT_TRUE(picture.save(dir + "/" + name + ".png"));
            const QStringList faults = checkTexts(root);
            EXPECT_TRUE(faults.isEmpty()) << faults.join("\n").toStdString();
        }
    }
}
