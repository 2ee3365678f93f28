/*
 * Works out which mount points must be made private so that nothing mounted later spreads to
 * another namespace, then applies that plan. Planning reads mountinfo and may search /proc, so it
 * belongs before a fork; applying it only walks the finished list. A plan that failed has a reason
 * and no points, and applying it returns 0 without doing anything, so the reason must be checked
 * first.
 */
#include "tests/support/private_mounts.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace testsupport
{

namespace
{
struct MountLine {
    unsigned long long id = 0;
    unsigned long long parent = 0;
    std::string point;
    bool shared = false; // sends what is mounted below it to its peers
};

// Mount points are written with octal escapes for blanks and backslashes.
std::string unescape(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); i++) {
        if (field[i] == '\\' && i + 3 < field.size() && isdigit(static_cast<unsigned char>(field[i + 1])) &&
            isdigit(static_cast<unsigned char>(field[i + 2])) && isdigit(static_cast<unsigned char>(field[i + 3]))) {
            // Three octal digits give one byte: "\040" becomes 32, a blank. The loop's own step
            // passes the backslash and the 3 added here pass the digits.
            out.push_back(static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountLine> read_mountinfo(const std::string &path)
{
    std::vector<MountLine> lines;
    std::ifstream in(path);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        MountLine m;
        std::string devnum, root, point, options, tag;
        if (!(fields >> m.id >> m.parent >> devnum >> root >> point >> options))
            continue;
        // A varying number of optional fields, possibly none, stands between the options and a
        // lone "-".
        while (fields >> tag && tag != "-")
            m.shared = m.shared || tag.rfind("shared:", 0) == 0;
        m.point = unescape(point);
        lines.push_back(m);
    }
    return lines;
}

// The mount that holds our "/", or 0 when the kernel does not say.
unsigned long long root_mount_id()
{
    struct statx stx;
    // An older kernel can succeed without filling in the mount id, so the mask is checked too.
    if (statx(AT_FDCWD, "/", 0, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID))
        return 0;
    return stx.stx_mnt_id;
}

// Mount ids are unique across namespaces, so any process that sees the
// mount (one outside the chroot) tells how it propagates.
const MountLine *find_anywhere(unsigned long long id, std::vector<MountLine> &store)
{
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The result points into store, which is refilled for each process, so the caller must
        // keep store alive and unchanged while using it. A process whose file cannot be read gives
        // an empty list and is passed over.
        store = read_mountinfo(entry.path() / "mountinfo");
        for (const MountLine &m : store)
            if (m.id == id)
                return &m;
    }
    return nullptr;
}
} // namespace

PrivateMounts plan_private_mounts()
{
    PrivateMounts plan;
    const std::vector<MountLine> own = read_mountinfo("/proc/self/mountinfo");
    if (own.empty()) {
        plan.why = "cannot read /proc/self/mountinfo";
        return plan;
    }
    const unsigned long long rootId = root_mount_id();
    for (const MountLine &m : own) {
        if (m.point == "/" && (rootId == 0 || m.id == rootId)) {
            plan.points = {"/"};
            return plan;
        }
    }
    if (rootId == 0) {
        plan.why = "\"/\" is not a mount point and the kernel does not say which mount holds it";
        return plan;
    }
    std::vector<MountLine> store;
    const MountLine *holder = find_anywhere(rootId, store);
    if (!holder) {
        plan.why = "\"/\" is not a mount point (a chroot) and no process shows the mount that holds it";
        return plan;
    }
    if (holder->shared) {
        plan.why = "\"/\" is not a mount point (a chroot) and the mount that holds it is shared: "
                   "what a test mounts would reach other namespaces";
        return plan;
    }
    // What the hidden mount holds stays here; the mounts seen below "/" are
    // made private one top at a time.
    std::set<unsigned long long> ids;
    for (const MountLine &m : own)
        ids.insert(m.id);
    // A mount whose parent is not listed is a top. With mount 40 on an unlisted 22 and mount 41 on
    // 40, only the point of 40 is planned; the recursive change reaches 41.
    for (const MountLine &m : own)
        if (!ids.count(m.parent))
            plan.points.push_back(m.point);
    return plan;
}

int make_mounts_private(const PrivateMounts &plan)
{
    // Stops at the first failure, leaving the points before it already private.
    for (const std::string &point : plan.points)
        if (mount("none", point.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return -1;
    return 0;
}

} // namespace testsupport
