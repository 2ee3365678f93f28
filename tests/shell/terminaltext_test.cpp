// Texts from media on the console and the panel: every control character
// shows as "?", everything else as it is.
#include "shell/terminaltext.h"
#include "tests/shell/shell_support.h"

#include <gtest/gtest.h>

namespace
{

TEST(TerminalText, ControlCharactersShowAsQuestionMarks)
{
    // NUL and the C1 characters are added as QChar because a narrow literal would end at the NUL,
    // and QString reads bytes above 0x7f as UTF-8. 0xa0 is the first character after C1 and has to
    // stay.
    const struct {
        const char *what;
        QString text;
        QString shown;
    } cases[] = {
        {"line feed and carriage return", "new\nline\r.img", "new?line?.img"},
        {"escape sequence", "red\x1b[31m.img", "red?[31m.img"},
        {"tab, NUL and the rest of C0", QString("a\tb") + QChar(0) + "c\x01\x1f", "a?b?c??"},
        {"DEL", "x\x7fy", "x?y"},
        {"C1, the 8-bit CSI among them", QString("x") + QChar(0x80) + QChar(0x9b) + QChar(0x9f) + "y", "x???y"},
        {"printable Latin-1 and beyond stay", QString("~ ") + QChar(0xa0) + QChar(0xe9) + QChar(0x4e2d) + QChar(0x2028),
         QString("~ ") + QChar(0xa0) + QChar(0xe9) + QChar(0x4e2d) + QChar(0x2028)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(terminalText(c.text), c.shown) << c.what;
}

// Script output read as a terminal shows it: carriage returns draw over
// the line, escape sequences are read and not shown, a backspace erases a
// whole character.
TEST(TerminalText, ALineReadsAsATerminalLeavesIt)
{
    // Two UTF-16 code units, a surrogate pair: a backspace that took one unit would leave half a
    // character.
    const QString emoji = QString::fromUtf8("\U0001F600");
    const QString accented = QString("e") + QChar(0x301);
    // A backspace blanks its cell and the line keeps its width. The mkfs row has 13 columns: five
    // backspaces go from 13 to 8, the blanks and five more backspaces end at 8 again, "done" fills
    // 8 to 11 and column 12 stays blank. Erasing the whole line keeps the width too, while erasing
    // to the end shortens it. "\x07" and "b" are separate literals because the hex escape would
    // swallow the "b".
    const struct {
        const char *what;
        QString line;
        QString shown;
    } cases[] = {
        {"a counter drawn over itself", "Copying: 10%\rCopying: 55%\rCopying: 100%", "Copying: 100%"},
        {"a shorter state over a longer one", "1234567\rab", "ab34567"},
        {"colours", "\x1b[1;32mdone\x1b[0m", "done"},
        {"the 8-bit CSI", QString("a") + QChar(0x9b) + "31mb", "ab"},
        {"erase to the end after a return", "Copying: 100%\r\x1b[Kdone", "done"},
        {"erase the whole line", "old text\x1b[2K\rnew", "new     "},
        {"cursor back and forward", "abcd\x1b[2Dx\x1b[1Cy", "abxdy"},
        {"to a column", "abcdef\x1b[3Gx", "abxdef"},
        {"an unknown kind of erase is ignored", "abcd\x1b[2D\x1b[4K", "abcd"},
        {"a private erase is ignored", "abcd\x1b[2D\x1b[?1K", "abcd"},
        {"erase to the cursor", "abcd\x1b[2D\x1b[1K", "   d"},
        {"a window title up to its bell", "\x1b]0;title\x07shown", "shown"},
        {"a title up to ESC \\", "\x1b]2;title\x1b\\shown", "shown"},
        {"a charset choice", "\x1b(Bplain", "plain"},
        {"backspace after an emoji", "ok " + emoji + "\b", "ok  "},
        {"backspace after a mark", "caf" + accented + "\b\bx", "cax "},
        {"backspace at the start", "\b\bab", "ab"},
        {"mkfs's counter", "tables:  0/44\b\b\b\b\b     \b\b\b\b\bdone", "tables: done "},
        {"a tab to the next stop", "ab\tc", "ab      c"},
        {"a bell and a NUL dropped",
         QString("a\x07"
                 "b") +
             QChar(0) + "c",
         "abc"},
        {"an emoji kept whole", "x" + emoji + "y", "x" + emoji + "y"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(terminalLineText(c.line), c.shown) << c.what;
}

// A cursor move goes no further than the widest line, whatever its count;
// text itself is never cut.
TEST(TerminalText, CursorMovesStopAtTheWidestLine)
{
    // The furthest zero-based column a move can reach; a character written there makes the line
    // exactly kMaxColumns long.
    const qsizetype last = TerminalLine::kMaxColumns - 1;
    // A forward move from beyond the limit must not pull the cursor back: in the last row "b"
    // lands at column 3000, then the column move stops at last, where "c" replaces an "a". That
    // row needs kMaxColumns to be at most 3000. Counts too large for an integer must act as very
    // large, not as a failed number.
    const struct {
        const char *what;
        QString line;
        QString shown;
    } cases[] = {
        {"forward", "ab\x1b[999999999Cx", "ab" + QString(last - 2, ' ') + "x"},
        {"to a column", "\x1b[2147483647Gx", QString(last, ' ') + "x"},
        {"a count past any integer", "\x1b[99999999999999999999999Cx", QString(last, ' ') + "x"},
        {"a count of a hundred thousand digits", "\x1b[" + QString(100000, '9') + "Cx", QString(last, ' ') + "x"},
        {"back past the start", "abc\x1b[2147483647Dx", "xbc"},
        {"forward from the widest column", QString(last, ' ') + "a\x1b[50Cb", QString(last, ' ') + "ab"},
        {"a long text stays whole", QString(3000, 'a') + "\x1b[9Cb\x1b[5000Gc",
         QString(last, 'a') + "c" + QString(3000 - last - 1, 'a') + "b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const QString shown = terminalLineText(c.line);
        // With lines this long, the sizes show at once whether the width is wrong.
        EXPECT_EQ(shown.size(), c.shown.size());
        EXPECT_EQ(shown, c.shown);
    }
}

// A sequence or a surrogate pair cut between two pieces reads as one.
TEST(TerminalText, APieceMayEndInsideASequence)
{
    const QString emoji = QString::fromUtf8("\U0001F600");
    TerminalLine line;
    // The cuts fall inside the number 32, between the two halves of the emoji and right after an
    // ESC, so the line must carry its parsing state from one write to the next.
    for (const QString &piece : {QStringLiteral("\x1b[1;3"), QStringLiteral("2mok "), QString(emoji.at(0)),
                                 QString(emoji.at(1)) + "\x1b", QStringLiteral("[0m!")})
        line.write(piece);
    EXPECT_EQ(line.text(), "ok " + emoji + "!");
    // Clearing also has to bring the cursor home, or "new" would come out with blanks before it.
    line.clear();
    EXPECT_TRUE(line.isEmpty());
    line.write(QStringLiteral("new"));
    EXPECT_EQ(line.text(), "new");
}

} // namespace
