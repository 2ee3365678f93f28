// Quick probes that tell a file-system image by its superblock magic.
#pragma once

// 1 when the file holds the ext2/3/4 magic, 0 when not, -1 when it cannot be
// opened, positioned or read (reported on standard error).
int is_ext4_filesystem(const char *path);

// 1 when the file holds the btrfs magic, 0 otherwise (also on any error).
int is_btrfs_image(const char *path);
