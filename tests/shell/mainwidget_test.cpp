// The main window: screen layout, event routing, the busy rule, screen
// switching and the USB panel's state.
#include "backup/backuprestoremodemainwidget.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/globals.h"
#include "shell/mainwidget.h"
#include "shell/usblcdevent.h"
#include "tests/shell/shell_support.h"

#include <QSemaphore>
#include <QSharedMemory>
#include <QThread>

#include <gtest/gtest.h>
#include <memory>

using shelltest::Transfer;

namespace
{

// Each side is the percentage of the window's, truncated and raised to at least 480x320, then
// centred. For 1366x768 at 33% that gives 450x253, raised to 480x320, at (1366 - 480) / 2 = 443
// and (768 - 320) / 2 = 224. A window smaller than the minimum gets negative offsets.
TEST(MainWindowLayout, ScreensShareOneCentredRectangle)
{
    struct Case {
        int width, height, percent;
        QRect rect;
    };
    const Case cases[] = {
        {1280, 720, 90, {64, 36, 1152, 648}},  {800, 480, 50, {160, 80, 480, 320}}, // raised to the minimum
        {400, 240, 100, {-40, -40, 480, 320}},                                      // larger than the window
        {1920, 1080, 100, {0, 0, 1920, 1080}}, {1366, 768, 33, {443, 224, 480, 320}},
        {1001, 1001, 99, {5, 5, 990, 990}}, // 990.99 truncated
    };
    for (const Case &c : cases)
        EXPECT_EQ(mainWidgetScreenRect(c.width, c.height, c.percent), c.rect)
            << c.width << "x" << c.height << " at " << c.percent << "%";
}

// Runs until release(); stands for an installation or backup thread.
class BlockingThread : public QThread
{
public:
    using QThread::QThread;
    // Destroying a QThread that still runs aborts the program. The threads here are children of a
    // screen, so a test that stops early would otherwise do that when the window goes.
    ~BlockingThread() override { release(); }
    void release()
    {
        // Makes a second call, such as the destructor's, do nothing. wait() means the thread is no
        // longer running when release() returns, so callers can check the busy state at once.
        if (isRunning()) {
            gate.release();
            wait();
        }
    }

protected:
    void run() override { gate.acquire(); }

private:
    QSemaphore gate;
};

// Builds a fresh main window for each test over a temporary folder, a fake system root and a
// simulated USB panel. The console bridge and its global pointer are set before the window is made
// and taken away after it is gone, so no window is left with a dangling bridge. Tests then emit
// the screens' signals or post events, and look at the window's state and the transfers the panel
// recorded.
class MainWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Points the configuration into the temporary folder before a window exists that could
        // read it.
        setConfigFilePath(QString::fromStdString(tmp.path() + "/vellix.conf"));
        bridge = std::make_unique<ConsoldIrozovo>();
        gConsoldIrozovo = bridge.get();
        makeWindow();
    }
    void TearDown() override
    {
        window.reset();
        gConsoldIrozovo = nullptr;
        bridge.reset();
        setConfigFilePath(QString());
    }
    void makeWindow()
    {
        // Destroys the old window before the new one is built; the assignment alone would do it
        // the other way round and have two alive at once.
        window.reset();
        window = std::make_unique<TMainWidget>();
        window->resize(800, 480);
        window->show();
        // The connection ends with the window, but keys keeps its contents when a new window is
        // made.
        QObject::connect(window.get(), &TMainWidget::usblcdKeyPressed, [this](int key) { keys.push_back(key); });
    }
    // Posts a panel key as the key thread does and lets it be delivered.
    void pressKey(int key)
    {
        USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(key);
        // Delivers only what is posted to the window, without running the rest of the event loop.
        QCoreApplication::sendPostedEvents(window.get());
    }
    OSConfig debian() const
    {
        OSConfig os;
        os.title = "Debian 12";
        os.imagePath = "/mnt/udisk/debian";
        return os;
    }

    // Declared before the bridge and the window, so they are set up first and destroyed last.
    shelltest::ScopedTmpdir tmp;
    testsupport::FakeSysRoot root;
    shelltest::ScopedPanel panel;
    std::unique_ptr<ConsoldIrozovo> bridge;
    std::unique_ptr<TMainWidget> window;
    std::vector<int> keys;
};

// A worker thread posts every kind of event the window routes here, mixed, and each emitted signal
// writes down the answers and panel transfers that exist at that moment. Order shows in those
// notes: "first" and key 2 must see neither, "second" and key 1 must see both the answers and the
// three transfers of the text "row".
TEST_F(MainWindow, EventsPostedFromAWorkerReachTheirHandlersInOrder)
{
    ASSERT_TRUE(window->usbLCDFound);
    ASSERT_EQ(gMainWidget, window.get());
    // Drops what the window sent at start-up, so the counts below begin at 0.
    panel.panel.clear();
    // Each delivered signal notes what the earlier events have done by then.
    std::vector<std::string> seen;
    auto state = [&] {
        return " answers=" + window->consoldIrozovoAnswers.join(',').toStdString() +
               " panel=" + std::to_string(panel.panel.display().size());
    };
    // The screen as it stands when the worker's last message arrives: the
    // window's own scan may post its main menu later on.
    QSharedMemory segment(ConsoldIrozovo::SHARED_MEMORY_KEY);
    // A second handle on the bridge's segment, by the same key, to read what an outside console
    // would see.
    ASSERT_TRUE(segment.attach(QSharedMemory::ReadOnly));
    QByteArray screenAtSecond;
    QObject::connect(window.get(), &TMainWidget::consoldIrozovoMessageReceived, [&](QString text) {
        seen.push_back("message " + text.toStdString() + state());
        // Copied inside the handler, because the segment may already hold another screen by the
        // time the test goes on.
        if (text == "second")
            screenAtSecond = QByteArray(static_cast<const char *>(segment.constData()), 4096);
    });
    QObject::connect(window.get(), &TMainWidget::usblcdKeyPressed,
                     [&](int key) { seen.push_back("key " + std::to_string(key) + state()); });

    std::unique_ptr<QThread> worker(QThread::create([] {
        ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("first");
        USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(2);
        postProgressMessage(false, "rootfs.img", "rootfs", 50, 3, 2);
        postSpeedMessage("rootfs.img", "rootfs", 1024, 2048, 10.0);
        postLowFormatMessage(true, 40);
        postErrorMessage("write failed");
        postFinishMessage(TargetDevice(), TargetDevice());
        // Plain QEvent objects that carry a type number and no data.
        for (int backupType : {1200, 1201, 1202, 1999})
            QCoreApplication::postEvent(gMainWidget, new QEvent(static_cast<QEvent::Type>(backupType)));
        ConsoldIrozovoEvent::showTextToConsoldIrozovo({"Main menu", ">>> Enter an option:"}, {"yes", "c"});
        QCoreApplication::postEvent(gMainWidget, new USBLCDEvent({"row"}));
        ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("second");
        USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(1);
    }));
    worker->start();
    // Blocks the window's thread until the worker is done, so all the events are queued before the
    // first is delivered.
    worker->wait();
    ASSERT_TRUE(shelltest::waitUntil([&] { return seen.size() == 4; })) << seen.size();
    const std::vector<std::string> expected = {
        "message first answers= panel=0",
        "key 2 answers= panel=0",
        "message second answers=yes,c panel=3",
        "key 1 answers=yes,c panel=3",
    };
    EXPECT_EQ(seen, expected);

    // The console screen went into the segment.
    EXPECT_EQ(screenAtSecond, ConsoldIrozovo::screenBytes({"Main menu", ">>> Enter an option:"}));
}

// While a thread runs under the detail or the backup screen, OS choices, the backup page and panel
// keys are refused without a trace. The same key and choice are tried again once it has ended,
// which shows that the work alone held them back.
TEST_F(MainWindow, BusyRuleRefusesChoicesTheBackupPageAndPanelKeys)
{
    struct Case {
        const char *what;
        bool installing;
    };
    for (const Case c : {Case{"installation runs", true}, Case{"backup runs", false}}) {
        // The round before leaves the detail screen up, so each case needs a new window.
        makeWindow();
        keys.clear();
        // The thread's parent decides what it counts as: under the detail screen it is an
        // installation, under the backup screen it makes the window busy but not installing.
        QWidget *owner = c.installing ? static_cast<QWidget *>(window->downloadDetailWidget)
                                      : static_cast<QWidget *>(window->backupRestoreWidget);
        auto *work = new BlockingThread(owner);
        work->start();
        ASSERT_TRUE(shelltest::waitUntil([&] { return work->isRunning(); })) << c.what;
        EXPECT_TRUE(window->isBusy()) << c.what;
        EXPECT_EQ(window->isInstalling(), c.installing) << c.what;

        emit window->osSelectWidget->osSelected(debian());
        emit window->osSelectWidget->osSelectedFromUSBLCD(debian());
        EXPECT_TRUE(window->downloadDetailWidget->osConfig.title.isEmpty()) << c.what;
        EXPECT_FALSE(window->downloadDetailWidget->isVisible()) << c.what;
        // A refused choice leaves the main menu up: never a blank screen.
        EXPECT_TRUE(window->osSelectWidget->isVisible()) << c.what;

        emit window->osSelectWidget->userClickBackupRestoreMenuItem();
        EXPECT_FALSE(window->backupRestoreWidget->isVisible()) << c.what;
        pressKey(1);
        EXPECT_TRUE(keys.empty()) << c.what;

        // Once the work has ended the same key and choice go through.
        work->release();
        // No waiting is needed, since release() returns only after the thread has ended.
        EXPECT_FALSE(window->isBusy()) << c.what;
        pressKey(1);
        EXPECT_EQ(keys, std::vector<int>{1}) << c.what;
        emit window->osSelectWidget->osSelected(debian());
        EXPECT_TRUE(window->downloadDetailWidget->isVisible()) << c.what;
        EXPECT_FALSE(window->osSelectWidget->isVisible()) << c.what;
        EXPECT_EQ(window->downloadDetailWidget->osConfig.title, "Debian 12") << c.what;
    }
}

// Walks through the allowed changes, main menu to detail and back and main menu to backup and
// back, and tries the forbidden ones between them. The detail screen replaces the menu, while the
// backup screen lies over it, so the menu's visibility differs between the two.
TEST_F(MainWindow, ScreensSwitchOnlyBetweenTheMainMenuAndOneOther)
{
    TOSSelectWidget *menu = window->osSelectWidget;
    TDownloadDetailWidget *detail = window->downloadDetailWidget;
    BackupRestoreModeMainWidget *backup = window->backupRestoreWidget;
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(detail->isVisible());
    EXPECT_FALSE(backup->isVisible());

    emit menu->osSelected(debian());
    // A choice made on the screen itself does not start unattended, unlike the two at the end of
    // this test.
    EXPECT_FALSE(detail->osConfig.unattendedStart);
    EXPECT_TRUE(detail->isVisible());
    EXPECT_FALSE(menu->isVisible());
    emit menu->userClickBackupRestoreMenuItem();
    EXPECT_FALSE(backup->isVisible()) << "no way from the detail screen to the backup screen";
    emit detail->backButtonPressed();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_FALSE(detail->isVisible());

    emit menu->userClickBackupRestoreMenuItem();
    EXPECT_TRUE(backup->isVisible());
    EXPECT_TRUE(menu->isVisible()) << "the main menu stays under the backup screen";
    emit menu->osSelectedFromConsole(debian());
    EXPECT_FALSE(detail->isVisible()) << "a choice while the backup screen is up is ignored";
    emit backup->cancelButtonClicked();
    EXPECT_FALSE(backup->isVisible());

    // Panel and console "yes" choices go ahead without a further question.
    for (auto choice : {&TOSSelectWidget::osSelectedFromUSBLCD, &TOSSelectWidget::userSayYesFromConsole}) {
        // Returns to the main menu first: the second round starts with the detail screen that the
        // first one brought up.
        emit detail->backButtonPressed();
        emit(menu->*choice)(debian());
        EXPECT_TRUE(detail->isVisible());
        EXPECT_TRUE(detail->osConfig.unattendedStart);
    }
}

TEST_F(MainWindow, ScreensFollowTheWindowSize)
{
    // Set before the resize, as the rectangle is worked out from both: 90% of 1280x720 is
    // 1152x648, at (64, 36).
    window->screenPercent = 90;
    window->resize(1280, 720);
    window->resizeMainWidget();
    for (QWidget *screen :
         {static_cast<QWidget *>(window->osSelectWidget), static_cast<QWidget *>(window->downloadDetailWidget),
          static_cast<QWidget *>(window->backupRestoreWidget)})
        EXPECT_EQ(screen->geometry(), QRect(64, 36, 1152, 648));
}

// Characters travel up to four in one transfer, packed into value and index with the low byte
// first: "Inst" is 0x6E49 ("I" is 0x49, "n" is 0x6E) and 0x7473. The next batch, "all", has three
// bytes, so its request is 72 + 3 - 1 = 74 and the 0x74 in its index is the "t" left from "Inst".
TEST_F(MainWindow, PanelTextTransfers)
{
    // Clears the record only. Commands the window has queued but not sent stay queued and go out
    // with the first batch below.
    panel.panel.clear();
    // Covers the limits of the display: a row of 25 letters is cut after 20, a character outside
    // Latin-1 becomes "?", and a fifth row is dropped.
    window->sendTextToUSBLCD({"Install", "ABCDEFGHIJKLMNOPQRSTUVWXY", QString::fromUtf8("Caf\xc3\xa9 \xe4\xb8\xad"),
                              "four", "fifth is not shown"});
    // Commands go to both controllers (56 + n - 1), data to the first (72 + n - 1);
    // bytes past the count are whatever the batch held before.
    const std::vector<Transfer> expected = {
        {0x40, 59, 0x010C, 0x0103, 0}, // on, clear, home (queued at start-up), clear
        {0x40, 58, 0x0303, 0x0180, 0}, // home, home, row 1
        {0x40, 75, 0x6E49, 0x7473, 0}, // I n s t
        {0x40, 74, 0x6C61, 0x746C, 0}, // a l l
        {0x40, 56, 0x6CA8, 0x746C, 0}, // row 2
        {0x40, 75, 0x4241, 0x4443, 0}, // A B C D
        {0x40, 75, 0x4645, 0x4847, 0}, {0x40, 75, 0x4A49, 0x4C4B, 0},
        {0x40, 75, 0x4E4D, 0x504F, 0}, {0x40, 75, 0x5251, 0x5453, 0}, // Q R S T: 20 characters
        {0x40, 56, 0x5294, 0x5453, 0},                                // row 3
        {0x40, 75, 0x6143, 0xE966, 0},                                // C a f e-acute
        {0x40, 73, 0x3F20, 0xE966, 0},                                // blank, "?" for the character outside Latin-1
        {0x40, 56, 0x3FD4, 0xE966, 0},                                // row 4
        {0x40, 75, 0x6F66, 0x7275, 0},                                // f o u r
    };
    EXPECT_EQ(panel.panel.display(), expected);
}

TEST_F(MainWindow, PanelShowsControlCharactersAsQuestionMarks)
{
    panel.panel.clear();
    // 0x9b and 0x7f are control characters too, so testing for values below 0x20 would not be
    // enough.
    window->sendTextToUSBLCD({QString("a\nb\x1b[2J") + QChar(0x9b) + "c\x7f"});
    // The row's characters, from the data requests (72 + count - 1).
    QByteArray row;
    for (const Transfer &t : panel.panel.display()) {
        // Leaves out the command transfers, whose bytes are not text.
        if (t.request < 72 || t.request > 75)
            continue;
        // Undoes the packing, low byte first. A request minus 71 is the number of valid bytes, so
        // 73 takes two and ignores the two left over from the batch before.
        const char bytes[4] = {char(t.value & 0xff), char(t.value >> 8), char(t.index & 0xff), char(t.index >> 8)};
        row.append(bytes, t.request - 71);
    }
    EXPECT_EQ(row, "a?b?[2J?c?");
}

// The menu's USB signal says only that something changed, so the window looks for the panel anew
// each time. The list of simulated panels is changed before each signal to stand for unplugging
// and plugging in.
TEST_F(MainWindow, HotPlugReopensStopsAndRestartsThePanel)
{
    ASSERT_TRUE(window->usbLCDFound);
    ASSERT_TRUE(window->usbLCDKeyThread->isRunning());
    TOSSelectWidget *menu = window->osSelectWidget;

    // Any USB change opens a present panel again, which clears it.
    panel.panel.clear();
    emit menu->usbDevicesStateChangedSignal();
    EXPECT_TRUE(window->usbLCDFound);
    EXPECT_TRUE(window->usbLCDKeyThread->isRunning());
    // One close shows that the panel was really reopened, not just left as it was.
    EXPECT_EQ(panel.panel.closes, 1);
    EXPECT_EQ(panel.panel.display().size(), 104u);

    // Unplugged: no panel, no key thread, texts go nowhere.
    panel.panel.panels.clear();
    emit menu->usbDevicesStateChangedSignal();
    EXPECT_FALSE(window->usbLCDFound);
    EXPECT_FALSE(window->usbLCDKeyThread->isRunning());
    panel.panel.clear();
    // With no panel the text is dropped, and not even a failed transfer is recorded.
    window->sendTextToUSBLCD({"gone"});
    EXPECT_TRUE(panel.panel.transfers.empty());

    // Plugged back in.
    panel.panel.panels = {{"002", "007"}};
    emit menu->usbDevicesStateChangedSignal();
    EXPECT_TRUE(window->usbLCDFound);
    EXPECT_TRUE(window->usbLCDKeyThread->isRunning());
}

// The fixture has already made a window with a panel, so the panel is removed and a second window
// built. The record is cleared before that, so transfers from the old window's end would be
// noticed as well.
TEST_F(MainWindow, WithoutAPanelNothingReachesTheDevice)
{
    panel.panel.panels.clear();
    panel.panel.clear();
    makeWindow();
    EXPECT_TRUE(panel.panel.transfers.empty());
    EXPECT_FALSE(window->usbLCDFound);
    EXPECT_FALSE(window->usbLCDKeyThread->isRunning());
    // postEvent takes ownership of the event, which is why it comes from new and is not deleted
    // here.
    QCoreApplication::postEvent(window.get(), new USBLCDEvent({"text"}));
    QCoreApplication::sendPostedEvents(window.get());
    EXPECT_TRUE(panel.panel.transfers.empty());
}

TEST_F(MainWindow, AnswersOfAScreenTheBridgeCannotShowStillCount)
{
    // A bridge without a segment of its own: another of the wrong size holds the key.
    window.reset();
    // The window goes first, then the global, then the bridge, as in TearDown. The bridge must be
    // gone before the segment below is created, because create() fails while its key is in use.
    gConsoldIrozovo = nullptr;
    bridge.reset();
    QSharedMemory other(ConsoldIrozovo::SHARED_MEMORY_KEY);
    ASSERT_TRUE(other.create(64));
    bridge = std::make_unique<ConsoldIrozovo>();
    ASSERT_FALSE(bridge->isReady());
    gConsoldIrozovo = bridge.get();
    makeWindow();

    ConsoldIrozovoEvent::showTextToConsoldIrozovo({"Format TF card"}, {"reboot", "poweroff", "c", "format"});
    QCoreApplication::sendPostedEvents(window.get());
    // The answers are taken over even though the screen could not be shown, so the console's input
    // is still matched against the current screen.
    EXPECT_EQ(window->consoldIrozovoAnswers, QStringList({"reboot", "poweroff", "c", "format"}));
    // A new segment is filled with zeros; finding it unchanged shows that the bridge wrote nothing
    // into memory that is not its own.
    EXPECT_EQ(QByteArray(static_cast<const char *>(other.constData()), 64), QByteArray(64, '\0'));
}

} // namespace
