// Pixel reading for the card tests, and PNG output of a canvas for looking at it.
#pragma once

#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/ui_canvas.h"

#include <cstdint>
#include <cstdlib>
#include <ostream>
#include <string>

namespace tessaline::uninstaller::testing {

struct Rgba {
    int r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << p.r << "," << p.g << "," << p.b << "," << p.a << ")";
}

inline Rgba pixel(const render::UiCanvas& c, int x, int y) {
    const std::uint8_t* p = c.pixels().data() + (static_cast<std::size_t>(y) * c.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

inline Rgba pixel(const render::RenderImage& image, int x, int y) {
    auto p = image.pixel(x, y);
    return {p[0], p[1], p[2], p[3]};
}

// 0xAABBGGRR, as the canvas takes colours.
inline Rgba rgba_of(std::uint32_t c) {
    return {static_cast<int>(c & 0xFF), static_cast<int>((c >> 8) & 0xFF),
            static_cast<int>((c >> 16) & 0xFF), static_cast<int>(c >> 24)};
}

inline bool near(const Rgba& a, const Rgba& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

// Pixels in [x0, x1) x [y0, y1) for which `test` holds.
template <class Image, class Test>
int count_pixels(const Image& image, int x0, int y0, int x1, int y1, Test&& test) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (test(pixel(image, x, y))) ++n;
    return n;
}

inline bool regions_equal(const render::UiCanvas& a, const render::UiCanvas& b, int x0, int y0,
                          int x1, int y1) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (!(pixel(a, x, y) == pixel(b, x, y))) return false;
    return true;
}

// The canvas as a PNG (straight alpha as stored) for looking at.
inline void save_png(const render::UiCanvas& c, const std::string& path) {
    render::RenderImage image;
    image.resize(c.width(), c.height());
    image.rgba = c.pixels();
    render::write_png(image, path);
}

} // namespace tessaline::uninstaller::testing
