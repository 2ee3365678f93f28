// Whole installations in this process: the main window with its screens, a
// loop device standing in for the onboard eMMC, and the touch, console and
// USB panel roads; each write checked byte for byte, a cancel in the middle
// of a long write, and a damaged image.
#include "engine/install/sdupdatethread.h"
#include "engine/install/sdupdatethreadevent.h"
#include "engine/writers/devio_util.h"
#include "board/targetclaim.h"
#include "screens/installationrun.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tosselectwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "tests/engine/engine_support.h"
#include "tests/screens/install_board_support.h"
#include "tests/screens/install_support.h"
#include "shell/consoldirozovoevent.h"
#include "shell/usblcdevent.h"
#include "shell/stopsignals.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QProgressBar>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>
#include <csignal>
#include <unistd.h>

using enginetest::ChunkSize;
using installtest::useAsOnboardFlash;
using screentest::Board;
using testsupport::MiB;
using testsupport::pattern_bytes;
using testsupport::same_range;
using testsupport::sh;
using testsupport::shq;

namespace
{

// Descriptors of this process that point at the node.
int openDescriptorsOn(const std::string &node)
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).canonicalFilePath() == QString::fromStdString(node))
            ++count;
    return count;
}

// A cancelled installation: the page leads back to the menu within a second
// of the thread's end, the device closed and no temporary image left.
void expectBackAfterTheThreadsEnd(Board &board, TDownloadDetailWidget &detail, const std::string &node,
                                  const OSConfig &oc)
{
    QElapsedTimer sinceEnd;
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detail.isInstallationRunning(); }, 60000)) << "the thread never ended";
    sinceEnd.start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
    EXPECT_LT(sinceEnd.elapsed(), 1000);
    EXPECT_FALSE(detail.isVisible());
    EXPECT_EQ(openDescriptorsOn(node), 0) << "the device was left open";
    EXPECT_TRUE(oc.getTmpImagePath(false).isEmpty() || !QFileInfo::exists(oc.getTmpImagePath(false)));
    EXPECT_EQ(detail.osDownloadedTimes, 0);
}

// The user cancelled the page's installation.
bool wasCancelled(const TProgressWidget &page)
{
    const InstallationRun::State s = page.run()->state();
    return s == InstallationRun::State::Cancelling || s == InstallationRun::State::Cancelled;
}

// After a cancel that came once writing had begun, every front-end's main
// menu says what the flash now holds.
void expectIncompleteFlashOnTheMainMenu(Board &board)
{
    QCoreApplication::sendPostedEvents();
    const QString warning = "Warning: eMMC Flash holds an incomplete system";
    EXPECT_EQ(board.screen().caption()->text(), warning);
    EXPECT_TRUE(board.screen().caption()->isVisible());
    EXPECT_TRUE(board.posted.consoleLines.contains("  " + warning))
        << board.posted.consoleLines.join('\n').toStdString();
    EXPECT_TRUE(board.posted.lcdLines.contains("eMMC: incomplete OS")) << board.posted.lcdLines.join('|').toStdString();
}

// A partition-map set of a raw and an Android sparse image.
OSConfig smallSet(const Board &board, const std::string &raw)
{
    const std::string dir = board.udisk("images/debian");
    sh("mkdir -p " + shq(dir));
    testsupport::write_file(dir + "/boot.img", pattern_bytes(MiB + 4096, 1));
    EXPECT_TRUE(installboard::laySparseImage(raw, dir + "/rootfs.img"));
    testsupport::write_file(dir + "/partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x200000:boot.img;\n"
                                                  "flash=mmc,0:rootfs:ext4:0x300000,0x800000:rootfs.img;\n");
    const QString d = QString::fromStdString(dir);
    OSConfig oc(d, QDir(d).entryList(QDir::Files));
    oc.osType = OSConfig::Debian;
    return oc;
}

// One raw image of nearly 1 GiB of zeros (no room taken until written).
OSConfig bigSet(const Board &board)
{
    const std::string dir = board.udisk("images/big");
    sh("mkdir -p " + shq(dir));
    testsupport::write_file(dir + "/big.img", "");
    EXPECT_EQ(truncate((dir + "/big.img").c_str(), 1000 * MiB), 0);
    testsupport::write_file(dir + "/partmap.txt", "flash=mmc,0:big:raw:0x100000,0x3f000000:big.img;\n");
    const QString d = QString::fromStdString(dir);
    return OSConfig(d, QDir(d).entryList(QDir::Files));
}

void expectWritten(const std::string &dev, const Board &board, const std::string &raw)
{
    EXPECT_TRUE(same_range(dev, 0x100000, board.udisk("images/debian/boot.img"), 0, MiB + 4096));
    EXPECT_TRUE(same_range(dev, 0x300000, raw, 0, 4 * MiB));
    std::string table;
    sh(testsupport::tool("sfdisk") + " --json " + shq(dev), &table);
    // Only the file-system entry becomes a partition; raw ones lie outside.
    EXPECT_NE(table.find("\"start\": 6144,\n            \"size\": 16384"), std::string::npos) << table;
    EXPECT_EQ(table.find(dev + "p2\""), std::string::npos) << table; // not the device name loop2
}
} // namespace

TEST(InstallRun, TouchAndConsoleRoadsWriteEveryImage)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    for (const char *road : {"touch", "console"}) {
        SCOPED_TRACE(road);
        sh("dd if=/dev/zero of=" + shq(loop->node()) + " bs=1M count=16 2>/dev/null");
        Board board;
        useAsOnboardFlash(board, *loop, 64 * MiB);
        const OSConfig oc = smallSet(board, t / "rootfs.raw");
        TMainWidget &window = board.start();
        window.show();
        window.show();
        TDownloadDetailWidget &detail = *window.downloadDetailWidget;
        if (std::string(road) == "touch") {
            emit board.screen().osSelected(oc);
            ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isVisible(); }, 60000));
            EXPECT_TRUE(detail.previewWidget->lowFormatCheckbox->isEnabled());
            QTest::mouseClick(detail.previewWidget->nextButton, Qt::LeftButton);
        } else {
            ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("1");
            ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("yes"); }, 60000));
            EXPECT_EQ(board.posted.consoleLines.value(1), "Ready to Go with Debian");
            ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("yes");
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return detail.osDownloadedTimes == 1; }, 60000))
            << detail.progressWidget->errorLabel->text().toStdString();
        EXPECT_TRUE(detail.progressWidget->statusLabel->text().startsWith("All done, please eject the SD card"));
        EXPECT_EQ(detail.titleLabel->text(), "Installation Complete");
        QCoreApplication::sendPostedEvents();
        EXPECT_EQ(board.posted.consoleLines.value(1), "Installation Complete");
        EXPECT_EQ(board.posted.lcdLines.value(0), "Finish!");
        expectWritten(loop->node(), board, t / "rootfs.raw");
        if (std::string(road) == "touch")
            installtest::savePicture(window, "install-finished");
        // Finish leads back to the main menu.
        QTest::mouseClick(detail.progressWidget->finishButton, Qt::LeftButton);
        EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
    }
}

// A run refused as it starts (its flash held by another installation) is
// failed on every front end, by either road: nothing the page's start
// posts afterwards covers the refusal, and the console can leave it.
TEST(InstallRun, ARunRefusedAsItStartsIsShownFailedOnEveryFrontEnd)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    for (const char *road : {"touch", "console"}) {
        SCOPED_TRACE(road);
        Board board;
        useAsOnboardFlash(board, *loop, 64 * MiB);
        const OSConfig oc = smallSet(board, t / "rootfs.raw");
        TargetClaim other;
        ASSERT_EQ(other.take({"/dev/mmcblk2"}, TargetClaim::Installation), 0);
        TMainWidget &window = board.start();
        window.show();
        TDownloadDetailWidget &detail = *window.downloadDetailWidget;
        if (std::string(road) == "touch") {
            emit board.screen().osSelected(oc);
            ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isVisible(); }, 60000));
            QTest::mouseClick(detail.previewWidget->nextButton, Qt::LeftButton);
        } else {
            ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("1");
            ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("yes"); }, 60000));
            ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("yes");
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isShowingInstallError(); }, 60000));
        QCoreApplication::sendPostedEvents();
        const QString refusal = "/dev/mmcblk2 is in use by another installation.";
        EXPECT_EQ(detail.progressWidget->errorLabel->text(), "Error: " + refusal);
        EXPECT_EQ(detail.titleLabel->text(), "Installation Failed");
        EXPECT_EQ(board.posted.lcdLines.value(0), "Installation Failed");
        EXPECT_EQ(board.posted.consoleLines.value(1), "Installation Failed");
        EXPECT_TRUE(board.posted.consoleLines.join(' ').simplified().contains(refusal))
            << board.posted.consoleLines.join('\n').toStdString();
        EXPECT_TRUE(board.posted.consoleAnswers.contains("c"));
        ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("c");
        EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
    }
}

TEST(InstallRun, CancelDuringALongWriteLeadsBackOnceTheThreadHasEnded)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 1024 * MiB, 512);
    Board board;
    useAsOnboardFlash(board, *loop, 1024 * MiB);
    const OSConfig oc = bigSet(board);
    ChunkSize chunk(4 * 1024 * 1024);
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    emit board.screen().osSelected(oc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isVisible(); }, 60000));
    QTest::mouseClick(detail.previewWidget->nextButton, Qt::LeftButton);
    TProgressWidget *page = detail.progressWidget;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->progressBar->value() > 0; }, 240000)) << "no write progress";
    ASSERT_TRUE(detail.isInstallationRunning());

    installtest::answerNextBox("Yes");
    QTest::mouseClick(page->cancelButton, Qt::LeftButton);
    EXPECT_TRUE(wasCancelled(*page));
    expectBackAfterTheThreadsEnd(board, detail, loop->node(), oc);
    expectIncompleteFlashOnTheMainMenu(board);
}

TEST(InstallRun, TheCancelQuestionOpenAtTheEndOfTheRunChangesNothing)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 1024 * MiB, 512);
    Board board;
    useAsOnboardFlash(board, *loop, 1024 * MiB);
    const OSConfig oc = bigSet(board);
    ChunkSize chunk(4 * 1024 * 1024);
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    emit board.screen().osSelected(oc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return detail.isVisible(); }, 60000));
    QTest::mouseClick(detail.previewWidget->nextButton, Qt::LeftButton);
    TProgressWidget *page = detail.progressWidget;
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->progressBar->value() > 0; }, 240000)) << "no write progress";

    // While "Cancel?" is open the run ends: its finish event arrives. The
    // box closes by itself, and the answer changes nothing.
    bool boxWasOpen = false;
    QTimer::singleShot(20, [&] {
        boxWasOpen = QApplication::activeModalWidget() != nullptr;
        auto *fin = new SDUpdateFinishThreadEvent;
        fin->bootDevice = detail.previewWidget->bootDevice;
        fin->systemDevice = detail.previewWidget->systemDevice;
        QCoreApplication::postEvent(&window, fin);
    });
    // Were it still open later, Yes is pressed.
    QTimer::singleShot(500, [] {
        if (QWidget *box = QApplication::activeModalWidget())
            for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
                if (b->text() == "Yes")
                    b->click();
    });
    QTest::mouseClick(page->cancelButton, Qt::LeftButton);
    EXPECT_TRUE(boxWasOpen);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_FALSE(wasCancelled(*page));
    // Console "c" or a second Cancel after the end change nothing either.
    page->cancelFlashing();
    EXPECT_FALSE(wasCancelled(*page));
    // The completion follows its end-of-install steps from the event loop.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page->run()->hasEnded(); }, 60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_NE(board.posted.lcdLines.value(2), "Canceling ...");
    EXPECT_TRUE(page->statusLabel->text().startsWith("All done")) << page->statusLabel->text().toStdString();
    EXPECT_EQ(board.posted.lcdLines.value(0), "Finish!");
    EXPECT_TRUE(page->finishButton->isVisible());
    EXPECT_EQ(detail.osDownloadedTimes, 1);

    // The real thread is stopped by the test alone, so that it ends soon.
    for (SDUpdateThread *thread : detail.findChildren<SDUpdateThread *>())
        thread->requestCancel();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detail.isInstallationRunning(); }, 60000));
    Board::settle(200);
    EXPECT_TRUE(detail.isVisible()) << "the page stays on its completion";
    EXPECT_EQ(board.posted.lcdLines.value(0), "Finish!");
}

TEST(InstallRun, ConsoleCancelStopsTheWriteAndLeadsBack)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 1024 * MiB, 512);
    Board board;
    useAsOnboardFlash(board, *loop, 1024 * MiB);
    const OSConfig oc = bigSet(board);
    // Single-sector writes: the console takes "c" only from the progress
    // screen, which comes after five seconds of writing, once the low
    // format (slow on a loaded machine) has ended.
    ChunkSize chunk(512);
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("yes"); }, 60000));
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("yes");
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("c"); }, 240000))
        << "no progress screen";
    EXPECT_EQ(board.posted.consoleLines.value(1), "Installing Linux");
    EXPECT_EQ(board.posted.consoleLines.last(), ">>>Enter \"c\" to cancel.");
    ASSERT_TRUE(detail.isInstallationRunning());

    // "c" asks as the touch page does, and so does a key of the panel; the
    // question is the same on both, and the panel's key 1 answers No: the
    // run writes on. Then "yes" on the console cancels.
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("c");
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers == QStringList{"yes", "no"}; }, 60000));
    EXPECT_TRUE(board.posted.consoleLines.contains("Cancel?")) << board.posted.consoleLines.join('\n').toStdString();
    EXPECT_EQ(board.posted.consoleLines.last(), ">>> Enter an option (yes/no):");
    EXPECT_EQ(board.posted.lcdLines, (QStringList{"Setup Linux", "Cancel?", "Key 1: No", "Key 2: Yes"}));
    USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("c"); }, 60000));
    EXPECT_FALSE(wasCancelled(*detail.progressWidget));
    USBLCDKeyEvent::sendUsbLCDKeyPressedEvent(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.lcdLines.value(1) == "Cancel?"; }, 60000));
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("no");
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers.contains("c"); }, 60000));
    EXPECT_FALSE(wasCancelled(*detail.progressWidget));
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("c");
    ASSERT_TRUE(QTest::qWaitFor([&] { return board.posted.consoleAnswers == QStringList{"yes", "no"}; }, 60000));
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("yes");
    ASSERT_TRUE(QTest::qWaitFor([&] { return wasCancelled(*detail.progressWidget); }, 60000));
    expectBackAfterTheThreadsEnd(board, detail, loop->node(), oc);
    // The console is back at the main menu, which takes the OS numbers.
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(board.posted.consoleLines.contains("# Select an OS to install:"));
    EXPECT_TRUE(board.posted.consoleAnswers.contains("1"));
    expectIncompleteFlashOnTheMainMenu(board);
}

TEST(InstallRun, ADamagedImageShowsTheThreadsErrorThroughThePanelRoad)
{
    VELLIX_BOARD_TEST_OR_SKIP();
    testsupport::TempDir t;
    VELLIX_LOOP_OR_SKIP(loop, t / "disk", 64 * MiB, 512);
    Board board;
    useAsOnboardFlash(board, *loop, 64 * MiB);
    OSConfig oc = smallSet(board, t / "rootfs.raw");
    const std::string sparse = board.udisk("images/debian/rootfs.img");
    ASSERT_EQ(truncate(sparse.c_str(), static_cast<off_t>(QFileInfo(QString::fromStdString(sparse)).size()) / 2), 0);
    oc = OSConfig(oc.imagePath, QDir(oc.imagePath).entryList(QDir::Files));
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    // The panel's select key chooses with the automatic flag: Next follows
    // by itself.
    emit board.screen().osSelectedFromUSBLCD(oc);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detail.progressWidget->errorLabel->text().isEmpty(); }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !detail.isInstallationRunning(); }, 60000));
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(detail.progressWidget->errorLabel->text().startsWith("Error: "));
    EXPECT_FALSE(detail.progressWidget->statusLabel->text().contains("done"));
    EXPECT_EQ(detail.osDownloadedTimes, 0);
    EXPECT_TRUE(detail.isShowingInstallError());
    EXPECT_EQ(board.posted.lcdLines.value(0), "Installation Failed");
    EXPECT_EQ(board.posted.consoleLines.value(1), "Installation Failed");
    EXPECT_EQ(detail.titleLabel->text(), "Installation Failed");
    EXPECT_EQ(board.posted.consoleAnswers, (QStringList{"reboot", "poweroff", "c"}));
    EXPECT_EQ(openDescriptorsOn(loop->node()), 0);

    // "Enter "c" to return." takes the touch screen back too, not only the console.
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("c");
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 60000));
    EXPECT_FALSE(detail.isVisible());
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(board.posted.consoleLines.contains("# Select an OS to install:"));
}

// A run that has failed but whose thread is slow to end: nothing leaves the
// page until the thread has ended, neither a touch on Cancel, nor the
// console's "c", nor a stop signal (which ends the program only then); after
// it the page is left and the main menu takes the next pick.
TEST(InstallRun, AFailingRunIsLeftOnlyOnceItsThreadHasEnded)
{
    testsupport::TempDir t;
    Board board;
    const OSConfig oc = smallSet(board, t / "rootfs.raw");
    TMainWidget &window = board.start();
    window.show();
    TDownloadDetailWidget &detail = *window.downloadDetailWidget;
    emit board.screen().osSelected(oc);
    ASSERT_TRUE(detail.isVisible());
    TProgressWidget *page = detail.progressWidget;
    InstallationRun *run = page->run();
    // Nothing to write: the thread fails at once. Its end is kept from the
    // run, which the test tells of it when it chooses.
    const TargetDevice none{TargetDevice::NullDevice, "null", ""};
    page->targetDeviceChanged(none, none);
    QObject::disconnect(run->thread(), &QThread::finished, run, nullptr);
    detail.nextButtonClicked();
    ASSERT_TRUE(QTest::qWaitFor([&] { return run->state() == InstallationRun::State::Failing; }, 20000));
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(detail.titleLabel->text(), "Installation Failed");
    EXPECT_TRUE(page->errorLabel->text().startsWith("Error: No device to install to"));
    EXPECT_FALSE(page->cancelButton->isEnabled());
    EXPECT_FALSE(board.posted.consoleAnswers.contains("c"));
    EXPECT_TRUE(window.isBusy());

    // Touch and console.
    QTest::mouseClick(page->cancelButton, Qt::LeftButton);
    ConsoldIrozovoMessageEvent::sendConsoldIrozovoMessageEvent("c");
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(detail.isVisible());
    EXPECT_EQ(run->state(), InstallationRun::State::Failing);

    // A stop signal waits for the run; the thread's end lets the program go.
    TStopSignals stop;
    stop.setMainWidget(&window);
    QTimer *waiting = stop.findChild<QTimer *>();
    ASSERT_NE(waiting, nullptr);
    bool threadEnded = false;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (waiting->isActive() && !threadEnded) {
            EXPECT_TRUE(detail.isVisible());
            threadEnded = true;
            run->sdUpdateThreadFinishedSlot();
        }
    });
    poll.start();
    QEventLoop loop;
    QTimer::singleShot(20000, &loop, [&] { loop.exit(-1); });
    ASSERT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(loop.exec(), 128 + SIGTERM);
    EXPECT_TRUE(threadEnded) << "the program ended while the run was still ending";
    EXPECT_EQ(run->state(), InstallationRun::State::Failed);
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(board.posted.consoleAnswers.contains("c"));
    EXPECT_TRUE(page->cancelButton->isEnabled());

    // Now Cancel leads back, and the menu takes a pick.
    QTest::mouseClick(page->cancelButton, Qt::LeftButton);
    EXPECT_TRUE(QTest::qWaitFor([&] { return board.screen().isVisible(); }, 2000));
    EXPECT_FALSE(window.isBusy());
    emit board.screen().osSelected(oc);
    EXPECT_TRUE(detail.isVisible());
    EXPECT_TRUE(detail.isShowingSummary());
}
