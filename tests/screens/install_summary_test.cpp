// The installation summary: the option rules (configuration, command line,
// image set, board), the file marks and targets, Next with the null device,
// the split rule shared with the installation thread, and escaped texts.
#include "screens/targetdevicebutton.h"
#include "screens/tpreviewwidget.h"
#include "tests/screens/install_support.h"

#include <QCheckBox>
#include <QFileInfo>
#include <QPixmap>
#include <QPushButton>
#include <QSettings>
#include <QTextEdit>
#include <gtest/gtest.h>

using screentest::Board;

namespace
{
// Builds a set in the board's udisk directory and forces its type afterwards, so the type under
// test does not depend on what the stub files look like. The files hold a letter or so each; the
// tests use their presence, not their contents.
OSConfig setOfType(const Board &board, int type, const std::map<std::string, std::string> &extra = {})
{
    std::map<std::string, std::string> files{
        {"partmap.txt", "x"}, {"boot.img", "b"}, {"rootfs.img", "r"}, {"userdata.img", "u"}};
    // A map's insert skips keys that are already present, so extra can add files such as dtbo.img
    // but cannot replace one of the four above.
    files.insert(extra.begin(), extra.end());
    OSConfig oc = installtest::makeSet(board.udisk("set"), files);
    oc.osType = type;
    return oc;
}

// Holds the two process-wide switches for one scope. The destructor sets both to false rather than
// to their earlier values, so two of these must not be nested: the inner one would clear the outer
// one's setting. Being a destructor, it also runs when a fatal check leaves the test early.
struct Switches {
    Switches(bool lowFormat, bool overlayOff)
    {
        setNeedLowFormat(lowFormat);
        setOverlayfsDisabled(overlayOff);
    }
    ~Switches()
    {
        setNeedLowFormat(false);
        setOverlayfsDisabled(false);
    }
};
} // namespace

TEST(InstallSummary, LowFormatRules)
{
    // The four middle flags are the inputs: a line in the configuration, a NO_LOW_FORMAT file in
    // the set, the command line switch and an unattended start. The last two are the state the
    // checkbox must end in.
    struct Case {
        const char *board;
        int type;
        bool confDisabled, marker, commandLine, automatic;
        bool checked, enabled;
    };
    // The rows pin down which input wins. On the first board Android is ticked and locked without
    // any input, while Ubuntu starts unticked and free. An automatic start ticks and locks Ubuntu,
    // but the configuration line beats both it and the command line: row four has both set and
    // still expects an unticked, locked box. The marker file also beats the command line, yet
    // leaves the box free for the user.
    const Case cases[] = {
        {"Kelvra-W8L-LTS", OSConfig::Android, false, false, false, false, true, false},
        {"Kelvra-W8L-LTS", OSConfig::Ubuntu, false, false, false, false, false, true},
        {"Kelvra-W8L-LTS", OSConfig::Ubuntu, false, false, false, true, true, false},
        {"Kelvra-W8L-LTS", OSConfig::Ubuntu, true, false, true, true, false, false},
        {"Kelvra-W8L-LTS", OSConfig::Ubuntu, false, true, true, false, false, true},
        {"Kelvra-W8L-LTS", OSConfig::Debian, false, false, true, false, true, false},
        {"Kelvra-DAVU", OSConfig::Android, false, false, false, false, false, true},
        {"Kelvra-DAVU", OSConfig::Rocknix, false, false, false, false, false, false},
    };
    for (const Case &c : cases) {
        Board board(c.board);
        // The configuration has to be in place before the page loads the set. Rows without the
        // flag get an empty file.
        testsupport::write_file(board.confFile(), c.confDisabled ? "disableLowFormatting=true\n" : "");
        // Lives for one row only, so a command line switch set here is cleared before the next row
        // starts.
        Switches sw(c.commandLine, false);
        OSConfig oc = setOfType(board, c.type,
                                c.marker ? std::map<std::string, std::string>{{"NO_LOW_FORMAT", ""}}
                                         : std::map<std::string, std::string>{});
        oc.osType = c.type;
        oc.unattendedStart = c.automatic;
        TPreviewWidget page;
        page.loadUIForOS(oc);
        const std::string what = std::string(c.board) + " type " + std::to_string(c.type);
        EXPECT_EQ(page.lowFormatCheckbox->isChecked(), c.checked) << what;
        EXPECT_EQ(page.lowFormatCheckbox->isEnabled(), c.enabled) << what;
    }
}

TEST(InstallSummary, OverlayOptionAndFileMarks)
{
    Board board;
    // The size is in blocks of 1 KiB, as the kernel lists them: 1024 * 1024 blocks make 1 GiB,
    // which the page shows below as 1.0 GB.
    installtest::partitions(board.root, {{"mmcblk2", 1024 * 1024}});
    {
        // A btrfs root: the overlay is off for good and userdata is skipped.
        OSConfig oc = setOfType(board, OSConfig::Debian);
        // The rootfs.img laid here is only the letter r, with no file system to recognise, so the
        // type is put in by hand.
        oc.rootfsFsTypes = {"btrfs"};
        TPreviewWidget page;
        page.loadUIForOS(oc);
        EXPECT_TRUE(page.disableOverlayFsCheckbox->isChecked());
        EXPECT_FALSE(page.disableOverlayFsCheckbox->isEnabled());
        const QString html = page.logView->toHtml();
        const QString text = page.logView->toPlainText();
        // The cross marks a file that will be skipped, the tick one that will be written.
        EXPECT_TRUE(text.contains(QString::fromUtf8("[\u00d7] userdata.img"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8("[\u221a] rootfs.img")));
        EXPECT_TRUE(text.contains("Type: btrfs"));
        EXPECT_TRUE(text.contains(QString::fromUtf8("\u2022Boot from eMMC (/dev/mmcblk2, 1.0 GB)")));
    }
    {
        // A raw image: overlay unchecked and disabled even with the switch,
        // which the page still reports.
        Switches sw(false, true);
        OSConfig oc = setOfType(board, OSConfig::SingleImage);
        TPreviewWidget page;
        page.loadUIForOS(oc);
        EXPECT_FALSE(page.disableOverlayFsCheckbox->isChecked());
        EXPECT_FALSE(page.disableOverlayFsCheckbox->isEnabled());
        EXPECT_FALSE(page.lowFormatCheckbox->isEnabled());
        EXPECT_TRUE(page.isOverlayfsDisabled());
    }
    {
        // Toggling the option rebuilds the marks at once.
        OSConfig oc = setOfType(board, OSConfig::Debian);
        TPreviewWidget page;
        page.loadUIForOS(oc);
        EXPECT_TRUE(page.logView->toPlainText().contains(QString::fromUtf8("[\u221a] userdata.img")));
        // setChecked emits its signal synchronously, and only on a real change. The text can
        // therefore be read on the next line without running an event loop.
        page.disableOverlayFsCheckbox->setChecked(true);
        EXPECT_TRUE(page.logView->toPlainText().contains(QString::fromUtf8("[\u00d7] userdata.img")));
    }
}

// Goes from no target at all, to a found eMMC, to a null boot device alone, and last to both
// devices null. Next is off only when neither device is a real target.
TEST(InstallSummary, TargetsAndNextWithTheNullDevice)
{
    Board board;
    OSConfig oc = setOfType(board, OSConfig::Debian);
    {
        // No onboard flash listed by the kernel: both targets null, Next off.
        TPreviewWidget page;
        page.loadUIForOS(oc);
        // Type 7 is the null device, the same value the test builds by hand further down.
        EXPECT_EQ(page.bootDevice.type, 7);
        EXPECT_FALSE(page.nextButton->isEnabled());
        EXPECT_FALSE(page.logView->toPlainText().contains("Target devices:"));
    }
    // Listed only now, after the first page has loaded without any flash; the new page below picks
    // mmcblk2 up when it loads the same set.
    installtest::partitions(board.root, {{"mmcblk2", 1024 * 1024}});
    TPreviewWidget page;
    page.loadUIForOS(oc);
    EXPECT_EQ(TargetDeviceButton::identity(page.bootDevice), "type:eMMC-devname:mmcblk2");
    // With only the boot device null, boot.img is crossed out and the boot line disappears, while
    // rootfs.img keeps its eMMC target and Next stays on.
    page.bootDevice = TargetDevice{7, "null", ""};
    // Assigning the field changes nothing on screen by itself. This call rebuilds the text and
    // also decides again whether Next is enabled.
    page.reinitLogView();
    const QString text = page.logView->toPlainText();
    EXPECT_TRUE(text.contains(QString::fromUtf8("[\u00d7] boot.img")));
    EXPECT_TRUE(text.contains(QString::fromUtf8("[\u221a] rootfs.img")));
    EXPECT_FALSE(text.contains("Boot from"));
    EXPECT_TRUE(text.contains("System on eMMC"));
    EXPECT_TRUE(page.nextButton->isEnabled());
    page.systemDevice = page.bootDevice;
    page.reinitLogView();
    EXPECT_FALSE(page.nextButton->isEnabled());
}

TEST(InstallSummary, DeviceChoiceOnlyForSetsTheThreadSplitsAndTextsEscaped)
{
    // Every set below has these files as well as partmap.txt from the base files, so the outcome
    // turns on the board and the chosen layout, not on which files exist.
    const std::map<std::string, std::string> rk{{"parameter.txt", "CMDLINE: x"}, {"dtbo.img", "d"}};
    struct Case {
        const char *board;
        const char *layout;
        bool offered;
    };
    // Each refused case differs from the offered one in a single point: the second in the board,
    // the third in the layout.
    for (const Case &c : {Case{"Kelvra-W8L-LTS", "parameter.txt", true}, Case{"Kelvra-DAVU", "parameter.txt", false},
                          Case{"Kelvra-W8L-LTS", "partmap.txt", false}}) {
        Board board(c.board);
        OSConfig oc = setOfType(board, OSConfig::Debian, rk);
        oc.os_partmap_txt = c.layout;
        TPreviewWidget page;
        page.resize(800, 412);
        page.loadUIForOS(oc);
        // isHidden rather than isVisible, because a child of a page that has not been shown is
        // never visible, even when it is offered.
        EXPECT_EQ(!page.bootDeviceButton->isHidden(), c.offered) << c.board << " " << c.layout;
        if (c.offered)
            installtest::savePicture(page, "summary-split");
    }

    Board board;
    OSConfig oc = setOfType(board, OSConfig::Debian);
    oc.version = "<b>bold</b> & co";
    oc.imagePath = QString::fromStdString(board.udisk("<i>set</i>"));
    TPreviewWidget page;
    page.resize(800, 412);
    page.loadUIForOS(oc);
    // toPlainText drops real markup, so the tags can only appear here if the page escaped them.
    // Unescaped, the text would read "bold & co".
    EXPECT_TRUE(page.logView->toPlainText().contains("<b>bold</b> & co"));
    EXPECT_TRUE(page.logView->toPlainText().contains("<i>set</i>"));
    installtest::savePicture(page, "summary");
}

TEST(InstallSummary, LayoutFitsEveryScreenSize)
{
    // Windows of the displays in use, with the overscan percents the
    // configuration allows (0 gives the smallest screen there is).
    const struct {
        int w, h, percent;
    } cases[] = {{800, 480, 100}, {800, 480, 90}, {800, 480, 77}, {800, 480, 0}, {1920, 1080, 90}, {480, 800, 100}};
    Board board("Kelvra-W8L-LTS");
    installtest::partitions(board.root, {{"mmcblk2", 1024 * 1024}});
    OSConfig oc = setOfType(board, OSConfig::Debian, {{"parameter.txt", "CMDLINE: x"}, {"dtbo.img", "d"}});
    oc.os_partmap_txt = "parameter.txt";
    for (const auto &c : cases) {
        const QRect screen = mainWidgetScreenRect(c.w, c.h, c.percent);
        // The body rectangle of the install detail screen.
        const QSize size(screen.width() - 10, screen.height() - 73);
        SCOPED_TRACE(QStringLiteral("%1x%2").arg(size.width()).arg(size.height()).toStdString());
        TPreviewWidget page;
        page.resize(size);
        page.loadUIForOS(oc);
        // Taken before any geometry is read: grabbing a widget that was never shown makes Qt carry
        // out its pending layout, without which the children would not yet have their final
        // places.
        const QPixmap picture = page.grab();
        // The checks below are meant for the fullest layout, with both device buttons in use; a
        // hidden button would have no meaningful geometry.
        ASSERT_FALSE(page.bootDeviceButton->isHidden());
        const QRect all = page.rect();
        QList<QWidget *> children{page.bootDeviceButton,  page.systemDeviceButton,       page.logView,
                                  page.autoStartCheckbox, page.disableOverlayFsCheckbox, page.lowFormatCheckbox,
                                  page.nextButton};
        for (int i = 0; i < children.size(); ++i) {
            const QRect g = children[i]->geometry();
            EXPECT_TRUE(all.contains(g)) << children[i]->metaObject()->className() << " " << g.x() << "," << g.y()
                                         << " " << g.width() << "x" << g.height();
            // Starting at i + 1 compares each pair once, 21 pairs for the seven widgets.
            // Rectangles that merely touch do not count as intersecting.
            for (int j = i + 1; j < children.size(); ++j)
                EXPECT_FALSE(g.intersects(children[j]->geometry())) << i << " overlaps " << j;
        }
        EXPECT_GE(page.logView->height(), 80);
        for (TargetDeviceButton *b : {page.bootDeviceButton, page.systemDeviceButton}) {
            EXPECT_FALSE(b->iconRect().isEmpty());
            EXPECT_TRUE(b->rect().contains(b->iconRect()));
        }
        // A hint wider than the box would mean that its label is cut off.
        for (QCheckBox *box : {page.autoStartCheckbox, page.disableOverlayFsCheckbox, page.lowFormatCheckbox})
            EXPECT_LE(box->sizeHint().width(), box->width()) << box->text().toStdString();
        EXPECT_GE(page.nextButton->height(), page.nextButton->minimumSizeHint().height());
        // QPixmap::save does not create directories, so this one must exist already or the check
        // below fails.
        const QString dir = QString(VELLIX_BINARY_DIR) + "/pictures";
        EXPECT_TRUE(
            picture.save(dir + QStringLiteral("/summary-split-%1x%2.png").arg(size.width()).arg(size.height())));
    }
}

TEST(InstallSummary, AutomaticStartWritesTheConfiguration)
{
    Board board;
    testsupport::write_file(board.confFile(), "");
    OSConfig oc = installtest::makeSet(board.udisk("raws"), {{"disk.raw", "r"}});
    // makeSet is needed only to lay disk.raw on the disk. The configuration it returned is
    // replaced by one made from the directory and the image's file name.
    oc = OSConfig(QString::fromStdString(board.udisk("raws")), QStringLiteral("disk.raw"));
    TPreviewWidget page;
    page.loadUIForOS(oc);
    int changed = 0;
    QObject::connect(&page, &TPreviewWidget::autoStartOSChanged, [&] { ++changed; });
    page.autoStartCheckbox->setChecked(true);
    // The stored value is the full path of the image, not just its directory.
    EXPECT_EQ(QSettings(QString::fromStdString(board.confFile()), QSettings::IniFormat).value("autoStart").toString(),
              QString::fromStdString(board.udisk("raws/disk.raw")));
    page.autoStartCheckbox->setChecked(false);
    // A key that was emptied and one that was removed both read back as an empty string, so either
    // passes.
    EXPECT_EQ(QSettings(QString::fromStdString(board.confFile()), QSettings::IniFormat).value("autoStart").toString(),
              "");
    EXPECT_EQ(changed, 2);

    // The card's own file with the card not mounted: nothing goes into its
    // bare mount point, and the box shows what holds.
    setVellixConfFileName(QString());
    // The mount table now names only the udisk, which is what makes the card count as not mounted.
    board.root.write("/proc/mounts", "/dev/sda1 " + board.udisk() + " ext4 rw 0 0\n");
    page.autoStartCheckbox->setChecked(true);
    EXPECT_FALSE(page.autoStartCheckbox->isChecked());
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(board.card("vellix.conf"))));
    // The refused tick must not announce a change, neither when it is set nor when the page takes
    // it back.
    EXPECT_EQ(changed, 2);
}
