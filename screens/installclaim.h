// The disks one installation claims before its first byte: every disk it
// writes, whichever front-end or run object starts it.
#pragma once

#include "board/targetdevice.h"

#include <QStringList>

// The boot and system devices (none for a "none" device). The UFS boot
// unit that receives the loader on a Rockchip board starting from its UFS
// device is claimed by the thread itself, once provisioning has made it.
QStringList installationClaimNodes(const TargetDevice &boot, const TargetDevice &system);
