/*
 * Loads a font file into memory and, through stb_truetype, gives glyph bitmaps, advances, kerning
 * and line metrics in pixels, with a UTF-8 decoder for the text it measures. Loading goes from a
 * folder search to a bounded file read to load_memory, which parses the bytes; a failure gives
 * null. Glyphs and kerning are worked out on first request and kept in the font. The const methods
 * fill those maps without a lock, so threads sharing one font must take turns.
 */
#include "tessaline/render/font.h"

#include <stb/stb_truetype.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace tessaline::render {

struct Font::Impl {
    // info points into these bytes once stb_truetype has read them, so they must not be resized or
    // freed while the font lives.
    std::vector<std::uint8_t> bytes;
    stbtt_fontinfo info{};
    // glyph() returns references into this map. Inserting keeps them valid; erasing an entry would
    // not.
    std::unordered_map<std::uint64_t, Glyph> cache;
    Glyph empty;
    // Pair kerning in font units by code-point pair: the font's pair tables are slow to search.
    std::unordered_map<std::uint64_t, int> kern_units;
    // Marks a pair with a missing glyph. Zero can't serve, being an ordinary kerning result.
    static constexpr int no_pair = INT_MIN;
};

Font::Font(Tag) : impl_(std::make_unique<Impl>()) {}
Font::~Font() = default;

namespace {

// The running program's folder, when its path is known and fits the platform's classic limit.
bool program_folder(std::string& out) {
    constexpr std::size_t max_path = 260;
    // The two spare bytes expose a cut path: one too long for the buffer comes back with length
    // 262, over the limit, and is refused.
    char buf[max_path + 2];
#ifdef _WIN32
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(sizeof buf));
    if (n == 0 || n > max_path) return false;
    std::string path(buf, n);
#else
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    if (n <= 0 || static_cast<std::size_t>(n) > max_path) return false;
    std::string path(buf, static_cast<std::size_t>(n));
#endif
    std::size_t cut = path.find_last_of("\\/");
    if (cut == std::string::npos) return false;
    out = path.substr(0, cut);
    return true;
}

} // namespace

// Tries the caller's folders, then the program's, then the working directory. A file that is
// present but doesn't parse doesn't end the search.
std::shared_ptr<Font> Font::load(std::string_view file_name,
                                 const std::vector<std::string>& folders) {
    std::vector<std::string> candidates = folders;
    std::string exe_dir;
    if (program_folder(exe_dir)) {
        candidates.push_back(exe_dir + "/fonts");
        candidates.push_back(exe_dir);
    }
    candidates.push_back("fonts");
    candidates.push_back(".");
    for (const std::string& folder : candidates) {
        std::string path = folder + "/";
        path.append(file_name);
        if (auto font = load_file(path)) return font;
    }
    return nullptr;
}

std::shared_ptr<Font> Font::load_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return nullptr;
    // Size the file before reading it so an oversized one is never pulled into memory.
    std::vector<std::uint8_t> bytes;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && static_cast<unsigned long>(size) <= max_file_bytes &&
         std::fseek(f, 0, SEEK_SET) == 0;
    if (ok) {
        // One byte of slack tells a file that grew past the limit since it was sized.
        bytes.resize(static_cast<std::size_t>(size) + 1);
        // An unchanged file yields size bytes although one more is asked for; a file that shrank
        // yields fewer, and the resize below trims to what was read.
        std::size_t got = std::fread(bytes.data(), 1, bytes.size(), f);
        ok = !std::ferror(f) && got <= max_file_bytes;
        bytes.resize(got);
    }
    std::fclose(f);
    if (!ok) return nullptr;
    return load_memory(std::move(bytes));
}

std::shared_ptr<Font> Font::load_memory(std::vector<std::uint8_t> bytes) {
    if (bytes.size() < 12) return nullptr;
    auto font = std::make_shared<Font>(Tag{});
    Impl& s = *font->impl_;
    // Moved into place before parsing, because stb_truetype keeps the pointer it is given.
    s.bytes = std::move(bytes);
    int offset = stbtt_GetFontOffsetForIndex(s.bytes.data(), 0);
    if (offset < 0 || static_cast<std::size_t>(offset) >= s.bytes.size()) return nullptr;
    if (!stbtt_InitFont(&s.info, s.bytes.data(), offset)) return nullptr;
    return font;
}

// Packs the code point above the size in quarter pixels. Sizes 12.0 and 12.1 both round to 48
// steps and share an entry, drawn at whichever size was asked for first.
std::uint64_t Font::glyph_key(std::uint32_t code_point, float size) {
    double q = std::round(static_cast<double>(size) * 4.0);
    // Converting NaN or an out-of-range double to an integer is undefined, so both become 0 steps.
    std::int64_t steps = (q > -9.0e18 && q < 9.0e18) ? static_cast<std::int64_t>(q) : 0;
    return (static_cast<std::uint64_t>(code_point) << 32) |
           static_cast<std::uint32_t>(static_cast<std::uint64_t>(steps));
}

float Font::scale(float size) const {
    return stbtt_ScaleForMappingEmToPixels(&impl_->info, size);
}

const Glyph& Font::glyph(std::uint32_t code_point, float size) const {
    Impl& s = *impl_;
    // Written as a negated range so that NaN is refused as well.
    if (!(size >= 4.0f && size <= 256.0f)) return s.empty;
    std::uint64_t key = glyph_key(code_point, size);
    auto found = s.cache.find(key);
    if (found != s.cache.end()) return found->second;

    int cp = static_cast<int>(std::min<std::uint32_t>(code_point, 0x7FFFFFFFu));
    int index = stbtt_FindGlyphIndex(&s.info, cp);
    // A character the font lacks is drawn as U+FFFD, then as a question mark, and at last as glyph
    // 0, the font's own missing-glyph shape.
    if (index == 0 && code_point != 0xFFFD) index = stbtt_FindGlyphIndex(&s.info, 0xFFFD);
    if (index == 0) index = stbtt_FindGlyphIndex(&s.info, '?');

    float sc = scale(size);
    int advance = 0, bearing = 0;
    stbtt_GetGlyphHMetrics(&s.info, index, &advance, &bearing);
    Glyph g;
    g.advance = static_cast<float>(advance) * sc;
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    stbtt_GetGlyphBitmapBox(&s.info, index, sc, sc, &x0, &y0, &x1, &y1);
    g.width = std::max(0, x1 - x0);
    g.height = std::max(0, y1 - y0);
    g.x_offset = x0;
    g.y_offset = y0;
    // A blank or oversized glyph loses its bitmap but keeps its advance, so a space still moves
    // the pen.
    if (g.width == 0 || g.height == 0 || g.width > 1024 || g.height > 1024) {
        g.width = 0;
        g.height = 0;
    } else {
        g.bitmap.assign(static_cast<std::size_t>(g.width) * static_cast<std::size_t>(g.height), 0);
        stbtt_MakeGlyphBitmap(&s.info, g.bitmap.data(), g.width, g.height, g.width, sc, sc, index);
    }
    return s.cache.emplace(key, std::move(g)).first->second;
}

// Stores unscaled font units, so one search of the font serves the pair at every size.
float Font::kerning(std::uint32_t left, std::uint32_t right, float size) const {
    Impl& s = *impl_;
    std::uint64_t key = (static_cast<std::uint64_t>(left) << 32) | right;
    auto found = s.kern_units.find(key);
    if (found == s.kern_units.end()) {
        auto index = [&s](std::uint32_t cp) {
            return stbtt_FindGlyphIndex(&s.info,
                                        static_cast<int>(std::min<std::uint32_t>(cp, 0x7FFFFFFFu)));
        };
        int a = index(left), b = index(right);
        int units = (a == 0 || b == 0) ? Impl::no_pair : stbtt_GetGlyphKernAdvance(&s.info, a, b);
        found = s.kern_units.emplace(key, units).first;
    }
    if (found->second == Impl::no_pair) return 0.0f; // a missing glyph: no kerning at any size
    return static_cast<float>(found->second) * scale(size);
}

float Font::ascent(float size) const {
    int asc = 0, desc = 0, gap = 0;
    stbtt_GetFontVMetrics(&impl_->info, &asc, &desc, &gap);
    return static_cast<float>(asc) * scale(size);
}

float Font::line_height(float size) const {
    int asc = 0, desc = 0, gap = 0;
    stbtt_GetFontVMetrics(&impl_->info, &asc, &desc, &gap);
    // The descent is negative below the baseline: 1900, -500 and a gap of 0 give 2400 units.
    return static_cast<float>(asc - desc + gap) * scale(size);
}

float Font::measure(std::string_view text, float size) const {
    float width = 0;
    std::uint32_t prev = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint32_t cp = utf8_decode(text, i);
        if (prev != 0) width += kerning(prev, cp, size);
        width += glyph(cp, size).advance;
        prev = cp;
    }
    return width;
}

// Moves index past what it decoded, at least one byte while text remains, so a decoding loop ends.
// At the end it returns 0 and leaves index alone.
std::uint32_t utf8_decode(std::string_view text, std::size_t& index) {
    constexpr std::uint32_t replacement = 0xFFFD;
    if (index >= text.size()) return 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    auto cont = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
    std::uint32_t b0 = byte(index);
    if (b0 < 0x80) {
        index += 1;
        return b0;
    }
    // Lead bytes C0 and C1 are left out because they could only spell ASCII in two bytes.
    if (b0 >= 0xC2 && b0 <= 0xDF && cont(index + 1)) {
        std::uint32_t cp = ((b0 & 0x1F) << 6) | (byte(index + 1) & 0x3F);
        index += 2;
        return cp;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF && cont(index + 1) && cont(index + 2)) {
        std::uint32_t cp =
            ((b0 & 0x0F) << 12) | ((byte(index + 1) & 0x3Fu) << 6) | (byte(index + 2) & 0x3F);
        // Refuses overlong forms and surrogates: E0 80 80 would decode to 0.
        if (cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF)) {
            index += 3;
            return cp;
        }
    }
    if (b0 >= 0xF0 && b0 <= 0xF4 && cont(index + 1) && cont(index + 2) && cont(index + 3)) {
        std::uint32_t cp = ((b0 & 0x07) << 18) | ((byte(index + 1) & 0x3Fu) << 12) |
                           ((byte(index + 2) & 0x3Fu) << 6) | (byte(index + 3) & 0x3F);
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            index += 4;
            return cp;
        }
    }
    // Skips one byte, not the whole broken sequence, so valid text after it survives. A text
    // ending in E2 82 gives two replacements.
    index += 1;
    return replacement;
}

} // namespace tessaline::render
