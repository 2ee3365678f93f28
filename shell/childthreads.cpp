/*
 * Walks the owner's QThread descendants and stops at the first one still running.
 */
#include "shell/childthreads.h"

#include <QThread>

bool anyChildThreadRunning(const QObject &owner)
{
    const auto threads = owner.findChildren<QThread *>();
    for (const QThread *thread : threads)
        if (thread->isRunning())
            return true;
    return false;
}
