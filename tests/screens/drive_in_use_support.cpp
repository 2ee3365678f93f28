#include "tests/screens/drive_in_use_support.h"

#include "tests/screens/osselect_board_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace boardtest
{

// The swaps are the machine's, named as each board names them: another
// board's swap on its own /dev/sda2 is listed under this one's name, which
// mkfs and mkswap take for this partition in use. The partition is the
// test's own, just laid: mkfs is told to go on, and the swap's header is made
// in a file of the partition's size and copied.
const OtherUse kOtherUses[2] = {
    {"mounted elsewhere", "mkfs.ext4 -q -F -F /dev/sda2 && mkdir -p /mnt/elsewhere && mount /dev/sda2 /mnt/elsewhere",
     "/dev/sda is in use: /dev/sda2 is mounted at /mnt/elsewhere.",
     "findmnt -no SOURCE,OPTIONS /mnt/elsewhere | cut -d, -f1"},
    // This board's swap is told from the others by its priority, PRIO, the
    // number of its drive's loop device.
    {"swap",
     "head=/tmp/swap-header && truncate -s $(blockdev --getsize64 /dev/sda2) $head && mkswap -q $head &&"
     " dd if=$head of=/dev/sda2 bs=4096 count=1 conv=fsync status=none && rm $head && swapon -p PRIO /dev/sda2",
     "/dev/sda is in use: /dev/sda2 is used as swap.", "awk '$5 == PRIO {print $1, $2}' /proc/swaps"},
};

namespace
{
std::string withPriority(std::string command, const std::string &priority)
{
    for (size_t at; (at = command.find("PRIO")) != std::string::npos;)
        command.replace(at, 4, priority);
    return command;
}

// The md5 sum of the drive but its second partition, whose user (a file
// system, the kernel's swap) may write it by itself: the table and the
// first partition only a format could change.
const std::string kDriveMd5 = "set -- $(partx -g -o START,END -n 2 /dev/sda) &&"
                              " { dd if=/dev/sda bs=512 count=$1 && dd if=/dev/sda bs=512 skip=$(($2 + 1)); }"
                              " 2>/dev/null | md5sum | cut -c1-32";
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
    ASSERT_EQ(board.runInside(withPriority(use.lay, priority), &out), 0) << out;
    ASSERT_EQ(board.runInside(check, &inUse), 0);
    ASSERT_FALSE(inUse.empty());
    ASSERT_EQ(board.runInside(kDriveMd5, &before), 0);
}

void DriveInUse::expectUntouched(const testsupport::SimBoard &board) const
{
    std::string after, still;
    EXPECT_EQ(board.runInside(kDriveMd5, &after), 0);
    EXPECT_EQ(after, before) << "the drive was written";
    EXPECT_EQ(board.runInside(check, &still), 0);
    EXPECT_EQ(still, inUse) << "the use was touched";
}

bool DriveInUse::refusedOn(const QStringList &screen) const
{
    return !formatSays(screen, kUsbDriveFormat).isNull() && screen.join(' ').simplified().contains(use.refusal);
}

} // namespace boardtest
