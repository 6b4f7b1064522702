// Without any display the window fails with a clear reason, every time, and never crashes.
#include "tessaline/platform/window.h"

#include "full_leak_stacks.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tessaline::platform::Window;
using tessaline::platform::WindowDesc;

TEST(NoDisplay, CreateFailsWithTheReason) {
    // A display that cannot exist and no driver forced: SDL may not fall back to off-screen.
    setenv("DISPLAY", ":65000", 1);
    setenv("WAYLAND_DISPLAY", "tessaline-no-such-display", 1);
    unsetenv("SDL_VIDEODRIVER");

    WindowDesc bad;
    bad.width = 0;
    std::string error;
    EXPECT_EQ(Window::create(bad, &error), nullptr);
    EXPECT_EQ(error, "invalid window size"); // the size is checked before the display

    for (int attempt = 0; attempt < 2; ++attempt) {
        error.clear();
        EXPECT_EQ(Window::create(WindowDesc{}, &error), nullptr) << attempt;
        EXPECT_EQ(error.rfind("no display: ", 0), 0u) << error;
        EXPECT_GT(error.size(), std::string("no display: ").size()) << "the reason is given";
    }
    EXPECT_EQ(Window::create(WindowDesc{}), nullptr);
}

} // namespace
