/*
 * Recognises the run form, brings folders to one spelling and checks on disk for an installation;
 * a mismatch yields an empty result or false, never a message.
 */
#include "command_line.h"

#include "install_layout.h"

#include <system_error>

namespace tessaline::uninstaller {

namespace fs = std::filesystem;

std::optional<fs::path> run_form_folder(const std::optional<std::vector<NativeString>>& arguments) {
    static const NativeString run_flag = fs::path("--run").native();
    // The size test comes first, so the indexing stays in range.
    if (!arguments || arguments->size() != 3 || (*arguments)[1] != run_flag) return std::nullopt;
    return normal_folder(fs::path((*arguments)[2]));
}

fs::path normal_folder(const fs::path& folder) {
    fs::path normal = folder.lexically_normal();
    // A trailing separator leaves an empty file name, so "/opt/app/" becomes "/opt/app"; "/" has
    // no relative part and stays whole.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

namespace {

bool holds_file(const fs::path& folder, std::string_view name) {
    std::error_code ec;
    return fs::is_regular_file(folder / fs::path(name), ec) && !ec;
}

} // namespace

bool is_install_folder(const fs::path& folder) {
    return folder.is_absolute() && folder.has_parent_path() && folder != folder.root_path() &&
           holds_file(folder, uninstaller_file_name) && holds_file(folder, editor_file_name);
}

} // namespace tessaline::uninstaller
