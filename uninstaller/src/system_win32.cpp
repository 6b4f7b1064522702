// The Windows back end: shell known folders for the .lnk shortcuts, the uninstall key under
// HKEY_CURRENT_USER, a process snapshot for the running-editor test, CreateProcessW for the
// relaunch and for the command interpreter that deletes the temporary copy.
#include "system.h"

#include "install_layout.h"

#include <windows.h>

#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <wchar.h>

namespace tessaline::uninstaller {

namespace fs = std::filesystem;

namespace {

constexpr DWORD module_path_units = 4096;
constexpr DWORD temp_path_units = 260;
constexpr const wchar_t* uninstall_key_root =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

// Equal without regard to letter case.
bool equals_ignore_case(const wchar_t* a, const wchar_t* b) {
    return _wcsicmp(a, b) == 0;
}

// Starts `program` with this command line (a writable copy is made) and closes its handles.
bool create_process(const std::wstring& program, std::wstring command_line, DWORD flags,
                    const wchar_t* working_folder) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, flags,
                        nullptr, working_folder, &si, &pi))
        return false;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
}

} // namespace

fs::path own_program_path() {
    std::wstring buffer(module_path_units, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), module_path_units);
    // 0 is a failure; a full buffer means the path was cut short.
    if (n == 0 || n >= module_path_units) return {};
    buffer.resize(n);
    return fs::path(buffer);
}

std::optional<std::vector<NativeString>> command_line_arguments(int, char**) {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!args) return std::nullopt;
    std::vector<NativeString> out;
    for (int i = 0; i < count; ++i) out.emplace_back(args[i]);
    LocalFree(args);
    return out;
}

fs::path temp_folder() {
    std::wstring buffer(temp_path_units, L'\0');
    DWORD n = GetTempPathW(temp_path_units, buffer.data());
    if (n > temp_path_units) { // too long for the first buffer: n is the size it needs
        buffer.assign(n, L'\0');
        n = GetTempPathW(n, buffer.data());
        if (n >= buffer.size()) return {};
    }
    if (n == 0) return {};
    buffer.resize(n);
    return fs::path(buffer);
}

std::uint64_t uptime_ms() {
    return GetTickCount64();
}

bool copy_program(const fs::path& from, const fs::path& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != 0;
}

bool start_copy(const fs::path& program, const fs::path& install_folder,
                const fs::path& working_folder) {
    const std::wstring command =
        L"\"" + program.native() + L"\" --run \"" + install_folder.native() + L"\"";
    return create_process(program.native(), command, 0,
                          working_folder.empty() ? nullptr : working_folder.c_str());
}

void show_error(const std::string& text) {
    MessageBoxW(nullptr, widen(text).c_str(), widen(product_name).c_str(), MB_OK | MB_ICONERROR);
}

bool is_studio_running() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return false;
    const std::wstring editor = widen(editor_file_name);
    const DWORD own = GetCurrentProcessId();
    bool running = false;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != own && equals_ignore_case(entry.szExeFile, editor.c_str()))
            running = true;
        entry.dwSize = sizeof entry;
    }
    CloseHandle(snapshot);
    return running;
}

fs::path known_folder_path(KnownFolder folder) {
    PWSTR path = nullptr;
    const HRESULT hr = SHGetKnownFolderPath(
        folder == KnownFolder::Programs ? FOLDERID_Programs : FOLDERID_Desktop, 0, nullptr, &path);
    fs::path result;
    if (SUCCEEDED(hr) && path) result = fs::path(path);
    CoTaskMemFree(path);
    return result;
}

namespace {

fs::path shortcut_in(KnownFolder folder, std::string_view name) {
    const fs::path dir = known_folder_path(folder);
    if (dir.empty()) return {};
    return dir / (widen(name) + L".lnk");
}

} // namespace

fs::path start_menu_shortcut_path(std::string_view name) {
    return shortcut_in(KnownFolder::Programs, name);
}

fs::path desktop_shortcut_path(std::string_view name) {
    return shortcut_in(KnownFolder::Desktop, name);
}

void remove_shortcuts(std::string_view name) {
    for (const fs::path& p : {start_menu_shortcut_path(name), desktop_shortcut_path(name)})
        if (!p.empty() && p.is_absolute()) DeleteFileW(p.c_str());
}

fs::path uninstall_key_path(std::string_view key_name) {
    return fs::path(std::wstring(uninstall_key_root) + widen(key_name));
}

void delete_uninstall_key(std::string_view key_name) {
    RegDeleteKeyW(HKEY_CURRENT_USER, uninstall_key_path(key_name).c_str());
}

// The command interpreter and the ping used as a few seconds' wait are named by their full
// paths in the system folder, so nothing in the temporary folder can stand in for them. The
// interpreter expands % even inside quotes, so a path holding % or a quote is refused.
void schedule_self_delete(const fs::path& path) {
    const std::wstring& p = path.native();
    if (!path.is_absolute() || p.find_first_of(L"%\"") != std::wstring::npos) return;
    wchar_t system_dir[MAX_PATH];
    const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    const std::wstring dir(system_dir, n);
    if (dir.find_first_of(L"%\"") != std::wstring::npos) return;
    const std::wstring cmd = dir + L"\\cmd.exe";
    const std::wstring ping = dir + L"\\PING.EXE";
    // /d: no AutoRun commands; /v:off: no ! expansion; /s: only the outer quotes are dropped.
    const std::wstring command = L"\"" + cmd + L"\" /d /v:off /s /c \"\"" + ping +
                                 L"\" -n 3 127.0.0.1 >nul & del /f /q \"" + p + L"\"\"";
    create_process(cmd, command, CREATE_NO_WINDOW | DETACHED_PROCESS, nullptr);
}

} // namespace tessaline::uninstaller
