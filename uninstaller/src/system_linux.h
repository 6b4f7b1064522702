// Pieces of the Linux back end that tests reach with their own folders.
#pragma once

#include <filesystem>
#include <string_view>
#include <sys/types.h>

namespace tessaline::uninstaller {

// Whether a process other than `own_pid` listed under `proc_root` (a /proc-like folder of
// numeric entries with an "exe" link) runs a program file named `name`.
bool is_program_running(const std::filesystem::path& proc_root, std::string_view name,
                        pid_t own_pid);

// The value of `key` in an xdg user-dirs file ("$HOME/..." or an absolute path, quoted),
// with $HOME replaced by `home`; empty when the file does not set it or sets it otherwise.
std::filesystem::path user_dir_from_file(const std::filesystem::path& file, std::string_view key,
                                         const std::filesystem::path& home);

} // namespace tessaline::uninstaller
