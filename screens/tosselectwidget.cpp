/*
 * Runs the screen on which an image is chosen: a title that fits its own font, a menu, a scrolling
 * list of buttons or a help text in its place, and a status bar and USB icon painted straight onto
 * the widget. The constructor builds the children, starts the media watcher and lays everything
 * out once; reloads then go through a single-shot timer. relayoutUI derives the geometry from a
 * width and height, and runs again on a resize or when the periodic tick finds that the status
 * bar's height has changed. Layout and painting both take the bar's contents from statusBarFields,
 * so they measure the same texts.
 */
#include "screens/tosselectwidget.h"

#include "board/boardtype.h"
#include "board/log2file.h"
#include "board/udiskstatus.h"
#include "board/util.h"
#include "screens/iconbutton.h"
#include "screens/mediawatcher.h"
#include "screens/onboardflash.h"
#include "screens/osbutton.h"
#include "screens/osselectlayout.h"
#include "screens/statusbarlayout.h"
#include "screens/osselectmenus.h"
#include "screens/touchscroll.h"
#include "board/globals.h"
#include "shell/systemcommand.h"
#include "shell/messagebox.h"

#include <QAction>
#include <QApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QFontInfo>
#include <QImage>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

namespace
{

// Where the no-image help sends the user for image files, a build setting.
const char *kImageDownloadSite = VELLIX_IMAGE_SITE;

// The title label reaches to 85 pixels from the right edge, the USB icon
// starts 114 from it: the title's text ends a few pixels before the icon.
constexpr int kTitleIconReserve = 114 - 85 + 6;

} // namespace

// ---- the title line

AutoZoomLabel::~AutoZoomLabel() = default;

void AutoZoomLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    layout();
}

// The area the text may fill: the contents rectangle less the margin, then less an indent on the
// sides the text is aligned to. With a frame and no indent set, half the width of an "x" in the
// current font counts, so an "x" of 20 pixels and no margin moves a left-aligned text by 10. With
// neither margin nor frame the contents rectangle comes back unchanged.
QRect AutoZoomLabel::documentRect() const
{
    QRect cr = contentsRect();
    const int mg = margin();
    cr.adjust(mg, mg, -mg, -mg);
    int m = mg;
    if (indent() < 0 && frameWidth())
        m = fontMetrics().horizontalAdvance(QLatin1Char('x')) / 2 - mg;
    if (m >= 1) {
        const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
        if (align & Qt::AlignLeft)
            cr.setLeft(cr.left() + m);
        if (align & Qt::AlignRight)
            cr.setRight(cr.right() - m);
        if (align & Qt::AlignTop)
            cr.setTop(cr.top() + m);
        if (align & Qt::AlignBottom)
            cr.setBottom(cr.bottom() - m);
    }
    return cr;
}

// Searches for the font size point by point from the present one. The first test fixes the
// direction for the whole search: a size that fits only grows, one that does not only shrinks.
// From 18, with 20 the last that fits, it tries 19, 20 and 21 and keeps 20; from 36 it stops at
// the first smaller size that fits.
void AutoZoomLabel::layout()
{
    if (text().isEmpty())
        return; // nothing to measure: it would grow without end
    const QRect r = documentRect();
    QFont f = font();
    // Measured as it is drawn: one line.
    auto fitsAt = [&](int size) {
        f.setPointSize(size);
        const QRect used = QFontMetrics(f).boundingRect(r, int(alignment()), text());
        return used.height() <= r.height() && used.width() <= r.width();
    };
    // A font set in pixels reports a point size of -1, so the search then starts at the smallest
    // readable size.
    int p = qMax(font().pointSize(), kSmallestReadablePointSize);
    const int d = fitsAt(p) ? 1 : -1;
    for (;;) {
        // Shrinking ends at the smallest readable size even when the text still does not fit
        // there; growing passes this test, also from that size.
        if (p <= kSmallestReadablePointSize && d < 0) {
            qDebug() << "Font cannot be made smaller!";
            break;
        }
        const int q = p + d;
        const bool fits = fitsAt(q);
        if (d > 0) {
            if (!fits)
                break; // p was the last size that fitted
            p = q;
        } else {
            p = q;
            if (fits)
                break;
        }
    }
    // The test changes f, which after growing still holds the size that did not fit, so the chosen
    // one is set again.
    f.setPointSize(p);
    setFont(f);
}

// ---- the screen

TOSSelectWidget::TOSSelectWidget(QWidget *parent) : QWidget(parent)
{
    menus = std::make_unique<OSSelectMenus>(*this);
    viewType = OSButton::LIST_STYLE;
    // The word is lower-cased because setViewTypeFrom compares exactly; with the variable unset or
    // holding another word, the list style set above stays.
    setViewTypeFrom(qEnvironmentVariable("VELLIX_VIEWTYPE").toLower(), "VELLIX_VIEWTYPE");
    udiskPixmap = QPixmap(":/udisk.png");
    udiskNoPartitionPixmap = QPixmap(":/udisk-no-partition.png");

    // The timers have no parent and live as long as the program.
    autoTaskTimer = new QTimer();
    autoTaskTimer->setSingleShot(true);
    connect(autoTaskTimer, &QTimer::timeout, this, &TOSSelectWidget::autoTaskTimerTimeout);
    keepAliveTimer = new QTimer();
    connect(keepAliveTimer, &QTimer::timeout, this, &TOSSelectWidget::onKeepAlive);
    keepAliveTimer->start(1500);
    reloadTimer = new QTimer();
    reloadTimer->setSingleShot(true);
    connect(reloadTimer, &QTimer::timeout, this, &TOSSelectWidget::reloadImageFiles_Func);

    welcomeLabel = new AutoZoomLabel(welcomeMessage, this);
    QFont titleFont = welcomeLabel->font();
    titleFont.setPointSize(36);
    // Only the size from which the label's own fitting starts; its resize handler replaces it.
    welcomeLabel->setFont(titleFont);
    // The title stops before the USB drive's icon, which is drawn under
    // its right end.
    welcomeLabel->setContentsMargins(0, 0, kTitleIconReserve, 0);
    captionLabel = new QLabel(this);
    helpView = new QTextEdit(this);
    helpView->setReadOnly(true);
    helpView->setFrameStyle(QFrame::NoFrame);
    helpView->setStyleSheet("background-color:rgb(255,255,255); font-size:12pt");
    makeTouchScrollable(helpView);
    listArea = new QScrollArea(this);
    listArea->setFrameStyle(QFrame::NoFrame);
    listArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    listPanel = new QWidget;
    listArea->setWidget(listPanel);
    // The screen's own background shows through.
    listArea->viewport()->setAutoFillBackground(false);
    // This has to come after setWidget, which switches the panel's background filling on.
    listPanel->setAutoFillBackground(false);
    makeTouchScrollable(listArea);
    menuButton = new IconButton(":/icon_menu.png", this);
    reAddMenuButtonActions();

    for (const QString &dir : {gSDCardPath, gUDiskPath}) {
        if (!QFileInfo(dir).isDir())
            CreateDir(dir);
    }

    // The signals are connected before mountAtStartup, so that a job that finishes early is still
    // heard.
    media = new MediaWatcher(this);
    connect(media, &MediaWatcher::mountJobFinished, this, &TOSSelectWidget::mountMediaFinishAtStartup);
    connect(media, &MediaWatcher::hotplugReadable, this, &TOSSelectWidget::dataReceivedFromHotPlug);
    connect(media, &MediaWatcher::usbCheckDue, this, &TOSSelectWidget::timerToCheckUSBDeviceTimeout);
    media->mountAtStartup();

    const QScreen *screen = QGuiApplication::primaryScreen();
    const QRect geometry = screen ? screen->geometry() : QRect(0, 0, 800, 480);
    relayoutUI(geometry.width(), geometry.height());

    // With no mount job to wait for, the first load starts from the event loop, once the
    // constructor has returned. The settings are applied before the reload is requested.
    if (media->pendingMounts() == 0) {
        QTimer::singleShot(1, this, [this] {
            reinitUIByVellixConfig();
            reloadImageFiles();
        });
    }
}

TOSSelectWidget::~TOSSelectWidget()
{
    // These timers have no parent to delete them. The watcher has one, but deleting it by hand
    // takes it out of the widget's children, so it is not deleted twice.
    for (QTimer *t : {keepAliveTimer, autoTaskTimer, reloadTimer})
        delete t;
    // The media watcher ends now, while the screen is whole: it waits for
    // the mount jobs and closes the uevent socket.
    delete media;
}

void TOSSelectWidget::setViewTypeFrom(const QString &word, const char *cause)
{
    if (word == QLatin1String("icon")) {
        viewType = OSButton::ICON_STYLE;
        log2file("set to ICON_STYLE cause %s\n", cause);
    } else if (word == QLatin1String("list")) {
        viewType = OSButton::LIST_STYLE;
        log2file("set to LIST_STYLE cause %s\n", cause);
    }
}

// The reload runs when control is back in the event loop, so several requests made in one go end
// in a single reload.
void TOSSelectWidget::reloadImageFiles()
{
    if (reloadTimer->isActive())
        reloadTimer->stop();
    reloadTimer->start(0);
}

void TOSSelectWidget::onActionReloadImages()
{
    userAskedReload = true;
    reloadImageFiles();
}

void TOSSelectWidget::onActionPoweroff()
{
    runSystemCommand("poweroff");
}

void TOSSelectWidget::onActionReboot()
{
    runSystemCommand("reboot");
}

void TOSSelectWidget::onActionQuit()
{
    TMessageBox::inform(this, "Message", "Please press Alt-F2 to login from tty2.");
    QApplication::quit();
}

void TOSSelectWidget::quitButtonClicked()
{
    QApplication::quit();
}

void TOSSelectWidget::usbMediaMountStatusChanged() {}

void TOSSelectWidget::resizeEvent(QResizeEvent *)
{
    relayoutUI(width(), height());
}

// Takes the size as arguments because the constructor lays out for the screen before the widget
// has that size. Font sizes are computed from fixed bases times the scale, not from the present
// fonts, so that repeated calls do not add up.
void TOSSelectWidget::relayoutUI(int w, int h)
{
    // The title, the menu button, the caption and the list's top grow with
    // a larger panel, as the status bar does: the lengths are those of the
    // 800 by 480 one.
    const qreal scale = panelScale(w, h);
    const auto px = [scale](int pixels) { return scaledPixels(pixels, scale); };
    // Kept so that onKeepAlive can tell when the bar needs another height than the list was placed
    // for.
    laidOutStatusBarHeight = statusBarHeight(w, h);
    // The margin goes first, because the resize that follows from setGeometry fits the title to
    // the contents rectangle. On an 800 pixel wide panel the label ends at 715 and its text at
    // 680, six pixels before the icon at 686.
    welcomeLabel->setContentsMargins(0, 0, px(kTitleIconReserve), 0);
    welcomeLabel->setGeometry(5, 5, w - px(90), px(80));
    menuButton->setGeometry(w - px(77), px(13), px(64), px(64));
    QFont captionFont = captionLabel->font();
    // QFontInfo gives a size in points even where the application's font is set in pixels.
    captionFont.setPointSizeF(QFontInfo(QApplication::font()).pointSizeF() * scale);
    captionLabel->setFont(captionFont);
    const int n = osButtons.size();
    // Without entries the help text takes the list's place; at 480 pixels of height it reaches
    // from 90 to 350.
    if (n == 0) {
        listArea->hide();
        scaleStyleSheet(helpView, scale);
        helpView->setGeometry(5, px(90), w - 10, h - px(220));
        return;
    }
    OSListRoom room;
    room.width = w;
    room.height = h;
    // The extra 35 pixels keep the list clear of the version line, which is drawn above the bar.
    room.bottom = hideStatusBar ? h : h - laidOutStatusBarHeight - px(35);
    room.oneColumn = width() <= height();
    room.scale = scale;
    const OSListPlaces places = placeOSList(viewType, n, room);
    captionLabel->setGeometry(places.caption);
    for (int i = 0; i < n; ++i) {
        OSButton *b = osButtons.at(i);
        QFont buttonFont = b->font();
        buttonFont.setPointSizeF(MyButton::kPointSize * scale);
        b->setFont(buttonFont);
        b->setGeometry(places.entries.at(i));
        if (debugMode()) {
            // The entries are placed relative to the panel inside the scroll area; adding the
            // view's top gives the height on the screen while the list is not scrolled.
            const QRect g = places.entries.at(i).translated(0, places.view.top());
            qDebug() << "set button geometry " << i << g.x() << g.y() << g.width() << g.height()
                     << ", visible: " << (b->isVisible() ? "true" : "false");
        }
    }
    // One font for every title of the list, so that they read alike: the
    // largest, down to the readable size, at which every title is whole
    // below its icon; where none is, the icons give the titles room; titles
    // still too long then are cut at their ends.
    QFont largest = osButtons.first()->font();
    largest.setPointSizeF(MyButton::kPointSize * scale);
    // Makes the test for largestFittingFont: it holds only if every button can show its whole
    // title at the font, with or without its icon giving way.
    const auto allWhole = [this](bool iconGivesWay) {
        return [this, iconGivesWay](const QFont &f) {
            return std::all_of(osButtons.cbegin(), osButtons.cend(),
                               [&f, iconGivesWay](const OSButton *b) { return b->titleFitsWholeAt(f, iconGivesWay); });
        };
    };
    const qreal readable = kSmallestReadablePointSize * scale;
    QFont titleFont = largestFittingFont(largest, readable, allWhole(false));
    // largestFittingFont also returns the smallest size when nothing fits, so its result has to be
    // tested again. If a title is still cut, the second search starts over from the largest size
    // with the icons giving way.
    const bool iconGivesWay = !allWhole(false)(titleFont);
    if (iconGivesWay)
        titleFont = largestFittingFont(largest, readable, allWhole(true));
    // Finds the smallest icon among the buttons, with 0 meaning none seen yet: sides of 64, 48 and
    // 60 give 48. Each button's common side is first reset to 0, so that a value from an earlier
    // layout does not enter the measurement. The result is applied only where the icons give way.
    int iconSide = 0;
    for (OSButton *b : std::as_const(osButtons)) {
        b->setListIconSide(0);
        b->setTitleFont(titleFont, iconGivesWay);
        const int side = b->tileIconRect().height();
        iconSide = iconSide == 0 ? side : qMin(iconSide, side);
    }
    if (iconGivesWay)
        for (OSButton *b : std::as_const(osButtons))
            b->setListIconSide(iconSide);
    // The scroll area does not size its widget by itself here, so the panel gets the full extent
    // of the list and the area only the visible part.
    listPanel->resize(places.panel);
    listArea->setGeometry(places.view);
    listArea->show();
}

// The widget paints before its children, so everything drawn here lies beneath the labels and the
// list, and the background has to be filled first.
void TOSSelectWidget::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    const int w = width();
    const int h = height();
    painter.fillRect(rect(), Util::BG_COLOR);
    if (!hideStatusBar) {
        const int band = statusBarHeight(w, h);
        painter.fillRect(QRect(0, h - band, w, band), QColor(33, 33, 33));
        const QList<DrawnText> texts = statusBarTexts();
        for (int i = 0; i < texts.size(); ++i) {
            // The three columns of the bar, then the version line above it.
            painter.setPen(i < 3 ? QColor(192, 192, 192) : QColor(160, 160, 160));
            painter.setFont(texts[i].font);
            painter.drawText(texts[i].rect, texts[i].flags, texts[i].text);
        }
    }
    // The plain icon needs both a first partition and a mount; a drive that is present but lacks
    // either gets the other icon, and without a drive nothing is drawn.
    const QRect iconRect = udiskIconRect();
    if (gUdiskStatus.hasPartition1 && gUdiskStatus.mounted)
        painter.drawPixmap(iconRect, udiskPixmap);
    else if (gUdiskStatus.exists)
        painter.drawPixmap(iconRect, udiskNoPartitionPixmap);
}

// The 114 is also part of kTitleIconReserve; if the icon moves, both have to change, or the title
// runs into it.
QRect TOSSelectWidget::udiskIconRect() const
{
    const qreal scale = panelScale(width(), height());
    return QRect(width() - scaledPixels(114, scale), scaledPixels(18, scale), scaledPixels(32, scale),
                 scaledPixels(32, scale));
}

QString TOSSelectWidget::flashModel() const
{
    if (!gCurrentBoardInfo)
        return QString();
    return gCurrentBoardInfo->isOnboardFlashUFS() ? gCurrentBoardInfo->getUFSModel()
                                                  : gCurrentBoardInfo->getEMMCModel();
}

StatusBarFields TOSSelectWidget::statusBarFields() const
{
    StatusBarFields fields;
    fields.flashKind = onboardFlashKindText();
    fields.flashModel = flashModel();
    // The flash size is counted in units of 1024 bytes, while size_human is given bytes, as for
    // the memory figure.
    fields.flashSize = Util::size_human(gOnboardFlashSize * 1024);
    fields.memory = memoryText;
    fields.address = eth0Address == QLatin1String("0.0.0.0") ? wlan0Address : eth0Address;
    fields.version = getVellixVersion();
    return fields;
}

int TOSSelectWidget::statusBarHeight(int w, int h) const
{
    // The leading colons are needed: inside the class the bare name finds this method, which does
    // not take the fields.
    return ::statusBarHeight(statusBarFields(), w, h);
}

QList<DrawnText> TOSSelectWidget::statusBarTexts() const
{
    return layOutStatusBar(statusBarFields(), font(), width(), height());
}

// Builds the menu anew from the current flags, so it has to be called again when one of them
// changes for the menu to follow. The loop runs over a copy of the action list, which lets it
// remove actions as it goes.
void TOSSelectWidget::reAddMenuButtonActions()
{
    for (QAction *a : menuButton->actions()) {
        menuButton->removeAction(a);
        delete a;
    }
    auto add = [this](const QString &text, const QString &icon, auto slot) {
        auto *a = new QAction(icon.isEmpty() ? QIcon() : QIcon(icon), text, menuButton);
        connect(a, &QAction::triggered, this, slot);
        menuButton->addAction(a);
    };
    add("Refresh", ":/menuicon_refresh.png", &TOSSelectWidget::onActionReloadImages);
    if (!hideBackupAndRestoreButton) {
        add("1-Key Backup System to SD Card", ":/menuicon_onekeybackup.png", &TOSSelectWidget::user1KeyBackupMenuItem);
        add("Advanced Backup and Restore", ":/menuicon_backupandrestore.png",
            &TOSSelectWidget::userClickBackupRestoreMenuItem);
    }
    add("Switch eth0 to DHCP", ":/menuicon_network.png", &TOSSelectWidget::userClickSwitchEth0ToDHCPMenuItem);
    add("Turn off auto-flash", QString(), &TOSSelectWidget::userClickTurnOffAutoFlashMenuItem);
    if (debugMode()) {
        // While the board is unknown the name is empty, and the mainline entry is left out.
        const QString soc = gCurrentBoardInfo ? gCurrentBoardInfo->CPUName.toUpper() : QString();
        if (soc == QLatin1String("RK3328") || soc == QLatin1String("RK3399"))
            add("Re-gen dtbo.img (mainline)", QString(), &TOSSelectWidget::reGenDtboImgMainlineMenuItem);
        add("Re-gen dtbo.img (rockchip)", QString(), &TOSSelectWidget::reGenDtboImgMenuItem);
    }
    add("Poweroff", ":/menuicon_poweroff.png", &TOSSelectWidget::onActionPoweroff);
    menuButton->setVisible(!hideMenuButton);
}

void TOSSelectWidget::onKeepAlive()
{
    char buf[50];
    auto address = [&buf](const char *ifname) {
        memset(buf, 0, sizeof buf);
        // One byte less than the zeroed buffer is offered, so the text stays terminated. Both
        // calls share the buffer, but each result is copied into its own string.
        if (Util::getIPAddress(ifname, buf, 49) < 0)
            return QStringLiteral("0.0.0.0");
        return QString::fromLatin1(buf);
    };
    eth0Address = address("eth0");
    wlan0Address = address("wlan0");
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        // The memory counts are in units of mem_unit and are widened to 64 bits before
        // multiplying: 1048576 units of 4096 bytes are 4 GiB, too much for 32 bits. Used memory is
        // total less free, so caches count as used. If the call fails, the last figure stays.
        const qint64 unit = info.mem_unit;
        memoryText = QString("%1/%2").arg(Util::size_human(qint64(info.totalram - info.freeram) * unit),
                                          Util::size_human(qint64(info.totalram) * unit));
    }
    // A figure wider than the bar's row was laid out for takes a second row,
    // and the list ends above it.
    if (!hideStatusBar && statusBarHeight(width(), height()) != laidOutStatusBarHeight)
        relayoutUI(width(), height());
    // Repaints on every tick, since the bar's texts and the USB icon are painted from values that
    // change without notifying the widget.
    update();
}

// Shows the text as HTML, so tags in it take effect and line feeds must become break tags to be
// seen. An image that cannot be loaded leaves the text alone.
void TOSSelectWidget::showDetails(QTextEdit *view, const QString &text, const QString &imagePath)
{
    QString body = text;
    body.replace("\n", "<br>");
    view->setHtml(QString("<html>%1</html>").arg(body));
    const QImage image(imagePath);
    if (image.isNull())
        return;
    // The image is registered under the name by which insertImage refers to it below. The cursor
    // is a copy, so moving it to the end leaves the view's own cursor where it was.
    view->document()->addResource(QTextDocument::ImageResource, QUrl("image"), image);
    QTextCursor cursor = view->textCursor();
    cursor.movePosition(QTextCursor::End);
    cursor.insertImage("image");
}

QString noImageHelpText()
{
    return QString("<font color=blue>%1</font><br>").arg("No image files found on SD card or USB Disk, you can:") +
           QString("<font color=black>%1</font><br>")
               .arg(QString("1) Visit the product page on %1 and locate the link to the cloud storage of your needed "
                            "image files.")
                        .arg(kImageDownloadSite)) +
           QString("<font color=black>%1</font><br>")
               .arg("2) Visit the cloud storage and locate the \"03_Partition image files\" directory and download the "
                    "image files(usually a tar ball or a zip ball) you need.") +
           QString("<font color=black>%1</font><br>")
               .arg("3) Create a new directory in your SD card or USB disk,  and uncompress the image files you "
                    "downloaded to this directory. After the files are uncompressed successfully similiar directories "
                    "will be generated as follows:");
}

// Creates the directory and any missing parents, returning 0 on success. The added slash makes the
// last part end like the others: "/mnt/udisk" becomes "/mnt/udisk/", and the loop handles "/mnt"
// and then "/mnt/udisk".
int CreateDir(const QString &path)
{
    QByteArray p = path.toLocal8Bit();
    if (!p.endsWith('/'))
        p.append('/');
    // An empty path and the root both end up as a single slash here, with nothing to create.
    if (p.size() < 2)
        return 0;
    for (int i = 1; i < p.size(); ++i) {
        if (p.at(i) != '/')
            continue;
        const QByteArray prefix = p.left(i);
        // Only existence is tested, so a plain file of that name also counts as present.
        if (access(prefix.constData(), F_OK) != 0) {
            const int rc = mkdir(prefix.constData(), 0755);
            if (rc != 0) {
                perror("mkdir   error");
                // Stops at the first failure; parents created before it remain.
                return rc;
            }
        }
    }
    return 0;
}
