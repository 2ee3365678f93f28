// The real program on the simulated board with its window on a private X
// server, a finger on it through XTest and the console client beside it.
#pragma once

#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/x_display.h"

#include <QSize>

#include <functional>

#include <memory>

namespace boardtest
{

// Starts Xvfb at size, the board with its window there and the console
// client attached to it, into *x, *board and *console; beforeConsole, if
// any, runs once the board is up and before the console attaches (a
// launcher that holds the program back is let go there). The test is
// skipped when this machine cannot hold the server or the board (the
// caller looks at IsSkipped()), and fails when either cannot be had.
void startOnScreen(QSize size, testsupport::SimBoardOptions options, std::unique_ptr<testsupport::XScreen> *x,
                   std::unique_ptr<testsupport::SimBoard> *board, std::unique_ptr<BoardConsole> *console,
                   const std::function<void(testsupport::SimBoard &)> &beforeConsole = {});

} // namespace boardtest
