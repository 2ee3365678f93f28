// Helpers of the catalogue tests: image-set directories with real
// file-system images, short conversions, and the running board.
#pragma once

#include "board/boardtype.h"
#include "tests/support/boards.h"
#include "tests/support/qt_support.h"
#include "tests/support/support.h"

#include <QString>
#include <QStringList>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace catalogue_test
{

using testsupport::q;
using testsupport::RunningBoard;

inline std::string s(const QString &text)
{
    return text.toStdString();
}

inline std::string joined(const QStringList &list)
{
    return list.join(QLatin1Char(' ')).toStdString();
}

// File-system images made once per test process and linked into the
// set directories: a real ext4 image and one with the btrfs magic.
class Images
{
public:
    static const Images &get()
    {
        static const Images images;
        return images;
    }
    std::string ext4, btrfs;

private:
    Images()
    {
        ext4 = dir / "ext4.img";
        testsupport::sh("truncate -s 4M " + testsupport::shq(ext4) + " && " + testsupport::tool("mkfs.ext4") +
                        " -q -F " + testsupport::shq(ext4));
        btrfs = dir / "btrfs.img";
        std::vector<unsigned char> bytes(0x10000 + 4096, 0);
        const char magic[] = "_BHRfS_M";
        std::copy(magic, magic + 8, bytes.begin() + 0x10040);
        testsupport::write_bytes(btrfs, bytes);
    }
    testsupport::TempDir dir{"fsimages"};
};

// Writes the files of a set into dir. A name may carry the kind of content
// after a colon: "rootfs.img:ext4", "rootfs.img:btrfs"; other files hold
// their own name as text.
inline void makeSetFiles(const std::string &dir, const std::vector<std::string> &entries, QStringList *names)
{
    testsupport::sh("mkdir -p " + testsupport::shq(dir));
    for (const std::string &entry : entries) {
        const auto colon = entry.find(':');
        const std::string name = entry.substr(0, colon);
        const std::string kind = colon == std::string::npos ? "" : entry.substr(colon + 1);
        const std::string path = dir + "/" + name;
        if (kind == "ext4")
            testsupport::sh("ln -f " + testsupport::shq(Images::get().ext4) + " " + testsupport::shq(path));
        else if (kind == "btrfs")
            testsupport::sh("ln -f " + testsupport::shq(Images::get().btrfs) + " " + testsupport::shq(path));
        else
            testsupport::write_file(path, name);
        if (names)
            names->append(q(name));
    }
}

} // namespace catalogue_test
