// What an installation of the editor holds and the names the uninstaller uses outside it.
// Program files carry ".exe" on Windows and no suffix elsewhere.
#pragma once

#include <string_view>

namespace tessaline::uninstaller {

#ifdef _WIN32
inline constexpr std::string_view program_suffix = ".exe";
#define TESSALINE_PROGRAM_SUFFIX ".exe"
#else
inline constexpr std::string_view program_suffix = "";
#define TESSALINE_PROGRAM_SUFFIX ""
#endif

inline constexpr std::string_view product_name = "Tessaline Studio";
inline constexpr std::string_view editor_file_name = "tessaline_studio" TESSALINE_PROGRAM_SUFFIX;
inline constexpr std::string_view uninstaller_file_name =
    "tessaline_studio_uninstaller" TESSALINE_PROGRAM_SUFFIX;
// The temporary copy is this prefix, the uptime in milliseconds and the program suffix.
inline constexpr std::string_view copy_name_prefix = "ts_uninstall_";
// Shortcut file stem (".lnk" or ".desktop" is added) and the uninstall entry's key name.
inline constexpr std::string_view shortcut_name = "Tessaline Studio";
inline constexpr std::string_view uninstall_key_name = "TessalineStudio";

#undef TESSALINE_PROGRAM_SUFFIX

} // namespace tessaline::uninstaller
