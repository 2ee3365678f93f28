// The first screen: the list of installable OS image sets found on the USB
// drive and the installer card, the menu button, the status bar, and behind
// them the image scan and the automatic installation. The mounting of both
// media and hot-plug are its MediaWatcher's work, the main menu of the USB
// panel and of the text console its OSSelectMenus'; the MAC-address
// collection lives in macaddresses. The members named here stay its face.
#pragma once

#include "catalogue/osconfig.h"
#include "screens/fittedlabel.h"
#include "screens/statusbarlayout.h"

#include <QLabel>
#include <QList>
#include <QPixmap>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class IconButton;
class OSButton;
class MediaWatcher;
class OSSelectMenus;
class QScrollArea;
class QTextEdit;
class QTimer;

// The title line: its font shrinks or grows one point at a time until the
// text, on the one line it is drawn on, just fits; below the readable size
// it stops and the line is shortened with an ellipsis.
class AutoZoomLabel : public FittedLabel
{
public:
    AutoZoomLabel(const QString &text, QWidget *parent) : FittedLabel(text, parent) {}
    ~AutoZoomLabel() override;

    void layout();
    QRect documentRect() const;

protected:
    void resizeEvent(QResizeEvent *event) override;
};

class TOSSelectWidget : public QWidget
{
    Q_OBJECT
public:
    explicit TOSSelectWidget(QWidget *parent = nullptr);
    ~TOSSelectWidget() override;

    // Every rescan goes through here, so several requests in one pass of the
    // event loop make one scan.
    void reloadImageFiles();
    void relayoutUI(int width, int height);
    void reAddMenuButtonActions();
    static void showDetails(QTextEdit *view, const QString &text, const QString &imagePath);

    // Posts the OS list to the USB panel, and the console main menu.
    void updateUSBLCDDisplay();
    void updateConsoldIrozovo();
    // The caption over the list names a missing flash, or one that holds an
    // incomplete system after a cancelled installation.
    void updateFlashCaption();
    const QLabel *caption() const { return captionLabel; }
    // Titles and identifiers of the OS entries, in list order.
    QStringList enmuOSNames();
    QStringList enmuOSIds();
    void updateAutoFlashingFlag();
    void autoFlashing();
    void debugGenDtboImg(bool mainline);

    // The identifier of a set as the automatic-install entry names it.
    static QString osIdOf(const OSConfig &oc);
    // The LCD lines of the OS list for the given titles and cursor.
    static QStringList lcdLinesFor(const QStringList &titles, int cursor);

    // For tests and the screens that read the list.
    const QList<OSButton *> &buttons() const { return osButtons; }
    int getCurrentIndex() const { return currentIndex; }
    void setCurrentIndex(int index) { currentIndex = index; }
    // Position of the set in the list (by its identifier), -1 when absent.
    int indexOfOS(const OSConfig &oc) const;
    int getViewType() const { return viewType; }
    int getAutoTask() const { return autoTask; }
    // The exit status of an unattended run (-i, --auto-exit) whose set is
    // not offered: as that of a failed installation.
    static constexpr int kNothingToInstallStatus = 1;
    bool isStatusBarHidden() const { return hideStatusBar; }
    // The status bar's three columns and the version line above it, as
    // they are drawn (unless the bar is hidden).
    QList<DrawnText> statusBarTexts() const;
    // The bar's height at the size: one row, or two where its fields do
    // not fit one row whole.
    int statusBarHeight(int w, int h) const;
    // Where the USB drive's icon is drawn.
    QRect udiskIconRect() const;
    int getHotplugSocket() const;

signals:
    void usbDevicesStateChangedSignal();
    void usbMediaMountStatusChangedSignal();
    void simBackButtonPressedForDownloadUI();
    void simBackButtonPressedForBKUI();
    void userSelectBackupFromConsole();
    void userClickBackupRestoreMenuItem();
    void userClickSwitchEth0ToDHCPMenuItem();
    void user1KeyBackupMenuItem();
    void osSelected(const OSConfig &os);
    void osSelectedFromUSBLCD(const OSConfig &os);
    void osSelectedFromConsole(const OSConfig &os);
    void userSayYesFromConsole(const OSConfig &os);
    void userSayCancelFromConsole();
    void userClickBackupRestoreButton();
    void userSayFormatDriveFromConsole(int targetDevice);
    void userConfirmFormatDriveFromConsole();
    void userOffAutoTaskFromConsole(const QString &task);
    void userSwitchBackupTargetFromConsole(int targetDevice);
    void userSetAutoInstallOSFromConsole(const QString &pathOrFile);
    void userNeedShowAutoInstallOSMenuFromConsole();

public slots:
    // Connected by the main window, so they stay reachable from it.
    void usblcdKeyPressed(int key);
    void consoldIrozovoMessageReceived(QString text);
    void autoStartOSChanged();
    void usbMediaMountStatusChanged();
    void formatDone(int target);
    // An installation has let go of the USB drives it wrote or was to
    // write: the drive is measured, mounted and scanned afresh, as one
    // plugged in, unless it holds the system installed (holdingSystem:
    // the drives the run began to write), which is no medium until it is
    // plugged in again.
    void usbDrivesWritten(const QStringList &holdingSystem);
    // An installation or a backup has ended: a USB drive pulled meanwhile,
    // whose mount the job kept busy, is unmounted now.
    void applyMediaChangesHeldByJob();
    void onActionReloadImages();
    void reinitUIByVellixConfig();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private slots:
    void reloadImageFiles_Func();
    void dataReceivedFromHotPlug();
    void mountMediaFinishAtStartup();
    void quitButtonClicked();
    void autoTaskTimerTimeout();
    void onKeepAlive();
    void osButtonsClicked();
    void mountSDCardFinish();
    void timerToCheckUSBDeviceTimeout();
    void onActionQuit();
    void onActionPoweroff();
    void userClickTurnOffAutoFlashMenuItem();
    void reGenDtboImgMenuItem();
    void reGenDtboImgMainlineMenuItem();
    void onActionReboot();

private:
    QString flashModel() const;
    // What the status bar shows, as the board and the last refresh give it.
    StatusBarFields statusBarFields() const;
    void loadImageFromPath(const QString &path, int level);
    // After the first scan: a set named by -i that the scan does not offer
    // is refused on standard output, and the program exits when it was to
    // exit after the installation.
    void checkCommandLineSet();
    void reSortOSListByRecommendedOS(const QString &dir);
    void usbDevicesStateChanged();
    void udiskMountAndUnmound();
    bool udiskMountIsStale() const;
    // "icon" or "list" (in lower case) sets the OS list's layout, logged with
    // what asked for it; any other word leaves it.
    void setViewTypeFrom(const QString &word, const char *cause);

    QTimer *keepAliveTimer = nullptr;
    QTimer *autoTaskTimer = nullptr;
    QTimer *reloadTimer = nullptr;
    QString memoryText;
    QString eth0Address;
    QString wlan0Address;
    QPixmap udiskPixmap;
    QPixmap udiskNoPartitionPixmap;
    int currentIndex = 0;
    int autoTask = 0;
    QString welcomeMessage;
    bool hideMenuButton = true;
    bool hideBackupAndRestoreButton = true;
    bool hideStatusBar = true;
    bool userAskedReload = false;
    bool commandLineSetChecked = false;
    // The mount jobs, the uevent socket and the USB check timer.
    MediaWatcher *media = nullptr;
    // The panel's view, the console main menu and the console's parser.
    std::unique_ptr<OSSelectMenus> menus;
    QList<OSButton *> osButtons;
    AutoZoomLabel *welcomeLabel = nullptr;
    QLabel *captionLabel = nullptr;
    QTextEdit *helpView = nullptr;
    IconButton *menuButton = nullptr;
    // The OS buttons sit in a panel that scrolls when they overflow.
    QScrollArea *listArea = nullptr;
    QWidget *listPanel = nullptr;
    int viewType = 2;
    // The status bar's height the list was last laid out above.
    int laidOutStatusBarHeight = 0;
};

// Less-than of the OS list: ascending OS type.
bool variantLessThan(OSButton *a, OSButton *b);
// The list's sort: a quicksort with a median-of-three pivot and an in-place
// partition, not stable, so entries of one type keep the order it gives.
void sortOSButtons(QList<OSButton *> &list);
// The help shown when no image set was found (rich text).
QString noImageHelpText();
// Creates every missing directory of the path with mode 0755.
int CreateDir(const QString &path);
