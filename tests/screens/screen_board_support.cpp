/*
 * Brings up the X screen, the simulated board on it and the console client in that order, as each
 * step uses what the one before stored.
 */
#include "tests/screens/screen_board_support.h"

#include <gtest/gtest.h>

namespace boardtest
{

void startOnScreen(QSize size, testsupport::SimBoardOptions options, std::unique_ptr<testsupport::XScreen> *x,
                   std::unique_ptr<testsupport::SimBoard> *board, std::unique_ptr<BoardConsole> *console,
                   const std::function<void(testsupport::SimBoard &)> &beforeConsole)
{
    {
        VELLIX_XSCREEN_OR_SKIP(started, size);
        *x = std::move(started);
    }
    options.display = (*x)->display();
    {
        VELLIX_SIMBOARD_OR_SKIP(started, options);
        *board = std::move(started);
    }
    if (beforeConsole) {
        // A fatal failure in the hook returns from here, so the console is never made.
        ASSERT_NO_FATAL_FAILURE(beforeConsole(**board));
    }
    *console = std::make_unique<BoardConsole>(**board);
    ASSERT_TRUE((*console)->attach()) << (*board)->output();
}

} // namespace boardtest
