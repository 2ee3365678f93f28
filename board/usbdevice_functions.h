// Finds the USB device behind a block device node in sysfs and reads its
// product name and ids.
#pragma once

// devnode is a block device node ("/dev/sda"). product receives the USB
// product name (at most productLen - 1 characters), idProduct and idVendor
// the ids (at most idLen - 1 each); texts keep their line breaks, and the ids
// are filled only when their files stand beside the product file.
// 0 found; -1 a file-system step failed (logged); -ENOENT no USB device above the node.
int get_usbdevice_product(const char *devnode, char *product, int productLen, char *idProduct, char *idVendor,
                          int idLen);
