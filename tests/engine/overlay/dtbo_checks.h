// Checks of overlay sources and overlay table images with tools nobody here
// wrote (dtc, fdtoverlay, fdtget), and a reader of the table image format.
#pragma once

#include "tests/support/support.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dtbocheck
{

// Our own mkdtimg in the build's bin folder.
std::string mkdtimg_path();

// Our mkdtimg first on PATH while it lives, for installs that rebuild the
// overlay image.
struct OverlayTools {
    OverlayTools();
    testsupport::FakeTools tools;
};

struct DtEntry {
    uint32_t size, offset, id, rev;
    uint32_t custom[4];
    std::string blob;
};

struct DtImage {
    uint32_t magic, totalSize, headerSize, entrySize, entryCount, entriesOffset, pageSize, version;
    std::vector<DtEntry> entries;
};

// Parses an overlay table image: big-endian 32-bit fields, a 32-byte header
// (magic 0xd7b7ab1e, total size, header size, entry size, entry count,
// entries offset, page size, version), 32-byte entries (blob size, blob
// offset, id, revision, four custom words). False with a reason when the
// bytes are not a consistent image.
bool parse_dt_image(const std::string &bytes, DtImage *image, std::string *why);

// A base tree with the labels the overlays target (chosen, reboot_mode),
// compiled with symbols into dir/base.dtb; returns its path.
std::string make_base_dtb(const testsupport::TempDir &dir);

// Applies the compiled overlay onto the base tree; the merged tree's path,
// or "" with the tool's output in *why.
std::string apply_overlay(const testsupport::TempDir &dir, const std::string &base, const std::string &overlay,
                          std::string *why);

// Compiles a source the way the image build does (dtc -a 16 -@); the blob's
// path, or "" with dtc's output in *why.
std::string compile_overlay(const std::string &source, std::string *why);

// fdtget of one property ("" type: string); false when fdtget fails.
bool fdtget(const std::string &dtb, const std::string &node, const std::string &prop, const std::string &type,
            std::string *value);

} // namespace dtbocheck
