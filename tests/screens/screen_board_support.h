// The real program on the simulated board with its window on a private X
// server, a finger on it through XTest and the console client beside it.
#pragma once

#include "tests/screens/osselect_board_support.h"
#include "tests/support/simboard.h"
#include "tests/support/x_display.h"

#include <QSize>

#include <memory>

namespace boardtest
{

// Starts Xvfb at size, the board with its window there and the console
// client attached to it, into *x, *board and *console. The test is
// skipped when this machine cannot hold the server or the board (the
// caller looks at IsSkipped()), and fails when either cannot be had.
void startOnScreen(QSize size, testsupport::SimBoardOptions options, std::unique_ptr<testsupport::XScreen> *x,
                   std::unique_ptr<testsupport::SimBoard> *board, std::unique_ptr<BoardConsole> *console);

} // namespace boardtest
