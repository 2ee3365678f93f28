// Texts from media on the console and the panel: every control character
// shows as "?", everything else as it is.
#include "shell/terminaltext.h"
#include "tests/shell/shell_support.h"

#include <gtest/gtest.h>

namespace
{

TEST(TerminalText, ControlCharactersShowAsQuestionMarks)
{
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
    const QString emoji = QString::fromUtf8("\U0001F600");
    const QString accented = QString("e") + QChar(0x301);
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

// A sequence or a surrogate pair cut between two pieces reads as one.
TEST(TerminalText, APieceMayEndInsideASequence)
{
    const QString emoji = QString::fromUtf8("\U0001F600");
    TerminalLine line;
    for (const QString &piece : {QStringLiteral("\x1b[1;3"), QStringLiteral("2mok "), QString(emoji.at(0)),
                                 QString(emoji.at(1)) + "\x1b", QStringLiteral("[0m!")})
        line.write(piece);
    EXPECT_EQ(line.text(), "ok " + emoji + "!");
    line.clear();
    EXPECT_TRUE(line.isEmpty());
    line.write(QStringLiteral("new"));
    EXPECT_EQ(line.text(), "new");
}

} // namespace
