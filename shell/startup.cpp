/*
 * Sets process-wide state: scratch and log paths from the environment, flash globals from the
 * current board.
 */
#include "shell/startup.h"

#include "board/boardtype.h"
#include "board/globals.h"
#include "board/seams.h"
#include "board/util.h"

#include <QByteArray>

void useScratchDirFromEnvironment()
{
    const QByteArray tmpdir = qgetenv("TMPDIR");
    // An unset TMPDIR and an empty one count alike.
    if (tmpdir.isEmpty())
        return;
    seam_set_scratch_dir(tmpdir.constData());
    seam_set_log_path((tmpdir + "/vellix-gui.log").constData());
}

void readOnboardFlashPartitions()
{
    const QString device = gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashDevFullName() : QString();
    Util::getPartitionInfo(device.toLocal8Bit().constData(), gOnboardFlashLabels, gOnboardFlashFSTypes);
    // Works from the two lists just filled, so it must come second.
    gCurrentOSInOnboardFlash = Util::getCurrntOSInOnboardFlash(gOnboardFlashLabels, gOnboardFlashFSTypes);
}
