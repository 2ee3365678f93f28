// The built-in board table and the running board, for tests.
#pragma once

#include "board/boardtype.h"

#include <gtest/gtest.h>

namespace testsupport
{

// Builds the built-in board table on first use.
inline void ensure_board_table()
{
    if (gAllBoardHardwareInfo.isEmpty())
        initBoardType();
}

// The table row whose BoardName is name; fails the test when there is none.
inline BoardHardwareInfo *board_named(const char *name)
{
    ensure_board_table();
    for (BoardHardwareInfo *b : std::as_const(gAllBoardHardwareInfo))
        if (b->BoardName == QLatin1String(name))
            return b;
    ADD_FAILURE() << "no board " << name;
    return nullptr;
}

// Makes a board the running one while it lives.
class RunningBoard
{
public:
    explicit RunningBoard(BoardHardwareInfo *board) : saved(gCurrentBoardInfo) { gCurrentBoardInfo = board; }
    // The table row of that name.
    explicit RunningBoard(const char *name) : RunningBoard(board_named(name)) {}
    ~RunningBoard() { gCurrentBoardInfo = saved; }
    RunningBoard(const RunningBoard &) = delete;
    RunningBoard &operator=(const RunningBoard &) = delete;

private:
    BoardHardwareInfo *saved;
};

// A record of the test's own with the given SoC, the running board while it
// lives; the test fills in what else it needs.
class FakeBoard
{
public:
    explicit FakeBoard(const char *soc) { info.CPUName = QString::fromLatin1(soc); }

    BoardHardwareInfo info;

private:
    RunningBoard running{&info};
};

} // namespace testsupport
