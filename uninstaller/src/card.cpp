/*
 * Draws the uninstaller's card into a canvas in immediate mode and keeps the short list of ripples
 * shown behind it. The frame is drawn first because it clears the canvas; buttons, texts and the
 * progress bar then go over it, and the ripples' draw hands the finished canvas to the renderer.
 * Nothing about the widgets is kept between frames: hover is worked out from the mouse position on
 * each call. Only the ripples and the product title carry state from one frame to the next.
 */
#include "card.h"

#include "tessaline/render/font.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/scene.h"
#include "tessaline/render/ui_canvas.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tessaline::uninstaller {

std::string product_title = "Tessaline";

namespace {

constexpr float title_x = 35, title_y = 31, title_size = 31;
constexpr float percent_x = 27, percent_y = 463, percent_size = 14;
constexpr float status_y = 484, status_size = 11;
constexpr float count_right = 873; // the count ends at the bar's right end
constexpr float status_count_gap = 14;

// The gradient: transparent above 58 % of the height, then easing up to alpha 240 at the
// bottom, up to 32 % fainter towards the left and right edges.
constexpr std::uint32_t gradient_rgb = (168u << 16) | (94u << 8) | 17u;
constexpr int gradient_bands = 24;
constexpr float gradient_start = 0.58f, gradient_span = 0.42f;
constexpr float gradient_max_alpha = 240;
constexpr float gradient_edge_fade = 0.32f;

constexpr float close_highlight_radius = 30;
constexpr float close_highlight_alpha = 26; // at full hover
constexpr float close_arm = 15;             // half-size of the cross's square
constexpr float close_stroke_half = 1.8f;   // half of the 3.6-pixel strokes
// Pixel bounds for the cross. Its arms span 835.5 to 865.5 across and 36 to 66 down, so at least 7
// pixels remain around them for the stroke's half width and soft edge.
constexpr int close_box_x0 = 828, close_box_y0 = 29, close_box_x1 = 873, close_box_y1 = 74;

// 467 + 10 / 2, so it must follow bar_y and bar_h if they change.
constexpr float progress_ripple_y = 472; // the bar's vertical middle

// The mask drops any alpha already in the colour, which lets opaque constants such as white be
// passed in. An alpha above 255 would lose its high bits in the shift.
std::uint32_t with_alpha(std::uint32_t rgb, std::uint32_t alpha) {
    return (alpha << 24) | (rgb & 0xFFFFFFu);
}

} // namespace

float centred_x(const render::Font& font, std::string_view text, float size) {
    return (static_cast<float>(card_width) - font.measure(text, size)) * 0.5f;
}

// The result can still be wider than the room: when not even one character fits, "..." comes back
// alone.
std::string ellipsize(const render::Font& font, std::string_view text, float size, float room) {
    if (font.measure(text, size) <= room) return std::string(text);
    // Start offsets of the characters as the font decodes them, so a cut never splits one.
    std::vector<std::size_t> starts;
    // The decoder advances i, so the loop has no step of its own.
    for (std::size_t i = 0; i < text.size();) {
        starts.push_back(i);
        render::utf8_decode(text, i);
    }
    std::string kept(text);
    // Each pass cuts at the start of the last remaining character. For "aé" the starts are 0 and
    // 1, so the first cut removes both bytes of "é". There is one start per character, so starts
    // is never empty while kept is not.
    while (!kept.empty() && font.measure(kept + "...", size) > room) {
        kept.resize(starts.back());
        starts.pop_back();
    }
    return kept + "...";
}

bool over_close_button(float x, float y) {
    return std::hypot(x - close_x, y - close_y) < close_hit_radius;
}

float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    // Projects the point onto the line and clamps to the segment, so beyond an end the distance is
    // to that end. The two end points must differ, or the division is by zero.
    const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
    return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The vector is flat, three floats per ripple. A seventh ripple makes 21 floats, over the limit of
// 18, and the oldest triple is dropped from the front.
void Ripples::add(float x, float y, float start_time) {
    triples_.insert(triples_.end(), {x, y, start_time});
    while (triples_.size() > max_ripples * 3)
        triples_.erase(triples_.begin(), triples_.begin() + 3);
}

void Ripples::follow_progress(float fraction, float time, bool busy) {
    // Growth is measured from the last ripple, not the last frame, so slow progress adds up until
    // it reaches 0.004, about 3 pixels of bar. The initial time of -9 lets the first ripple
    // through without a wait.
    if (!busy || fraction <= 0.001f || time - last_emit_time_ < emit_interval ||
        fraction - last_emit_progress_ < emit_min_growth)
        return;
    last_emit_progress_ = fraction;
    last_emit_time_ = time;
    add(static_cast<float>(bar_x) + static_cast<float>(bar_w) * std::clamp(fraction, 0.0f, 1.0f),
        progress_ripple_y, time);
}

void Ripples::draw(render::D3D11Renderer& renderer, float time,
                   const render::UiCanvas& canvas) const {
    static constexpr float no_panel[4] = {0, 0, 0, 0};
    // The count is in triples, not floats. The backdrop is set before render, which gets an empty
    // scene and so adds only the canvas.
    renderer.set_backdrop(true, time, triples_.data(), count(), no_panel, 0, 0);
    renderer.render(render::Scene{}, render::Camera{}, &canvas);
}

namespace card {

void draw_frame(render::UiCanvas& canvas, const render::Font* font, float close_hover) {
    canvas.clear();
    for (int i = 0; i < card_height; ++i) {
        const float a =
            std::clamp((static_cast<float>(i) / static_cast<float>(card_height) - gradient_start) /
                           gradient_span,
                       0.0f, 1.0f);
        // Smoothstep times a rising factor, which keeps the upper part faint. Halfway down the
        // gradient a is 0.5, giving 0.5 * 0.65 = 0.325 and an alpha of about 78 in the middle of
        // the card.
        const float s = a * a * (3 - 2 * a) * (0.3f + 0.7f * a);
        for (int j = 0; j < gradient_bands; ++j) {
            // Distance of the band's centre from the middle of the card, 0 to 1. Cubed below, it
            // leaves the middle nearly even and takes about 28 % off the outermost bands.
            const float b = std::fabs(
                (static_cast<float>(j) + 0.5f) / static_cast<float>(gradient_bands) * 2 - 1);
            const float w = s * (1 - gradient_edge_fade * (b * b * b));
            // Multiplying before dividing makes each band start where the previous one ends,
            // though 904 is not a multiple of 24: 0 to 37, 37 to 75, and the last ends at 904.
            const int x0 = j * card_width / gradient_bands;
            const int x1 = (j + 1) * card_width / gradient_bands;
            const auto alpha =
                static_cast<std::uint32_t>(std::clamp(w * gradient_max_alpha, 0.0f, 255.0f));
            if (alpha != 0) canvas.fill_rect(x0, i, x1 - x0, 1, with_alpha(gradient_rgb, alpha));
        }
    }
    if (font) canvas.draw_text(*font, product_title, title_x, title_y, title_size, white);
    if (close_hover > 0.01f)
        canvas.fill_circle(
            close_x, close_y, close_highlight_radius,
            with_alpha(white, static_cast<std::uint32_t>(close_highlight_alpha * close_hover)));
    const float lo = close_x - close_arm, hi = close_x + close_arm;
    const float top = close_y - close_arm, bottom = close_y + close_arm;
    canvas.fill_sdf(
        close_box_x0, close_box_y0, close_box_x1, close_box_y1,
        [&](float x, float y) {
            // The smaller distance joins both strokes into one shape, so their crossing is not
            // blended twice. Subtracting the half width makes the value negative inside the
            // strokes.
            return std::min(segment_distance(x, y, lo, bottom, hi, top),
                            segment_distance(x, y, lo, top, hi, bottom)) -
                   close_stroke_half;
        },
        white);
}

bool button(render::UiCanvas& canvas, const render::Font& font, std::string_view label,
            std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h, bool primary,
            float mouse_x, float mouse_y) {
    // The right and bottom edges are excluded: a box at x 273 with width 190 covers 273 up to, but
    // not including, 463. The caller combines the returned hover with its own click handling.
    const bool hover = mouse_x >= static_cast<float>(x) && mouse_x < static_cast<float>(x + w) &&
                       mouse_y >= static_cast<float>(y) && mouse_y < static_cast<float>(y + h);
    const float radius = static_cast<float>(h) / 2;
    std::uint32_t label_colour = white;
    if (primary) {
        canvas.fill_rounded_rect(x, y, w, h, radius, hover ? primary_hover_colour : white);
        label_colour = primary_label_colour;
    } else {
        if (hover) canvas.fill_rounded_rect(x, y, w, h, radius, secondary_hover_fill);
        canvas.stroke_rounded_rect(x, y, w, h, radius, 2, hover ? white : secondary_stroke);
    }
    canvas.draw_text(font, label,
                     static_cast<float>(x) +
                         (static_cast<float>(w) - font.measure(label, button_label_size)) * 0.5f,
                     static_cast<float>(y) +
                         (static_cast<float>(h) - font.line_height(button_label_size)) * 0.5f,
                     button_label_size, label_colour);
    return hover;
}

void progress_bar(render::UiCanvas& canvas, const render::Font& font, float fraction,
                  std::string_view status, std::uint32_t status_colour, std::string_view count) {
    const float p = std::clamp(fraction, 0.0f, 1.0f);
    canvas.fill_rounded_rect(bar_x, bar_y, bar_w, bar_h, bar_radius, track_colour);
    // The fill is cut to whole pixels and then widened to the minimum: 0.005 gives 3, drawn as 10,
    // while a fraction too small for one pixel draws no fill.
    const int fill = static_cast<int>(static_cast<float>(bar_w) * p);
    if (fill > 0)
        canvas.fill_rounded_rect(bar_x, bar_y, std::max(fill, bar_min_fill), bar_h, bar_radius,
                                 white);
    char percent[16];
    // Rounds to the nearest whole number, so 100 % appears from about 0.995, slightly before the
    // fill reaches the end.
    std::snprintf(percent, sizeof percent, "%d %%", static_cast<int>(std::floor(p * 100 + 0.5f)));
    canvas.draw_text(font, percent, percent_x, percent_y, percent_size, white);
    const float count_width = count.empty() ? 0 : font.measure(count, status_size);
    const float count_x = count_right - count_width;
    // The status gets what the count leaves over. A count 100 pixels wide starts at 773, leaving
    // 773 - 128 - 14 = 631; without a count the status may use the bar's full 745.
    const float room = count.empty() ? static_cast<float>(bar_w)
                                     : count_x - static_cast<float>(bar_x) - status_count_gap;
    canvas.draw_text(font, ellipsize(font, status, status_size, room), static_cast<float>(bar_x),
                     status_y, status_size, status_colour);
    if (!count.empty()) canvas.draw_text(font, count, count_x, status_y, status_size, white);
}

} // namespace card

} // namespace tessaline::uninstaller
