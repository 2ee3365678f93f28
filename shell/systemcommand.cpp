/*
 * Blocks until the shell command ends; a non-zero exit status goes unreported.
 */
#include "shell/systemcommand.h"

#include "board/globals.h"

#include <QDebug>

#include <cstdlib>

void runSystemCommand(const char *command)
{
    if (std::system(command) == -1 && debugMode())
        qDebug() << "fail to call system.";
}
