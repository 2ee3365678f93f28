// Whole installations in this process through the two front-ends the outside
// console cannot reach: the USB panel's keys, read back over the panel
// driver's transport, and touch, clicking through the OS list, the summary
// with a second device for a split Rockchip set, its device dialog and the
// progress page; and every front-end kept out while an end-of-install step
// still runs. Loop devices stand in for the disks; each is checked with
// outside tools afterwards.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "screens/deviceselectdialog.h"
#include "screens/installationrun.h"
#include "screens/osbutton.h"
#include "screens/targetdevicebutton.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "tests/screens/install_board_support.h"
#include "tests/screens/install_support.h"
#include "tests/screens/panel_support.h"

#include <QApplication>
#include <QLabel>
#include <QSettings>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

using screentest::Board;
using testsupport::MiB;
using testsupport::sh;
using testsupport::shq;

namespace
{
std::string panelText(const QStringList &rows)
{
    return rows.join("|").toStdString();
}

// A Rockchip set that may be split: a GPT parameter layout with the root
// file system and a growing user-data partition, and a device-tree overlay
// image that the installation rebuilds for the system device.
void layRockchipSet(const std::string &dir)
{
    sh("mkdir -p " + shq(dir));
    testsupport::write_file(dir + "/idbloader.img", testsupport::pattern_bytes(200 * 1024, 1));
    testsupport::write_file(dir + "/uboot.img", testsupport::pattern_bytes(300 * 1024, 2));
    testsupport::write_file(dir + "/boot.img", testsupport::pattern_bytes(2 * MiB, 3));
    testsupport::write_file(dir + "/rootfs.img", testsupport::pattern_bytes(4 * MiB, 4));
    testsupport::write_file(dir + "/dtbo.img", "overlays");
    testsupport::write_file(dir + "/info.conf", "title=Split Debian\n");
    testsupport::write_file(dir + "/parameter.txt",
                            "FIRMWARE_VER: 1.0\nMACHINE_MODEL: simboard\nTYPE: GPT\n"
                            "CMDLINE: console=ttyFIQ0 root=PARTUUID=614e0000 rw mtdparts=rk29xxnand:"
                            "0x00000800@0x00004000(uboot),0x00008000@0x00004800(boot:bootable),"
                            "0x00008000@0x0000C800(rootfs),-@0x00014800(userdata:grow)\n"
                            "uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n");
}

// The whole file from the sector on.
bool sameRange(const std::string &dev, long long sector, const std::string &file)
{
    return testsupport::same_range(dev, sector * 512, file, 0, testsupport::file_size_of(file));
}

// Checks a GPT with sgdisk and returns its partitions as "start+size" texts.
QStringList gptParts(const std::string &dev)
{
    const std::string verify = partio::sgdisk_verify(dev);
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << dev << "\n" << verify;
    QStringList parts;
    for (const auto &[start, size] : partio::extents(partio::sfdisk_json(dev)))
        parts << QString("%1+%2").arg(start).arg(size);
    return parts;
}
} // namespace

TEST(InstallFrontEnds, PanelKeysInstallTheSetAtTheCursor)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    screentest::ScopedPanel panel;
    Board board;
    installtest::useAsOnboardFlash(board, *loop, 64 * MiB);
    installboard::layPartmapSet(board.udisk("debian-partmap"), t / "expanded", "Partmap Debian");
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    ASSERT_TRUE(window.isUSBLCDFound());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == ">>Partmap Debian"; }, 60000))
        << panelText(panel.panel.shown());

    // Key 2 takes the set at the cursor and starts it without a question.
    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.osDownloadedTimes == 1; }, 60000))
        << detail.progressWidget->errorLabel->text().toStdString() << panelText(panel.panel.shown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == "Finish!"; }, 60000))
        << panelText(panel.panel.shown());
    EXPECT_TRUE(panel.panel.shown().value(2).startsWith("eMMC: ")) << panelText(panel.panel.shown());

    // On the way: the installing title, then the low format that a panel
    // choice asks for; no error screen.
    std::vector<std::string> seen;
    for (const QStringList &rows : panel.panel.history())
        seen.push_back(panelText(rows));
    const auto at = [&](const std::string &rows) { return std::find(seen.begin(), seen.end(), rows) - seen.begin(); };
    const auto title = at("Setup Debian| | |");
    const auto formatted = at("Setup Debian| |Formatting|Done");
    EXPECT_LT(title, static_cast<long>(seen.size())) << testing::PrintToString(seen);
    EXPECT_LT(formatted, static_cast<long>(seen.size())) << testing::PrintToString(seen);
    EXPECT_LT(title, formatted);
    for (const std::string &rows : seen)
        EXPECT_EQ(rows.rfind("Error|", 0), std::string::npos) << rows;
    installboard::expectPartmapWritten(loop->node(), t / "expanded");

    // Once an installation is done, the panel's keys act as back.
    panel.panel.press(2);
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
}

TEST(InstallFrontEnds, TouchSplitsARockchipSetOverTheFlashAndAUsbDrive)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(flash, t / "flash", 64 * MiB, 512);
    VELLIX_LOOP_OR_SKIP(usb, t / "usb", 64 * MiB, 512);
    // The split rebuilds the overlay image with our own mkdtimg.
    testsupport::FakeTools tools;
    ASSERT_EQ(symlink(VELLIX_BINARY_DIR "/bin/mkdtimg", (tools.dir() + "/mkdtimg").c_str()), 0);
    Board board("Kelvra-W8L-LTS");
    // sda holds the set (its first partition holds the set's folder, by
    // device number: sda's node carries a number of no real block device);
    // sdb is a second USB drive, the target.
    board.root.symlink(flash->node(), "/dev/mmcblk2");
    const std::string sdaNode = board.root / "/disks/sda";
    testsupport::sh("mkdir -p " + testsupport::shq(board.root / "/disks"));
    ASSERT_EQ(mknod(sdaNode.c_str(), S_IFBLK | 0600, makedev(0, 251)), 0);
    installtest::usbDisk(board.root, "sda", sdaNode, 1, "", "0:251");
    installtest::usbDisk(board.root, "sdb", usb->node(), 2);
    installtest::partitions(board.root,
                            {{"mmcblk2", 64 * 1024}, {"sda", 64 * 1024}, {"sda1", 64 * 1024}, {"sdb", 64 * 1024}});
    const std::string set = board.udisk("debian-split");
    layRockchipSet(set);
    const std::string sdaDir =
        "/sys/devices/platform/fc800000.usb/usb1/1-1/1-1:1.0/host0/target0:0:0/0:0:0:0/block/sda";
    board.root.write(sdaDir + "/dev", "0:251\n");
    board.root.write(sdaDir + "/sda1/partition", "1\n");
    struct stat st = {};
    ASSERT_EQ(stat(set.c_str(), &st), 0);
    board.root.symlink("../.." + sdaDir.substr(4) + "/sda1",
                       "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
    TMainWidget &window = board.start();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;

    // The OS list: one button per set; a click opens its summary.
    OSButton *button = nullptr;
    for (OSButton *b : board.screen().buttons())
        if (b->getOSConfig().title == "Split Debian")
            button = b;
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isVisible(); }, 60000));
    TPreviewWidget *summary = detail.previewWidget;
    ASSERT_FALSE(summary->systemDeviceButton->isHidden());
    EXPECT_EQ(TargetDeviceButton::identity(summary->bootDevice), "type:eMMC-devname:mmcblk2");

    // The system device from the dialog: the drive holding the set is not
    // among the choices.
    QStringList offered;
    QTimer::singleShot(100, [&] {
        auto *dialog = qobject_cast<DeviceSelectDialog *>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        TargetDeviceButton *target = nullptr;
        for (TargetDeviceButton *b : dialog->findChildren<TargetDeviceButton *>()) {
            offered << TargetDeviceButton::identity(b->dev);
            if (b->dev.devName == "sdb")
                target = b;
        }
        if (target)
            QTest::mouseClick(target, Qt::LeftButton);
        else
            dialog->reject();
    });
    QTest::mouseClick(summary->systemDeviceButton, Qt::LeftButton);
    EXPECT_EQ(offered, (QStringList{"type:eMMC-devname:mmcblk2", "type:USB-devname:sdb", "type:Null-devname:null"}));
    ASSERT_EQ(summary->systemDevice.devName, "sdb");
    EXPECT_TRUE(summary->logView->toPlainText().contains("System on USB Drive (/dev/sdb, 64 MB)"))
        << summary->logView->toPlainText().toStdString();
    installtest::savePicture(detail, "summary-split-usb");

    QTest::mouseClick(summary->nextButton, Qt::LeftButton);
    TProgressWidget *page = detail.progressWidget;
    ASSERT_TRUE(page->isVisible());
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.osDownloadedTimes == 1; }, 60000))
        << page->errorLabel->text().toStdString();
    EXPECT_TRUE(page->finishButton->isVisible());
    EXPECT_TRUE(page->errorLabel->text().isEmpty()) << page->errorLabel->text().toStdString();

    // Boot loader and kernel on the flash, the root file system on the USB
    // drive, each disk with a GPT of its own.
    EXPECT_EQ(gptParts(flash->node()), (QStringList{"16384+2048", "18432+32768"}));
    EXPECT_EQ(gptParts(usb->node()),
              (QStringList{"16384+32768", QString("49152+%1").arg(64 * MiB / 512 - 33 - 49152)}));
    EXPECT_TRUE(sameRange(flash->node(), 0x4000, set + "/uboot.img"));
    EXPECT_TRUE(sameRange(flash->node(), 0x4800, set + "/boot.img"));
    EXPECT_TRUE(sameRange(usb->node(), 0x4000, set + "/rootfs.img"));

    QTest::mouseClick(page->finishButton, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
}

TEST(InstallFrontEnds, EveryFrontEndWaitsForTheLastEndOfInstallStep)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    screentest::ScopedPanel panel;
    // The environment tool takes its time: it goes on when the test lets it.
    testsupport::FakeTools tools;
    const std::string steps = tools.dir() + "/steps", release = tools.dir() + "/release";
    tools.add("fw_setenv", "echo start >> " + shq(steps) + "\nn=0\nwhile [ ! -e " + shq(release) +
                               " ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n + 1)); done\necho end >> " + shq(steps));
    // A board that sets the boot-loader environment after writing.
    Board board("Kelvra-DAVU");
    board.root.write("/dev/mmcblk1boot0", "");
    board.root.symlink(loop->node(), "/dev/mmcblk1");
    installtest::partitions(board.root, {{"mmcblk1", 64 * 1024}});
    const std::string set = board.udisk("debian-partmap");
    installboard::layPartmapSet(set, t / "expanded", "Partmap Debian");
    testsupport::write_file(set + "/env.conf", "bootargs=console=ttyS0\n");
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    TOSSelectWidget &menu = board.screen();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == ">>Partmap Debian"; }, 60000))
        << panelText(panel.panel.shown());

    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return testsupport::read_file(steps) == "start\n"; }, 60000))
        << detail.progressWidget->errorLabel->text().toStdString() << panelText(panel.panel.shown());
    TProgressWidget *const page = detail.progressWidget;
    EXPECT_EQ(page->statusLabel->text(), "Setting env ...");
    EXPECT_TRUE(window.isBusy()) << "the installation thread has ended, its last step has not";

    // A rescan under the step leaves the panel and the console as they are.
    Board::settle(200);
    const int screens = board.posted.consoleScreens;
    const QStringList console = board.posted.consoleLines;
    const QStringList rows = panel.panel.shown();
    menu.reloadImageFiles();
    Board::settle(300);
    EXPECT_EQ(board.posted.consoleScreens, screens);
    EXPECT_EQ(board.posted.consoleLines, console);
    EXPECT_EQ(panel.panel.shown(), rows) << panelText(panel.panel.shown());

    // Every way to start something else is refused: the panel's key, a
    // touch on the list, console answers (even were they offered), the
    // automatic installation and the one-key backup.
    int formats = 0;
    window.backupRestoreWidget->formatRunner = [&](const QString &, const QString &) { return ++formats, 0; };
    panel.panel.press(2);
    ASSERT_FALSE(menu.buttons().isEmpty());
    menu.buttons().first()->click();
    window.consoldIrozovoAnswers << "1"
                                 << "yes"
                                 << "bk"
                                 << "format";
    window.formatDriveTarget = 2;
    for (const char *answer : {"1", "yes", "bk", "format"})
        ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent(answer);
    QSettings(QString::fromStdString(board.confFile()), QSettings::IniFormat)
        .setValue("autoStart", TOSSelectWidget::osIdOf(menu.buttons().first()->getOSConfig()));
    menu.updateAutoFlashingFlag();
    menu.autoFlashing();
    window.start1KeyBackup(false);
    Board::settle(500); // the key thread polls every 100 ms
    EXPECT_EQ(detail.progressWidget, page) << "a second installation was prepared";
    EXPECT_EQ(page->statusLabel->text(), "Setting env ...");
    EXPECT_TRUE(window.backupRestoreWidget->isHidden());
    EXPECT_FALSE(window.backupRestoreWidget->backupThread->isRunning());
    EXPECT_EQ(formats, 0);
    EXPECT_TRUE(window.isBusy());

    testsupport::write_file(release, "");
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isBusy(); }, 30000));
    EXPECT_EQ(detail.osDownloadedTimes, 1);
    EXPECT_EQ(testsupport::read_file(steps), "start\nend\n") << "the tool ran once, alone";
    const std::string calls = tools.calls("fw_setenv");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1) << calls;
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == "Finish!"; }, 60000))
        << panelText(panel.panel.shown());
    installboard::expectPartmapWritten(loop->node(), t / "expanded");
}

// A flash that takes the image into its page cache but cannot keep it: the
// installation ends on the error, on the touch screen, the panel and the
// console alike, each titled as failed, and none of them ever says Finish!.
TEST(InstallFrontEnds, AFlashThatCannotKeepTheImageShowsTheErrorOnEveryFrontEnd)
{
    VELLIX_PRIVATE_MOUNTS_OR_SKIP();
    VELLIX_FULL_LOOP_OR_SKIP(flash, 64 * MiB);
    screentest::ScopedPanel panel;
    Board board;
    installtest::useAsOnboardFlash(board, flash->loop(), 64 * MiB);
    // 1000 bytes, the image: no write of it bypasses the page cache.
    const std::string image = board.udisk("whole.raw");
    testsupport::write_file(image, testsupport::pattern_bytes(1000, 5));
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0).startsWith(">>"); }, 60000))
        << panelText(panel.panel.shown());

    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == "Installation Failed"; }, 60000))
        << panelText(panel.panel.shown());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.isBusy(); }, 30000));
    const QString message = QString("Failed to write image file: %1, retcode: -5.").arg(QString::fromStdString(image));

    // Touch: the title says the installation failed, the progress page
    // names the failure and offers no finish.
    TProgressWidget *page = detail.progressWidget;
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(detail.titleLabel->text(), "Installation Failed");
    EXPECT_EQ(page->errorLabel->text(), "Error: " + message);
    EXPECT_FALSE(page->finishButton->isVisible());
    installtest::savePicture(detail, "progress-flash-cannot-keep-image");
    // Panel: the message in lines of 20 characters under its title.
    EXPECT_EQ(panel.panel.shown().mid(1).join(""), message.left(60)) << panelText(panel.panel.shown());
    // Console: the error screen under the same title.
    const QString console = board.posted.consoleLines.join('\n');
    EXPECT_EQ(board.posted.consoleLines.value(1), "Installation Failed") << console.toStdString();
    EXPECT_TRUE(console.contains(message)) << console.toStdString();

    for (const QStringList &rows : panel.panel.history())
        EXPECT_NE(rows.value(0), "Finish!") << panelText(rows);
    EXPECT_FALSE(console.contains("Finish")) << console.toStdString();
}

// Written, but the boot-loader environment could not be set: the panel,
// read back over its transport, says what the touch screen and the console
// say, and no front-end calls the installation finished.
TEST(InstallFrontEnds, AFailedEndOfInstallStepIsIncompleteOnThePanelToo)
{
    screentest::ScopedPanel panel;
    Board board("Kelvra-DAVU");
    testsupport::FakeTools tools;
    tools.add("fw_setenv", "exit 1");
    board.root.write("/dev/mmcblk1", "");
    installtest::partitions(board.root, {{"mmcblk1", 1 << 20}});
    const std::string dir = board.udisk("set");
    sh("mkdir -p " + shq(dir));
    testsupport::write_file(dir + "/env.conf", "bootargs=x\n");
    OSConfig oc;
    oc.osType = OSConfig::Debian;
    oc.imagePath = QString::fromStdString(dir);
    oc.imageFiles = {"boot.img"};
    oc.imageSizes = {MiB};
    oc.os_env_conf = "env.conf";
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    detail.loadUIForOS(oc, false);
    detail.show();
    // The thread has nothing to write; the run is told of the images'
    // success as the thread reports it.
    const TargetDevice none{TargetDevice::NullDevice, "null", ""};
    detail.progressWidget->targetDeviceChanged(none, none);
    InstallationRun *run = detail.progressWidget->run();
    QObject::disconnect(run->thread(), &QThread::finished, run, nullptr);
    ASSERT_TRUE(run->start(false, false, {}));
    run->thread()->wait();
    SDUpdateFinishThreadEvent fin;
    fin.bootDevice = TargetDevice{TargetDevice::OnboardEMMC, "mmcblk1", ""};
    fin.systemDevice = fin.bootDevice;
    ASSERT_TRUE(run->takeFinish(fin));
    run->sdUpdateThreadFinishedSlot();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->hasEnded(); }, 20000));
    EXPECT_EQ(run->state(), InstallationRun::State::Incomplete);
    EXPECT_EQ(run->exitStatus(), 3);
    const QString failure = "Error: fail to set the boot-loader environment of /dev/mmcblk1 (exit status 1).";
    EXPECT_TRUE(QTest::qWaitFor([&] { return panel.panel.shown().value(0) == "Incomplete!"; }, 5000))
        << panelText(panel.panel.shown());
    EXPECT_EQ(panel.panel.shown().value(1), "Fail to set env") << panelText(panel.panel.shown());
    EXPECT_EQ(detail.titleLabel->text(), "Installation Incomplete");
    EXPECT_EQ(detail.progressWidget->errorLabel->text(), failure);
    EXPECT_EQ(board.posted.consoleLines.value(1), "Installation Incomplete");
    EXPECT_TRUE(board.posted.consoleLines.contains(failure));
    for (const QStringList &rows : panel.panel.history())
        EXPECT_NE(rows.value(0), "Finish!") << panelText(rows);
}
