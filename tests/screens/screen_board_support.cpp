#include "tests/screens/screen_board_support.h"

#include <gtest/gtest.h>

namespace boardtest
{

void startOnScreen(QSize size, testsupport::SimBoardOptions options, std::unique_ptr<testsupport::XScreen> *x,
                   std::unique_ptr<testsupport::SimBoard> *board, std::unique_ptr<BoardConsole> *console)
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
    *console = std::make_unique<BoardConsole>(**board);
    ASSERT_TRUE((*console)->attach()) << (*board)->output();
}

} // namespace boardtest
