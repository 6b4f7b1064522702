// Shared fixture of the panel tests: the windowless Studio of the test harness, input
// snapshots in one call, canvas pixel reads and icon folders written on the fly.
#pragma once

#include "studio.h"
#include "studio_harness.h"

#include "tessaline/assets/image.h"
#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace panels_test {

using namespace tessaline;
using namespace tessaline::studio;
using platform::Key;
using platform::MouseButton;

inline std::uint32_t rgba_word(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A solid w x h PNG in 0xAABBGGRR colour.
inline void write_icon(const std::filesystem::path& path, int w, int h, std::uint32_t colour) {
    render::RenderImage img;
    img.resize(w, h);
    for (int i = 0; i < w * h; ++i)
        for (int k = 0; k < 4; ++k)
            img.rgba[static_cast<std::size_t>(i) * 4 + k] = std::uint8_t(colour >> (8 * k));
    std::filesystem::create_directories(path.parent_path());
    ASSERT_TRUE(render::write_png(img, path.string()));
}

class PanelsTest : public ::testing::Test {
protected:
    tessaline::studio::testing::Harness h; // fonts, template place, 1298 x 729, no window
    Studio& s = *h;
    std::filesystem::path tmp; // removed after the test

    void SetUp() override {
        static std::atomic<int> counter{0};
        tmp = std::filesystem::temp_directory_path() /
              ("tessaline-panels-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(tmp);
        ASSERT_TRUE(s.font_ && s.bold_font_) << "fonts not found";
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(tmp, ec);
    }

    void resize(int w, int h) {
        s.headless_->width = w;
        s.headless_->height = h;
    }
    std::shared_ptr<Workspace> workspace() { return s.place_->get_service<Workspace>(); }

    // One frame with this input (and nothing held over from the previous frame).
    void frame(const input::InputState& in = {}) {
        s.headless_->input = in;
        s.frame(1.0f / 60.0f);
    }
    static input::InputState at(float x, float y) {
        input::InputState in;
        in.mouse_x = x;
        in.mouse_y = y;
        return in;
    }
    static input::InputState click(float x, float y) {
        input::InputState in = at(x, y);
        in.mouse_down[int(MouseButton::Left)] = in.mouse_pressed[int(MouseButton::Left)] = true;
        return in;
    }
    static input::InputState key(Key k, input::InputState in = {}) {
        in.keys_down[int(k)] = in.keys_pressed[int(k)] = in.keys_repeated[int(k)] = true;
        return in;
    }
    static input::InputState wheel(float x, float y, float notches) {
        input::InputState in = at(x, y);
        in.wheel = notches;
        return in;
    }
    static input::InputState typed(const std::string& text) {
        input::InputState in;
        in.text = text;
        return in;
    }

    std::uint32_t px(int x, int y) const {
        const auto& c = s.canvas_;
        return rgba_word(c.pixels().data() + (std::size_t(y) * std::size_t(c.width()) + x) * 4);
    }
    // Largest red channel over [x0, x1) x [y0, y1): text and strokes here are light on dark.
    int max_red(int x0, int y0, int x1, int y1) const {
        int m = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) m = std::max(m, int(px(x, y) & 0xFF));
        return m;
    }
    // True when every pixel of [x0, x1) x [y0, y1) is `colour`.
    bool all_of(int x0, int y0, int x1, int y1, std::uint32_t colour) const {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (px(x, y) != colour) return false;
        return true;
    }

    // Writes the canvas as a PNG when TESSALINE_TEST_OUTPUT names a folder, for looking at.
    void save(const std::string& name) const {
        const char* dir = std::getenv("TESSALINE_TEST_OUTPUT");
        if (!dir || !*dir) return;
        render::RenderImage img;
        img.resize(s.canvas_.width(), s.canvas_.height());
        img.rgba = s.canvas_.pixels();
        std::filesystem::create_directories(dir);
        render::write_png(img, (std::filesystem::path(dir) / (name + ".png")).string());
    }
};

} // namespace panels_test
