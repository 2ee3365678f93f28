// The USB panel in front of the whole main window through a backup: once the
// backup is done, a key takes the screen, the console and the panel back to
// the list, and the next key acts on the entry the panel shows.
#include "backup/backuprestoremodemainwidget.h"
#include "board/globals.h"
#include "screens/osbutton.h"
#include "screens/tosselectwidget.h"
#include "shell/mainwidget.h"
#include "shell/vellixconf.h"
#include "tests/backup/backup_support.h"
#include "tests/screens/panel_support.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTest>

#include <functional>

using namespace backuptest;
using namespace testsupport;

namespace
{
std::string rowsText(const QStringList &rows)
{
    return rows.join('|').toStdString();
}

// The entry the panel marks as the cursor's, without its marker.
QString markedEntry(const QStringList &rows)
{
    for (const QString &row : rows)
        if (row.startsWith(">>"))
            return row.mid(2);
    return {};
}
} // namespace

TEST_F(BackupBench, AfterABackupThePanelShowsTheListItsKeysActOn)
{
    std::string why;
    if (!prepare(8 * MiB, 32 * MiB, true, &why))
        GTEST_SKIP() << why;
    // Three sets on the installer card; the backup goes onto the USB drive.
    const std::string card = dir / "sdcard";
    const QStringList titles{"Set A", "Set B", "Set C"};
    for (int i = 0; i < titles.size(); ++i) {
        const std::string set = card + "/set" + std::to_string(i);
        put_file(set + "/partmap.txt", "x");
        put_file(set + "/info.conf", "title=" + titles[i].toStdString() + "\n");
    }
    gSDCardPath = QString::fromStdString(card);
    sysroot.write("/proc/mounts", "/dev/mmcblk0p1 " + card + " ext4 rw,relatime 0 0\n");
    sysroot.write("/dev/mmcblk1boot0", "");
    setVellixConfFileName(QString::fromStdString(dir / "vellix.conf"));
    const auto restoreConf = qScopeGuard([] { setVellixConfFileName(QString()); });

    screentest::ScopedPanel panel;
    TMainWidget window;
    window.resize(800, 480);
    window.show();
    ASSERT_TRUE(window.isUSBLCDFound());
    TOSSelectWidget &screen = *window.osSelectWidget;
    // What key 2 chooses is recorded here; nothing is installed.
    QObject::disconnect(&screen, &TOSSelectWidget::osSelectedFromUSBLCD, &window, nullptr);
    QSignalSpy chosen(&screen, &TOSSelectWidget::osSelectedFromUSBLCD);
    const auto panelShows = [&](const std::function<bool(const QStringList &)> &what) {
        return QTest::qWaitFor([&] { return what(panel.panel.shown()); }, 60000);
    };
    ASSERT_TRUE(panelShows([&](const QStringList &rows) { return markedEntry(rows) == "Set A"; }))
        << rowsText(panel.panel.shown());

    emit screen.userClickBackupRestoreButton(); // the list's backup button
    BackupRestoreModeMainWidget &page = *window.backupRestoreWidget;
    ASSERT_TRUE(page.isVisible());
    page.switchTargetDevice(2);
    page.startBackupToFile(onMedium("panel.raw"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !page.isBackupRunning() && window.getBackupAndRestoreTimes() == 1; }, 120000));
    ASSERT_TRUE(panelShows([](const QStringList &rows) { return rows.value(2) == "Finish!"; }))
        << rowsText(panel.panel.shown());

    // The first key leaves the backup screen: the panel shows the list again.
    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !page.isVisible() && screen.isVisible(); }, 60000));
    ASSERT_TRUE(panelShows([](const QStringList &rows) { return !markedEntry(rows).isEmpty(); }))
        << "the panel still shows: " << rowsText(panel.panel.shown());
    EXPECT_EQ(chosen.count(), 0);
    const QString shown = markedEntry(panel.panel.shown());
    EXPECT_TRUE(titles.contains(shown)) << shown.toStdString();

    // The next key 2 takes the entry the panel shows.
    panel.panel.press(2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return chosen.count() == 1; }, 60000));
    EXPECT_EQ(chosen.at(0).at(0).value<OSConfig>().title, shown);
}
