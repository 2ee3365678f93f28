// The OS-selection screen: what the scan of the two media lists and in
// which order, the configuration written after the first scan, the layout
// of the list, and the LCD and console main menus with their answers.
#include "backup/backuprestoremodemainwidget.h"
#include "screens/osbutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "tests/screens/screens_support.h"

#include <QScopeGuard>
#include <QApplication>
#include <QMessageBox>
#include <QSemaphore>
#include <QSettings>
#include <QThread>
#include <QSignalSpy>
#include <gtest/gtest.h>

using screentest::Board;
using testsupport::sh;
using testsupport::shq;

namespace
{

QStringList ids(TOSSelectWidget &screen)
{
    return screen.enmuOSIds();
}

QStringList relative(const QStringList &list, const Board &board)
{
    QStringList out;
    for (QString s : list) {
        s.replace(QString::fromStdString(board.udisk()).chopped(1), "U");
        s.replace(QString::fromStdString(board.card()).chopped(1), "C");
        out << s;
    }
    return out;
}

} // namespace

TEST(OSListSort, EqualTypesKeepTheOrderOfTheQuicksort)
{
    // Three sets of one type scanned as a, b, c and one of a lower type last:
    // the unstable sort gives d, a, c, b, not d, a, b, c.
    QList<OSButton *> list;
    std::vector<std::unique_ptr<OSButton>> owned;
    for (auto [title, type] : {std::pair{"a", 1}, {"b", 1}, {"c", 1}, {"d", 0}}) {
        OSConfig oc;
        oc.title = title;
        oc.osType = type;
        owned.push_back(std::make_unique<OSButton>(oc, OSButton::LIST_STYLE, nullptr));
        list << owned.back().get();
    }
    sortOSButtons(list);
    QStringList order;
    for (OSButton *b : list)
        order << b->text();
    EXPECT_EQ(order, (QStringList{"d", "a", "c", "b"}));
}

TEST(OSSelectScan, WhatTheMediaOfferAndInWhichOrder)
{
    Board board;
    // USB drive: a root file system without home is scanned; sets at levels
    // 0 to 2, not 3; links and hidden entries ignored; upper-case .RAW stays
    // with its directory.
    for (const char *d : {"bin", "dev", "usr", "root"})
        sh("mkdir -p " + shq(board.udisk(d)));
    Board::put(board.udisk("partmap.txt"));
    Board::put(board.udisk("a/debian/partmap.txt"));
    Board::put(board.udisk("a/b/ubuntu/partmap.txt"));
    Board::put(board.udisk("split/rootfs.img"));
    Board::put(board.udisk("split/boot.img"));
    Board::put(board.udisk("split/idbloader.img"));
    Board::put(board.udisk("split/notes.conf"));
    Board::put(board.udisk("whole.raw"));
    Board::put(board.udisk("Upper.RAW"));
    Board::put(board.udisk(".hidden.raw"));
    sh("ln -s " + shq(board.udisk("whole.raw")) + " " + shq(board.udisk("link.raw")));
    sh("ln -s " + shq(board.udisk("a/debian")) + " " + shq(board.udisk("linkdir")));
    Board::put(board.udisk("onlyidb/idbloader.img"));
    // Installer card: a set for another board, one for this one in the
    // recommended directory, a gzip image and names a shell would read.
    Board::put(board.card("images/other/partmap.txt"));
    Board::put(board.card("images/other/info.conf"), "require-board=SomeOtherBoard\n");
    Board::put(board.card("images/halverinwrt24/partmap.txt"));
    Board::put(board.card("images/my-halverinwrt24/partmap.txt"));
    Board::put(board.card("$(touch pwned) `id` 'q'.gz"));

    board.start();
    TOSSelectWidget &screen = board.screen();
    EXPECT_EQ(relative(ids(screen), board).join(" | ").toStdString(),
              "C/images/halverinwrt24 | C/images/my-halverinwrt24 | U/a/debian | U | C/$(touch pwned) `id` 'q'.gz | "
              "U/split/boot.img | U/split/rootfs.img | U/whole.raw")
        << "ascending OS type in the order of the quicksort, then the recommended set first";
    EXPECT_FALSE(QFileInfo::exists("pwned"));

    // The configuration written after the first scan names every set, those
    // on the card relative to it.
    const std::string conf = testsupport::read_file(board.confFile());
    EXPECT_NE(conf.find("images/halverinwrt24, images/my-halverinwrt24, " + board.udisk("a/debian") + ", " +
                        board.udisk().substr(0, board.udisk().size() - 1) + ", $(touch pwned) `id` 'q'.gz, " +
                        board.udisk("split/boot.img")),
              std::string::npos)
        << conf;
}

TEST(OSSelectScan, ARootFileSystemMediumOffersNothing)
{
    Board board;
    for (const char *d : {"bin", "dev", "usr", "root", "home"})
        sh("mkdir -p " + shq(board.udisk(d)));
    Board::put(board.udisk("whole.raw"));
    board.start();
    EXPECT_TRUE(board.screen().enmuOSIds().isEmpty());
    EXPECT_EQ(board.posted.lcdLines, (QStringList{"No image files!", " ", "Pls check SD card", "or plug USB disk."}));
}

TEST(OSSelectScan, NamesThatDoNotDecodeAreLoggedAndLeftOut)
{
    Board board;
    const std::string log = board.media / "scan.log";
    const std::string savedLog = seam_log_path();
    seam_set_log_path(log.c_str());
    const auto restoreLog = qScopeGuard([&savedLog] { seam_set_log_path(savedLog.c_str()); });
    Board::put(board.udisk("bad\xff\\set/partmap.txt"));
    Board::put(board.udisk("good/partmap.txt"));
    Board::put(board.card("x\xfe.raw"));
    Board::put(board.card(".hidden\xfe.raw"));
    board.start();
    EXPECT_EQ(relative(ids(board.screen()), board), (QStringList{"U/good"}));
    const std::string text = testsupport::read_file(log);
    for (const std::string &line :
         {"Skip " + board.udisk("bad\\xff\\\\set") + ": the name is not valid in the file system's encoding\n",
          "Skip " + board.card("x\\xfe.raw") + ": the name is not valid in the file system's encoding\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " in:\n" << text;
    EXPECT_EQ(text.find("hidden"), std::string::npos) << text;
}

TEST(OSSelectLayout, TilesRowsAndColumns)
{
    struct Case {
        int view, sets, w, h;
        QRect first, last;
    } cases[] = {
        {OSButton::ICON_STYLE, 1, 800, 480, {305, 145, 190, 190}, {305, 145, 190, 190}},
        {OSButton::ICON_STYLE, 5, 800, 480, {5, 163, 154, 154}, {641, 163, 154, 154}},
        {OSButton::LIST_STYLE, 5, 800, 480, {5, 130, 392, 80}, {5, 300, 392, 80}},
        {OSButton::LIST_STYLE, 10, 480, 800, {5, 130, 470, 57}, {5, 130 + 9 * 62, 470, 57}},
    };
    for (const Case &c : cases) {
        Board board;
        for (int i = 0; i < c.sets; ++i)
            Board::put(board.card("set" + std::to_string(i) + "/partmap.txt"));
        qputenv("VELLIX_VIEWTYPE", c.view == OSButton::ICON_STYLE ? "ICON" : "list");
        const auto unset = qScopeGuard([] { qunsetenv("VELLIX_VIEWTYPE"); });
        Board::put(board.confFile(),
                   std::string("[UI]\nosListViewType=") + (c.view == OSButton::ICON_STYLE ? "icon" : "list") + "\n");
        TMainWidget &window = board.start();
        window.show(); // the list's scrolling area lays out its view when shown
        TOSSelectWidget &screen = *window.osSelectWidget;
        screen.setGeometry(0, 0, c.w, c.h);
        screen.relayoutUI(c.w, c.h);
        ASSERT_EQ(screen.buttons().size(), c.sets);
        // The buttons sit in the list's scrolling panel: compared on the screen.
        const auto onScreen = [&screen](const OSButton *b) { return QRect(b->mapTo(&screen, QPoint()), b->size()); };
        EXPECT_EQ(onScreen(screen.buttons().first()), c.first) << c.sets << " sets, view " << c.view;
        EXPECT_EQ(onScreen(screen.buttons().last()), c.last) << c.sets << " sets, view " << c.view;
    }
}

TEST(OSSelectMenus, LcdViewAndKeys)
{
    Board board;
    for (int i = 1; i <= 5; ++i)
        Board::put(board.card("debian" + std::to_string(i) + "/partmap.txt"));
    board.start();
    TOSSelectWidget &screen = board.screen();
    ASSERT_EQ(screen.buttons().size(), 5);
    const QString first = screen.enmuOSNames().first();
    EXPECT_EQ(board.posted.lcdLines, (QStringList{">>" + first, " ", " ", "[1/5]"}));
    for (int i = 0; i < 4; ++i)
        screen.usblcdKeyPressed(1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(board.posted.lcdLines.last(), "[5/5]");
    screen.usblcdKeyPressed(1);
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(board.posted.lcdLines.last(), "[1/5]") << "key 1 wraps";

    // Key 2 chooses the set that the LCD marks, after the wrap the first one.
    // Its summary is on the LCD then: the next key brings the list back
    // and moves nothing.
    QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
    screen.usblcdKeyPressed(2);
    screen.usblcdKeyPressed(1);
    EXPECT_EQ(screen.getCurrentIndex(), 0);
    screen.usblcdKeyPressed(1);
    screen.usblcdKeyPressed(2);
    ASSERT_EQ(chosen.count(), 2);
    EXPECT_EQ(chosen.at(0).at(0).value<OSConfig>().imagePath, screen.buttons().at(0)->getOSConfig().imagePath);
    EXPECT_EQ(chosen.at(1).at(0).value<OSConfig>().imagePath, screen.buttons().at(1)->getOSConfig().imagePath);
    EXPECT_EQ(TOSSelectWidget::lcdLinesFor({"A", "B", "C", "D"}, 2), (QStringList{"  A", "  B", ">>C", "  D"}));
}

TEST(OSSelectMenus, ConsoleMainMenuAndItsAnswers)
{
    Board board;
    Board::put(board.card("debian/partmap.txt"));
    Board::put(board.card("ubuntu/partmap.txt"));
    Board::put(board.card("alpine/partmap.txt"));
    TMainWidget &window = board.start();
    TOSSelectWidget &screen = board.screen();
    window.consoldIrozovoAnswers = board.posted.consoleAnswers;
    const QStringList &lines = board.posted.consoleLines;
    ASSERT_GE(lines.size(), 10);
    EXPECT_EQ(lines.at(0), QString(70, '-'));
    EXPECT_EQ(lines.at(5), "# Select an OS to install:");
    EXPECT_EQ(lines.at(6), "  1) " + screen.enmuOSNames().at(0));
    EXPECT_EQ(lines.at(8), "  3) " + screen.enmuOSNames().at(2));
    EXPECT_TRUE(lines.contains("  ftf) Format TF card to its original size"));
    EXPECT_FALSE(lines.contains("  fud) Re-layout and format USB Disk")) << "no USB drive";
    EXPECT_EQ(lines.last().toStdString(), ">>> Enter an option (1/2/3/tf/usb/bk/aui/ftf), press ctrl+c to exit:");
    EXPECT_TRUE(board.posted.consoleAnswers.contains("reboot"));

    QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromConsole);
    QSignalSpy yes(&screen, &TOSSelectWidget::userSayYesFromConsole);
    QSignalSpy format(&screen, &TOSSelectWidget::userSayFormatDriveFromConsole);
    screen.consoldIrozovoMessageReceived("yes"); // only the summary offers it
    screen.consoldIrozovoMessageReceived("4");   // not offered
    screen.consoldIrozovoMessageReceived("fud"); // no USB drive, not offered
    EXPECT_EQ(chosen.count() + yes.count() + format.count(), 0);
    screen.consoldIrozovoMessageReceived("3");
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).value<OSConfig>().imagePath, screen.buttons().at(2)->getOSConfig().imagePath);
    EXPECT_EQ(screen.getCurrentIndex(), 2);
    screen.consoldIrozovoMessageReceived(" FTF ");
    ASSERT_EQ(format.count(), 1);
    EXPECT_EQ(format.at(0).at(0).toInt(), 1);
}

TEST(OSSelectMenus, WithoutOnboardFlashOnlyRebootAndPoweroff)
{
    Board board("Kelvra-W8L-LTS", false);
    Board::put(board.card("debian/partmap.txt"));
    board.start();
    EXPECT_EQ(board.posted.lcdLines, (QStringList{"No eMMC Flash detected", " ", " ", " "}));
    EXPECT_EQ(board.posted.consoleLines, QStringList{"No eMMC Flash detected"});
    EXPECT_EQ(board.posted.consoleAnswers, (QStringList{"reboot", "poweroff"}));
}

TEST(OSSelectAuto, TheConfiguredSetIsMarkedAndChosenThroughTheLcdPath)
{
    Board board;
    Board::put(board.card("debian/partmap.txt"));
    Board::put(board.card("ubuntu/partmap.txt"));
    Board::put(board.confFile(), "autoStart=debian\n");
    board.window = std::make_unique<TMainWidget>();
    TOSSelectWidget &screen = board.screen();
    QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
    Board::settle(400);
    ASSERT_EQ(chosen.count(), 1) << "the automatic installation goes the way of LCD key 2";
    EXPECT_TRUE(chosen.at(0).at(0).value<OSConfig>().imagePath.endsWith("/debian"));
    int marked = 0;
    for (OSButton *b : screen.buttons())
        marked += b->isAutoStart();
    EXPECT_EQ(marked, 1);

    // After Refresh a marked set is marked again but not started again.
    screen.onActionReloadImages();
    Board::settle(400);
    EXPECT_EQ(chosen.count(), 1);
}

// Pictures of the screen's states for a person to look at.
TEST(OSSelectPictures, EveryStateOfTheScreen)
{
    const QString dir = QString(VELLIX_BINARY_DIR) + "/pictures";
    QDir().mkpath(dir);
    struct State {
        const char *name;
        int sets;
        const char *ui;
        int percent;
    } states[] = {
        {"empty-with-help", 0, "", 100},
        {"list", 5, "osListViewType=list\n", 100},
        {"icon", 4, "osListViewType=icon\n", 100},
        {"status-bar-hidden", 3, "hideStatusBar=true\n", 100},
        {"ninety-percent", 3, "screenSizePercent=90\n", 90},
    };
    for (const State &st : states) {
        Board board;
        for (int i = 0; i < st.sets; ++i)
            Board::put(board.card("images/debian-" + std::to_string(i) + "/partmap.txt"));
        Board::put(board.confFile(), std::string("[UI]\n") + st.ui + "welcomeMessage=Vellix test board\n");
        TMainWidget &window = board.start();
        window.resize(1024, 600);
        window.show();
        Board::settle(100);
        TOSSelectWidget &screen = *window.osSelectWidget;
        EXPECT_EQ(screen.isStatusBarHidden(), QString(st.ui).contains("hideStatusBar"));
        if (st.percent == 90) {
            EXPECT_EQ(screen.width(), 1024 * 90 / 100);
        }
        const QString file = dir + "/osselect-" + st.name + ".png";
        EXPECT_TRUE(window.grab().save(file)) << file.toStdString();
    }
}

TEST(OSSelectScan, WaitsForARunningBackup)
{
    Board board;
    Board::put(board.card("debian/partmap.txt"));
    TMainWidget &window = board.start();
    TOSSelectWidget &screen = board.screen();
    ASSERT_EQ(screen.buttons().size(), 1);

    // A backup runs (a thread of the backup page) and its raw file appears.
    QSemaphore done;
    QThread *backup = QThread::create([&done] { done.acquire(); });
    backup->setParent(window.backupRestoreWidget);
    backup->start();
    Board::put(board.card("kelvra-w8l-emmc.raw"), "half written");
    screen.reloadImageFiles();
    Board::settle(300);
    EXPECT_EQ(screen.buttons().size(), 1) << "a half-written backup is never offered";

    done.release();
    backup->wait();
    EXPECT_TRUE(QTest::qWaitFor([&] { return screen.buttons().size() == 2; }, 60000)) << "the scan follows the backup";
}

TEST(OSSelectMedia, TheWindowWaitsForAMountJobStillRunning)
{
    // The card is not mounted: the screen mounts it on a thread of its own,
    // and this mount takes its time.
    testsupport::FakeTools tools;
    const std::string done = tools.dir() + "/mount.done";
    tools.add("mount", "sleep 1; echo done > " + shq(done));
    Board board;
    board.root.write("/proc/mounts", "/dev/sda1 " + board.udisk() + " ext4 rw,relatime 0 0\n");
    board.window = std::make_unique<TMainWidget>();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tools.calls("mount").empty(); }, 60000));
    board.window.reset();
    EXPECT_EQ(testsupport::read_file(done), "done\n") << "the window went before its mount job ended";
}

TEST(OSSelectScan, ARescanUnderTheSummaryKeepsItsScreensAndLeavesWhenItsSetIsGone)
{
    Board board;
    Board::put(board.card("debian/partmap.txt"));
    Board::put(board.udisk("ubuntu/partmap.txt"));
    TMainWidget &window = board.start();
    TOSSelectWidget &screen = board.screen();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    const auto open = [&](const char *dir) {
        for (OSButton *b : screen.buttons())
            if (b->getOSConfig().imagePath.endsWith(dir))
                b->click();
        // The pick is taken once the tap has been dealt with, and the summary
        // posts its console texts as it opens.
        EXPECT_TRUE(QTest::qWaitFor([&] { return !detail.isHidden(); }, 60000));
        QCoreApplication::sendPostedEvents();
        window.consoldIrozovoAnswers = board.posted.consoleAnswers;
    };
    const auto rescan = [&] {
        // The scan itself, as its timer runs it.
        EXPECT_TRUE(QMetaObject::invokeMethod(&screen, "reloadImageFiles_Func"));
        Board::settle();
    };

    // The set stays: the summary, its console answers and the panel stand,
    // and "yes" confirms the set shown, wherever the new list puts it.
    open("/debian");
    ASSERT_FALSE(detail.isHidden());
    const QStringList summary = board.posted.consoleLines, lcd = board.posted.lcdLines;
    ASSERT_EQ(board.posted.consoleAnswers, (QStringList{"yes", "no"}));
    const int screens = board.posted.consoleScreens;
    Board::put(board.udisk("alpine/partmap.txt"));
    rescan();
    EXPECT_EQ(screen.buttons().size(), 3);
    EXPECT_EQ(board.posted.consoleScreens, screens);
    EXPECT_EQ(board.posted.consoleLines, summary);
    EXPECT_EQ(board.posted.lcdLines, lcd);
    EXPECT_EQ(window.consoldIrozovoAnswers, (QStringList{"yes", "no"}));
    EXPECT_FALSE(detail.isHidden());
    QSignalSpy yes(&screen, &TOSSelectWidget::userSayYesFromConsole);
    QObject::disconnect(&screen, &TOSSelectWidget::userSayYesFromConsole, &window, nullptr);
    screen.consoldIrozovoMessageReceived("yes");
    ASSERT_EQ(yes.count(), 1);
    EXPECT_EQ(yes.at(0).at(0).value<OSConfig>().imagePath, QString::fromStdString(board.card("debian")));

    // The set went with its medium: a clear message, and back to the list.
    emit detail.backButtonPressed();
    open("/ubuntu");
    ASSERT_FALSE(detail.isHidden());
    sh("rm -r " + shq(board.udisk("ubuntu")));
    rescan();
    EXPECT_TRUE(detail.isHidden());
    EXPECT_FALSE(screen.isHidden());
    const QString text = "The medium holding " + QString::fromStdString(board.udisk("ubuntu")) + " has been removed.";
    EXPECT_EQ(board.posted.consoleLines, (QStringList{QString(70, '-'), "Error", QString(70, '-'), text,
                                                      QString(70, '-'), ">>>Enter \"c\" to return."}));
    EXPECT_EQ(board.posted.consoleAnswers, (QStringList{"reboot", "poweroff", "c"}));
    QMessageBox *box = nullptr;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *b = qobject_cast<QMessageBox *>(w); b && b->isVisible())
            box = b;
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), text);
    box->close();
}
