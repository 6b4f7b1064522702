// The card's drawing at its fixed coordinates and the helpers it relies on: the frame's
// gradient, title and close button, the buttons, the progress bar, text shortening and
// ripples.
#include "card.h"
#include "pixels.h"

#include "tessaline/render/font.h"
#include "tessaline/render/ui_canvas.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using namespace tessaline;
using namespace tessaline::uninstaller;
using namespace tessaline::uninstaller::testing;

const Rgba clear{0, 0, 0, 0};

class Card : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bold_ = render::Font::load_file(TESSALINE_INTER_DIR "/Inter-Bold.ttf");
    }
    void SetUp() override { ASSERT_TRUE(bold_) << "Inter-Bold.ttf is missing"; }
    const render::Font& bold() const { return *bold_; }

    render::UiCanvas canvas{card_width, card_height};
    static std::shared_ptr<render::Font> bold_;
};
std::shared_ptr<render::Font> Card::bold_;

TEST_F(Card, GradientLeavesTheTopClearAndDeepensDownwardsAndToTheMiddle) {
    card::draw_frame(canvas, nullptr, 0);
    // No font: nothing but the gradient and the cross.
    EXPECT_EQ(count_pixels(canvas, 0, 0, 820, 299, [](Rgba p) { return p.a != 0; }), 0);
    struct Case {
        int x, y, alpha;
    } cases[] = {
        {452, 514, 239},                // centre band, bottom row
        {0, 514, 171},                  // outermost band
        {36, 514, 171},                 // its last column
        {37, 514, 187},                 // the next band starts at 904 / 24 (integer division)
        {903, 514, 171}, {452, 299, 0}, // the first rows past 58 % are still too faint to draw
    };
    for (const Case& c : cases) {
        const Rgba p = pixel(canvas, c.x, c.y);
        EXPECT_EQ(p.a, c.alpha) << c.x << "," << c.y;
        if (c.alpha != 0) {
            EXPECT_TRUE(near(p, {17, 94, 168, c.alpha}, 1)) << p;
        }
    }
    for (int y = 320; y < card_height; y += 13)
        EXPECT_LE(pixel(canvas, 452, y - 13).a, pixel(canvas, 452, y).a) << y;
}

TEST_F(Card, CloseCrossAndItsHighlight) {
    card::draw_frame(canvas, nullptr, 0);
    const Rgba white_px{255, 255, 255, 255};
    for (auto [x, y] : {std::pair{850, 51}, {836, 36}, {864, 65}, {836, 65}, {864, 36}})
        EXPECT_EQ(pixel(canvas, x, y), white_px) << x << "," << y;
    for (auto [x, y] : {std::pair{850, 40}, {850, 62}, {840, 51}, {828, 29}, {872, 73}})
        EXPECT_EQ(pixel(canvas, x, y), clear) << x << "," << y;
    // Nothing outside the cross's box.
    EXPECT_EQ(count_pixels(canvas, 760, 0, 904, 120, [](Rgba p) { return p.a != 0; }),
              count_pixels(canvas, 828, 29, 873, 74, [](Rgba p) { return p.a != 0; }));

    card::draw_frame(canvas, nullptr, 1);
    EXPECT_EQ(pixel(canvas, 850, 40), (Rgba{255, 255, 255, 26}));
    EXPECT_EQ(pixel(canvas, 850, 23), (Rgba{255, 255, 255, 26})); // inside radius 30
    EXPECT_EQ(pixel(canvas, 850, 19), clear);
    card::draw_frame(canvas, nullptr, 0.5f);
    EXPECT_EQ(pixel(canvas, 850, 40), (Rgba{255, 255, 255, 13}));
    card::draw_frame(canvas, nullptr, 0.01f); // too faint to draw
    EXPECT_EQ(pixel(canvas, 850, 40), clear);
}

TEST_F(Card, TitleIsTheProductTitle) {
    const std::string saved = product_title;
    auto title_pixels = [&] {
        card::draw_frame(canvas, &bold(), 0);
        return count_pixels(canvas, 0, 0, 780, 100, [](Rgba p) { return p.a != 0; });
    };
    product_title = "Tessaline";
    const int short_title = title_pixels();
    EXPECT_EQ(pixel(canvas, 34, 50), clear); // starts at x 35
    product_title = "Tessaline Studio";
    const int long_title = title_pixels();
    product_title = saved;
    EXPECT_GT(short_title, 200);
    EXPECT_GT(long_title, short_title);
}

TEST_F(Card, ButtonsHitTestHalfOpenAndDrawTheirStyles) {
    struct Hit {
        float x, y;
        bool over;
    } hits[] = {
        {273, 330, true},     {462.9f, 381.9f, true}, {463, 356, false},
        {272.9f, 356, false}, {300, 382, false},      {300, 329.9f, false},
    };
    for (const Hit& h : hits)
        EXPECT_EQ(card::button(canvas, bold(), "Uninstall", uninstall_box, true, h.x, h.y), h.over)
            << h.x << "," << h.y;

    struct Style {
        bool primary, hover;
        Rgba inside;  // near the left end, clear of the label
        Rgba top_mid; // on the outline
    } styles[] = {
        {true, false, {255, 255, 255, 255}, {255, 255, 255, 255}},
        {true, true, {0xE2, 0xE2, 0xE2, 255}, {0xE2, 0xE2, 0xE2, 255}},
        {false, false, clear, {255, 255, 255, 0xBE}},
        {false, true, {255, 255, 255, 0x1C}, {255, 255, 255, 255}},
    };
    const ButtonBox box = cancel_box;
    for (const Style& s : styles) {
        canvas.clear();
        const float mx = s.hover ? box.x + 5.0f : 0, my = s.hover ? box.y + 26.0f : 0;
        card::button(canvas, bold(), "Cancel", box, s.primary, mx, my);
        EXPECT_EQ(pixel(canvas, box.x + 12, box.y + box.h / 2), s.inside) << s.primary << s.hover;
        EXPECT_TRUE(near(pixel(canvas, box.x + box.w / 2, box.y), s.top_mid, 2))
            << pixel(canvas, box.x + box.w / 2, box.y) << s.primary << s.hover;
        EXPECT_EQ(pixel(canvas, box.x, box.y), clear); // the pill's rounded corner
        // The label sits in the middle: dark on a primary button, white on a secondary one.
        const int label =
            count_pixels(canvas, box.x + 30, box.y + 14, box.x + box.w - 30, box.y + box.h - 14,
                         [&](Rgba p) { return s.primary ? p.r < 100 : p.a > 200; });
        EXPECT_GT(label, 40) << s.primary << s.hover;
    }
}

TEST_F(Card, ProgressFillWidths) {
    const Rgba track = rgba_of(track_colour), white_px = rgba_of(white);
    struct Case {
        float p;
        int white_until; // first x of the bar's middle row that is track again; 128: no fill
    } cases[] = {
        {0, 128},          {0.001f, 128}, {0.002f, 138}, {0.01f, 138},
        {0.5f, 128 + 372}, {1, 873},      {1.5f, 873},   {-1, 128},
    };
    for (const Case& c : cases) {
        canvas.clear();
        card::progress_bar(canvas, bold(), c.p, "", white, "");
        const int y = bar_y + bar_h / 2;
        // Clear of the fill's rounded end, every pixel is fill before it and track after it.
        for (int x = bar_x + bar_h / 2; x < bar_x + bar_w - bar_h / 2; ++x) {
            if (x >= c.white_until - bar_h && x < c.white_until) continue;
            ASSERT_EQ(pixel(canvas, x, y), x < c.white_until ? white_px : track)
                << "p " << c.p << " x " << x;
        }
        EXPECT_EQ(pixel(canvas, bar_x - 1, y), clear);
        EXPECT_EQ(pixel(canvas, bar_x + bar_w, y), clear);
    }
}

TEST_F(Card, ProgressTextsSitWhereTheyBelong) {
    const std::uint32_t red = 0xFF0000FF;
    const std::string count = "3 of 4";
    const float count_w = bold().measure(count, 11);
    const int count_x = static_cast<int>(873 - count_w);
    std::string status = "Removing ";
    for (int i = 0; i < 30; ++i) status += "a very long label ";
    card::progress_bar(canvas, bold(), 0.5f, status, red, count);
    auto is_red = [](Rgba p) { return p.a > 100 && p.r > 200 && p.g < 100; };
    auto is_white = [](Rgba p) { return p.a > 100 && p.r > 200 && p.g > 200; };
    // Status: from x 128, shortened to end before the gap left for the count.
    EXPECT_GT(count_pixels(canvas, 128, 484, 200, 500, is_red), 20);
    EXPECT_EQ(count_pixels(canvas, 0, 480, 127, 505, is_red), 0);
    EXPECT_EQ(count_pixels(canvas, count_x - 14, 480, 904, 505, is_red), 0);
    // Count: white, ending at 873.
    EXPECT_GT(count_pixels(canvas, count_x, 484, 874, 500, is_white), 20);
    EXPECT_EQ(count_pixels(canvas, 875, 480, 904, 505, is_white), 0);
    // Percentage: white, left of the bar.
    EXPECT_GT(count_pixels(canvas, 27, 463, 127, 482, is_white), 20);

    // Without a count the status may use the whole bar's width.
    canvas.clear();
    card::progress_bar(canvas, bold(), 0.5f, status, red, "");
    EXPECT_GT(count_pixels(canvas, count_x, 484, 873, 500, is_red), 5);
    EXPECT_EQ(count_pixels(canvas, 874, 480, 904, 505, is_red), 0);
}

TEST_F(Card, PercentageRoundsToWholeNumbers) {
    // The text drawn for p equals the text drawn for the whole percentage it rounds to.
    struct Case {
        float p, same_as;
    } cases[] = {{0.004f, 0}, {0.005f, 0.01f}, {0.994f, 0.99f}, {0.996f, 1}, {2, 1}, {-1, 0}};
    for (const Case& c : cases) {
        render::UiCanvas a(card_width, card_height), b(card_width, card_height);
        card::progress_bar(a, bold(), c.p, "", white, "");
        card::progress_bar(b, bold(), c.same_as, "", white, "");
        EXPECT_TRUE(regions_equal(a, b, 0, 455, 127, 490)) << c.p;
    }
    render::UiCanvas a(card_width, card_height), b(card_width, card_height);
    card::progress_bar(a, bold(), 0.42f, "", white, "");
    card::progress_bar(b, bold(), 0.43f, "", white, "");
    EXPECT_FALSE(regions_equal(a, b, 0, 455, 127, 490));
}

TEST_F(Card, EllipsizeKeepsWholeCharacters) {
    EXPECT_EQ(ellipsize(bold(), "fonts", 11, 500), "fonts");
    EXPECT_EQ(ellipsize(bold(), "", 11, 0), "");
    EXPECT_EQ(ellipsize(bold(), "Removing everything", 11, 1), "...");
    // Two-, three- and four-byte characters: every cut lands between characters, the
    // result fits, and it keeps as much of the text as fits.
    const std::string text =
        "R\xC3\xA9sum\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 d\xC3\xA9j\xC3\xA0 vu";
    const float full = bold().measure(text, 11);
    for (float room = 0; room < full; room += 0.5f) {
        const std::string got = ellipsize(bold(), text, 11, room);
        ASSERT_GE(got.size(), 3u);
        ASSERT_EQ(got.substr(got.size() - 3), "...");
        const std::string kept = got.substr(0, got.size() - 3);
        ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << room;
        if (kept.size() < text.size()) {
            const unsigned char next = static_cast<unsigned char>(text[kept.size()]);
            EXPECT_NE(next & 0xC0, 0x80) << "cut inside a character at room " << room;
        }
        if (!kept.empty()) {
            EXPECT_LE(bold().measure(got, 11), room) << room;
        }
    }
    EXPECT_EQ(ellipsize(bold(), text, 11, full), text);
}

TEST_F(Card, CloseButtonHitCircleAndSegmentDistance) {
    struct Hit {
        float x, y;
        bool over;
    } hits[] = {
        {850.5f, 51, true}, {876.4f, 51, true},     {876.5f, 51, false},
        {868.5f, 69, true}, {868.9f, 69.4f, false}, {850.5f, 25.1f, true},
    };
    for (const Hit& h : hits) EXPECT_EQ(over_close_button(h.x, h.y), h.over) << h.x << "," << h.y;

    struct Dist {
        float px, py, d;
    } dists[] = {
        {5, 0, 0},   // on the segment
        {5, 3, 3},   // beside it
        {-3, 4, 5},  // past the start: to the start
        {13, -4, 5}, // past the end: to the end
    };
    for (const Dist& d : dists)
        EXPECT_FLOAT_EQ(segment_distance(d.px, d.py, 0, 0, 10, 0), d.d) << d.px << "," << d.py;
}

TEST(Ripples, KeepsTheNewestSix) {
    Ripples r;
    for (int i = 0; i < 7; ++i) r.add(static_cast<float>(i), 10, 0.5f * i);
    ASSERT_EQ(r.count(), 6);
    EXPECT_EQ(r.triples().front(), 1); // the first one went
    EXPECT_EQ(r.triples()[15], 6);
    EXPECT_EQ(r.triples()[17], 3.0f);
}

TEST(Ripples, ProgressRipplesAreRateLimitedAndNeedGrowth) {
    Ripples r;
    struct Step {
        float p, t;
        bool busy;
        bool emits;
    } steps[] = {
        {0.5f, 0, false, false},   // not removing
        {0.0005f, 0, true, false}, // barely started
        {0.1f, 0, true, true},     // first: the last emit time starts far back
        {0.2f, 0.5f, true, false}, // within the second
        {0.2f, 1.0f, true, true},   {0.203f, 2.5f, true, false}, // grew too little
        {0.205f, 2.6f, true, true}, {1.2f, 4, true, true},       // beyond the end: at the bar's end
    };
    int expected = 0;
    for (const Step& s : steps) {
        r.follow_progress(s.p, s.t, s.busy);
        if (s.emits) ++expected;
        ASSERT_EQ(r.count(), expected) << s.p << " at " << s.t;
        if (s.emits) {
            const float* last = r.triples().data() + r.triples().size() - 3;
            EXPECT_FLOAT_EQ(last[0], 128 + 745 * std::min(s.p, 1.0f));
            EXPECT_EQ(last[1], 472);
            EXPECT_EQ(last[2], s.t);
        }
    }
}

} // namespace
