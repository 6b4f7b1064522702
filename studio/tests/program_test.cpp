// The real program under a private Xvfb: it opens its window with its title, a click selects
// a part (seen in the screen's pixels), keys move the camera, closing the window exits 0, and
// start-up failures print their message and exit 1.
#include <gtest/gtest.h>

#include "x11_session.h" // last: Xlib's macros (None, Bool, Status) clash

namespace {

using namespace tessaline::platform::testing;
using tessaline::platform::testing::Screen; // not Xlib's

constexpr auto startup_timeout = 30s; // llvmpipe under sanitizers starts slowly
constexpr auto step_timeout = 10s;

// Pixels of the selection box's colour (red 0, green 125, blue 255) inside a rectangle.
struct Marks {
    int count = 0;
    double mean_y = 0;
};
Marks selection_marks(const Screen& s, int x0, int y0, int x1, int y1) {
    Marks m;
    double sum = 0;
    for (int y = std::max(0, y0); y < std::min(s.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(s.width, x1); ++x)
            if (s.at(x, y) == 0x007DFF) {
                ++m.count;
                sum += y;
            }
    if (m.count) m.mean_y = sum / m.count;
    return m;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(xvfb_.start("1500x900x24")) << "Xvfb did not start";
        work_ = fs::path(::testing::TempDir()) / ("studio_program_" + std::to_string(getpid()));
        fs::create_directories(work_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }
    int xdotool(const std::vector<std::string>& args) const {
        return run_xdotool(environment_with_display(xvfb_.display), args, step_timeout);
    }

    Xvfb xvfb_;
    fs::path work_;
};

TEST_F(Program, OpensSelectsMovesAndClosesCleanly) {
    Display* d = XOpenDisplay(xvfb_.display.c_str());
    ASSERT_NE(d, nullptr);
    std::string log = (work_ / "studio.log").string();
    Child studio({TESSALINE_STUDIO_EXE}, environment_with_display(xvfb_.display), work_, log);
    ASSERT_GT(studio.pid, 0);

    Window w = 0;
    ASSERT_TRUE(
        wait_until([&] { return (w = find_window(d, "Tessaline Studio")) != 0; }, startup_timeout))
        << read_text_file(log);
    // The frame sets the full title once it runs.
    ASSERT_TRUE(wait_until([&] { return window_name(d, w) == "Tessaline Studio - Untitled"; },
                           startup_timeout))
        << window_name(d, w) << "\n"
        << read_text_file(log);

    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    int ox = 0, oy = 0;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &ox, &oy, &child);
    const float scale_x = a.width / 1298.0f, scale_y = a.height / 729.0f;
    auto at = [&](float rx, float ry) {
        return std::pair<int, int>(ox + static_cast<int>(rx * scale_x),
                                   oy + static_cast<int>((ry - 22) * scale_y));
    };
    const auto view_top_left = at(11, 162), view_bottom_right = at(11 + 1045, 162 + 581);
    const int vx0 = view_top_left.first, vy0 = view_top_left.second;
    const int vx1 = view_bottom_right.first, vy1 = view_bottom_right.second;
    auto click = [&](float rx, float ry) {
        auto [x, y] = at(rx, ry);
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(150ms);
        // Held across a few frames: a press and release between two frames is no press.
        xdotool({"mousedown", "1"});
        std::this_thread::sleep_for(200ms);
        xdotool({"mouseup", "1"});
        std::this_thread::sleep_for(100ms);
    };

    Screen before = grab(d);
    EXPECT_EQ(selection_marks(before, vx0, vy0, vx1, vy1).count, 0);

    // The baseplate is locked: only during a test run does a click select it. Start one with
    // the play cell of the toolbar, then click the ground in the viewport.
    click(96, 44);
    click(300, 650);
    Marks marks;
    bool selected = wait_until(
        [&] { return (marks = selection_marks(grab(d), vx0, vy0, vx1, vy1)).count > 100; },
        step_timeout);
    const std::string shot = ::testing::TempDir() + "studio_program_selected.png";
    if (!selected) grab(d).save(shot);
    ASSERT_TRUE(selected) << "no selection box after the click; " << marks.count
                          << " pixels; screen saved as " << shot;

    // Holding E flies the camera up: the box's edges on the ground move down the screen.
    xdotool({"keydown", "e"});
    std::this_thread::sleep_for(600ms);
    xdotool({"keyup", "e"});
    Marks moved;
    bool flew = wait_until(
        [&] {
            moved = selection_marks(grab(d), vx0, vy0, vx1, vy1);
            return moved.count > 0 && moved.mean_y > marks.mean_y + 10;
        },
        step_timeout);
    EXPECT_TRUE(flew) << "box at y " << marks.mean_y << " before, " << moved.mean_y << " after";

    // A smaller window: the canvas and the renderer follow, the layout scales down.
    XResizeWindow(d, w, 1100, 650);
    XFlush(d);
    auto pixel_at = [&](const Screen& s, float rx, float ry) {
        return s.at(ox + static_cast<int>(rx * 1100 / 1298.0f),
                    oy + static_cast<int>((ry - 22) * 650 / 729.0f));
    };
    Screen small;
    bool relaid = wait_until(
        [&] {
            small = grab(d);
            return pixel_at(small, 600, 100) == 0x262626 &&   // toolbar panel
                   pixel_at(small, 1200, 300) == 0x262626 &&  // Explorer panel
                   small.at(ox + 1200, oy + 100) == 0x000000; // beyond the window: the root
        },
        step_timeout);
    if (!relaid) small.save(::testing::TempDir() + "studio_program_resized.png");
    EXPECT_TRUE(relaid) << "the layout did not follow the new window size";

    send_close(d, w);
    auto status = studio.wait(step_timeout);
    ASSERT_TRUE(status.has_value()) << "still running after the close request";
    EXPECT_EQ(*status, 0) << read_text_file(log);
    XCloseDisplay(d);
}

TEST_F(Program, HiddenFontsFailStartUp) {
    // The twin program searches an empty font folder and is started from a folder without
    // fonts, so neither file can be found.
    std::string log = (work_ / "no_fonts.log").string();
    Child c({TESSALINE_STUDIO_NO_FONTS_EXE}, environment_with_display(xvfb_.display), work_, log);
    ASSERT_GT(c.pid, 0);
    auto status = c.wait(startup_timeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // Libraries may add warnings of their own; the program's line is the last one.
    std::string text = read_text_file(log);
    EXPECT_TRUE(text == "fonts not found\n" || text.ends_with("\nfonts not found\n")) << text;
}

TEST_F(Program, NoDisplayFailsWithTheWindowMessage) {
    std::string log = (work_ / "no_display.log").string();
    Child c({TESSALINE_STUDIO_EXE}, environment_with_display(""), work_, log);
    ASSERT_GT(c.pid, 0);
    auto status = c.wait(startup_timeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // Libraries may add warnings of their own; the program's line is the last one.
    std::string text = read_text_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t last = text.rfind('\n', text.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    EXPECT_EQ(text.compare(last, 8, "window: "), 0) << text;
}

} // namespace
