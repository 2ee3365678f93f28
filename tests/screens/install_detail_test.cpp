// The install detail screen: titles and panel lines per OS type, the console
// summary, the refused rootfs-only choice and the count of installations.
#include "board/util.h"
#include "screens/tdownloaddetailwidget.h"
#include "screens/tpreviewwidget.h"
#include "screens/tprogresswidget.h"
#include "screens/ttoolbarbutton.h"
#include "shell/consoldirozovo.h"
#include "tests/screens/install_support.h"

#include <QLabel>
#include <gtest/gtest.h>

using installtest::Recorder;
using screentest::Board;

namespace
{
// Describes a set of one 2 MB image without writing it to dir. The readable size and the byte
// count have to agree, since 2 * 1024 * 1024 bytes is what the panel is expected to report as "2
// MB".
OSConfig ofType(int type, const QString &dir)
{
    OSConfig oc;
    oc.osType = type;
    oc.title = QStringLiteral("t");
    oc.imagePath = dir;
    oc.imageFiles = {QStringLiteral("boot.img")};
    oc.imageSizesHuman = {QStringLiteral("2 MB")};
    oc.imageSizes = {2 * 1024 * 1024};
    return oc;
}
} // namespace

// Takes each type through both states of one reused widget: loading shows the summary, then Next
// swaps it for the progress page. Title, panel rows and page visibility are checked after each
// step.
TEST(InstallDetail, TitlesAndPanelLinesPerOSType)
{
    Board board;
    Recorder rec;
    struct Case {
        int type;
        const char *title, *lcd, *installing, *lcdInstalling;
    };
    // The expected panel titles fit rows of 20 characters: "Ready to HalverinCore" would take 21,
    // so a star replaces two letters and makes it 20. An empty panel title means that the first
    // row stays blank, and 42 stands for a type without texts of its own, which gets "--".
    const Case cases[] = {
        {0, "Ready to Go with Android", "Ready to Android", "Installing Android ...", "Setup Android"},
        {2, "Ready to Go with HalverinCore", "Ready to Hal*rinCore", "Installing HalverinCore ...",
         "Setup HalverinCore"},
        {8, "Ready to Go with OpenMediaVault", "", "Installing OpenMediaVault ...", "Setup OpenMediaVault"},
        {11, "Ready to Go with ROCKNIX", "", "Installing ROCKNIX ...", "Setup ROCKNIX"},
        {14, "Ready to Go with Linux", "Ready to Linux", "Installing Linux ...", "Setup Linux"},
        {15, "Ready to Write RAW Image", "Ready to restore", "Writing RAW Image ...", "Writing RAW Image"},
        {42, "--", "", "--", ""},
    };
    // The screen stays hidden, so Next shows the progress page without
    // starting its thread.
    TDownloadDetailWidget detail;
    detail.resize(800, 412);
    for (const Case &c : cases) {
        // Emptied before each load, so that the last panel message checked below cannot be one
        // left from the previous type.
        rec.clear();
        detail.loadUIForOS(ofType(c.type, QString::fromStdString(board.udisk("set"))), false);
        rec.deliver();
        EXPECT_EQ(detail.titleLabel->text(), c.title) << c.type;
        ASSERT_FALSE(rec.lcd.empty());
        EXPECT_EQ(rec.lcd.back(), (QStringList{c.lcd, " ", "Total size:", "2 MB"})) << c.type;
        // isHidden() reads each child's own flag. isVisible() would be false for all of them here,
        // because their parent is never shown.
        EXPECT_FALSE(detail.previewWidget->isHidden());
        EXPECT_TRUE(detail.progressWidget->isHidden());
        EXPECT_FALSE(detail.backButton->isHidden());
        // One pass also saves pictures of six further types, reusing the same widget.
        if (c.type == 14) {
            detail.resize(800, 412);
            for (int t : {0, 1, 3, 5, 10, 15}) {
                detail.loadUIForOS(ofType(t, QString::fromStdString(board.udisk("set"))), false);
                installtest::savePicture(detail, QStringLiteral("detail-type%1").arg(t));
            }
            // The picture loop ends on type 15, so the case's own type is loaded again. Otherwise
            // Next would give "Writing RAW Image ..." instead of "Installing Linux ...".
            detail.loadUIForOS(ofType(c.type, QString::fromStdString(board.udisk("set"))), false);
        }
        rec.clear();
        detail.nextButtonClicked();
        rec.deliver();
        EXPECT_EQ(detail.titleLabel->text(), c.installing) << c.type;
        EXPECT_TRUE(detail.previewWidget->isHidden());
        EXPECT_FALSE(detail.progressWidget->isHidden());
        EXPECT_TRUE(detail.backButton->isHidden());
        EXPECT_FALSE(detail.isInstallationRunning());
        ASSERT_FALSE(rec.lcd.empty());
        EXPECT_EQ(rec.lcd.back(), (QStringList{c.lcdInstalling, " ", " ", ""})) << c.type;
        ASSERT_FALSE(rec.console.empty());
        // The installing screen on the console is three lines long and offers no answers, unlike
        // the summary with its yes/no question.
        EXPECT_EQ(rec.console.back().lines.size(), 3);
        EXPECT_TRUE(rec.console.back().answers.isEmpty());
    }
}

// Compares the console summary line by line, so order, tabs and headings all count, then loads the
// same set with its optional fields emptied.
TEST(InstallDetail, ConsoleSummaryWithAndWithoutTheOptionalBlocks)
{
    Board board;
    Recorder rec;
    // Sizes are given in KiB: 8 * 1024 * 1024 of them make the 8.0 GB expected in the target
    // device lines.
    installtest::partitions(board.root, {{"mmcblk2", 8 * 1024 * 1024}});
    const std::string dir = board.udisk("deb");
    OSConfig oc = installtest::makeSet(dir, {{"partmap.txt", "flash=mmc,0:boot:raw:0x100000,0x100000:boot.img;\n"},
                                             {"boot.img", std::string(4096, 'b')}});
    oc.osType = OSConfig::Debian;
    oc.version = "1.2";
    oc.bootArgsExt = "quiet splash";
    oc.os_env_conf = "env.conf";
    oc.rootfsFsTypes = {"BTRFS"};
    // Covers the clean-up of the environment text: the comment line goes, outer blanks are trimmed
    // and inner runs shrink to one space, while the empty line stays. The second line becomes
    // "bootargs root=/dev/x".
    testsupport::write_file(dir + "/env.conf", "# comment\n  bootargs   root=/dev/x  \n\nfdt=1\n");
    setExcludeFilesList({"misc.img"});
    TDownloadDetailWidget detail;
    detail.loadUIForOS(oc, false);
    rec.deliver();
    // The exclusion list is set outside the widget and would outlast this load. Emptying it here
    // lets the second load drop its heading and keeps it out of later tests.
    setExcludeFilesList({});
    // Summed from the set itself, so the expected total follows whatever files makeSet lists.
    qint64 total = 0;
    for (qint64 size : oc.imageSizes)
        total += size;
    const QString split = ConsoldIrozovo::console_Title_SplitText;
    const QString d = QString::fromStdString(dir);
    QStringList expected{
        split,         "Ready to Go with Debian", split, "Ready to install", "Version:", "\t\t1.2", "Path:", "\t\t" + d,
        "Image files:"};
    for (int i = 0; i < oc.imageFiles.size(); ++i)
        expected << QString("\t\t%1 %2").arg(oc.imageFiles[i], oc.imageSizesHuman[i]);
    expected << "Exclede files:"
             << "\t\tmisc.img"
             << "File system summary:"
             << "\t\tType: btrfs"
             << "\t\tTotal size: " + Util::size_human(total) << "Kernel parameter:"
             << "\t\tbootargs root=/dev/x\n\nfdt=1\n"
             << "Boot args extra:"
             << "\t\tquiet splash"
             << "Target devices:"
             << "\t\tBoot from eMMC (/dev/mmcblk2, 8.0 GB)"
             << "\t\tSystem on eMMC (/dev/mmcblk2, 8.0 GB)" << ConsoldIrozovo::console_Tail_SplitText
             << ">>> Do you wish to continue? (yes/no) :";
    ASSERT_FALSE(rec.console.empty());
    EXPECT_EQ(rec.console.back().lines, expected);
    EXPECT_EQ(rec.console.back().answers, (QStringList{"yes", "no"}));
    EXPECT_EQ(rec.lcd.back().value(0), "Ready to Debian");

    // Without version, exclusions, environment and extra arguments their
    // headings are left out.
    oc.version.clear();
    oc.bootArgsExt.clear();
    oc.os_env_conf.clear();
    rec.clear();
    detail.loadUIForOS(oc, false);
    rec.deliver();
    const QStringList lines = rec.console.back().lines;
    for (const char *gone : {"Version:", "Exclede files:", "Kernel parameter:", "Boot args extra:"})
        EXPECT_FALSE(lines.contains(gone)) << gone;
    // Also proves that a summary was printed at all, as an empty list would pass the loop above.
    for (const char *kept : {"File system summary:", "Target devices:"})
        EXPECT_TRUE(lines.contains(kept)) << kept;
}

// Without a boot device only the root file system would be written. The summary refuses that for
// mmcblk2 and sda but goes on for the drive sdb.
TEST(InstallDetail, RootfsAloneOnOnboardFlashIsRefusedAndFinishedInstallationsCount)
{
    Board board;
    Recorder rec;
    installtest::partitions(board.root, {{"mmcblk2", 1024 * 1024}, {"sdb", 1024 * 1024}});
    TDownloadDetailWidget detail;
    detail.loadUIForOS(ofType(OSConfig::Debian, QString::fromStdString(board.udisk("set"))), false);
    TPreviewWidget *summary = detail.previewWidget;
    struct Case {
        TargetDevice system;
        bool refused;
    };
    for (const Case &c : {Case{{1, "mmcblk2", ""}, true}, Case{{2, "sda", ""}, true}, Case{{4, "sdb", "x"}, false}}) {
        detail.loadUIForOS(ofType(OSConfig::Debian, QString::fromStdString(board.udisk("set"))), false);
        // Read again after every load, so the pointer is the summary now in use even if loading
        // replaced it.
        summary = detail.previewWidget;
        // Set after the load, which picks devices of its own.
        summary->bootDevice = TargetDevice{7, "null", ""};
        summary->systemDevice = c.system;
        // Arranged before the signal, because a modal message box would hold up the emit until
        // somebody answered it.
        installtest::answerNextBox("OK");
        emit summary->nextButtonClicked();
        // A refusal leaves the summary and its title in place; an accepted choice hides it and
        // shows the installing title.
        EXPECT_EQ(summary->isHidden(), !c.refused) << c.system.devName.toStdString();
        EXPECT_EQ(detail.titleLabel->text(), c.refused ? "Ready to Go with Debian" : "Installing Debian ...");
    }

    // The signal is emitted by hand, as no installation runs here. Two signals must give exactly
    // 2, so the three rounds above may not have counted anything.
    for (int i = 0; i < 2; ++i)
        emit detail.progressWidget->done();
    EXPECT_EQ(detail.osDownloadedTimes, 2);
    EXPECT_EQ(detail.titleLabel->text(), "Installation Complete");
}
