// The collection of the board's MAC addresses into a file on the USB drive,
// done when the drive holds one of the switch files. It owns no state: the
// file on the drive is the whole record.
#pragma once

class QWidget;

// When the mounted USB drive asks for it, appends the board's line (CPU
// serial number, then the MAC address of each Ethernet port) to
// "<board>_mac_addresses.txt" on the drive, unless the board is listed
// already; every outcome is told in a message box over dialogParent.
void saveMacAddressIfAsked(QWidget *dialogParent);
