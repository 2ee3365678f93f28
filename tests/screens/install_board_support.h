// Pieces shared by the whole installations through each front-end: a small
// partition-map image set (an MBR partition from a sparse image, one from a
// raw image, and a raw region outside any partition), and the check of a
// written disk against it with outside tools only.
#pragma once

#include "tests/engine/tables/part_io.h"
#include "tests/support/support.h"

#include <QString>

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace installboard
{

// The ways a hung end-of-install command can take a stop's SIGTERM: a
// shell line put before its loop.
struct StopWay {
    const char *way;
    const char *trap;
};
inline constexpr StopWay kStopWays[] = {
    {"ends on SIGTERM", ""}, {"deaf to SIGTERM", "trap '' TERM\n"}, {"exits 0 on SIGTERM", "trap 'exit 0' TERM\n"}};

using testsupport::MiB;
using testsupport::pattern_bytes;

// The set's layout: where each image goes, in 512-byte sectors.
struct Region {
    const char *image;
    long long start, sectors;
    bool partition;
};
inline const Region kRegions[] = {
    {"boot.img", 0x100000 / 512, 0x200000 / 512, false},  // raw, outside the table
    {"rootfs.img", 0x300000 / 512, 0x800000 / 512, true}, // sparse image
    {"opt.img", 0xB00000 / 512, 0x200000 / 512, true},    // raw image in a partition
};

// A raw image of 4 MiB, holes around one run of random data, and its
// Android sparse image; false when they cannot be made.
inline bool laySparseImage(const std::string &raw, const std::string &sparse)
{
    using testsupport::sh;
    using testsupport::shq;
    testsupport::write_file(raw, "");
    return truncate(raw.c_str(), 4 * MiB) == 0 &&
           sh("dd if=/dev/urandom of=" + shq(raw) + " bs=64k count=8 seek=20 conv=notrunc 2>/dev/null") == 0 &&
           sh("img2simg " + shq(raw) + " " + shq(sparse) + " 4096") == 0;
}

// Writes the set into dir (a folder of the medium-to-be, named so that the
// scan takes it for Debian) and the expanded images into expanded: what
// each region must hold afterwards.
inline void layPartmapSet(const std::string &dir, const std::string &expanded, const std::string &title)
{
    using testsupport::sh;
    using testsupport::shq;
    sh("mkdir -p " + shq(dir) + " " + shq(expanded));
    testsupport::write_file(dir + "/boot.img", pattern_bytes(MiB + 4096, 1));
    testsupport::write_file(dir + "/opt.img", pattern_bytes(MiB + 512, 2));
    ASSERT_TRUE(laySparseImage(expanded + "/rootfs.img", dir + "/rootfs.img"));
    std::string partmap;
    for (const Region &r : kRegions)
        partmap += "flash=mmc,0:" + std::string(r.image).substr(0, std::string(r.image).find('.')) + ":" +
                   (r.partition ? "ext4" : "raw") + ":" +
                   QString("0x%1,0x%2:").arg(r.start * 512, 0, 16).arg(r.sectors * 512, 0, 16).toStdString() + r.image +
                   ";\n";
    testsupport::write_file(dir + "/partmap.txt", partmap);
    testsupport::write_file(dir + "/info.conf", "title=" + title + "\n");
    sh("cp " + shq(dir + "/boot.img") + " " + shq(dir + "/opt.img") + " " + shq(expanded));
}

// The disk holds an MBR with one partition per file-system region, each
// partition (and the raw region) holding its image byte for byte.
inline void expectPartmapWritten(const std::string &dev, const std::string &expanded)
{
    const partio::sfdisk_table table = partio::sfdisk_json(dev);
    EXPECT_EQ(table.label, "dos");
    size_t index = 0;
    for (const Region &r : kRegions) {
        SCOPED_TRACE(r.image);
        long long start = r.start;
        if (r.partition) {
            ASSERT_LT(index, table.parts.size());
            const partio::sfdisk_part &p = table.parts[index++];
            EXPECT_EQ(p.start, r.start);
            EXPECT_EQ(p.size, r.sectors);
            start = p.start;
        }
        const std::string image = expanded + "/" + r.image;
        EXPECT_TRUE(testsupport::same_range(dev, start * 512, image, 0, testsupport::file_size_of(image)));
    }
    EXPECT_EQ(table.parts.size(), index);
}

// A whole-disk image of 6 MiB at disk: an MBR with one ext4 partition
// labelled rootfs, where a backup's restore scripts run.
inline void layWholeDisk(const std::string &disk)
{
    using testsupport::sh;
    using testsupport::shq;
    testsupport::write_file(disk, "");
    EXPECT_EQ(truncate(disk.c_str(), 6 * MiB), 0);
    EXPECT_EQ(sh("printf 'start=2048, type=83\\n' | sfdisk -q " + shq(disk) +
                 " >/dev/null && mke2fs -q -F -t ext4 -L rootfs -E offset=1048576 " + shq(disk) + " 5120k"),
              0);
}

// A shell function for a launcher: attach FILE [LOSETUP-OPTIONS] attaches
// a loop device inside the board over the file, makes the board's sysfs
// know it with its backing file as the kernel shows it, and prints its node.
inline const char kAttachLoopInside[] =
    "attach() {\n"
    "  [ -e /dev/loop-control ] || mknod -m 600 /dev/loop-control c 10 237\n"
    "  for try in 1 2 3 4 5 6 7 8; do\n"
    "    n=$(losetup -f) || return 1; n=${n#/dev/loop}\n"
    "    [ -e /dev/loop$n ] || mknod -m 600 /dev/loop$n b 7 $n\n"
    "    losetup $2 /dev/loop$n \"$1\" 2>/dev/null || continue\n"
    "    d=/sys/devices/virtual/block/loop$n\n"
    "    mkdir -p $d/loop && echo 7:$n > $d/dev && echo \"$1\" > $d/loop/backing_file &&\n"
    "      ln -sfn ../../devices/virtual/block/loop$n /sys/dev/block/7:$n && echo /dev/loop$n && return 0\n"
    "  done\n"
    "  return 1\n"
    "}\n";

// A shell function for a launcher, beside attach: attach_gone NODE HOW
// [LOSETUP-OPTIONS] attaches a loop device over the block device that the
// board's NODE is, through a node made for it in a folder of its own, which
// is then removed (HOW "removed") or hidden under a mount ("hidden"); the
// board's sysfs names the backing file as the kernel then does. Prints the
// loop device's node.
inline const char kAttachGoneInside[] =
    "attach_gone() {\n"
    "  n=$(cat /sys/class/block/${1##*/}/dev) && g=$(mktemp -d /tmp/gone.XXXXXX) &&\n"
    "    mknod -m 600 $g/node b ${n%:*} ${n#*:} && dev=$(attach $g/node \"$3\") || return 1\n"
    "  if [ \"$2\" = removed ]; then\n"
    "    rm $g/node && echo \"$g/node (deleted)\" > /sys/devices/virtual/block/${dev#/dev/}/loop/backing_file\n"
    "  else\n"
    "    mount -t tmpfs hidden $g\n"
    "  fi || return 1\n"
    "  echo $dev\n"
    "}\n";

} // namespace installboard
