// The running board's onboard flash as an installation target.
#pragma once

#include "board/targetdevice.h"

#include <QString>

// Disk name of the onboard flash ("mmcblk2", "sda"); for UFS only the disk
// below the UFS host, never a USB drive that happens to have the same name;
// "" when the board has none.
QString onboardFlashDiskName();
// The onboard flash as a target ({1 or 2, name, ""}), or the null device
// when the board has none (boardHasOnboardFlash), the board record names no
// onboard flash of its kind or the kernel does not list the disk.
TargetDevice onboardFlashTarget();
TargetDevice nullTargetDevice();
// "UFS Device" or "eMMC Flash": the kind of the running board's onboard
// flash as the screens name it; "eMMC Flash" while no board is known.
QString onboardFlashKindText();
// The main menu's warning after an installation onto the flash was cancelled
// once it had begun writing.
QString incompleteFlashText();
// The running board has onboard eMMC or UFS flash that the kernel shows: the
// one answer to "is there a flash" for touch, the panel, the console and the
// automatic start.
bool boardHasOnboardFlash();
// The SoC of the running board starts with "RK".
bool isRockchipBoard();
