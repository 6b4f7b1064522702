// Reference layout and the small drawing and hit-testing helpers every panel uses.
//
// The interface is designed on 1298 x 729 reference units whose y starts at 22; widths
// scale with the window's width, heights with its height, proportional sizes (fonts,
// radii, thicknesses) with the smaller of the two factors.
#include "studio.h"

#include <algorithm>
#include <cmath>

namespace tessaline::studio {

namespace {

constexpr float reference_width = 1298;
constexpr float reference_height = 729;
constexpr float min_line_length = 0.01f; // pixels; shorter segments draw nothing
constexpr std::string_view ellipsis = "...";
constexpr float far_pixels = 1e8f; // rectangle edges are clamped to this before rounding

struct PanelLayout {
    Rect Studio::*member;
    float x, y, w, h; // reference units
};

constexpr PanelLayout panel_layout[] = {
    {&Studio::toolbar_rect_, 11, 30, 1279, 116},
    {&Studio::viewport_rect_, 11, 162, 1045, 581},
    {&Studio::explorer_rect_, 1062, 152, 228, 362},
    {&Studio::properties_rect_, 1062, 521, 228, 222},
};

// Pen advance of one code point after `prev`, added as Font::measure adds it.
float advance_after(const render::Font& font, std::uint32_t prev, std::uint32_t cp, float size,
                    float width) {
    if (prev != 0) width += font.kerning(prev, cp, size);
    return width + font.glyph(cp, size).advance;
}

} // namespace

void Studio::update_layout() {
    if (headless_) {
        width_ = headless_->width;
        height_ = headless_->height;
    } else {
        width_ = window_ ? window_->width() : 0;
        height_ = window_ ? window_->height() : 0;
    }
    scale_x_ = static_cast<float>(width_) / reference_width;
    scale_y_ = static_cast<float>(height_) / reference_height;
    ui_scale_ = std::min(scale_x_, scale_y_);
    for (const PanelLayout& p : panel_layout) this->*p.member = scaled_rect(p.x, p.y, p.w, p.h);
}

Rect Studio::scaled_rect(float x, float y, float w, float h) const {
    return Rect(sx(x), sy(y), w * scale_x_, h * scale_y_);
}

const render::Font* Studio::font(bool bold) const {
    return bold ? bold_font_.get() : font_.get();
}

float Studio::text_width(std::string_view text, float size, bool bold) const {
    const render::Font* f = font(bold);
    return f ? f->measure(text, size) : 0.0f;
}

// The longest byte prefix whose width with "..." appended fits, then "...". The widths of
// all prefixes come from one left-to-right pass: a prefix that ends inside a multi-byte
// character decodes its stray bytes as U+FFFD each, so every prefix is the text's whole
// characters up to a boundary plus at most three replacement glyphs, and its width is the
// pen at that boundary continued exactly as Font::measure would continue it.
std::string Studio::elide(std::string_view text, float size, float max_width, bool bold) const {
    const render::Font* f = font(bold);
    if (!f || f->measure(text, size) <= max_width) return std::string(text);

    // Pen and last code point at every character boundary, by byte offset.
    struct Pen {
        float width;
        std::uint32_t last;
    };
    std::vector<Pen> at_boundary(text.size() + 1, Pen{-1.0f, 0});
    std::vector<std::size_t> boundary_of(text.size() + 1, 0); // last boundary <= k
    at_boundary[0] = {0.0f, 0};
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t start = i;
        std::uint32_t cp = render::utf8_decode(text, i);
        for (std::size_t k = start + 1; k < i; ++k) boundary_of[k] = start;
        boundary_of[i] = i;
        at_boundary[i] = {
            advance_after(*f, at_boundary[start].last, cp, size, at_boundary[start].width), cp};
    }
    constexpr std::uint32_t replacement = 0xFFFD;
    for (std::size_t k = text.size() + 1; k-- > 0;) {
        std::size_t b = boundary_of[k];
        float width = at_boundary[b].width;
        std::uint32_t last = at_boundary[b].last;
        for (std::size_t stray = b; stray < k; ++stray) {
            width = advance_after(*f, last, replacement, size, width);
            last = replacement;
        }
        for (char c : ellipsis) {
            width = advance_after(*f, last, static_cast<std::uint8_t>(c), size, width);
            last = static_cast<std::uint8_t>(c);
        }
        if (width <= max_width || k == 0) return std::string(text.substr(0, k)) + "...";
    }
    return std::string(ellipsis);
}

float Studio::draw_text(std::string_view text, float x, float y, float size, std::uint32_t colour,
                        bool bold) {
    const render::Font* f = font(bold);
    if (!f) return x;
    return canvas_.draw_text(*f, text, x, y - 0.5f * f->line_height(size), size, colour);
}

float Studio::draw_text_centered(std::string_view text, const Rect& rect, float size,
                                 std::uint32_t colour, bool bold) {
    float w = text_width(text, size, bold);
    return draw_text(text, rect.x + (rect.w - w) * 0.5f, rect.y + rect.h * 0.5f, size, colour,
                     bold);
}

// Covers the pixels whose centres lie in the rectangle, so rectangles that share an edge
// tile without a gap or an overlap whatever the scale.
void Studio::fill(const Rect& rect, std::uint32_t colour, float radius) {
    auto edge = [](float v) {
        // Far outside any canvas, in range of int (NaN counts as 0).
        v = std::isnan(v) ? 0.0f : std::clamp(v, -far_pixels, far_pixels);
        return static_cast<int>(std::ceil(v - 0.5f));
    };
    int x = edge(rect.x), y = edge(rect.y);
    int w = edge(rect.x + rect.w) - x, h = edge(rect.y + rect.h) - y;
    if (radius > 0)
        canvas_.fill_rounded_rect(x, y, w, h, radius, colour);
    else
        canvas_.fill_rect(x, y, w, h, colour);
}

void Studio::draw_line(float x0, float y0, float x1, float y1, float thickness,
                       std::uint32_t colour) {
    float dx = x1 - x0, dy = y1 - y0;
    float length = std::sqrt(dx * dx + dy * dy);
    if (!(length >= min_line_length)) return;
    float nx = -dy / length * thickness * 0.5f;
    float ny = dx / length * thickness * 0.5f;
    const float quad[8] = {x0 + nx, y0 + ny, x1 + nx, y1 + ny, x1 - nx, y1 - ny, x0 - nx, y0 - ny};
    canvas_.fill_polygon(quad, 4, colour);
}

bool Studio::hovered(const Rect& rect) const {
    return rect.contains(input_.mouse_x, input_.mouse_y);
}

bool Studio::clicked(const Rect& rect) const {
    return hovered(rect) && input_.pressed(platform::MouseButton::Left);
}

} // namespace tessaline::studio
