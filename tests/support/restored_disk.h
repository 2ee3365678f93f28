// A restored onboard flash on a loop device: a GPT disk with an ext4 "boot"
// partition (this kernel may lack vfat), an ext4 "rootfs" filled from a directory, and optionally an
// ext4 "userdata" that holds the upper layer of an overlay root. For tests
// of the scripts that run against a restored system.
#pragma once

#include "tests/support/support.h"

#include <optional>
#include <string>

namespace testsupport
{

struct RestoredDisk {
    LoopDevice loop;
    std::string boot, rootfs, userdata; // partition nodes; userdata "" when absent

    // rootContent: a directory copied into the root file system. Empty with
    // the reason when it cannot be made (not root, no loop device, no tools).
    static std::optional<RestoredDisk> make(const TempDir &work, const std::string &rootContent, bool withUserdata,
                                            std::string *why)
    {
        auto loop = LoopDevice::attach(work / "flash.img", 96ll << 20, 512, why);
        if (!loop)
            return std::nullopt;
        std::string table = tool("sgdisk") + " -o -n 1:2048:+16M -c 1:boot -n 2:0:+32M -c 2:rootfs";
        if (withUserdata)
            table += " -n 3:0:+24M -c 3:userdata";
        if (sh(table + " " + shq(loop->node()) + " >/dev/null 2>&1") != 0) {
            *why = "sgdisk could not write the table";
            return std::nullopt;
        }
        loop->addPartitions();
        RestoredDisk disk{std::move(*loop), "", "", ""};
        disk.boot = disk.loop.node() + "p1";
        disk.rootfs = disk.loop.node() + "p2";
        bool ok =
            sh(tool("mkfs.ext4") + " -q -F -L boot " + shq(disk.boot) + " 2>&1") == 0 &&
            sh(tool("mkfs.ext4") + " -q -F -L rootfs -d " + shq(rootContent) + " " + shq(disk.rootfs) + " 2>&1") == 0;
        if (ok && withUserdata) {
            disk.userdata = disk.loop.node() + "p3";
            const std::string upper = work / "userdata";
            ok = sh("mkdir -p " + shq(upper + "/root") + " " + shq(upper + "/work") + " && " + tool("mkfs.ext4") +
                    " -q -F -L userdata -d " + shq(upper) + " " + shq(disk.userdata) + " 2>&1") == 0;
        }
        if (!ok) {
            *why = "could not make the file systems of the restored disk";
            return std::nullopt;
        }
        return disk;
    }

    // Runs a shell command with the partition mounted at a private
    // directory; its output is returned. The mount is gone afterwards.
    static std::string inspect(const TempDir &work, const std::string &partition, const std::string &command)
    {
        const std::string dir = work / "inspect";
        std::string out;
        sh("mkdir -p " + shq(dir) + " && mount " + shq(partition) + " " + shq(dir) + " && cd " + shq(dir) + " && { " +
               command + "; }; cd /; umount " + shq(dir),
           &out);
        return out;
    }
};

} // namespace testsupport
