// render::UiCanvas: the software RGBA8 image the user interface is drawn into.
//
// Colours are 0xAABBGGRR (red in the lowest byte), straight alpha. Pixels are
// stored R, G, B, A, rows from the top. Everything is clipped to the canvas and
// composited through blend_pixel, except the opaque fast paths, the stretch and
// the gradient rows, which store their results directly. The version counter
// grows whenever pixels may have changed; only the fact of change matters.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace tessaline::assets {
struct Image;
}

namespace tessaline::render::detail {
class CanvasCaches;
struct OverTable;

// Owns a canvas's memo tables, made on first use. A copied, assigned or moved-from canvas
// starts without any: they only save work, so no pixel depends on them.
class CanvasCacheHolder {
public:
    CanvasCacheHolder() noexcept;
    CanvasCacheHolder(const CanvasCacheHolder&) noexcept;
    CanvasCacheHolder(CanvasCacheHolder&& other) noexcept;
    CanvasCacheHolder& operator=(const CanvasCacheHolder&) noexcept;
    CanvasCacheHolder& operator=(CanvasCacheHolder&& other) noexcept;
    ~CanvasCacheHolder();
    CanvasCaches& get();

private:
    std::unique_ptr<CanvasCaches> caches_;
};
} // namespace tessaline::render::detail

namespace tessaline::render {

class Font;

std::uint32_t lerp_color(std::uint32_t a, std::uint32_t b, float t);
bool is_pill(float r, float w, float h);
float corner_radius(float r, float w, float h);
std::uint8_t corner_coverage(int ox, int oy, int w, int h, float r);

class UiCanvas {
public:
    static constexpr int max_side = 16384;

    UiCanvas() = default;
    UiCanvas(int width, int height);

    void resize(int width, int height);
    int width() const { return width_; }
    int height() const { return height_; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    std::uint64_t version() const { return version_; }

    void clear();
    void fill(std::uint32_t colour);
    void fill_rect(int x, int y, int w, int h, std::uint32_t colour);
    void fill_rounded_rect(int x, int y, int w, int h, float radius, std::uint32_t top,
                           std::uint32_t bottom);
    void fill_rounded_rect(int x, int y, int w, int h, float radius, std::uint32_t colour) {
        fill_rounded_rect(x, y, w, h, radius, colour, colour);
    }
    void stroke_rounded_rect(int x, int y, int w, int h, float radius, float thickness,
                             std::uint32_t colour);
    void fill_circle(float cx, float cy, float radius, std::uint32_t colour);
    void fill_vertical_gradient(int y0, int y1, std::uint32_t top, std::uint32_t bottom);
    // points: count (x, y) pairs; closed, filled by the even-odd rule.
    void fill_polygon(const float* points, int count, std::uint32_t colour);
    // Fills the half-open box [x0, x1) x [y0, y1) by distance(x, y), negative inside.
    template <class Distance>
    void fill_sdf(int x0, int y0, int x1, int y1, Distance&& distance, std::uint32_t colour);
    void glow(float cx, float cy, float radius, std::uint32_t colour, float strength);

    // y is the top of the line; returns the pen x after the last glyph.
    float draw_text(const Font& font, std::string_view text, float x, float y, float size,
                    std::uint32_t colour);
    float draw_text_shadowed(const Font& font, std::string_view text, float x, float y, float size,
                             std::uint32_t colour);

    void blend_pixel(int x, int y, std::uint32_t colour, std::uint8_t coverage);

    // Image operations. Byte images are RGBA8, rows from the top without gaps.
    void draw_image(const std::uint8_t* rgba, int image_width, int image_height, float x, float y,
                    float w, float h);
    void stretch_image(const assets::Image& image);
    void draw_image_circle(const std::uint8_t* rgba, int size, float cx, float cy, float radius);
    void draw_mask(const std::uint8_t* rgba, int w, int h, int x, int y, std::uint32_t colour);
    // Lays the canvas over the image in place; the canvas is untouched.
    void compose_onto(assets::Image& image) const;

private:
    std::uint8_t* at(int x, int y) {
        return pixels_.data() + (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) +
                                 static_cast<std::size_t>(x)) *
                                    4;
    }
    void blend_row(int x0, int x1, int y, std::uint32_t colour, detail::OverTable* table);

    int width_ = 0;
    int height_ = 0;
    std::vector<std::uint8_t> pixels_;
    std::uint64_t version_ = 0;
    detail::CanvasCacheHolder caches_;
};

template <class Distance>
void UiCanvas::fill_sdf(int x0, int y0, int x1, int y1, Distance&& distance, std::uint32_t colour) {
    ++version_;
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, width_);
    y1 = std::min(y1, height_);
    for (int i = y0; i < y1; ++i) {
        for (int j = x0; j < x1; ++j) {
            float d = distance(static_cast<float>(j) + 0.5f, static_cast<float>(i) + 0.5f);
            float c = std::clamp(0.5f - d, 0.0f, 1.0f);
            // c * 255 + 0.5 rounds like lround for these non-negative values.
            if (c > 0.0f)
                blend_pixel(j, i, colour,
                            static_cast<std::uint8_t>(static_cast<double>(c * 255.0f) + 0.5));
        }
    }
}

} // namespace tessaline::render
