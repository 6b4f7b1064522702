// The operating-system services the uninstaller needs, one back end per platform chosen at
// build time: system_win32.cpp (shell, process, registry) and system_linux.cpp (XDG folders,
// .desktop shortcuts, a per-user key file, /proc, posix_spawn). Nothing here throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::uninstaller {

using NativeString = std::filesystem::path::string_type;

// The running program's file; empty when the system does not say.
std::filesystem::path own_program_path();
// The process's arguments, the program's own first; nullopt when they cannot be had.
std::optional<std::vector<NativeString>> command_line_arguments(int argc, char** argv);
// The user's temporary folder; empty when it cannot be determined.
std::filesystem::path temp_folder();
// Milliseconds since the system started.
std::uint64_t uptime_ms();

// Copies the program file to `to`, replacing a file of that name; false on any failure.
bool copy_program(const std::filesystem::path& from, const std::filesystem::path& to);
// Starts `program` with the arguments "--run" and `install_folder`, in `working_folder`,
// without waiting for it; false when it could not be started.
bool start_copy(const std::filesystem::path& program, const std::filesystem::path& install_folder,
                const std::filesystem::path& working_folder);
// A modal error message captioned with the product name (UTF-8 text).
void show_error(const std::string& text);

// Another process runs the editor's program (names are compared, not paths).
bool is_studio_running();

enum class KnownFolder { Programs, Desktop };
// Empty when the system gives no such folder.
std::filesystem::path known_folder_path(KnownFolder folder);
// Empty when the folder is unknown: such a shortcut is never removed.
std::filesystem::path start_menu_shortcut_path(std::string_view name);
std::filesystem::path desktop_shortcut_path(std::string_view name);
// Removes both shortcuts; missing or stuck ones are not reported.
void remove_shortcuts(std::string_view name);
// Where the per-user uninstall entry lives (a registry key path, or a file on Linux).
std::filesystem::path uninstall_key_path(std::string_view key_name);
// Deletes the entry when it has no children; the result is ignored.
void delete_uninstall_key(std::string_view key_name);

// Asks the system to delete `path` once this program has ended; failures are ignored.
// Refuses paths that are not absolute or hold characters the deleting command would
// interpret.
void schedule_self_delete(const std::filesystem::path& path);

} // namespace tessaline::uninstaller
