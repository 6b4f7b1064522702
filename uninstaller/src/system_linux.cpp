// The Linux back end: XDG folders for the .desktop shortcuts, a key file under the data
// folder in place of the uninstall registry key, /proc for the running-editor test and
// posix_spawn (argument vectors, never a shell) for the relaunch and the self-deletion.
#include "system_linux.h"
#include "system.h"

#include "install_layout.h"

#include <SDL.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace tessaline::uninstaller {

namespace fs = std::filesystem;

namespace {

constexpr const char* remove_program = "/bin/rm";
constexpr mode_t copy_mode = 0700; // the copy is the user's own program, for the user alone
constexpr std::size_t copy_buffer_bytes = 64 * 1024;

// An environment variable that names an absolute path; empty otherwise (XDG ignores
// relative values, and a relative one would make the result depend on the working folder).
fs::path absolute_env(const char* name) {
    const char* value = std::getenv(name);
    if (!value || value[0] != '/') return {};
    return fs::path(value);
}

fs::path home_folder() {
    return absolute_env("HOME");
}

fs::path data_home() {
    if (fs::path p = absolute_env("XDG_DATA_HOME"); !p.empty()) return p;
    if (fs::path home = home_folder(); !home.empty()) return home / ".local" / "share";
    return {};
}

fs::path config_home() {
    if (fs::path p = absolute_env("XDG_CONFIG_HOME"); !p.empty()) return p;
    if (fs::path home = home_folder(); !home.empty()) return home / ".config";
    return {};
}

bool is_folder(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

struct SpawnOptions {
    fs::path working_folder; // empty: this process's
    bool quiet = false;      // standard streams from and to /dev/null
    bool own_session = false;
};

// Starts `argv[0]` (an absolute path) with these arguments and this process's environment.
// Descriptors above the standard three are not passed on.
bool spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (posix_spawnattr_init(&attributes) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    bool ok = true;
    if (!options.working_folder.empty())
        ok = ok &&
             posix_spawn_file_actions_addchdir_np(&actions, options.working_folder.c_str()) == 0;
    if (options.quiet) {
        ok = ok && posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0;
        ok = ok && posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0) == 0;
        ok = ok && posix_spawn_file_actions_adddup2(&actions, 1, 2) == 0;
    }
    ok = ok && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
    if (options.own_session)
        ok = ok && posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID) == 0;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    ok = ok && posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return ok;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copy_bytes(int from, int to) {
    std::vector<char> buffer(copy_buffer_bytes);
    for (;;) {
        ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        if (!write_all(to, buffer.data(), static_cast<std::size_t>(n))) return false;
    }
}

} // namespace

fs::path own_program_path() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<std::vector<NativeString>> command_line_arguments(int argc, char** argv) {
    if (argc < 1 || !argv) return std::nullopt;
    std::vector<NativeString> args;
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

fs::path temp_folder() {
    if (fs::path p = absolute_env("TMPDIR"); !p.empty() && is_folder(p)) return p;
    if (is_folder("/tmp")) return "/tmp";
    return {};
}

std::uint64_t uptime_ms() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
           static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

// The temporary folder is shared with other users: the copy is always a file this call
// creates itself (never one planted under the name, never through a link), and only the
// user can write or run it.
bool copy_program(const fs::path& from, const fs::path& to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    if (unlink(to.c_str()) != 0 && errno != ENOENT) {
        close(in);
        return false;
    }
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, copy_mode);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = copy_bytes(in, out);
    ok = close(out) == 0 && ok;
    close(in);
    if (!ok) unlink(to.c_str());
    return ok;
}

bool start_copy(const fs::path& program, const fs::path& install_folder,
                const fs::path& working_folder) {
    return spawn({program.string(), "--run", install_folder.string()},
                 SpawnOptions{working_folder, false, false});
}

void show_error(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", std::string(product_name).c_str(), text.c_str());
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, std::string(product_name).c_str(), text.c_str(),
                             nullptr);
}

bool is_program_running(const fs::path& proc_root, std::string_view name, pid_t own_pid) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec), end;
    if (ec) return false;
    const std::string own = std::to_string(own_pid);
    static constexpr std::string_view deleted_mark = " (deleted)";
    bool running = false;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string entry = it->path().filename().string();
        if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos ||
            entry == own)
            continue;
        std::error_code link_ec;
        std::string target = fs::read_symlink(it->path() / "exe", link_ec).string();
        if (link_ec) continue; // another user's process, or one that just ended
        // A program file replaced or removed while running is still that program.
        if (target.size() > deleted_mark.size() &&
            target.compare(target.size() - deleted_mark.size(), deleted_mark.size(),
                           deleted_mark) == 0)
            target.resize(target.size() - deleted_mark.size());
        if (fs::path(target).filename() == fs::path(name)) running = true;
    }
    return running;
}

bool is_studio_running() {
    return is_program_running("/proc", editor_file_name, getpid());
}

fs::path user_dir_from_file(const fs::path& file, std::string_view key, const fs::path& home) {
    std::ifstream in(file);
    std::string line;
    fs::path found;
    while (std::getline(in, line)) {
        std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        if (line.compare(start, key.size(), key) != 0) continue;
        std::size_t eq = start + key.size();
        if (eq + 1 >= line.size() || line[eq] != '=' || line[eq + 1] != '"') continue;
        std::size_t close = line.find('"', eq + 2);
        if (close == std::string::npos) continue;
        const std::string value = line.substr(eq + 2, close - eq - 2);
        static constexpr std::string_view home_mark = "$HOME";
        if (value.compare(0, home_mark.size(), home_mark) == 0 &&
            (value.size() == home_mark.size() || value[home_mark.size()] == '/')) {
            if (home.empty()) continue;
            found = home.string() + value.substr(home_mark.size());
        } else if (!value.empty() && value[0] == '/') {
            found = value;
        } else {
            continue;
        }
    }
    return found;
}

fs::path known_folder_path(KnownFolder folder) {
    if (folder == KnownFolder::Programs) {
        fs::path data = data_home();
        return data.empty() ? data : data / "applications";
    }
    const fs::path home = home_folder();
    if (fs::path config = config_home(); !config.empty()) {
        fs::path desktop = user_dir_from_file(config / "user-dirs.dirs", "XDG_DESKTOP_DIR", home);
        if (!desktop.empty()) return desktop;
    }
    return home.empty() ? home : home / "Desktop";
}

namespace {

fs::path shortcut_in(KnownFolder folder, std::string_view name) {
    fs::path dir = known_folder_path(folder);
    if (dir.empty()) return {};
    return dir / (std::string(name) + ".desktop");
}

} // namespace

fs::path start_menu_shortcut_path(std::string_view name) {
    return shortcut_in(KnownFolder::Programs, name);
}

fs::path desktop_shortcut_path(std::string_view name) {
    return shortcut_in(KnownFolder::Desktop, name);
}

void remove_shortcuts(std::string_view name) {
    for (const fs::path& p : {start_menu_shortcut_path(name), desktop_shortcut_path(name)}) {
        if (p.empty() || !p.is_absolute()) continue;
        std::error_code ec;
        // A shortcut is a file; a folder of that name is someone else's.
        if (fs::symlink_status(p, ec).type() == fs::file_type::directory) continue;
        fs::remove(p, ec);
    }
}

fs::path uninstall_key_path(std::string_view key_name) {
    fs::path data = data_home();
    if (data.empty()) return data;
    return data / "tessaline" / "uninstall" / fs::path(key_name);
}

void delete_uninstall_key(std::string_view key_name) {
    fs::path p = uninstall_key_path(key_name);
    if (p.empty()) return;
    std::error_code ec;
    fs::remove(p, ec); // a file, or a folder only when it is empty
}

void schedule_self_delete(const fs::path& path) {
    if (!path.is_absolute()) return;
    // A running program's file may be unlinked on Linux, so no wait is needed.
    spawn({remove_program, "-f", "--", path.string()}, SpawnOptions{{}, true, true});
}

} // namespace tessaline::uninstaller
