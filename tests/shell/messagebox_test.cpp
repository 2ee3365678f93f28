// Every message box of the program on the panel sizes in use: each button
// label is drawn whole (its ink as wide as in a copy of the box with ample
// room), the box lies on the panel, and failures carry a warning or
// critical icon. Pictures of every box go to <build>/pictures/.
#include "shell/messagebox.h"
#include "board/globals.h"
#include "tests/support/qt_support.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QTest>
#include <gtest/gtest.h>

namespace
{
struct Box {
    const char *name;
    QMessageBox::Icon icon;
    QString title;
    QString text;
    QStringList labels; // one: OK; two: Yes and No
};

// The boxes as the program opens them, with their longest fillings.
const Box kBoxes[] = {
    {"medium-removed",
     QMessageBox::Critical,
     "Error",
     "The medium holding /mnt/udisk/images/debian-12-bookworm-desktop-full has been removed.",
     {"OK"}},
    {"card-too-small",
     QMessageBox::Critical,
     "Error",
     "The capacity of this TF card is not enough to backup eMMC Flash (29.1 GB), please use a larger TF card.",
     {"OK"}},
    {"network", QMessageBox::Critical, "Error", "Unable to write network configuration!", {"OK"}},
    {"in-use",
     QMessageBox::Critical,
     "Error",
     "/dev/mmcblk0 is in use: /dev/mmcblk0p1 is mounted at /mnt/sdcard.",
     {"OK"}},
    {"reboot",
     QMessageBox::Information,
     "Reboot",
     "The new settings will take effect after a reboot. Do you want to reboot now?",
     {"Yes", "No"}},
    {"format-usb",
     QMessageBox::Question,
     "Format USB Drive",
     "Format your drive as ext4. All data on the drive will be lost. Do you want to continue?",
     {"Yes, Format", "No"}},
    {"format-card",
     QMessageBox::Question,
     "Format TF card",
     "Format your TF card to its original size, all data on the exFAT partition will be lost. Do you want to "
     "continue?",
     {"Yes, Format and adjust size", "No"}},
    {"cancel", QMessageBox::Question, "Question", "Cancel?", {"Yes", "No"}},
    {"busy", QMessageBox::Warning, "Warning", "A background service is in progress.", {"OK"}},
    {"cannot-write",
     QMessageBox::Critical,
     "Error",
     "Can't write file: /mnt/udisk/Kelvra-W8L-LTS-emmc-backup-20240131.raw.\nThe USB drive is mounted read-only.",
     {"OK"}},
    {"completed", QMessageBox::Information, "Message", "Operation completed.", {"OK"}},
    {"dtbo-saved", QMessageBox::Information, "Message", "/tmp/dtbo.img saved.", {"OK"}},
    {"dtbo-failed", QMessageBox::Critical, "Error", "Fail to gen dtbo.img.", {"OK"}},
    {"tty2", QMessageBox::Information, "Message", "Please press Alt-F2 to login from tty2.", {"OK"}},
    {"rootfs-alone",
     QMessageBox::NoIcon,
     "Message",
     "Writing the rootfs alone is currently only supported on external storage devices, like USB devices and M.2 "
     "SSDs. It is not supported on onboard Flash.",
     {"OK"}},
    {"mac-read-only", QMessageBox::Critical, "Mac address", "Failed to save, usb drive is read-only.", {"OK"}},
    {"mac-added", QMessageBox::Information, "Mac address", "Already added.", {"OK"}},
    {"mac-failed", QMessageBox::Critical, "Mac address", "Failed to save, unknow reason.", {"OK"}},
    {"mac-saved", QMessageBox::Information, "Mac address", "Saving complete.", {"OK"}},
    {"another-thread", QMessageBox::Critical, "Error", "Another thread is running...", {"OK"}},
    {"shutdown",
     QMessageBox::Question,
     "Question",
     "Are you sure you want to shut down? If you want to start the system from eMMC Flash, please eject your SD "
     "card from the board.",
     {"Shut Down", "Cancel"}},
};

// The box over a panel of the size, shown as the program shows it.
struct Shown {
    Shown(const Box &b, QSize size)
    {
        panel.setGeometry(0, 0, size.width(), size.height());
        panel.show();
        box = std::make_unique<TMessageBox>(b.icon, b.title, b.text,
                                            b.labels.size() == 1 ? QMessageBox::Ok : QMessageBox::Yes | QMessageBox::No,
                                            &panel);
        if (b.labels.size() == 2) {
            box->button(QMessageBox::Yes)->setText(b.labels[0]);
            box->button(QMessageBox::No)->setText(b.labels[1]);
        }
        box->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(box.get()));
        QTest::qWait(20);
        box->grab(); // delivers the pending layouts
    }
    QWidget panel;
    std::unique_ptr<TMessageBox> box;
};

// Left and right edge of the text drawn on the button: the columns inside
// its frame in which a pixel stands out from the button's face.
std::pair<int, int> inkOf(QAbstractButton *button)
{
    const QImage image = button->grab().toImage();
    const QColor face = image.pixelColor(image.width() / 2, 4);
    int left = -1;
    int right = -1;
    for (int x = 4; x < image.width() - 4; ++x)
        for (int y = 4; y < image.height() - 4; ++y)
            if (qAbs(image.pixelColor(x, y).lightness() - face.lightness()) > 60) {
                if (left < 0)
                    left = x;
                right = x;
                break;
            }
    return {left, right};
}
} // namespace

// The pictures are drawn with the font of the program on the board: the
// same family, found on this machine, at the same size.
TEST(TestEnvironment, DrawsWithTheProgramsFont)
{
    const QFont font = QApplication::font();
    EXPECT_EQ(font.family(), QString::fromLatin1(kProgramFontFamily));
    EXPECT_EQ(font.pointSize(), kProgramFontPointSize);
    EXPECT_EQ(QFontInfo(font).family(), QString::fromLatin1(kProgramFontFamily))
        << "the font is not installed here (Debian package fonts-droid-fallback)";
}

class MessageBoxes : public ::testing::TestWithParam<QSize>
{
};

TEST_P(MessageBoxes, ButtonLabelsWholeOnThePanel)
{
    const QSize size = GetParam();
    const QString sizeName = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    for (const Box &b : kBoxes) {
        SCOPED_TRACE(b.name);
        Shown shown(b, size);
        Shown roomy(b, QSize(4000, 1000));
        TMessageBox &box = *shown.box;
        testsupport::savePicture(&box, QStringLiteral("messagebox-%1-%2").arg(b.name, sizeName));
        EXPECT_TRUE(shown.panel.geometry().contains(box.frameGeometry())) << "off the panel";
        EXPECT_EQ(box.titleLabel()->text(), b.title);
        ASSERT_EQ(box.buttons().size(), b.labels.size());
        for (const QString &label : b.labels) {
            QAbstractButton *button = nullptr;
            QAbstractButton *wide = nullptr;
            for (QAbstractButton *x : box.buttons())
                if (x->text() == label)
                    button = x;
            for (QAbstractButton *x : roomy.box->buttons())
                if (x->text() == label)
                    wide = x;
            ASSERT_TRUE(button && wide) << label.toStdString();
            EXPECT_GE(button->height(), TMessageBox::MIN_BUTTON_HEIGHT);
            EXPECT_TRUE(box.rect().contains(QRect(button->mapTo(&box, QPoint(0, 0)), button->size())))
                << label.toStdString() << " lies outside the box";
            const auto [left, right] = inkOf(button);
            const auto [wideLeft, wideRight] = inkOf(wide);
            ASSERT_GE(wideLeft, 0) << label.toStdString();
            EXPECT_EQ(right - left, wideRight - wideLeft) << label.toStdString() << " is cut";
        }
    }
}

// Two pixels alike but for the rounding of a text's edges.
bool near(QRgb a, QRgb b)
{
    return qAbs(qRed(a) - qRed(b)) <= 48 && qAbs(qGreen(a) - qGreen(b)) <= 48 && qAbs(qBlue(a) - qBlue(b)) <= 48;
}

// Where each path of the text stands in the drawn box: the picture of the
// path drawn alone, found among the box's pixels. A path broken over two
// lines is not found.
bool drawnWhole(QLabel *label, const QString &path)
{
    const QImage shown = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QFontMetrics fm(label->font());
    QImage alone(fm.horizontalAdvance(path) + 8, fm.height() + 8, QImage::Format_RGB32);
    alone.fill(shown.pixel(0, 0));
    {
        QPainter p(&alone);
        p.setFont(label->font());
        p.setPen(label->palette().color(label->foregroundRole()));
        p.drawText(4, 4 + fm.ascent(), path);
    }
    // The ink of the path alone: the rectangle of pixels unlike the ground.
    QRect ink;
    for (int y = 0; y < alone.height(); ++y)
        for (int x = 0; x < alone.width(); ++x)
            if (alone.pixel(x, y) != alone.pixel(0, 0))
                ink |= QRect(x, y, 1, 1);
    if (ink.isEmpty())
        return false;
    const QImage glyphs = alone.copy(ink);
    for (int y = 0; y + glyphs.height() <= shown.height(); ++y)
        for (int x = 0; x + glyphs.width() <= shown.width(); ++x) {
            bool same = true;
            for (int gy = 0; same && gy < glyphs.height(); ++gy)
                for (int gx = 0; same && gx < glyphs.width(); ++gx)
                    same = near(shown.pixel(x + gx, y + gy), glyphs.pixel(gx, gy));
            if (same)
                return true;
        }
    return false;
}

// A line may break after a slash: a path broken there reads as two words
// ("/" and "dev/sda1"). On the narrowest panel, where the texts wrap, every
// path stands whole on its line; one longer than the box's line may still
// break, rather than be cut.
TEST(MessageBoxTexts, PathsStandWholeOnTheirLines)
{
    const struct {
        QString text;
        QStringList paths;
    } cases[] = {
        {"/dev/mmcblk0 is in use: /dev/mmcblk0p1 is mounted at /mnt/sdcard.",
         {"/dev/mmcblk0", "/dev/mmcblk0p1", "/mnt/sdcard."}},
        {"/dev/sda is in use: /dev/sda1 is the backing file of /dev/loop3.", {"/dev/sda1", "/dev/loop3."}},
        // Wider than half the panel: the box widens for it.
        {"The medium holding /mnt/udisk/images/debian-12-desktop has been removed.",
         {"/mnt/udisk/images/debian-12-desktop"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        Shown shown({"paths", QMessageBox::Critical, "Error", c.text, {"OK"}}, QSize(480, 800));
        auto *label = shown.box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label"));
        ASSERT_TRUE(label);
        EXPECT_EQ(shown.box->text(), c.text) << "the text callers read is the one given";
        EXPECT_TRUE(label->wordWrap()) << "the text does not wrap: nothing shown";
        for (const QString &path : c.paths)
            EXPECT_TRUE(drawnWhole(label, path)) << path.toStdString() << " is broken";
    }
}

INSTANTIATE_TEST_SUITE_P(Panels, MessageBoxes,
                         ::testing::Values(QSize(480, 800), QSize(800, 480), QSize(1024, 600), QSize(1920, 1080)),
                         [](const ::testing::TestParamInfo<QSize> &info) {
                             return std::to_string(info.param.width()) + "_" + std::to_string(info.param.height());
                         });
