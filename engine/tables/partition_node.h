// Node names of the partitions of a disk, as the kernel makes them.
#pragma once

#include <QString>

// The node of partition number of disk: the kernel puts a "p" between the
// two only when the disk's name ends in a digit ("/dev/sdb" 1 gives
// "/dev/sdb1", "/dev/mmcblk0" gives "/dev/mmcblk0p1", "/dev/nvme0n1" gives
// "/dev/nvme0n1p1").
QString partition_node(const QString &disk, int number);
