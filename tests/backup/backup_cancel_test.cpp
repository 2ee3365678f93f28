// Cancel from the backup page: a running copy stops and leaves nothing, and
// a backup that ended while the question was open is kept whole.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/brprogresswidget.h"
#include "backup/brselectorwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "engine/writers/mmc.h"
#include "tests/backup/backup_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QThread>

using namespace backuptest;
using namespace testsupport;

namespace
{
bool hasScreenWith(const std::vector<QStringList> &screens, const QString &line)
{
    for (const QStringList &s : screens)
        if (s.contains(line))
            return true;
    return false;
}

} // namespace

#include "shell/consoldirozovoevent.h"

TEST_F(BackupBench, CancelFromThePageStopsTheCopyAndLeavesNothing)
{
    std::string why;
    if (!prepare(1024 * MiB, 1200 * MiB, false, &why))
        GTEST_SKIP() << why;
    ScreenTap tap(&recorder);
    BackupRestoreModeMainWidget page;
    bool left = false;
    QObject::connect(&page, &BackupRestoreModeMainWidget::cancelButtonClicked, [&] { left = true; });
    page.switchTargetDevice(2);
    const QString file = onMedium("page.raw");
    page.startBackupToFile(file);
    QElapsedTimer clock;
    clock.start();
    bool started = false;
    while (!started && page.isBackupRunning() && clock.elapsed() < 60000) {
        QCoreApplication::sendPostedEvents(&recorder);
        for (const Recorded &e : recorder.events)
            started = started || (e.type == 1200 && e.percent >= 1);
        QThread::msleep(1);
    }
    ASSERT_TRUE(started);
    // The window does not wait for the thread: the page says that the
    // backup stops and takes no more taps, and is left once it has stopped.
    page.cancel(false);
    EXPECT_FALSE(left);
    EXPECT_TRUE(page.isBackupRunning());
    EXPECT_EQ(page.progressWidget->messageLabel->text(), "Canceling ...");
    EXPECT_FALSE(page.progressWidget->actionButton->isEnabled());
    page.resize(800, 480);
    EXPECT_TRUE(savePicture(&page, QStringLiteral("backuppage-cancelling")));
    int leaving = 0;
    QObject::connect(&page, &BackupRestoreModeMainWidget::cancelButtonClicked, [&] { ++leaving; });
    page.cancel(false); // a second request, a stop signal's say, changes nothing
    ASSERT_TRUE(QTest::qWaitFor([&] { return left; }, 60000));
    QCoreApplication::processEvents();
    EXPECT_EQ(leaving, 1);
    EXPECT_FALSE(page.isBackupRunning());
    QCoreApplication::sendPostedEvents(&recorder);
    // The copy's last reports do not bring its progress back.
    ASSERT_FALSE(tap.screens.empty());
    EXPECT_TRUE(tap.screens.back().contains("Canceling process operation. Please wait ..."));
    EXPECT_EQ(mediumListing(), "");
    EXPECT_EQ(mmc_fd, -1);
}

TEST_F(BackupBench, ABackupThatEndsDuringTheQuestionIsKept)
{
    std::string why;
    // Large enough that the copy still runs when the question comes up.
    if (!prepare(384 * MiB, 512 * MiB, false, &why))
        GTEST_SKIP() << why;
    ScreenTap tap(&recorder);
    BackupRestoreModeMainWidget page;
    page.switchTargetDevice(2);
    const QString file = onMedium("kept.raw");
    page.startBackupToFile(file);
    // "Yes" only once the copy has ended on its own.
    BoxAnswerer yes("Yes", [&] { return page.backupThread->isFinished(); });
    page.cancel(true);
    EXPECT_EQ(yes.texts, QStringList({"Cancel?"}));
    QCoreApplication::sendPostedEvents(&recorder);
    EXPECT_FALSE(hasScreenWith(tap.screens, "Canceling process operation. Please wait ..."));
    EXPECT_EQ(sh("cmp " + shq(file.toStdString()) + " " + shq(flash->node())), 0);
    ASSERT_FALSE(recorder.events.empty());
    EXPECT_EQ(recorder.events.back().type, 1202);
}
