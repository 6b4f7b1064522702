#include "tessaline/core/file.h"

#include "platform.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

// mingw-w64 has a <unistd.h> without fsync.
#if __has_include(<unistd.h>) && !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#define TESSALINE_HAVE_FSYNC 1
#endif
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#endif

namespace tessaline {

std::optional<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    // Sized once from the file's length where it can be told, so a large file
    // is read straight into place instead of through a growing copy; the loop
    // still reads whatever the length missed.
    std::string content;
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec); // regular files only
    if (!ec && size > 0 && size < content.max_size()) content.resize(static_cast<size_t>(size));
    size_t got = content.empty() ? 0 : std::fread(content.data(), 1, content.size(), f);
    content.resize(got);
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return content;
}

namespace {

// True also when it can't be told: such a writer's files are left alone.
bool process_exists(long pid) {
#if defined(TESSALINE_HAVE_FSYNC)
    return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#elif defined(_WIN32)
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    bool running = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
    CloseHandle(h);
    return running;
#else
    (void)pid;
    return true;
#endif
}

// The writer's process id when name is one of its temporaries for target_name
// (target_name ".tmp" pid "-" counter, decimal digits), else -1.
long temporary_owner(const std::string& name, const std::string& target_name) {
    const std::string prefix = target_name + ".tmp";
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
    long pid = 0;
    std::size_t i = prefix.size(), digits = 0;
    for (; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i, ++digits) {
        if (pid > 99999999) return -1;
        pid = pid * 10 + (name[i] - '0');
    }
    if (digits == 0 || i == name.size() || name[i] != '-' || i + 1 == name.size()) return -1;
    for (++i; i < name.size(); ++i)
        if (name[i] < '0' || name[i] > '9') return -1;
    return pid;
}

// Temporaries beside the target left by writers killed before they could
// remove them. Only those of processes that no longer exist go: a writer
// still running (in this process or another) may be about to rename.
void remove_stale_temporaries(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path target(path);
    const std::string target_name = target.filename().string();
    if (target_name.empty()) return;
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const long self = process_id();
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        long owner = temporary_owner(it->path().filename().string(), target_name);
        if (owner <= 0 || owner == self || process_exists(owner)) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::regular)
            stale.push_back(it->path());
    }
    for (const fs::path& p : stale) fs::remove(p, ec);
}

// Makes the rename itself durable: the new name is an entry of the folder.
void sync_folder(const std::string& path) {
#ifdef TESSALINE_HAVE_FSYNC
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    // Some file systems refuse fsync on a folder; the file is already in
    // place and synced, so that is no failed write.
    (void)fsync(fd);
    ::close(fd);
#else
    (void)path;
#endif
}

// Opens a new file for writing, failing with EEXIST when the name is taken. fopen's "x" is
// C11, and the Windows runtime the programs link ignores or rejects it.
std::FILE* create_new(const std::string& path) {
#if defined(TESSALINE_HAVE_FSYNC)
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC, 0666);
    std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "wb");
    if (fd >= 0 && !f) ::close(fd);
#elif defined(_WIN32)
    int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TRUNC | _O_BINARY,
                   _S_IREAD | _S_IWRITE);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && !f) _close(fd);
#else
    std::FILE* f = std::fopen(path.c_str(), "wbx");
#endif
    return f;
}

// A name beside the target that no other writer in this process or another uses.
std::FILE* open_temporary(const std::string& path, std::string& temp) {
    static std::atomic<unsigned> counter{0};
    long pid = process_id();
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path + ".tmp" + std::to_string(pid) + "-" + std::to_string(counter++);
        if (std::FILE* f = create_new(temp)) return f;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

} // namespace

bool write_file(const std::string& path, const std::string& content) {
    remove_stale_temporaries(path);
    std::string temp;
    std::FILE* f = open_temporary(path, temp);
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = std::fflush(f) == 0 && ok;
#if defined(TESSALINE_HAVE_FSYNC)
    ok = fsync(fileno(f)) == 0 && ok;
#elif defined(_WIN32)
    ok = _commit(_fileno(f)) == 0 && ok;
#endif
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temp, path, ec);
        if (!ec) {
            sync_folder(path);
            return true;
        }
    }
    std::filesystem::remove(temp, ec);
    return false;
}

} // namespace tessaline
