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

} // namespace
