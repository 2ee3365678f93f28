/*
 * Asks the current board for its flash size.
 */
#include "backup/onboardflashsize.h"

#include "board/boardtype.h"

qint64 onboardFlashSizeKiB()
{
    // With no board set, the size is 0.
    return gCurrentBoardInfo ? gCurrentBoardInfo->getOnboardFlashSize() : 0;
}
