// The one-key backup of the main window after the card was formatted: it
// starts only from a flash that was found onto a card that is mounted again
// with room for the flash, and then copies the flash onto the card.
#include "backup/backuprestoremodemainwidget.h"
#include "backup/onboardflashbackupandrestorethread.h"
#include "board/util.h"
#include "shell/consoldirozovo.h"
#include "shell/consoldirozovoevent.h"
#include "board/globals.h"
#include "shell/mainwidget.h"
#include "tests/backup/backup_support.h"

#include <QCoreApplication>
#include <QThread>

#include <sys/statvfs.h>

using namespace backuptest;
using namespace testsupport;

namespace
{
QStringList errorScreen(const QString &text)
{
    return {ConsoldIrozovo::console_Title_SplitText,
            "Error",
            ConsoldIrozovo::console_Title_SplitText,
            text,
            ConsoldIrozovo::console_Tail_SplitText,
            ConsoldIrozovo::console_UseChoose_PrefixText + QStringLiteral("Enter \"c\" to return.")};
}
} // namespace

TEST_F(BackupBench, OneKeyBackupGoesOnlyOntoAFormattedMountedCardWithRoom)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    // The medium stands for the installer card: mmcblk0, partition 1 at the
    // card's mount point, big enough on paper to pass the size rule.
    gSDCardPath = QString::fromStdString(mountDir);
    const std::string cardMounted = "/dev/mmcblk0p1 " + mountDir + " ext4 rw,relatime 0 0\n";
    sysroot.write("/proc/partitions",
                  "major minor  #blocks  name\n\n 179 0 31000000 mmcblk0\n 179 1 30000000 mmcblk0p1\n");
    sysroot.write("/sys/block/mmcblk0/size", "62000000\n");
    struct statvfs st;
    ASSERT_EQ(statvfs(mountDir.c_str(), &st), 0);
    const qint64 freeKiB = static_cast<qint64>(st.f_bavail * st.f_frsize / 1024);
    const QString file = gSDCardPath + "/kelvra-t1-emmc.raw";

    const struct Case {
        const char *name;
        qint64 flashKiB;
        bool mountedAfterFormat;
        QString error; // "" = the backup starts
    } cases[] = {
        {"no flash", 0, true, "Not found eMMC Flash."},
        {"card not mounted again", freeKiB, false, "Can not mount your TF card, try to re-format it or reboot device."},
        {"one KiB short", freeKiB + 1, true,
         QStringLiteral("Your TF card does not have enough free disk space (/dev/mmcblk0p1), at least %1 of free disk "
                        "space is required. ")
             .arg(Util::size_human((freeKiB + 1) * 1024))},
        {"just enough", freeKiB, true, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sysroot.write("/proc/mounts", cardMounted);
        TMainWidget window;
        ScreenTap tap(&window);
        int formats = 0;
        window.backupRestoreWidget->formatRunner = [&](const QString &, const QString &) {
            ++formats;
            sysroot.write("/proc/mounts", c.mountedAfterFormat ? cardMounted : "");
            return 0;
        };
        gOnboardFlashSize = c.flashKiB;
        window.start1KeyBackup(false);
        QCoreApplication::sendPostedEvents(&window);
        EXPECT_EQ(formats, c.flashKiB > 0 ? 1 : 0);
        OnboardFlashBackupAndRestoreThread *thread = window.backupRestoreWidget->backupThread;
        if (!c.error.isEmpty()) {
            ASSERT_FALSE(tap.screens.empty());
            EXPECT_EQ(tap.screens.back(), errorScreen(c.error));
            EXPECT_FALSE(thread->isRunning());
            EXPECT_EQ(mediumListing(), "");
            continue;
        }
        // The copy of the flash onto the card, under the default name.
        ASSERT_TRUE(thread->wait(60000));
        QCoreApplication::sendPostedEvents(&window);
        EXPECT_EQ(thread->imageFile, file);
        EXPECT_EQ(sh("cmp " + shq(file.toStdString()) + " " + shq(flash->node())), 0);
        EXPECT_EQ(window.getBackupAndRestoreTimes(), 1);
    }
}
