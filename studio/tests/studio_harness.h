// Drives a Studio frame by frame without a window: synthetic input snapshots, a client size
// and a fixed frame time through Studio::headless_.
#pragma once

#include "studio.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace tessaline::studio::testing {

using platform::Key;
using platform::MouseButton;

// One frame's input: keys and buttons held (and which of them went down this frame).
struct Input {
    input::InputState state;

    Input& hold(Key k) {
        state.keys_down[static_cast<int>(k)] = true;
        return *this;
    }
    Input& press(Key k) {
        hold(k);
        state.keys_pressed[static_cast<int>(k)] = true;
        state.keys_repeated[static_cast<int>(k)] = true;
        return *this;
    }
    Input& hold(MouseButton b) {
        state.mouse_down[static_cast<int>(b)] = true;
        return *this;
    }
    Input& press(MouseButton b) {
        hold(b);
        state.mouse_pressed[static_cast<int>(b)] = true;
        return *this;
    }
    Input& at(float x, float y) {
        state.mouse_x = x;
        state.mouse_y = y;
        return *this;
    }
    Input& move(float dx, float dy) {
        state.mouse_dx = dx;
        state.mouse_dy = dy;
        return *this;
    }
    Input& wheel(float notches) {
        state.wheel = notches;
        return *this;
    }
};

inline std::shared_ptr<render::Font> test_font(bool bold) {
    std::string dir = TESSALINE_INTER_DIR;
    return render::Font::load_file(dir + (bold ? "/Inter-Bold.ttf" : "/Inter-Regular.ttf"));
}

// A Studio with the fonts, the new-place template and a client size, as main leaves it.
struct Harness {
    std::unique_ptr<Studio> studio = std::make_unique<Studio>();
    QueuedFileDialog* dialogs = nullptr; // owned by the studio; every dialog is answered here

    explicit Harness(std::int32_t width = 1298, std::int32_t height = 729) {
        Studio& s = *studio;
        s.headless_ = std::make_unique<Studio::Headless>();
        s.headless_->width = width;
        s.headless_->height = height;
        auto dialogs = std::make_unique<QueuedFileDialog>();
        this->dialogs = dialogs.get();
        s.dialogs_ = std::move(dialogs);
        s.font_ = test_font(false);
        s.bold_font_ = test_font(true);
        s.place_ = make_new_place();
        s.expanded_.insert(s.place_.get());
        s.expanded_.insert(s.place_->get_service<Workspace>().get());
    }

    Studio* operator->() { return studio.get(); }
    Studio& operator*() { return *studio; }

    // One frame with this input; dt in seconds.
    void frame(const Input& in = Input(), float dt = 1.0f / 60.0f) {
        studio->headless_->input = in.state;
        studio->frame(dt);
    }

    // Sets up the layout and projections of a frame without running one.
    void layout() { studio->update_layout(); }

    std::shared_ptr<Part> add_part(Vec3 position, Vec3 size, Instance* parent = nullptr) {
        auto part = create_instance<Part>();
        part->set_cframe(CFrame(position, Quat()));
        part->set_size(size);
        part->set_anchored(true);
        part->set_parent(parent ? parent : studio->place_->get_service<Workspace>().get());
        return part;
    }

    // The pixel where a world point lands (the test fails when it does not project).
    std::pair<float, float> screen(Vec3 world) {
        float x = 0, y = 0;
        EXPECT_TRUE(studio->world_to_screen(world, x, y));
        return {x, y};
    }

    // Camera looking straight along -Z from `pos`.
    void look_down_z(Vec3 pos) {
        studio->camera_pos_ = pos;
        studio->yaw_ = 0;
        studio->pitch_ = 0;
    }
};

inline std::uint32_t canvas_pixel(const render::UiCanvas& c, int x, int y) {
    const std::uint8_t* p = c.pixels().data() + (static_cast<std::size_t>(y) * c.width() + x) * 4;
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Canvas pixels of exactly this colour (alpha included), in the whole canvas or a rectangle.
inline int count_colour(const render::UiCanvas& c, std::uint32_t colour,
                        Rect area = Rect(0, 0, 1e9f, 1e9f)) {
    int n = 0;
    for (int y = 0; y < c.height(); ++y)
        for (int x = 0; x < c.width(); ++x)
            if (area.contains(static_cast<float>(x), static_cast<float>(y)) &&
                canvas_pixel(c, x, y) == colour)
                ++n;
    return n;
}

// A pixel of this colour, at least half covered, at (x, y) or next to it: a thin line is
// smoothed at its edges, so no pixel under it need be covered fully.
inline bool colour_near(const render::UiCanvas& c, float fx, float fy, std::uint32_t colour) {
    int x = static_cast<int>(fx), y = static_cast<int>(fy);
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            if (x + dx < 0 || y + dy < 0 || x + dx >= c.width() || y + dy >= c.height()) continue;
            std::uint32_t p = canvas_pixel(c, x + dx, y + dy);
            if ((p & 0xFFFFFF) == (colour & 0xFFFFFF) && (p >> 24) >= 0x80) return true;
        }
    return false;
}

} // namespace tessaline::studio::testing
