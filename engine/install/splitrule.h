// Whether an image set may be installed over two devices: boot loader and
// kernel on the boot device, the root file system on a separate system
// device (or none). The installation thread refuses a separate system device
// for any other set, so the screens that offer the choice ask the same rule.
#pragma once

class OSConfig;

bool install_set_can_be_split(const OSConfig &config);
