/*
 * Checks a font loader and rasteriser against stb_truetype run directly on the same bytes,
 * comparing metrics, bitmaps and kerning with exact float equality. Other expected values are
 * worked out from a small TrueType font assembled in memory, whose glyph boxes, code point map and
 * kerning pairs are known. One loaded font is shared by several tests, so its glyph cache carries
 * over between them, and the test that depends on which size was asked first loads its own. The
 * later tests cover UTF-8 decoding, refused files and the folder search, which changes the working
 * folder for a while.
 */
#include "tessaline/render/font.h"

#include <gtest/gtest.h>
#include <stb/stb_truetype.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tessaline::render;
namespace fs = std::filesystem;

namespace {

// Must stay above the two paths: globals in one file are initialised from top to bottom, and both
// paths are built from this string.
const std::string inter_dir = TESSALINE_INTER_DIR;
const std::string regular_path = inter_dir + "/Inter-Regular.ttf";
const std::string bold_path = inter_dir + "/Inter-Bold.ttf";

// A file that cannot be opened gives an empty vector rather than an error, so a wrong path shows
// up later, as a failed font initialisation.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Direct stb_truetype access to the same file, the reference for the font's answers.
struct Reference {
    // stbtt_InitFont keeps a pointer into this buffer instead of copying it, so the vector must
    // live as long as info and must not be resized. In a copied Reference, info would still point
    // into the source's buffer.
    std::vector<std::uint8_t> bytes;
    stbtt_fontinfo info{};
    explicit Reference(const std::string& path) : Reference(read_bytes(path)) {}
    explicit Reference(std::vector<std::uint8_t> b) : bytes(std::move(b)) {
        // EXPECT and not ASSERT, because gtest's fatal assertions return a value-less expression
        // and do not compile inside a constructor.
        EXPECT_TRUE(
            stbtt_InitFont(&info, bytes.data(), stbtt_GetFontOffsetForIndex(bytes.data(), 0)));
    }
    int index(std::uint32_t cp) const { return stbtt_FindGlyphIndex(&info, static_cast<int>(cp)); }
    float scale(float size) const { return stbtt_ScaleForMappingEmToPixels(&info, size); }
    // Rasterises one glyph without any cache, fallback or size limit. The advance is the unscaled
    // integer times the scale in a single float multiplication; a different order of operations
    // could round differently and break the exact comparisons.
    Glyph render(int glyph, float size) const {
        float s = scale(size);
        Glyph g;
        int adv = 0, lsb = 0;
        stbtt_GetGlyphHMetrics(&info, glyph, &adv, &lsb);
        g.advance = static_cast<float>(adv) * s;
        int x0, y0, x1, y1;
        stbtt_GetGlyphBitmapBox(&info, glyph, s, s, &x0, &y0, &x1, &y1);
        // The box is in pixels with y pointing down from the baseline, so a glyph that stands
        // above the baseline has a negative y offset.
        g.x_offset = x0;
        g.y_offset = y0;
        g.width = x1 - x0;
        g.height = y1 - y0;
        g.bitmap.assign(static_cast<std::size_t>(g.width * g.height), 0);
        // A glyph without an outline, such as the space, has a 0 by 0 box; there is then no buffer
        // to draw into.
        if (!g.bitmap.empty())
            stbtt_MakeGlyphBitmap(&info, g.bitmap.data(), g.width, g.height, g.width, s, s, glyph);
        return g;
    }
};

// Compares without tolerance, the advance included: both sides are expected to run the same
// stb_truetype calls at the same float scale.
void expect_same_glyph(const Glyph& got, const Glyph& want) {
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.x_offset, want.x_offset);
    EXPECT_EQ(got.y_offset, want.y_offset);
    EXPECT_EQ(got.advance, want.advance);
    EXPECT_EQ(got.bitmap, want.bitmap);
}

// Loaded on first use and kept for the whole run, so glyphs cached by one test are still there in
// the next. The pointer is null if the file did not load.
std::shared_ptr<Font> regular() {
    static std::shared_ptr<Font> font = Font::load_file(regular_path);
    return font;
}

// ---- A tiny TrueType file: rectangles for '.notdef', '?', 'A' and a very wide 'W'.

struct Bytes {
    std::vector<std::uint8_t> v;
    // High byte first, since numbers in TrueType files are big-endian.
    void u16(unsigned x) {
        v.push_back(static_cast<std::uint8_t>(x >> 8));
        v.push_back(static_cast<std::uint8_t>(x));
    }
    void u32(std::uint32_t x) {
        u16(x >> 16);
        u16(x & 0xFFFF);
    }
    // Stores negative values in two's complement: -200 becomes 0xFF38.
    void s16(int x) { u16(static_cast<unsigned>(x) & 0xFFFF); }
};

// Corners and advance in font units, 1000 to the em. Equal x0 and x1 mark a glyph with no outline.
struct Box {
    int x0, y0, x1, y1, advance;
};

// Builds each table in its own buffer, then writes the table directory and the tables behind it.
// with_question changes the code point map alone: the '?' outline stays in the file as glyph 1
// either way, so glyph numbers are the same in both fonts.
std::vector<std::uint8_t> make_font(bool with_question) {
    // Glyphs: 0 .notdef, 1 '?', 2 'W' (5 em wide), 3 'A', 4 space (no outline).
    const Box boxes[] = {{100, 0, 500, 700, 600},
                         {50, 0, 450, 700, 500},
                         {0, 0, 5000, 700, 5200},
                         {20, 0, 620, 700, 640},
                         {0, 0, 0, 0, 250}};
    const int glyphs = 5;
    Bytes glyf, loca;
    for (int g = 0; g < glyphs; ++g) {
        // The start offset is recorded before the outline is written, also for an empty glyph. Its
        // entry then equals the next one, which is how TrueType marks a glyph without an outline.
        loca.u32(static_cast<std::uint32_t>(glyf.v.size()));
        const Box& b = boxes[g];
        if (b.x1 == b.x0) continue; // empty outline
        glyf.s16(1);
        glyf.s16(b.x0);
        glyf.s16(b.y0);
        glyf.s16(b.x1);
        glyf.s16(b.y1);
        glyf.u16(3);                                        // last point of the one contour
        glyf.u16(0);                                        // no instructions
        for (int k = 0; k < 4; ++k) glyf.v.push_back(0x01); // on-curve, 16-bit deltas
        int xs[4] = {b.x0, b.x1, b.x1, b.x0}, ys[4] = {b.y0, b.y0, b.y1, b.y1};
        // Each coordinate is stored as the difference from the previous point, starting from 0.
        // For '?' the x values 50, 450, 450, 50 are written as 50, 400, 0, -400.
        for (int k = 0, px = 0; k < 4; px = xs[k], ++k) glyf.s16(xs[k] - px);
        for (int k = 0, py = 0; k < 4; py = ys[k], ++k) glyf.s16(ys[k] - py);
        while (glyf.v.size() % 4) glyf.v.push_back(0);
    }
    // One entry more than there are glyphs, to close the last one. Each rectangle takes 34 bytes
    // padded to 36, so the table reads 0, 36, 72, 108, 144, 144.
    loca.u32(static_cast<std::uint32_t>(glyf.v.size()));

    Bytes head;
    head.u32(0x00010000);
    head.u32(0);
    head.u32(0);
    head.u32(0x5F0F3CF5);
    head.u16(0);
    head.u16(1000); // units per em
    while (head.v.size() < 50) head.v.push_back(0);
    // This field has to start at byte 50 of the table, which is why the padding stops there. It
    // must agree with the 32-bit entries written to loca above.
    head.u16(1); // long loca offsets
    head.u16(0);

    Bytes hhea;
    hhea.u32(0x00010000);
    hhea.s16(800);  // ascent
    hhea.s16(-200); // descent
    hhea.s16(100);  // line gap
    while (hhea.v.size() < 34) hhea.v.push_back(0);
    // Sits at byte 34 of the table. Being equal to the glyph count, it says that hmtx holds a full
    // advance and bearing pair for each glyph.
    hhea.u16(glyphs);

    Bytes hmtx;
    for (const Box& b : boxes) {
        hmtx.u16(static_cast<unsigned>(b.advance));
        hmtx.s16(b.x0);
    }

    Bytes maxp;
    maxp.u32(0x00005000);
    maxp.u16(glyphs);

    struct Map {
        std::uint32_t cp, glyph;
    };
    // U+0000 maps to a real glyph so that the rule "no kerning after a code point 0" shows.
    std::vector<Map> maps = {{0, 3}, {' ', 4}, {'A', 3}, {'W', 2}};
    // Position 2 lies between ' ' (0x20) and 'A' (0x41), where '?' (0x3F) belongs. stb_truetype
    // searches the groups by halving, so a group out of order could be missed.
    if (with_question) maps.insert(maps.begin() + 2, Map{'?', 1}); // groups sorted by code
    Bytes cmap;
    cmap.u16(0);
    cmap.u16(1);
    cmap.u16(3);  // Microsoft
    cmap.u16(10); // UCS-4
    // Offset of the subtable from the start of cmap: 4 bytes of header plus one 8-byte encoding
    // record.
    cmap.u32(12);
    cmap.u16(12);
    cmap.u16(0);
    // Length of the subtable: 16 bytes of header and 12 for each group, so 64 bytes without '?'
    // and 76 with it.
    cmap.u32(static_cast<std::uint32_t>(16 + 12 * maps.size()));
    cmap.u32(0);
    cmap.u32(static_cast<std::uint32_t>(maps.size()));
    // Each group covers a single code point, so its first and last code are the same.
    for (const Map& m : maps) {
        cmap.u32(m.cp);
        cmap.u32(m.cp);
        cmap.u32(m.glyph);
    }

    // Kerning pairs (sorted): .notdef before 'A' -100, 'A' before 'A' -50.
    Bytes kern;
    kern.u16(0);
    kern.u16(1);
    kern.u16(0);
    // 14 bytes of subtable header and two pairs of 6 bytes, 26 in all. The pairs are also searched
    // by halving, on the left glyph and then the right, so (0, 3) has to come before (3, 3).
    kern.u16(14 + 2 * 6);
    kern.u16(1); // horizontal
    kern.u16(2);
    kern.u16(12);
    kern.u16(1);
    kern.u16(0);
    kern.u16(0);
    kern.u16(3);
    kern.s16(-100);
    kern.u16(3);
    kern.u16(3);
    kern.s16(-50);

    struct Table {
        const char* tag;
        Bytes* data;
    };
    Table tables[] = {{"cmap", &cmap}, {"glyf", &glyf}, {"head", &head}, {"hhea", &hhea},
                      {"hmtx", &hmtx}, {"kern", &kern}, {"loca", &loca}, {"maxp", &maxp}};
    const unsigned n = 8;
    Bytes out;
    out.u32(0x00010000);
    out.u16(n);
    out.u16(64);
    out.u16(2);
    out.u16(n * 16 - 64);
    // The first table starts behind the 12-byte header and eight 16-byte directory records, at
    // byte 140.
    std::uint32_t offset = 12 + 16 * n;
    for (Table& t : tables) {
        for (int k = 0; k < 4; ++k) out.v.push_back(static_cast<std::uint8_t>(t.tag[k]));
        // The checksum is left at 0, as stb_truetype does not verify it.
        out.u32(0);
        out.u32(offset);
        out.u32(static_cast<std::uint32_t>(t.data->v.size()));
        // The directory holds the unpadded length, while the offset moves on by the length rounded
        // up to 4: maxp has 6 bytes and takes 8. This must match the padding done in the loop
        // below, or later offsets would point into the wrong table.
        offset += static_cast<std::uint32_t>((t.data->v.size() + 3) / 4 * 4);
    }
    for (Table& t : tables) {
        out.v.insert(out.v.end(), t.data->v.begin(), t.data->v.end());
        while (out.v.size() % 4) out.v.push_back(0);
    }
    return out.v;
}

} // namespace

// Compares with the reference at both ends of the accepted size range, 4 and 256, and at sizes
// between them, one of them fractional.
TEST(Font, MetricsUseTheEmScale) {
    auto font = regular();
    ASSERT_TRUE(font);
    Reference ref(regular_path);
    int asc, desc, gap;
    stbtt_GetFontVMetrics(&ref.info, &asc, &desc, &gap);
    for (float size : {4.0f, 11.0f, 14.0f, 17.5f, 256.0f}) {
        SCOPED_TRACE(size);
        float s = stbtt_ScaleForMappingEmToPixels(&ref.info, size);
        // The em scale is not the pixel-height scale for this face.
        ASSERT_NE(s, stbtt_ScaleForPixelHeight(&ref.info, size));
        EXPECT_EQ(font->scale(size), s);
        EXPECT_EQ(font->ascent(size), static_cast<float>(asc) * s);
        // The descent is negative below the baseline, so subtracting it adds its depth. The sum is
        // taken in integers and scaled once, to give the same float as the font.
        EXPECT_EQ(font->line_height(size), static_cast<float>(asc - desc + gap) * s);
        for (std::uint32_t cp : {0x41u, 0x67u, 0xE9u}) {
            SCOPED_TRACE(cp);
            expect_same_glyph(font->glyph(cp, size), ref.render(ref.index(cp), size));
        }
    }
}

// Sizes from 4 to 256 are accepted, both ends included. NaN compares false with either limit, so a
// check for "too small or too large" would let it through, while a check for "within the limits"
// refuses it.
TEST(Font, SizesOutsideTheRangeGiveTheEmptyGlyph) {
    auto font = regular();
    for (float size : {3.99f, 256.5f, 0.0f, -14.0f, NAN, INFINITY}) {
        SCOPED_TRACE(size);
        const Glyph& g = font->glyph('A', size);
        EXPECT_EQ(g.advance, 0.0f);
        EXPECT_EQ(g.width, 0);
        EXPECT_TRUE(g.bitmap.empty());
    }
    EXPECT_GT(font->glyph('A', 4.0f).width, 0);
    EXPECT_GT(font->glyph('A', 256.0f).width, 0);
}

// The key has the code point in the upper 32 bits and the size in quarter pixels in the lower 32,
// with halves rounded up. 14.1 gives 56.4 and so 56; 14.125 gives 56.5 and so 57; 256 gives 1024.
TEST(Font, CacheKeyRounding) {
    struct Case {
        std::uint32_t cp;
        float size;
        std::uint64_t key;
    };
    const Case cases[] = {
        {'A', 14.0f, (0x41ull << 32) | 56},
        {'A', 14.1f, (0x41ull << 32) | 56},
        {'A', 14.2f, (0x41ull << 32) | 57},
        {'A', 14.125f, (0x41ull << 32) | 57},
        {'A', 14.12f, (0x41ull << 32) | 56},
        {0x1F600, 12.0f, (0x1F600ull << 32) | 48},
        {0xFFFFFFFFu, 256.0f, (0xFFFFFFFFull << 32) | 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        EXPECT_EQ(Font::glyph_key(c.cp, c.size), c.key);
    }
}

TEST(Font, SizesWithOneKeyShareTheFirstRasterisation) {
    // A font of its own: the shared one may already hold 'W' under this key from another test, and
    // then 14.1 would not be the first size asked.
    auto font = Font::load_file(regular_path);
    Reference ref(regular_path);
    // 14.1 asked first: a later 14.0 gets the 14.1 glyph.
    const Glyph& first = font->glyph('W', 14.1f);
    const Glyph& same = font->glyph('W', 14.0f);
    // The same address means that the second call returned the cached glyph; the advance below
    // shows that it was made at 14.1 and not at 14.0.
    EXPECT_EQ(&first, &same);
    EXPECT_EQ(same.advance, ref.render(ref.index('W'), 14.1f).advance);
    const Glyph& other = font->glyph('W', 14.2f);
    EXPECT_NE(&other, &first);
    EXPECT_EQ(other.advance, ref.render(ref.index('W'), 14.2f).advance);
}

// The advance comes from the horizontal metrics and does not need an outline, so an empty box
// still moves the pen.
TEST(Font, SpaceHasAnAdvanceAndNoBitmap) {
    const Glyph& g = regular()->glyph(' ', 14.0f);
    EXPECT_GT(g.advance, 0.0f);
    EXPECT_EQ(g.width, 0);
    EXPECT_EQ(g.height, 0);
    EXPECT_TRUE(g.bitmap.empty());
}

TEST(Font, MissingCodePointsFallBack) {
    // Inter: the replacement character's glyph, cached under the asked code point.
    {
        auto font = regular();
        Reference ref(regular_path);
        // Guards the premise: if the face had a glyph for this code point, no fallback would take
        // place.
        ASSERT_EQ(ref.index(0x10FFFD), 0);
        // The order under test is the replacement character first, then '?'.
        int fallback = ref.index(0xFFFD) ? ref.index(0xFFFD) : ref.index('?');
        expect_same_glyph(font->glyph(0x10FFFD, 20.0f), ref.render(fallback, 20.0f));
    }
    // No U+FFFD in the font: '?'. Neither: glyph 0.
    auto with_q = Font::load_memory(make_font(true));
    auto without = Font::load_memory(make_font(false));
    ASSERT_TRUE(with_q);
    ASSERT_TRUE(without);
    Reference ref_q(make_font(true)), ref_none(make_font(false));
    ASSERT_EQ(ref_q.index(0xFFFD), 0);
    ASSERT_EQ(ref_none.index('?'), 0);
    // Glyph 1 is the '?' rectangle and glyph 0 is .notdef. The small fonts lack U+FFFD, so asking
    // for U+FFFD itself must fall back too.
    expect_same_glyph(with_q->glyph(0x4E2D, 20.0f), ref_q.render(1, 20.0f));
    expect_same_glyph(with_q->glyph(0xFFFD, 20.0f), ref_q.render(1, 20.0f));
    expect_same_glyph(without->glyph(0x4E2D, 20.0f), ref_none.render(0, 20.0f));
    // At size 20 with 1000 units to the em the scale is 0.02, so the advance is 10 pixels for '?'
    // and 12 for .notdef, which tells the two fallbacks apart.
    EXPECT_EQ(with_q->glyph(0x4E2D, 20.0f).advance, 500 * with_q->scale(20.0f));
    EXPECT_EQ(without->glyph(0x4E2D, 20.0f).advance, 600 * without->scale(20.0f));
}

// At size 256 the scale is 0.256, so the 5000-unit 'W' would be 1280 pixels wide and gets no
// bitmap. At size 100 it is about 500 pixels wide and is drawn.
TEST(Font, OversizedGlyphKeepsAdvanceWithoutBitmap) {
    auto font = Font::load_memory(make_font(true));
    const float s = font->scale(256.0f);
    const Glyph& wide = font->glyph('W', 256.0f);
    EXPECT_EQ(wide.advance, 5200 * s);
    EXPECT_EQ(wide.width, 0);
    EXPECT_EQ(wide.height, 0);
    EXPECT_TRUE(wide.bitmap.empty());
    // The top of the box is 700 units up, about 179 pixels above the baseline, hence the negative
    // offset even though width and height are 0.
    EXPECT_LT(wide.y_offset, 0); // offsets kept
    EXPECT_EQ(wide.x_offset, 0);
    // The same glyph at a size where it fits has its bitmap.
    Reference ref(make_font(true));
    expect_same_glyph(font->glyph('W', 100.0f), ref.render(2, 100.0f));
    EXPECT_GT(font->glyph('W', 100.0f).width, 490);
}

TEST(Font, Kerning) {
    auto font = regular();
    Reference ref(regular_path);
    int raw = stbtt_GetGlyphKernAdvance(&ref.info, ref.index('A'), ref.index('V'));
    // The face must kern this pair; with a raw value of 0 the comparisons below would pass without
    // showing anything.
    ASSERT_LT(raw, 0);
    for (float size : {14.0f, 2.0f, 300.0f}) { // not limited to the glyph range
        EXPECT_EQ(font->kerning('A', 'V', size), static_cast<float>(raw) * ref.scale(size));
    }
    // A font with known pairs: exact values, and a missing code point on either side
    // gives 0 although the glyph it would fall back to has a pair.
    auto small = Font::load_memory(make_font(false));
    Reference sref(make_font(false));
    // Proves that the pair of glyph 0 and 'A' exists in the file. Without it, the 0 expected for a
    // missing code point before 'A' could simply mean that there was no pair.
    ASSERT_EQ(stbtt_GetGlyphKernAdvance(&sref.info, 0, 3), -100);
    // -50 units at a scale of 0.02 is one pixel to the left.
    EXPECT_EQ(small->kerning('A', 'A', 20.0f), -50 * sref.scale(20.0f));
    EXPECT_EQ(small->kerning(0x4E2D, 'A', 20.0f), 0.0f);
    EXPECT_EQ(small->kerning('A', 0x4E2D, 20.0f), 0.0f);
}

TEST(Font, MeasureAddsAdvancesAndKerning) {
    auto font = regular();
    Reference ref(regular_path);
    EXPECT_EQ(font->measure("", 14.0f), 0.0f);
    const float size = 15.0f;
    auto adv = [&](std::uint32_t cp) { return ref.render(ref.index(cp), size).advance; };
    auto kern = [&](std::uint32_t a, std::uint32_t b) {
        return static_cast<float>(
                   stbtt_GetGlyphKernAdvance(&ref.info, ref.index(a), ref.index(b))) *
               ref.scale(size);
    };
    // Added from left to right, as in the longer text below; float sums depend on the order, and
    // the comparison is exact.
    EXPECT_EQ(font->measure("AV", size), adv('A') + kern('A', 'V') + adv('V'));
    // Mixed text: ASCII, two- and three-byte sequences, and a stray byte (U+FFFD).
    const std::string text = "T\xC3\xA9\xE2\x82\xAC\x80o";
    const std::uint32_t cps[] = {'T', 0xE9, 0x20AC, 0xFFFD, 'o'};
    float want = 0;
    for (int k = 0; k < 5; ++k) {
        // Kerning belongs to a pair, so it starts with the second character and is added before
        // that character's advance.
        if (k > 0) want += kern(cps[k - 1], cps[k]);
        // The advance follows the same fallback order as the glyph lookup: the character's own
        // glyph, then U+FFFD, then '?'.
        int g = ref.index(cps[k]);
        want += ref.render(g                   ? g
                           : ref.index(0xFFFD) ? ref.index(0xFFFD)
                                               : ref.index('?'),
                           size)
                    .advance;
    }
    EXPECT_EQ(font->measure(text, size), want);
    // Outside the glyph range only the kerning is left.
    EXPECT_EQ(font->measure("AV", 3.0f), static_cast<float>(stbtt_GetGlyphKernAdvance(
                                             &ref.info, ref.index('A'), ref.index('V'))) *
                                             ref.scale(3.0f));
}

TEST(Font, MeasureDoesNotKernAfterNul) {
    // U+0000 has a glyph in this font; 'A' kerns with it before it but not after it.
    auto font = Font::load_memory(make_font(true));
    const float s = font->scale(20.0f);
    // U+0000 shares glyph 3 with 'A', so the pair does have a kerning value when asked for
    // directly. The missing -50 below is therefore a rule of measure and not a gap in the font.
    ASSERT_EQ(font->kerning(0, 'A', 20.0f), -50 * s);
    // The length 3 is given because a string made from the literal alone would end at the NUL. The
    // sum is 12.8 - 1 + 12.8 + 12.8 = 37.4 pixels; "AA" gives 12.8 - 1 + 12.8 = 24.6.
    EXPECT_EQ(font->measure(std::string("A\0A", 3), 20.0f), 640 * s + -50 * s + 640 * s + 640 * s);
    EXPECT_EQ(font->measure("AA", 20.0f), 640 * s + -50 * s + 640 * s);
}

// The decoder returns one code point and moves the index past it. For invalid input it returns
// U+FFFD and moves by one byte, however long the sequence claimed to be, so the index always
// advances in these cases.
TEST(Utf8, Decode) {
    struct Case {
        std::string bytes;
        std::uint32_t cp;
        std::size_t next;
    };
    // The valid cases include range ends such as U+07FF, U+0800 and U+10FFFF. "\xC3" and "A" are
    // separate literals because 'A' is a hex digit and would otherwise join the escape.
    const Case cases[] = {
        {"A", 'A', 1},
        {std::string("\0", 1), 0, 1},
        {"\xC3\xA9", 0xE9, 2},
        {"\xDF\xBF", 0x7FF, 2},
        {"\xE0\xA0\x80", 0x800, 3},
        {"\xE2\x82\xAC", 0x20AC, 3},
        {"\xEF\xBF\xBD", 0xFFFD, 3},
        {"\xF0\x9F\x98\x80", 0x1F600, 4},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
        {"\xE0\x80\x80", 0xFFFD, 1},     // overlong
        {"\xED\xA0\x80", 0xFFFD, 1},     // encoded surrogate
        {"\xF0\x80\x80\x80", 0xFFFD, 1}, // overlong
        {"\xF4\x90\x80\x80", 0xFFFD, 1}, // above U+10FFFF
        {"\xC0\xAF", 0xFFFD, 1},
        {"\xC1\xBF", 0xFFFD, 1},
        {"\xF5\x80\x80\x80", 0xFFFD, 1},
        {"\xFF", 0xFFFD, 1},
        {"\x80", 0xFFFD, 1}, // stray continuation
        {"\xC3", 0xFFFD, 1}, // truncated at the end
        {"\xC3"
         "A",
         0xFFFD, 1}, // continuation missing
        {"\xE2\x82", 0xFFFD, 1},
        {"\xF0\x9F\x98", 0xFFFD, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        std::size_t i = 0;
        EXPECT_EQ(utf8_decode(c.bytes, i), c.cp);
        EXPECT_EQ(i, c.next);
    }
    // Decoding resumes at the byte after an invalid one.
    std::string s = "\xE2\x82"
                    "A";
    // The index goes 0, 1, 2, 3: the cut-off lead byte and its lone continuation byte each give
    // U+FFFD, and the 'A' behind them is not swallowed.
    std::size_t i = 0;
    EXPECT_EQ(utf8_decode(s, i), 0xFFFDu);
    EXPECT_EQ(utf8_decode(s, i), 0xFFFDu);
    EXPECT_EQ(utf8_decode(s, i), static_cast<std::uint32_t>('A'));
    EXPECT_EQ(i, 3u);
}

TEST(Font, LoadFailures) {
    EXPECT_FALSE(Font::load_memory({}));
    // A TrueType header takes 12 bytes, so 11 are too few whatever they hold; the second 11-byte
    // case starts like a real font.
    EXPECT_FALSE(Font::load_memory(std::vector<std::uint8_t>(11, 0)));
    std::vector<std::uint8_t> real = read_bytes(regular_path);
    EXPECT_FALSE(Font::load_memory(std::vector<std::uint8_t>(real.begin(), real.begin() + 11)));
    EXPECT_FALSE(Font::load_memory(std::vector<std::uint8_t>(64, 0x5A)));
    EXPECT_TRUE(Font::load_memory(real));
    EXPECT_FALSE(Font::load_file("/nonexistent/Inter-Regular.ttf"));
    // On Linux a folder can be opened for reading and fails only when it is read, so a successful
    // open is not enough.
    EXPECT_FALSE(Font::load_file(inter_dir)); // a folder

    // Over 64 MiB: a sparse file that starts like the real font is refused.
    fs::path big = fs::path(testing::TempDir()) / "font_test_big.ttf";
    {
        // The inner block closes the stream, so the font's bytes are in the file before it is
        // resized.
        std::ofstream out(big, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(real.data()),
                  static_cast<std::streamsize>(real.size()));
    }
    // Growing the file appends zeros and leaves the font at the front intact, so size is the one
    // ground for refusal. Cutting one byte off again makes it load.
    fs::resize_file(big, Font::max_file_bytes + 1);
    EXPECT_FALSE(Font::load_file(big.string()));
    fs::resize_file(big, Font::max_file_bytes);
    EXPECT_TRUE(Font::load_file(big.string())); // exactly the limit still loads
    fs::remove(big);
}

TEST(Font, LoadSearchesFoldersInOrder) {
    fs::path root = fs::path(testing::TempDir()) / "font_test_search";
    // Clears what an earlier, aborted run may have left; a stale file would change which face is
    // found.
    fs::remove_all(root);
    fs::create_directories(root / "broken");
    fs::create_directories(root / "bold");
    fs::create_directories(root / "regular");
    fs::create_directories(root / "work" / "fonts");
    {
        // The search must go on past a file that exists but does not parse, just as it does past a
        // missing folder.
        std::ofstream out(root / "broken" / "Face.ttf");
        out << "not a font at all, but long enough";
    }
    fs::copy_file(bold_path, root / "bold" / "Face.ttf");
    fs::copy_file(regular_path, root / "regular" / "Face.ttf");
    fs::copy_file(bold_path, root / "work" / "fonts" / "Face.ttf");
    fs::copy_file(regular_path, root / "work" / "Face.ttf");
    const float bold_a = Font::load_file(bold_path)->glyph('A', 20.0f).advance;
    const float regular_a = regular()->glyph('A', 20.0f).advance;
    // The faces are told apart by the advance of 'A' alone, so the checks below mean nothing if
    // the two advances are equal.
    ASSERT_NE(bold_a, regular_a);

    auto font = Font::load("Face.ttf", {(root / "missing").string(), (root / "broken").string(),
                                        (root / "regular").string(), (root / "bold").string()});
    ASSERT_TRUE(font);
    EXPECT_EQ(font->glyph('A', 20.0f).advance, regular_a);
    // Swapping the folders swaps the face found, so the order of the list decides and not the
    // folder names.
    font = Font::load("Face.ttf", {(root / "bold").string(), (root / "regular").string()});
    EXPECT_EQ(font->glyph('A', 20.0f).advance, bold_a);

    // No caller folder has it: "fonts" under the working folder comes before ".".
    fs::path cwd = fs::current_path();
    // The working folder belongs to the whole process, so the results are collected first and
    // checked after it is restored. A failing ASSERT leaves the test at once and would otherwise
    // strand later tests in this folder.
    fs::current_path(root / "work");
    auto from_work = Font::load("Face.ttf", {(root / "missing").string()});
    // Removing the copy in "fonts" uncovers the one directly in the working folder. from_work is
    // still asked for a glyph later, so a loaded font must not need its file again.
    fs::remove(root / "work" / "fonts" / "Face.ttf");
    auto from_dot = Font::load("Face.ttf", {});
    fs::remove(root / "work" / "Face.ttf");
    auto none = Font::load("Face.ttf", {});
    fs::current_path(cwd);
    ASSERT_TRUE(from_work);
    EXPECT_EQ(from_work->glyph('A', 20.0f).advance, bold_a);
    ASSERT_TRUE(from_dot);
    EXPECT_EQ(from_dot->glyph('A', 20.0f).advance, regular_a);
    EXPECT_FALSE(none);
    fs::remove_all(root);
}
