/*
 * Names the USB device behind a block device node by finding the node's place in the sysfs tree
 * and climbing from there. The node's major and minor numbers select a link under /sys/dev/block,
 * the link is resolved to a canonical directory, and that directory and its parents are tried in
 * turn until one yields a product text. Paths go through seam_path, and the climb is bounded by
 * the matching system root. Texts that are not found leave the caller's buffers untouched.
 */
#include "board/usbdevice_functions.h"

#include "board/log2file.h"
#include "board/seams.h"
#include "board/globals.h"

#include <QDebug>
#include <QString>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{
constexpr size_t PATH_BUF = 4096;

// Formats into a path buffer; false when the path would not fit.
bool build_path(char *buf, const char *format, const char *arg)
{
    // snprintf returns the length the whole text needs, so 4096 or more means it was cut; 4095
    // characters still fit beside the terminator.
    int n = snprintf(buf, PATH_BUF, format, arg);
    return n >= 0 && static_cast<size_t>(n) < PATH_BUF;
}

// The root that the upward walk must not leave, without a trailing '/'.
std::string walk_root()
{
    std::string root = seam_system_root();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

bool is_regular_file(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Hands over the first line only, line break included. An empty file counts as a failure, which
// sends the walk on to the parent directory.
int read_product_file(const char *file, char *buffer, int size)
{
    FILE *f = fopen(file, "re");
    if (!f) {
        log2file("usbdevice: cannot open file for reading: %s\n", file);
        return -1;
    }
    char line[256];
    if (!fgets(line, sizeof line, f)) {
        fclose(f);
        return -1;
    }
    fclose(f);
    if (buffer && size > 0)
        snprintf(buffer, static_cast<size_t>(size), "%s", line);
    return 0;
}

int find_product_file(const char *start, char *product, int productLen, char *idProduct, char *idVendor, int idLen)
{
    const std::string root = walk_root();
    char dir[PATH_BUF];
    snprintf(dir, sizeof dir, "%s", start);
    for (;;) {
        char productPath[PATH_BUF], pidPath[PATH_BUF], vidPath[PATH_BUF];
        if (!build_path(productPath, "%s/product", dir) || !build_path(pidPath, "%s/idProduct", dir) ||
            !build_path(vidPath, "%s/idVendor", dir)) {
            log2file("usbdevice: cannot check real path: %s\n", dir);
            return -1;
        }
        // For a USB stick the start may be .../1-1/1-1:1.0/host0/.../block/sda, and the match
        // comes at 1-1, where the ids stand beside the product file. Failing to read an id does
        // not fail the search.
        if (is_regular_file(productPath) && read_product_file(productPath, product, productLen) == 0) {
            if (is_regular_file(pidPath))
                read_product_file(pidPath, idProduct, idLen);
            if (is_regular_file(vidPath))
                read_product_file(vidPath, idVendor, idLen);
            if (debugMode()) {
                qDebug() << "read usbdeivce product from path: " << QString::fromLocal8Bit(productPath);
                qDebug() << "usbdeivce pid path: " << QString::fromLocal8Bit(pidPath);
                qDebug() << "usbdeivce vid path: " << QString::fromLocal8Bit(vidPath);
            }
            return 0;
        }
        char up[PATH_BUF], parent[PATH_MAX];
        if (!build_path(up, "%s/..", dir) || !realpath(up, parent)) {
            log2file("usbdevice: cannot check real path: %s\n", up);
            return -1;
        }
        // The walk ends at the system root (the real "/" or a test's tree).
        const bool belowRoot = root == "/" || strncmp(parent, (root + "/").c_str(), root.size() + 1) == 0;
        // Tested before the parent is entered, so the climb ends without looking into the root
        // itself.
        if (strcmp(parent, "/") == 0 || root == parent || !belowRoot)
            return -ENOENT;
        snprintf(dir, sizeof dir, "%s", parent);
    }
}
} // namespace

int get_usbdevice_product(const char *devnode, char *product, int productLen, char *idProduct, char *idVendor,
                          int idLen)
{
    char node[PATH_BUF];
    struct stat st;
    if (!devnode || seam_path(node, sizeof node, devnode) != 0 || stat(node, &st) != 0) {
        log2file("usbdevice: cannot check device info: %s\n", devnode ? devnode : "");
        return -1;
    }
    char linkPath[PATH_BUF];
    // The first SCSI disk, 8:0, gives /sys/dev/block/8:0.
    snprintf(linkPath, sizeof linkPath, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    char linkFile[PATH_BUF], target[PATH_BUF];
    ssize_t n = -1;
    // readlink adds no terminator, so one byte is held back for it. n stays -1 when the path
    // cannot be mapped, and one test covers both failures.
    if (seam_path(linkFile, sizeof linkFile, linkPath) == 0)
        n = readlink(linkFile, target, sizeof target - 1);
    if (n < 0) {
        log2file("usbdevice: cannot read this path: %s\n", linkPath);
        return -1;
    }
    target[n] = '\0';
    char viaLink[PATH_BUF], viaLinkFull[PATH_BUF], canonical[PATH_MAX];
    // The link's target is relative (../../devices/...), so it is joined to the link's own
    // directory before realpath resolves it.
    if (!build_path(viaLink, "/sys/dev/block/%s", target) || seam_path(viaLinkFull, sizeof viaLinkFull, viaLink) != 0 ||
        !realpath(viaLinkFull, canonical)) {
        log2file("usbdevice: cannot read the real path: %s\n", viaLink);
        return -1;
    }
    return find_product_file(canonical, product, productLen, idProduct, idVendor, idLen);
}
