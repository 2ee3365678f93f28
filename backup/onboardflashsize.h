// The size of the onboard flash in KiB against which the backup screens
// and the backup measure the media.
#pragma once

#include <QtGlobal>

qint64 onboardFlashSizeKiB();
