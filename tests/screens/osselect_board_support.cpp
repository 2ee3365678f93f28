/*
 * Drives the board's console through whole user journeys and checks the outcome on the flash or
 * the formatted medium. Text screens are polled until the wanted one appears, an answer is sent,
 * and the next screen is awaited. A raw backup test marks the flash and keeps its checksum,
 * installs the backup over an emptied flash and compares against that checksum. A format test
 * records the old UUID first, then checks the new file system once it is mounted. Helpers that use
 * ASSERT return only from themselves, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop as
 * well.
 */
#include "tests/screens/osselect_board_support.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

namespace boardtest
{

// Polls every 200 ms and restarts the quiet clock at each difference, so a change after 1.8 s
// costs another full two seconds. A screen that keeps changing for 60 s gives false, with *last
// still filled for the failure message.
bool BoardConsole::settled(QStringList *last)
{
    QDeadlineTimer deadline(60000);
    QElapsedTimer quiet;
    quiet.start();
    QStringList seen = screen();
    bool still = false;
    while (!still && !deadline.hasExpired()) {
        QThread::msleep(200);
        const QStringList now = screen();
        if (now != seen) {
            seen = now;
            quiet.restart();
        } else {
            still = quiet.elapsed() >= 2000;
        }
    }
    if (last)
        *last = seen;
    return still;
}

void waitForSettledMenu(BoardConsole &console, testsupport::SimBoard &board, QStringList *screen,
                        const std::function<bool(const QStringList &)> &test)
{
    // The failure message dereferences screen, so it must not be null here, unlike in settled().
    ASSERT_TRUE(console.waitForScreen([&](const QStringList &s) { return isMainMenu(s) && test(s); }, 120000, screen))
        << joined(*screen) << board.output();
    ASSERT_TRUE(console.settled(screen)) << joined(*screen);
}

void chooseUsbBackupTarget(BoardConsole &console, const std::string &raw, QStringList *screen)
{
    console.send("usb");
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) {
            return s.join('\n').contains("The backup target device have been changed to \"USB disk\".");
        },
        60000, screen))
        << joined(*screen);
    // The confirmation stays up until it is answered; "c" leads back to the menu, whose backup
    // line then names the file on the drive.
    console.send("c");
    ASSERT_TRUE(console.waitForScreen(
        [&](const QStringList &s) {
            return s.join('\n').contains(
                QString::fromStdString("bk) Start backup, use \"" + raw + "\" as the file name"));
        },
        60000, screen))
        << joined(*screen);
}

// The four image files have different fill bytes, so one written in another's place can be told
// apart.
void laySplitSet(const std::string &set, const std::string &title)
{
    put(set, "idbloader.img", std::string(200 * 1024, '1'));
    put(set, "uboot.img", std::string(300 * 1024, '2'));
    put(set, "boot.img", std::string(size_t(testsupport::MiB), '3'));
    put(set, "rootfs.img", std::string(size_t(2 * testsupport::MiB), '4'));
    put(set, "dtbo.img", "overlays");
    put(set, "info.conf", "title=" + title + "\n");
    // Each mtdparts entry is size@offset in 512-byte sectors, and each starts where the previous
    // one ends: uboot is 0x800 sectors (1 MiB) at 0x4000 (8 MiB), so boot starts at 0x4800 (9
    // MiB). An image that grows must still fit its entry. The root= PARTUUID is the start of the
    // uuid given for rootfs.
    put(set, "parameter.txt",
        "FIRMWARE_VER: 1.0\nMACHINE_MODEL: simboard\nTYPE: GPT\n"
        "CMDLINE: console=ttyFIQ0 root=PARTUUID=614e0000 rw mtdparts=rk29xxnand:"
        "0x00000800@0x00004000(uboot),0x00008000@0x00004800(boot:bootable),"
        "0x00008000@0x0000C800(rootfs),-@0x00014800(userdata:grow)\n"
        "uuid:rootfs=614e0000-0000-4b53-8000-1d28000054a9\n");
}

testsupport::SimBoardOptions backupBoardOptions(int flashMiB)
{
    testsupport::SimBoardOptions options;
    options.flashMiB = flashMiB;
    options.udiskMiB = flashMiB + 150;
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}

void markFlash(const testsupport::SimBoard &board, int seekMiB, std::string *md5)
{
    using testsupport::shq;
    // With bs=1M, seek counts in MiB. The fsync puts the noise on the device before the checksum
    // of the whole flash is taken.
    ASSERT_EQ(testsupport::sh("head -c 4M /dev/urandom | dd of=" + shq(board.flashLoop()) +
                              " bs=1M seek=" + std::to_string(seekMiB) + " conv=notrunc,fsync status=none"),
              0);
    *md5 = testsupport::md5_of(board.flashLoop());
}

void emptyFlashForBackup(const testsupport::SimBoard &board, const std::string &raw, int flashMiB)
{
    using testsupport::shq;
    ASSERT_EQ(board.runInside("rm -rf " + shq(raw + ".d")), 0);
    // Reading the zeros back proves that a later match comes from the installation and not from
    // old contents. The LL keeps the byte count from overflowing an int from 2048 MiB on.
    ASSERT_EQ(testsupport::sh("dd if=/dev/zero of=" + shq(board.flashLoop()) +
                              " bs=1M count=" + std::to_string(flashMiB) + " conv=fsync status=none && cmp -s -n " +
                              std::to_string(flashMiB * 1048576LL) + " /dev/zero " + shq(board.flashLoop())),
              0);
}

void expectFlashIsBackup(const testsupport::SimBoard &board, const std::string &raw, const std::string &original)
{
    // cmp has no length limit, so a backup shorter or longer than the flash fails too. The
    // checksum below catches a backup that was already wrong when it was made.
    EXPECT_EQ(board.runInside("cmp " + testsupport::shq(raw) + " /dev/mmcblk2"), 0);
    EXPECT_EQ(testsupport::md5_of(board.flashLoop()), original);
}

void installBackByConsole(testsupport::SimBoard &board, BoardConsole &console, const std::string &raw, int flashMiB,
                          const std::string &original, QStringList *summary)
{
    const QString name = QString::fromStdString(raw).section('/', -1);
    QStringList screen;
    ASSERT_TRUE(console.waitForScreen(
        [&](const QStringList &s) { return isMainMenu(s) && menuEntries(s).contains(name); }, 60000, &screen))
        << joined(screen);
    ASSERT_TRUE(console.settled(&screen)) << joined(screen);
    // Looked up only after the menu has settled, since a rescan can renumber the list. Menu
    // numbers start at 1, so a name that is gone gives -1 + 1 = 0 and fails the next check.
    const qsizetype entry = menuEntries(screen).indexOf(name) + 1;
    ASSERT_GT(entry, 0) << joined(screen);
    ASSERT_NO_FATAL_FAILURE(emptyFlashForBackup(board, raw, flashMiB));

    console.send(QByteArray::number(entry));
    ASSERT_TRUE(console.waitForScreen(
        [](const QStringList &s) { return !s.isEmpty() && s.last() == ">>> Do you wish to continue? (yes/no) :"; },
        20000, &screen))
        << joined(screen);
    // Copied before "yes" is sent, because the next wait overwrites screen.
    if (summary)
        *summary = screen;
    console.send("yes");
    ASSERT_TRUE(console.waitForScreen([](const QStringList &s) { return s.contains("  Installation Complete"); },
                                      180000, &screen))
        << joined(screen) << board.output();
    expectFlashIsBackup(board, raw, original);
}

const FormatMedium kUsbDriveFormat{"Formatting USB Drive", "/dev/sda1", "/mnt/udisk", "ext4", "UDISK"};
const FormatMedium kCardFormat{"Formatting TF card", "/dev/mmcblk0p1", "/mnt/sdcard", "exfat", "Tessmoor"};

QString formatSays(const QStringList &screen, const FormatMedium &m)
{
    if (screen.size() <= 3 || screen[1].trimmed() != QLatin1String(m.title))
        return {};
    return screen[3].trimmed();
}

std::string uuidOf(const testsupport::SimBoard &board, const std::string &node)
{
    std::string uuid;
    // The exit status is not checked, and the result keeps blkid's newline; compare it only with
    // another result of this function.
    board.runInside("blkid -o value -s UUID " + testsupport::shq(node), &uuid);
    return uuid;
}

namespace
{
// What is mounted at point inside the board, "SOURCE", once it is the
// wanted one (the program mounts the new drive a little after the format).
std::string waitForMountOf(const testsupport::SimBoard &board, const std::string &point, const std::string &source)
{
    // Returns the last source seen even on a timeout, so the caller's comparison shows what was
    // mounted instead.
    std::string seen;
    QDeadlineTimer deadline(120000);
    do {
        seen.clear();
        board.runInside("findmnt -n -o SOURCE --mountpoint " + testsupport::shq(point), &seen);
        if (seen == source + "\n")
            break;
        QThread::msleep(200);
    } while (!deadline.hasExpired());
    return seen;
}
} // namespace

void expectFormatted(const testsupport::SimBoard &board, const FormatMedium &m, const std::string &uuidBefore,
                     const std::string &written)
{
    using testsupport::shq;
    // Must come first: until the medium is mounted, the listing below would show the bare mount
    // point's folder.
    EXPECT_EQ(waitForMountOf(board, m.mountPoint, m.node), std::string(m.node) + "\n");
    std::string probe;
    EXPECT_EQ(board.runInside("blkid -o value -s LABEL -s TYPE " + shq(m.node), &probe), 0);
    EXPECT_EQ(probe, std::string(m.label) + "\n" + m.type + "\n");
    EXPECT_NE(uuidOf(board, m.node), uuidBefore) << "no new file system";
    std::string listing;
    // grep exits with 1 when it filters out everything, which is the good case here, so the output
    // is checked and not the status. An ext4 file system brings its own lost+found.
    board.runInside("ls -A " + shq(m.mountPoint) + " | grep -v -x -e lost+found" +
                        (written.empty() ? std::string() : " -e " + shq(written)),
                    &listing);
    EXPECT_EQ(listing, "");
    // Status 1 is grep finding no name that starts with "format".
    EXPECT_EQ(testsupport::sh("ls " + shq(board.tmpDir()) + " | grep -q '^format'"), 1);
}

} // namespace boardtest
