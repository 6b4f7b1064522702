// pe_image: reads what a Windows program file says about itself (subsystem, icon group,
// manifest) from its bytes. Contract: every offset and count in the file is checked before it
// is used, so any input, however broken, ends in an error text and never reads outside it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tessaline::packaging {

inline constexpr std::uint16_t subsystem_gui = 2;     // IMAGE_SUBSYSTEM_WINDOWS_GUI
inline constexpr std::uint16_t subsystem_console = 3; // IMAGE_SUBSYSTEM_WINDOWS_CUI

// One member of an icon group: the size the group declares and what the icon's own data
// (PNG header or bitmap header) says.
struct IconImage {
    std::uint16_t id = 0;
    int group_width = 0, group_height = 0; // 0 in the group's byte means 256
    int bit_count = 0;
    bool png = false;
    int width = 0, height = 0, data_bit_count = 0; // from the image data itself
};

struct PeInfo {
    std::uint16_t subsystem = 0;
    bool has_icon_group_1 = false;
    std::vector<IconImage> icons; // the members of icon group 1, in the group's order
    bool has_manifest = false;
    std::string manifest; // manifest resource 1, as stored
};

// Fills `out` from a program file's bytes; false with `error` set when the bytes are not a
// well-formed PE image or a resource they point at lies outside the file.
bool read_pe(std::span<const std::uint8_t> bytes, PeInfo& out, std::string& error);

// The value of the manifest's requestedExecutionLevel "level" attribute, or empty.
std::string execution_level(const std::string& manifest);

} // namespace tessaline::packaging
