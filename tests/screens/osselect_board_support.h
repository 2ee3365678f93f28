// The real program on the simulated board as its users meet it: the outside
// console client reading the shared-memory screen, and media laid out in a
// private folder before the board copies them onto its card and USB drive.
#pragma once

#include "tests/support/console_driver.h"
#include "tests/support/simboard.h"
#include "tests/support/support.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>

namespace boardtest
{

// The console client of the tests/support folder, started against a board's
// /tmp (where the program keeps its local socket and shared-memory key).
class BoardConsole : public testsupport::ConsoleDriver
{
public:
    explicit BoardConsole(const testsupport::SimBoard &board) : ConsoleDriver({}, environmentOf(board.tmpDir())) {}
    // The console of another program on the board, whose /tmp folder is tmp.
    BoardConsole(const testsupport::SimBoard &, const std::string &tmp) : ConsoleDriver({}, environmentOf(tmp)) {}

    // The program opens its console a little after it starts: tries again
    // until the client attaches.
    bool attach(int timeoutMs = 60000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            process.start();
            if (process.waitForStarted(5000) && nextLine().startsWith("attached "))
                return true;
            process.waitForFinished(2000);
            QThread::msleep(300);
        }
        return false;
    }

    // The screen now shown, one entry per line.
    QStringList screen()
    {
        const QByteArray reply = command("text");
        if (!reply.startsWith("text "))
            return {};
        QString text;
        const QByteArray body = reply.mid(5);
        for (qsizetype i = 0; i < body.size(); ++i) {
            if (body[i] == '\\' && i + 1 < body.size()) {
                ++i;
                text += body[i] == 'n' ? QChar('\n') : QChar::fromLatin1(body[i]);
            } else {
                text += QChar::fromLatin1(body[i]);
            }
        }
        return text.split('\n');
    }

    // Waits until the screen satisfies the test; the last screen read in *last.
    bool waitForScreen(const std::function<bool(const QStringList &)> &test, int timeoutMs = 60000,
                       QStringList *last = nullptr)
    {
        QDeadlineTimer deadline(timeoutMs);
        QStringList lines;
        for (;;) {
            lines = screen();
            if (last)
                *last = lines;
            if (test(lines))
                return true;
            if (deadline.hasExpired())
                return false;
            QThread::msleep(200);
        }
    }

    // Waits until the screen has stayed the same for two seconds: the scans
    // of the start-up, and those after a format, post the main menu again,
    // and would hide the screen an answer brings. The last screen read in
    // *last.
    bool settled(QStringList *last = nullptr);

    // The whole segment, byte for byte, read under its lock.
    QByteArray segment()
    {
        const QByteArray reply = command("screen");
        return reply.startsWith("screen ") ? QByteArray::fromHex(reply.mid(7)) : QByteArray();
    }

    void send(const QByteArray &answer) { command("send " + answer + "\\n"); }
    // Waits for the program's notice of its next screen; false on a timeout.
    bool waitForNotice(int ms) { return command("wait " + QByteArray::number(ms)).startsWith("record "); }
    // The notices of new screens received since the client attached.
    int notices() { return command("records 0").mid(8).toInt(); }

private:
    static QProcessEnvironment environmentOf(const std::string &tmp)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TMPDIR", QString::fromStdString(tmp));
        return env;
    }
};

// A screen's lines as one text, for failure messages.
inline std::string joined(const QStringList &lines)
{
    return lines.join("\n").toStdString();
}

// The entries of the console main menu's OS list, "  N) " taken off.
inline QStringList menuEntries(const QStringList &screen)
{
    QStringList entries;
    const qsizetype head = screen.indexOf("  # Select an OS to install:");
    if (head < 0)
        return entries;
    for (qsizetype i = head + 1; i < screen.size() && screen[i] != "   "; ++i) {
        const QString line = screen[i];
        const QString number = QString("    %1) ").arg(entries.size() + 1);
        entries << (line.startsWith(number) ? line.mid(number.size()) : "?" + line);
    }
    return entries;
}

inline bool isMainMenu(const QStringList &screen)
{
    return screen.contains("  # Select an OS to install:") && !screen.isEmpty() &&
           screen.last().startsWith(">>> Enter an option (");
}

// The summary of a set picked, which asks whether to install it.
inline bool isSummary(const QStringList &screen)
{
    return !screen.isEmpty() && screen.last().endsWith("Do you wish to continue? (yes/no) :");
}

// The main menu that passes test shown on the attached console, and
// settled; that menu in *screen.
void waitForSettledMenu(BoardConsole &console, testsupport::SimBoard &board, QStringList *screen,
                        const std::function<bool(const QStringList &)> &test = isMainMenu);

// The USB drive chosen on the console as the backup target ("usb", then
// "c" back to the menu), once the menu offers the backup onto raw.
void chooseUsbBackupTarget(BoardConsole &console, const std::string &raw, QStringList *screen);

// A board whose flash is backed up: a flash of flashMiB, and a USB drive
// with room for a raw copy of it.
testsupport::SimBoardOptions backupBoardOptions(int flashMiB);

// Noise written into the flash at seekMiB, beyond its file systems' own
// blocks, so that a copy that skips what they do not use is caught; the
// flash's md5sum line after it in *md5.
void markFlash(const testsupport::SimBoard &board, int seekMiB, std::string *md5);

// Before a raw backup of the flash at path on the board is installed back:
// the flash emptied, and the folder of scripts beside the backup removed.
// Those scripts mount the restored root read-write, which changes its
// blocks; they have tests of their own.
void emptyFlashForBackup(const testsupport::SimBoard &board, const std::string &raw, int flashMiB);

// After it was installed back: the flash is the backup and the original
// (its md5sum line) again, byte for byte.
void expectFlashIsBackup(const testsupport::SimBoard &board, const std::string &raw, const std::string &original);

// The raw backup of the flash at path on the board, listed by the console
// menu after the program's rescan, installed back through that menu onto
// the emptied flash, as above. The summary in *summary.
void installBackByConsole(testsupport::SimBoard &board, BoardConsole &console, const std::string &raw, int flashMiB,
                          const std::string &original, QStringList *summary = nullptr);

// A medium that the backup page formats, and what it is once formatted.
struct FormatMedium {
    const char *title;      // the format's own title
    const char *node;       // its first partition
    const char *mountPoint; // where it is mounted again afterwards
    const char *type;       // blkid's type of the new file system
    const char *label;
};
extern const FormatMedium kUsbDriveFormat;
extern const FormatMedium kCardFormat;

// What the console's screen of the format says (its line below the
// title); a null text when the screen is another.
QString formatSays(const QStringList &screen, const FormatMedium &m);

// The UUID line of the file system on node inside the board, as blkid
// gives it.
std::string uuidOf(const testsupport::SimBoard &board, const std::string &node);

// The new file system of a format: mounted where the program looks for
// it, with its type and label, not the one of before, without the old
// contents (written: a file that the program itself may have written onto
// it since, as its configuration onto a card), and nothing of the script
// left behind.
void expectFormatted(const testsupport::SimBoard &board, const FormatMedium &m, const std::string &uuidBefore,
                     const std::string &written = "");

// Writes a file below dir, making its folders.
inline void put(const std::string &dir, const std::string &rel, const std::string &content = "x")
{
    testsupport::put_file(dir + "/" + rel, content);
}

// A Rockchip set that the board may split onto a boot and a system
// device (a parameter layout with its loaders), titled title.
void laySplitSet(const std::string &set, const std::string &title);

} // namespace boardtest
