// Lengths of the Rockchip idbloader images that are built into the program.
// Plain C++ with no other dependency: the catalogue shows the size of the
// built-in image that goes with a single image file, and the writer that
// carries the image bytes can check its arrays against the same table.
#pragma once

#include <cstdint>
#include <string_view>

struct builtin_idbloader_length_entry {
    const char *soc; // SoC name in upper case
    uint32_t length; // bytes
};

// In the order in which a SoC name is looked up.
inline constexpr builtin_idbloader_length_entry builtin_idbloader_lengths[] = {
    {"RK3328", 102916}, {"RK3399", 203036}, {"RK3568", 325632},
    {"RK3588", 331776}, {"RK3576", 348160}, {"RK3528", 309248},
};

// Length of the built-in image for the SoC (compared exactly, so pass the
// name in upper case); 0 when the program carries none for it.
constexpr uint32_t builtin_idbloader_length(std::string_view soc)
{
    for (const builtin_idbloader_length_entry &e : builtin_idbloader_lengths)
        if (soc == e.soc)
            return e.length;
    return 0;
}
