// The disks one installation claims before its first byte: every disk it
// writes, whichever front-end or run object starts it.
#pragma once

#include "board/targetdevice.h"

#include <QStringList>

// The boot and system devices (none for a "none" device) and, on a Rockchip
// board that starts from its UFS device, the UFS boot unit that receives the
// loader when it is there already (one that provisioning makes later has no
// node to claim yet).
QStringList installationClaimNodes(const TargetDevice &boot, const TargetDevice &system);
