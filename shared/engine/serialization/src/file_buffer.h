// FileBuffer: a file's bytes read into pages of their own, outside the heap,
// so that a reader that is done with a stretch can hand its pages back while
// it goes on: a large place's bytes then never sit beside the whole finished
// tree. The bytes are a copy read once, so a file that changes or shrinks
// meanwhile is read like any other snapshot; nothing is mapped from the file.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tessaline {

class FileBuffer {
public:
    // Null when the file can't be read.
    static std::unique_ptr<FileBuffer> read(const std::string& path);
    ~FileBuffer();
    FileBuffer(const FileBuffer&) = delete;
    FileBuffer& operator=(const FileBuffer&) = delete;

    std::string_view bytes() const { return {data_, size_}; }
    // Gives back the whole release steps within [from, to) not given back yet:
    // the caller reads none of those bytes again. Cheap when there is nothing
    // new to give back; a no-op on bytes held in the heap.
    void release(const char* from, const char* to);

private:
    FileBuffer() = default;
    char* pages_ = nullptr;    // own pages, or null when held in fallback_
    std::size_t mapped_ = 0;   // length of pages_
    std::size_t released_ = 0; // pages_ below this offset may have been given back
    const char* data_ = nullptr;
    std::size_t size_ = 0;
    std::string fallback_; // files whose length can't be told in advance
};

} // namespace tessaline
