#include "tessaline/core/file.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>

// mingw-w64 has a <unistd.h> without fsync.
#if __has_include(<unistd.h>) && !defined(_WIN32)
#include <unistd.h>
#define TESSALINE_HAVE_FSYNC 1
#endif

namespace tessaline {

std::optional<std::string> read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string content;
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) content.append(buf, n);
    bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) return std::nullopt;
    return content;
}

namespace {

// A name beside the target that no other writer in this process or another uses.
std::FILE* open_temporary(const std::string& path, std::string& temp) {
    static std::atomic<unsigned> counter{0};
#ifdef TESSALINE_HAVE_FSYNC
    long pid = static_cast<long>(getpid());
#else
    long pid = 0;
#endif
    for (int attempt = 0; attempt < 100; ++attempt) {
        temp = path + ".tmp" + std::to_string(pid) + "-" + std::to_string(counter++);
        if (std::FILE* f = std::fopen(temp.c_str(), "wbx")) return f;
        if (errno != EEXIST) return nullptr;
    }
    return nullptr;
}

} // namespace

bool write_file(const std::string& path, const std::string& content) {
    std::string temp;
    std::FILE* f = open_temporary(path, temp);
    if (!f) return false;
    bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = std::fflush(f) == 0 && ok;
#ifdef TESSALINE_HAVE_FSYNC
    ok = fsync(fileno(f)) == 0 && ok;
#endif
    ok = std::fclose(f) == 0 && ok;
    std::error_code ec;
    if (ok) {
        std::filesystem::rename(temp, path, ec);
        if (!ec) return true;
    }
    std::filesystem::remove(temp, ec);
    return false;
}

} // namespace tessaline
