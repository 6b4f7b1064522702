#include "file_buffer.h"

#include "tessaline/core/file.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

namespace tessaline {

namespace {

// Pages are handed back in steps of this many bytes (a multiple of every
// page size in use), so a reader asks the system once per step, not per record.
constexpr std::size_t kReleaseStep = 1 << 20;

// Zero-filled, writable pages of n bytes, or null.
char* map_pages(std::size_t n) {
#ifdef _WIN32
    return static_cast<char*>(VirtualAlloc(nullptr, n, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
#endif
}

// Returns the memory of whole pages inside a mapping to the system.
void drop_pages(char* p, std::size_t n) {
#ifdef _WIN32
    VirtualFree(p, n, MEM_DECOMMIT);
#else
    madvise(p, n, MADV_DONTNEED);
#endif
}

void unmap_pages(char* p, std::size_t n) {
#ifdef _WIN32
    (void)n;
    VirtualFree(p, 0, MEM_RELEASE);
#else
    munmap(p, n);
#endif
}

} // namespace

std::unique_ptr<FileBuffer> FileBuffer::read(const std::string& path) {
    std::unique_ptr<FileBuffer> buffer(new FileBuffer());
    std::error_code ec;
    std::uintmax_t size = std::filesystem::file_size(path, ec); // regular files only
    std::FILE* f = nullptr;
    // One byte more than the length told, so that a file grown meanwhile shows.
    if (!ec && size > 0 && size < SIZE_MAX / 2 && (f = std::fopen(path.c_str(), "rb"))) {
        std::size_t room = static_cast<std::size_t>(size) + 1;
        if (char* pages = map_pages(room)) {
            buffer->pages_ = pages;
            buffer->mapped_ = room;
            std::size_t got = std::fread(pages, 1, room, f);
            bool failed = std::ferror(f) != 0;
            std::fclose(f);
            if (failed) return nullptr;
            if (got < room) { // the whole file, as long as it was when read
                buffer->data_ = pages;
                buffer->size_ = got;
                return buffer;
            }
            unmap_pages(pages, room); // grew: read it the plain way
            buffer->pages_ = nullptr;
            buffer->mapped_ = 0;
        } else {
            std::fclose(f);
        }
    }
    std::optional<std::string> content = read_file(path);
    if (!content) return nullptr;
    buffer->fallback_ = std::move(*content);
    buffer->data_ = buffer->fallback_.data();
    buffer->size_ = buffer->fallback_.size();
    return buffer;
}

FileBuffer::~FileBuffer() {
    if (pages_) unmap_pages(pages_, mapped_);
}

void FileBuffer::release(const char* from, const char* to) {
    if (!pages_ || to < pages_ + released_ + kReleaseStep) return;
    std::size_t begin = static_cast<std::size_t>(from - pages_);
    std::size_t end = static_cast<std::size_t>(to - pages_) / kReleaseStep * kReleaseStep;
    begin = std::max((begin + kReleaseStep - 1) / kReleaseStep * kReleaseStep, released_);
    if (begin < end) drop_pages(pages_ + begin, end - begin);
    released_ = std::max(released_, end);
}

} // namespace tessaline
