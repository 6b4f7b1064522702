// Reference layout scaling, eliding, lines and the hover/click edges.
#include "studio_harness.h"

#include <gtest/gtest.h>

namespace tessaline::studio {
namespace {

using platform::Key;
using platform::MouseButton;
using testing::Harness;
using testing::Input;

// One window size in pixels with the four panel rectangles (x, y, width, height) and the UI scale
// expected at that size.
struct LayoutCase {
    std::int32_t width, height;
    Rect toolbar, viewport, explorer, properties;
    float ui_scale;
};

// The cases are the reference size 1298 x 729, its double, and the reference width at a height of
// 500. The last separates the axes: x and width stay unscaled, y and height shrink by 500/729, and
// ui_scale follows the smaller factor, about 0.686.
TEST(Layout, PanelRectanglesScaleWithTheWindow) {
    const LayoutCase cases[] = {
        {1298,
         729,
         {11, 8, 1279, 116},
         {11, 140, 1045, 581},
         {1062, 130, 228, 362},
         {1062, 499, 228, 222},
         1},
        {2596,
         1458,
         {22, 16, 2558, 232},
         {22, 280, 2090, 1162},
         {2124, 260, 456, 724},
         {2124, 998, 456, 444},
         2},
        {1298,
         500,
         {11, 8 * 500.0f / 729, 1279, 116 * 500.0f / 729},
         {11, 140 * 500.0f / 729, 1045, 581 * 500.0f / 729},
         {1062, 130 * 500.0f / 729, 228, 362 * 500.0f / 729},
         {1062, 499 * 500.0f / 729, 228, 222 * 500.0f / 729},
         500.0f / 729},
    };
    for (const LayoutCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        Harness h(c.width, c.height);
        h.layout();
        EXPECT_EQ(h->width_, c.width);
        EXPECT_EQ(h->height_, c.height);
        EXPECT_FLOAT_EQ(h->ui_scale_, c.ui_scale);
        // Pairs of actual and expected, compared field by field below. A failure names the window
        // size through the trace but not the panel.
        const std::pair<const Rect*, const Rect*> rects[] = {{&h->toolbar_rect_, &c.toolbar},
                                                             {&h->viewport_rect_, &c.viewport},
                                                             {&h->explorer_rect_, &c.explorer},
                                                             {&h->properties_rect_, &c.properties}};
        for (auto [got, want] : rects) {
            EXPECT_FLOAT_EQ(got->x, want->x);
            EXPECT_FLOAT_EQ(got->y, want->y);
            EXPECT_FLOAT_EQ(got->w, want->w);
            EXPECT_FLOAT_EQ(got->h, want->h);
        }
    }
}

// Vertical reference coordinates start at 22, so sy(30) gives 30 - 22 = 8, the toolbar's top in
// the first case above; sx has no such offset.
TEST(Layout, ReferencePointOfTheToolbarAtExactSize) {
    Harness h;
    h.layout();
    EXPECT_EQ(h->sx(11), 11);
    EXPECT_EQ(h->sy(30), 8);
}

// The byte-at-a-time removal exactly as the algorithm reads, as the oracle for elide.
std::string elide_by_removal(const Studio& s, std::string_view text, float size, float max,
                             bool bold) {
    // A width equal to max still fits, and fitting text comes back without dots.
    if (s.text_width(text, size, bold) <= max) return std::string(text);
    // Each candidate is measured together with its dots, so kerning against them counts. Bytes go
    // one at a time, so a cut may land inside a multi-byte character. If the dots alone are too
    // wide, the loop ends on an empty string and the dots are returned anyway.
    std::string t(text);
    while (!t.empty() && s.text_width(t + "...", size, bold) > max) t.pop_back();
    return t + "...";
}

TEST(Layout, ElideMatchesByteRemoval) {
    Harness h;
    // The space after each hex escape below ends it; a letter such as b there would be read as one
    // more hex digit.
    const std::string texts[] = {
        "Workspace",
        "AVAVAVAVAVAVAVAVAVAV To To To Ty Ty Ty",                        // kerning pairs
        "Grüße aus Zürich, Ærø og Ålborg",                               // two-byte characters
        "日本語のテキストと絵文字 🙂🙂🙂 mixed",       // three- and four-byte
                                                                         // characters
        std::string("broken \xC3 bytes \xE2\x82 and \xF0\x9F\x99 tail"), // truncated sequences
        std::string(300, 'W'),
        "",
    };
    // From 0, where no visible text fits, to 1e6, where even the 300 W's do.
    const float widths[] = {0, 5, 12, 20, 37.5f, 60, 100, 250, 1e6f};
    for (bool bold : {false, true})
        for (float size : {8.0f, 13.0f})
            for (const std::string& t : texts)
                for (float w : widths) {
                    SCOPED_TRACE(::testing::Message() << "'" << t << "' size " << size << " max "
                                                      << w << " bold " << bold);
                    // The match is byte for byte, including cuts that leave part of a character.
                    EXPECT_EQ(h->elide(t, size, w, bold), elide_by_removal(*h, t, size, w, bold));
                }
}

TEST(Layout, ElideKeepsFittingTextAndShortensLongText) {
    Harness h;
    EXPECT_EQ(h->elide("Part", 10, 1000, false), "Part");
    std::string e = h->elide("A long status message that cannot fit", 10, 60, false);
    // Guards the substr below, whose unsigned e.size() - 3 would wrap on a shorter string.
    ASSERT_GE(e.size(), 3u);
    EXPECT_EQ(e.substr(e.size() - 3), "...");
    EXPECT_LE(h->text_width(e, 10, false), 60);
    // The dots stay even at width 0, so a result can be wider than the limit.
    EXPECT_EQ(h->elide("Workspace", 10, 0, false), "...");
}

TEST(Layout, LineOfZeroLengthDrawsNothingAndALineDrawsAQuad) {
    Harness h;
    h.layout();
    h->canvas_.resize(100, 100);
    h->draw_line(50, 50, 50, 50, 6, 0xFF0000FF);
    // A length of 0.005 counts as zero too. Both calls come before the count, which covers the
    // whole canvas and so must run before the visible line.
    h->draw_line(50, 50, 50.005f, 50, 6, 0xFF0000FF);
    EXPECT_EQ(testing::count_colour(h->canvas_, 0xFF0000FF), 0);
    // Thickness 4 around y = 50 covers 48 to 52.
    h->draw_line(10, 50, 90, 50, 4, 0xFF0000FF);
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 50, 50), 0xFF0000FFu);
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 50, 45), 0u); // beyond half the thickness
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 5, 50), 0u);  // square end flush at x = 10
}

// Rectangles that share an edge at a fractional position leave no pixel uncovered between
// them and cover none twice.
TEST(Layout, AbuttingFillsTileWithoutGaps) {
    Harness h;
    h->canvas_.resize(40, 10);
    // Seven cuts bound six rectangles, each starting where the previous one ends.
    const float cuts[] = {0, 3.3f, 7.5f, 12.84f, 20.12f, 27.7f, 40};
    for (int i = 0; i + 1 < 7; ++i) {
        // The rectangle's number, from 1, goes in the top four bits: i = 1 gives 0x200000FF. The
        // middle bits stay zero, so a mix of two colours can show there.
        std::uint32_t colour = 0x10000000u * static_cast<std::uint32_t>(i + 1) | 0x000000FFu;
        h->fill(Rect(cuts[i], 0, cuts[i + 1] - cuts[i], 10), colour, 0);
    }
    for (int x = 0; x < 40; ++x) {
        SCOPED_TRACE(x);
        std::uint32_t p = testing::canvas_pixel(h->canvas_, x, 5);
        EXPECT_EQ(p & 0xFF, 0xFFu);    // covered
        EXPECT_EQ(p & 0x0FFFFF00, 0u); // by one rectangle alone (no blend of two)
    }
    // Pixel centres decide: 3.3 starts the second rectangle at pixel 3, 7.5 the third at 7.
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 2, 5) >> 28, 1u);
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 3, 5) >> 28, 2u);
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 6, 5) >> 28, 2u);
    // The cut at 7.5 is exactly the centre of pixel 7, and the tie goes to the rectangle that
    // starts there.
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 7, 5) >> 28, 3u);
    h->fill(Rect(std::nanf(""), 0, 5, 5), 0xFFFFFFFF, 0); // nothing to draw, no crash
    // These edges, -3e9 and 3e9, lie outside the range of a 32-bit int; the canvas must still be
    // filled up to its last pixel.
    h->fill(Rect(-3e9f, -3e9f, 6e9f, 6e9f), 0xFF00FF00, 0);
    EXPECT_EQ(testing::canvas_pixel(h->canvas_, 39, 9), 0xFF00FF00u);
}

TEST(Layout, HoverAndClickIncludeLeftTopAndExcludeRightBottomEdges) {
    Harness h;
    // Covers x from 10 up to but not including 40, and y from 20 up to but not including 60.
    const Rect r(10, 20, 30, 40);
    struct Case {
        float x, y;
        bool inside;
    } cases[] = {{10, 20, true},  {39.99f, 59.99f, true}, {40, 30, false},
                 {20, 60, false}, {9.99f, 30, false},     {20, 19.99f, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x << "," << c.y);
        // Replacing the whole input state keeps a button from one step out of the next.
        h->input_ = Input().at(c.x, c.y).state;
        EXPECT_EQ(h->hovered(r), c.inside);
        EXPECT_FALSE(h->clicked(r)); // no button went down
        h->input_ = Input().at(c.x, c.y).press(MouseButton::Left).state;
        EXPECT_EQ(h->clicked(r), c.inside);
        h->input_ = Input().at(c.x, c.y).hold(MouseButton::Left).state;
        EXPECT_FALSE(h->clicked(r)); // held, not pressed this frame
    }
}

TEST(Layout, TextCentredOnItsLineBox) {
    Harness h;
    h->canvas_.resize(200, 60);
    const float size = 20;
    // The y argument is the centre of the line, and the return value is the x where the text ends.
    float end = h->draw_text("Hg", 10, 30, size, 0xFFFFFFFF, false);
    EXPECT_FLOAT_EQ(end, 10 + h->text_width("Hg", size, false));
    // Ink lies within the line box centred on y = 30.
    const float half = 0.5f * h->font(false)->line_height(size);
    // Rows are scanned downwards, so the first inked row sets top and the last one leaves its
    // number in bottom.
    int top = -1, bottom = -1;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 200; ++x)
            if (testing::canvas_pixel(h->canvas_, x, y) >> 24) {
                if (top < 0) top = y;
                bottom = y;
            }
    // Without ink both stay -1, and the check on bottom would pass with nothing drawn.
    ASSERT_GE(top, 0);
    // One pixel of slack on either side allows for rounding to whole pixels.
    EXPECT_GE(top, static_cast<int>(30 - half) - 1);
    EXPECT_LE(bottom, static_cast<int>(30 + half) + 1);
}

} // namespace
} // namespace tessaline::studio
