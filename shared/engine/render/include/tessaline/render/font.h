// render::Font: a TrueType face with a cache of rasterised glyphs, and the UTF-8
// decoder shared by text measuring and drawing. Sizes are em sizes in pixels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::render {

struct Glyph {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t x_offset = 0; // bitmap's top-left corner relative to the pen on the baseline
    std::int32_t y_offset = 0; // y grows downwards
    float advance = 0;
    std::vector<std::uint8_t> bitmap; // width * height coverage bytes, rows from the top
};

class Font {
    struct Tag {};

public:
    // Largest font file accepted.
    static constexpr std::size_t max_file_bytes = 64u * 1024u * 1024u;

    // Tries folder + "/" + file_name for each caller folder, then "fonts" and the folder
    // beside the program, then "fonts" and "." under the working folder; the first file
    // that loads wins. Empty when none does; no message either way.
    static std::shared_ptr<Font> load(std::string_view file_name,
                                      const std::vector<std::string>& folders);
    static std::shared_ptr<Font> load_file(const std::string& path);
    static std::shared_ptr<Font> load_memory(std::vector<std::uint8_t> bytes);

    // Cache key: code point in the high half, round(size * 4) in the low half.
    static std::uint64_t glyph_key(std::uint32_t code_point, float size);

    // Sizes outside 4..256 give an empty glyph. The reference stays valid for the
    // font's lifetime.
    const Glyph& glyph(std::uint32_t code_point, float size) const;
    float kerning(std::uint32_t left, std::uint32_t right, float size) const;
    float ascent(float size) const;
    float line_height(float size) const;
    float measure(std::string_view text, float size) const;
    float scale(float size) const;

    explicit Font(Tag);
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Decodes the code point at `index` and moves `index` past it. Invalid, overlong,
// truncated and surrogate sequences give U+FFFD and advance by one byte.
// At or past the end it gives 0 and leaves `index` unchanged.
std::uint32_t utf8_decode(std::string_view text, std::size_t& index);

} // namespace tessaline::render
