// The uninstaller's two forms and the test that a folder is an installation.
#pragma once

#include "system.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace tessaline::uninstaller {

// The install folder of the run form: exactly three arguments (the program, "--run" spelled
// exactly so, a folder), the folder in normal form. Anything else is the relaunch form.
std::optional<std::filesystem::path>
run_form_folder(const std::optional<std::vector<NativeString>>& arguments);

// Lexically normal (redundant separators and "." gone, ".." folded textually, preferred
// separators) and without a trailing separator unless the path is a root.
std::filesystem::path normal_folder(const std::filesystem::path& folder);

// An absolute folder with a parent, not a root, holding both the editor's and the
// uninstaller's program files. An error while looking counts as absent.
bool is_install_folder(const std::filesystem::path& folder);

} // namespace tessaline::uninstaller
