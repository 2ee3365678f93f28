/*
 * Takes built images apart and tries their overlays out for the tests. parse_dt_image reads the
 * header and blobs straight from the bytes, while the remaining helpers run dtc, fdtoverlay and
 * fdtget on files. A blob written to disk is merged onto the tree from make_base_dtb by
 * apply_overlay, and fdtget then reads the result. Parsing, applying and compiling report failure
 * through the return value and leave the reason or the tool's output in why.
 */
#include "tests/engine/overlay/dtbo_checks.h"

using namespace testsupport;

namespace dtbocheck
{

namespace
{
// Reads big-endian, so d7 b7 ab 1e gives 0xd7b7ab1e. The cast to unsigned char stops a byte such
// as 0xd7 from being sign-extended over its neighbours. Callers must make sure that at + 3 is
// inside the string.
uint32_t be32(const std::string &b, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

std::string chomp(std::string s)
{
    while (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}
} // namespace

OverlayTools::OverlayTools()
{
    if (symlink(mkdtimg_path().c_str(), (tools.dir() + "/mkdtimg").c_str()) != 0)
        ADD_FAILURE() << "cannot link mkdtimg";
}

std::string mkdtimg_path()
{
    return VELLIX_BINARY_DIR "/bin/mkdtimg";
}

bool parse_dt_image(const std::string &bytes, DtImage *image, std::string *why)
{
    auto bad = [why](const std::string &reason) {
        *why = reason;
        return false;
    };
    // Eight fields of four bytes are read below without further checks, so 32 bytes must be there.
    if (bytes.size() < 32)
        return bad("shorter than the header");
    // Filled locally and copied out at the very end, so a rejected image leaves the caller's
    // object untouched.
    DtImage img{};
    img.magic = be32(bytes, 0);
    img.totalSize = be32(bytes, 4);
    img.headerSize = be32(bytes, 8);
    img.entrySize = be32(bytes, 12);
    img.entryCount = be32(bytes, 16);
    img.entriesOffset = be32(bytes, 20);
    img.pageSize = be32(bytes, 24);
    img.version = be32(bytes, 28);
    if (img.magic != 0xd7b7ab1e)
        return bad("bad magic");
    if (img.headerSize != 32 || img.entrySize != 32)
        return bad("unexpected header or entry size");
    if (img.totalSize != bytes.size())
        return bad("total size " + std::to_string(img.totalSize) + " but " + std::to_string(bytes.size()) + " bytes");
    // Summed in 64 bits: a count of 0x08000000 times 32 is 2^32, which would wrap to 0 in 32 bits
    // and pass.
    if (static_cast<uint64_t>(img.entriesOffset) + 32ull * img.entryCount > bytes.size())
        return bad("entries run past the end");
    for (uint32_t i = 0; i < img.entryCount; ++i) {
        const size_t at = img.entriesOffset + 32 * static_cast<size_t>(i);
        DtEntry e{};
        e.size = be32(bytes, at);
        e.offset = be32(bytes, at + 4);
        e.id = be32(bytes, at + 8);
        e.rev = be32(bytes, at + 12);
        for (int k = 0; k < 4; ++k)
            e.custom[k] = be32(bytes, at + 16 + 4 * static_cast<size_t>(k));
        // Widened for the same reason. A blob may end exactly at the last byte.
        if (static_cast<uint64_t>(e.offset) + e.size > bytes.size())
            return bad("blob " + std::to_string(i) + " runs past the end");
        e.blob = bytes.substr(e.offset, e.size);
        img.entries.push_back(e);
    }
    *image = img;
    return true;
}

// The -@ option keeps the labels as symbols, which overlays need to refer to chosen or reboot_mode
// by label. The tree has no bootargs_ext and no mode properties, so finding one after a merge
// shows the overlay supplied it. A compile error is recorded as a test failure, yet the path is
// still returned.
std::string make_base_dtb(const TempDir &dir)
{
    write_file(dir / "base.dts", "/dts-v1/;\n"
                                 "/ {\n"
                                 "    chosen: chosen {\n"
                                 "        bootargs = \"earlycon\";\n"
                                 "    };\n"
                                 "    reboot_mode: reboot-mode {\n"
                                 "        compatible = \"syscon-reboot-mode\";\n"
                                 "    };\n"
                                 "};\n");
    std::string out;
    if (sh("dtc -@ -O dtb -o " + shq(dir / "base.dtb") + " " + shq(dir / "base.dts") + " 2>&1", &out) != 0)
        ADD_FAILURE() << "base tree does not compile: " << out;
    return dir / "base.dtb";
}

std::string apply_overlay(const TempDir &dir, const std::string &base, const std::string &overlay, std::string *why)
{
    // The name is fixed, so a second call with the same folder replaces the earlier result.
    const std::string merged = dir / "merged.dtb";
    if (sh("fdtoverlay -i " + shq(base) + " -o " + shq(merged) + " " + shq(overlay) + " 2>&1", why) != 0)
        return "";
    return merged;
}

std::string compile_overlay(const std::string &source, std::string *why)
{
    const std::string blob = source + ".dtbo";
    // The blob lands beside its source, with a.dts becoming a.dts.dtbo, and -a 16 pads its size to
    // a multiple of 16.
    if (sh("dtc -a 16 -@ -O dtb -o " + shq(blob) + " " + shq(source) + " 2>&1", why) != 0)
        return "";
    return blob;
}

bool fdtget(const std::string &dtb, const std::string &node, const std::string &prop, const std::string &type,
            std::string *value)
{
    std::string cmd = "fdtget ";
    if (!type.empty())
        cmd += "-t " + type + " ";
    // Error text is dropped because an absent property is an ordinary answer here, told by the
    // false result. An empty type leaves fdtget to choose the format.
    cmd += shq(dtb) + " " + shq(node) + " " + shq(prop) + " 2>/dev/null";
    std::string out;
    const bool ok = sh(cmd, &out) == 0;
    *value = chomp(out);
    return ok;
}

} // namespace dtbocheck
