#include "tests/screens/drive_in_use_support.h"

#include "tests/screens/install_board_support.h"
#include "tests/screens/osselect_board_support.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

namespace boardtest
{

const OtherUse kOtherUses[3] = {
    {"mounted elsewhere", "mkfs.ext4 -q -F /dev/sda2 && mkdir -p /mnt/elsewhere && mount /dev/sda2 /mnt/elsewhere",
     "/dev/sda is in use: /dev/sda2 is mounted at /mnt/elsewhere.",
     "findmnt -no SOURCE,OPTIONS /mnt/elsewhere | cut -d, -f1"},
    // The swaps are the machine's, each listed under the name it was
    // switched on by: under /dev/sda2, every other board (a second suite)
    // would take it for its own drive's, and its mkswap, mkfs and program
    // would find their /dev/sda2 in use. So the swap goes on through a link
    // of this board alone, and is told from the others by its priority,
    // PRIO, the number of its drive's loop device.
    {"swap", "mkswap -q /dev/sda2 && ln /dev/sda2 /dev/sda2-swapPRIO && swapon -p PRIO /dev/sda2-swapPRIO",
     "/dev/sda is in use: /dev/sda2 is used as swap.", "awk '$5 == PRIO {print $1, $2}' /proc/swaps"},
    // Its loop device goes with its mount, when the board is taken down.
    {"loop by a removed node",
     "mkfs.ext4 -q -F /dev/sda2 && mkdir -p /mnt/elsewhere && dev=$(attach_gone /dev/sda2 removed) &&"
     " mount \"$dev\" /mnt/elsewhere && losetup -d \"$dev\"",
     "/dev/sda is in use: /dev/sda2 is the backing file of /dev/loop",
     "findmnt -no SOURCE,OPTIONS /mnt/elsewhere | cut -d, -f1"},
};

namespace
{
std::string withPriority(std::string command, const std::string &priority)
{
    for (size_t at; (at = command.find("PRIO")) != std::string::npos;)
        command.replace(at, 4, priority);
    return command;
}

// The drive as only a format could change it: the md5 sum of all but its
// partitions (the table and the gaps), and the first partition's file
// system by its type and UUID. The partitions' contents are left out: the
// second's user (a file system, the kernel's swap) and the program's own
// read-write mount of the first write them by themselves.
const std::string kDriveState =
    "set -- $(partx -g -o START,END /dev/sda) && [ $# = 4 ] &&"
    " { dd if=/dev/sda bs=512 count=$1 && dd if=/dev/sda bs=512 skip=$(($2 + 1)) count=$(($3 - $2 - 1)) &&"
    " dd if=/dev/sda bs=512 skip=$(($4 + 1)); } 2>/dev/null | md5sum | cut -c1-32 &&"
    " blkid -p -o value -s TYPE -s UUID /dev/sda1";
} // namespace

testsupport::SimBoardOptions heldProgram(const testsupport::TempDir &launcher)
{
    testsupport::write_file(launcher / "run", "#!/bin/sh\nwhile [ ! -e /tmp/go ]; do sleep 0.05; done\n"
                                              "mount /dev/mmcblk0p1 /mnt/sdcard 2>/dev/null\nexec " +
                                                  testsupport::shq(testsupport::SimBoard::vellix()) + " \"$@\"\n");
    chmod((launcher / "run").c_str(), 0755);
    testsupport::SimBoardOptions options;
    options.program = launcher / "run";
    options.env = {"XDG_RUNTIME_DIR=/tmp"};
    return options;
}

int releaseHeldProgram(const testsupport::SimBoard &board)
{
    return board.runInside("touch /tmp/go");
}

DriveInUse::~DriveInUse()
{
    if (!swapPart.empty())
        testsupport::sh("swapoff " + testsupport::shq(swapPart) + " 2>/dev/null");
}

void DriveInUse::lay(const testsupport::SimBoard &board)
{
    swapPart = "/dev/" + board.info("UDISK_LOOP") + "p2";
    const std::string priority = std::to_string(1 + std::stoi(board.info("UDISK_LOOP").substr(4)));
    check = withPriority(use.check, priority);
    ASSERT_EQ(board.runInside("e2fsck -fy /dev/sda1 >/dev/null 2>&1; resize2fs -f /dev/sda1 120M >/dev/null 2>&1 &&"
                              " printf 'label: dos\\nstart=2048, size=245760, type=83\\nstart=249856, type=83\\n' |"
                              " sfdisk -q --no-reread --no-tell-kernel /dev/sda >/dev/null"),
              0);
    ASSERT_EQ(board.syncPartitions(), 0);
    std::string out;
    ASSERT_EQ(board.runInside(std::string(installboard::kAttachLoopInside) + installboard::kAttachGoneInside +
                                  withPriority(use.lay, priority),
                              &out),
              0)
        << out;
    ASSERT_EQ(board.runInside(check, &inUse), 0);
    ASSERT_FALSE(inUse.empty());
    ASSERT_EQ(board.runInside(kDriveState, &before), 0);
    ASSERT_EQ(std::count(before.begin(), before.end(), '\n'), 3) << before; // md5, type, UUID
}

void DriveInUse::expectUntouched(const testsupport::SimBoard &board) const
{
    std::string after, still;
    EXPECT_EQ(board.runInside(kDriveState, &after), 0);
    EXPECT_EQ(after, before) << "the drive's table or first file system was written";
    EXPECT_EQ(board.runInside(check, &still), 0);
    EXPECT_EQ(still, inUse) << "the use was touched";
}

bool DriveInUse::refusedOn(const QStringList &screen) const
{
    return !formatSays(screen, kUsbDriveFormat).isNull() && screen.join(' ').simplified().contains(use.refusal);
}

} // namespace boardtest
