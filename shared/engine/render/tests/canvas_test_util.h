// Shared helpers of the canvas tests: expected images and the pixel-by-pixel
// comparison that saves both images as PNG files when they differ.
#pragma once

#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"
#include "tessaline/render/ui_canvas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace canvas_test {

// Brings canvases and hand-built pictures to one layout, four bytes per pixel in R, G, B, A order
// with no row padding, so that they can be compared channel by channel. A test draws on a canvas,
// builds the expected Picture with set or crop, and hands both to same_picture, which snapshots
// the canvas first. Only differing pixels lead to disk writes: both pictures then go through
// save_png into output_dir, and the assertion message names the paths.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    bool operator==(const Rgba&) const = default;
};

// Red sits in the lowest byte and alpha in the highest: 0x80FF0000 gives (0,0,255,128).
inline Rgba rgba_of(std::uint32_t c) {
    return {static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c >> 8),
            static_cast<std::uint8_t>(c >> 16), static_cast<std::uint8_t>(c >> 24)};
}

// The int conversions matter: a uint8_t would be streamed as a character, not a number.
inline std::ostream& operator<<(std::ostream& os, const Rgba& p) {
    return os << "(" << int(p.r) << "," << int(p.g) << "," << int(p.b) << "," << int(p.a) << ")";
}

// Coordinates are not checked, so x and y must lie inside the canvas.
inline Rgba pixel(const tessaline::render::UiCanvas& c, int x, int y) {
    const std::uint8_t* p = c.pixels().data() + (static_cast<std::size_t>(y) * c.width() + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// An expected picture, built pixel by pixel by the test.
struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> bytes;
    Picture(int w, int h, std::uint32_t colour = 0) : width(w), height(h) {
        bytes.resize(static_cast<std::size_t>(w) * h * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) set(x, y, rgba_of(colour));
    }
    // Copies the bytes, so drawing on the canvas afterwards leaves this picture unchanged.
    explicit Picture(const tessaline::render::UiCanvas& c)
        : width(c.width()), height(c.height()), bytes(c.pixels()) {}
    Rgba get(int x, int y) const {
        const std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    void set(int x, int y, Rgba v) {
        std::uint8_t* p = bytes.data() + (static_cast<std::size_t>(y) * width + x) * 4;
        p[0] = v.r;
        p[1] = v.g;
        p[2] = v.b;
        p[3] = v.a;
    }
    // The window [x, x + w) x [y, y + h) of this picture.
    Picture crop(int x, int y, int w, int h) const {
        // get does no range check, so the window must lie wholly inside this picture.
        Picture out(w, h);
        for (int j = 0; j < h; ++j)
            for (int i = 0; i < w; ++i) out.set(i, j, get(x + i, y + j));
        return out;
    }
};

inline std::string output_dir() {
    const char* env = std::getenv("TESSALINE_TEST_OUTPUT");
    // An unset or empty variable falls back to the temporary directory of googletest.
    std::filesystem::path dir = env && *env ? env : testing::TempDir();
    dir /= "canvas_golden";
    // Creates missing parents too; a directory that already exists is no error, other failures
    // throw.
    std::filesystem::create_directories(dir);
    return dir.string();
}

inline void save_png(const Picture& p, const std::string& path) {
    tessaline::render::RenderImage img;
    img.width = p.width;
    img.height = p.height;
    img.rgba = p.bytes;
    tessaline::render::write_png(img, path);
}

// Pixel-by-pixel comparison; `tolerance` allows that much difference per channel.
// On a mismatch both pictures are written as PNG files for a person to look at.
inline testing::AssertionResult same_picture(const std::string& name, const Picture& got,
                                             const Picture& want, int tolerance = 0) {
    // Sizes must agree before the loop, which reads want at the coordinates of got.
    if (got.width != want.width || got.height != want.height)
        return testing::AssertionFailure() << name << ": size " << got.width << "x" << got.height
                                           << ", expected " << want.width << "x" << want.height;
    int bad = 0;
    std::ostringstream first;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            Rgba a = got.get(x, y), b = want.get(x, y);
            // Works on ints, so the differences can go negative instead of wrapping: tolerance 2
            // accepts 100 against 102 but not 103.
            auto off = [&](int u, int v) { return u - v > tolerance || v - u > tolerance; };
            // Alpha counts as well, and two fully clear pixels with different colours still
            // differ.
            if (off(a.r, b.r) || off(a.g, b.g) || off(a.b, b.b) || off(a.a, b.a)) {
                // Lists the first eight mismatches only, while bad goes on counting them all.
                if (bad < 8) first << "\n  (" << x << "," << y << "): " << a << " expected " << b;
                ++bad;
            }
        }
    if (bad == 0) return testing::AssertionSuccess();
    std::string dir = output_dir();
    // The name becomes part of the file name, so comparisons sharing a name share these paths.
    save_png(got, dir + "/" + name + "_actual.png");
    save_png(want, dir + "/" + name + "_expected.png");
    return testing::AssertionFailure()
           << name << ": " << bad << " pixels differ" << first.str() << "\n  pictures written to "
           << dir << "/" << name << "_{actual,expected}.png";
}

inline testing::AssertionResult same_picture(const std::string& name,
                                             const tessaline::render::UiCanvas& got,
                                             const Picture& want, int tolerance = 0) {
    return same_picture(name, Picture(got), want, tolerance);
}

} // namespace canvas_test
