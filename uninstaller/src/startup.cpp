#include "startup.h"

#include "command_line.h"
#include "install_layout.h"

#include <string>
#include <system_error>

namespace tessaline::uninstaller {

namespace fs = std::filesystem;

fs::path copy_file_name(std::uint64_t uptime_ms) {
    return fs::path(std::string(copy_name_prefix) + std::to_string(uptime_ms) +
                    std::string(program_suffix));
}

namespace {

bool is_copy_name(const NativeString& name) {
    const NativeString prefix = fs::path(copy_name_prefix).native();
    const NativeString suffix = fs::path(program_suffix).native();
    if (name.size() <= prefix.size() + suffix.size() ||
        name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    for (std::size_t i = prefix.size(); i < name.size() - suffix.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return false;
    return true;
}

// Relaunch form: only a real installation is handed to the copy, never the folder of a
// loose copy of the program (a downloads folder) and never the temporary folder itself.
int relaunch(const fs::path& own_path) {
    const fs::path temp = temp_folder();
    if (temp.empty()) return 1;
    const fs::path install = normal_folder(own_path.parent_path());
    if (is_temporary_copy(own_path) || !is_install_folder(install)) {
        show_error(refusal_text);
        return 1;
    }
    const fs::path copy = temp / copy_file_name(uptime_ms());
    // The copy runs in the temporary folder so it holds no claim on the install folder.
    if (!copy_program(own_path, copy) || !start_copy(copy, install, temp)) {
        show_error(start_failure_text);
        return 1;
    }
    return 0;
}

} // namespace

bool is_temporary_copy(const fs::path& own_path) {
    if (!own_path.is_absolute() || !is_copy_name(own_path.filename().native())) return false;
    const fs::path temp = temp_folder();
    if (temp.empty()) return false;
    std::error_code ec;
    return fs::equivalent(own_path.parent_path(), temp, ec) && !ec;
}

int run_main(const std::optional<std::vector<NativeString>>& arguments, const fs::path& own_path,
             const RunUi& run_ui) {
    const std::optional<fs::path> folder = run_form_folder(arguments);
    if (!folder) return relaunch(own_path);
    if (!is_install_folder(*folder)) {
        show_error(refusal_text);
        return 1;
    }
    return run_ui(*folder, own_path);
}

} // namespace tessaline::uninstaller
