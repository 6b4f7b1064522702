// The program's two forms: the relaunch form copies the program into the temporary folder
// and starts the copy on the install folder; the run form checks the folder and runs the card.
#pragma once

#include "system.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tessaline::uninstaller {

inline constexpr const char* refusal_text =
    "This does not look like an install folder, so nothing was changed.";
inline constexpr const char* start_failure_text = "The uninstaller could not start.";

using RunUi = std::function<int(const std::filesystem::path& install_folder,
                                const std::filesystem::path& own_path)>;

// The process's exit code for these arguments; `run_ui` shows the card in the run form.
int run_main(const std::optional<std::vector<NativeString>>& arguments,
             const std::filesystem::path& own_path, const RunUi& run_ui);

// The copy's name for this uptime: the prefix, the decimal milliseconds, the program suffix.
std::filesystem::path copy_file_name(std::uint64_t uptime_ms);

// Whether `own_path` is a temporary copy made by the relaunch: a copy's name, directly in
// the temporary folder (compared as files, so spellings of the folder do not matter).
bool is_temporary_copy(const std::filesystem::path& own_path);

} // namespace tessaline::uninstaller
