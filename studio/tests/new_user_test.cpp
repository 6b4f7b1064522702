// The editor as a new user meets it, end to end under a private Xvfb: insert a Part from the
// Explorer's plus button and the popup, type a new Size into Properties, save with Ctrl+S, start
// a new place with Ctrl+N, reopen the file with Ctrl+O and find the part with its size again,
// in the Explorer and Properties and in the saved file. The file dialogs are a stand-in
// `zenity` on PATH that records its arguments and answers with a path in the test's folder.
#include "tessaline/datamodel/classes.h"
#include "tessaline/serialization/place_file.h"

#include <gtest/gtest.h>

#include "x11_session.h" // last: Xlib's macros (None, Bool, Status) clash

#include <sstream>
#include <sys/stat.h>

namespace {

using namespace tessaline::platform::testing;
using tessaline::platform::testing::Screen; // not Xlib's

constexpr auto startup_timeout = 30s; // llvmpipe under sanitizers starts slowly
constexpr auto step_timeout = 10s;

// Reference layout of the editor: 1298 x 729 units whose vertical coordinates start at 22.
constexpr float kReferenceWidth = 1298, kReferenceHeight = 729, kReferenceTop = 22;
constexpr int kHoldMs = 200; // a press shorter than a frame is lost

// Colours as the screen shows them (0xRRGGBB).
constexpr std::uint32_t kSelectedRow = 0x404040;
constexpr std::uint32_t kPlusDisc = 0xC8C8C8;
constexpr std::uint32_t kPlusDiscHot = 0xFFFFFF;
constexpr std::uint32_t kFocusRing = 0x007DFF;
constexpr std::uint32_t kLightText = 0xF0F0F0;

struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0; // pixels, x1 and y1 outside
    int count = 0;
};

// The bounding box of the pixels of one colour inside [x0, x1) x [y0, y1).
Box colour_box(const Screen& s, std::uint32_t colour, int x0, int y0, int x1, int y1) {
    Box b{x1, y1, x0, y0, 0};
    for (int y = std::max(0, y0); y < std::min(s.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(s.width, x1); ++x)
            if (s.at(x, y) == colour) {
                b.x0 = std::min(b.x0, x);
                b.y0 = std::min(b.y0, y);
                b.x1 = std::max(b.x1, x + 1);
                b.y1 = std::max(b.y1, y + 1);
                ++b.count;
            }
    return b;
}

// The editor window on the screen and the mapping from reference units to screen pixels.
struct Layout {
    int ox = 0, oy = 0, width = 0, height = 0;

    float sx() const { return width / kReferenceWidth; }
    float sy() const { return height / kReferenceHeight; }
    int x(float rx) const { return ox + static_cast<int>(rx * sx()); }
    int y(float ry) const { return oy + static_cast<int>((ry - kReferenceTop) * sy()); }
};

Layout layout_of(Display* d, Window w) {
    XWindowAttributes a;
    XGetWindowAttributes(d, w, &a);
    Layout l;
    l.width = a.width;
    l.height = a.height;
    Window child;
    XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &l.ox, &l.oy, &child);
    return l;
}

// The pixels of a rectangle, to compare what a panel shows at two moments.
std::vector<std::uint32_t> crop(const Screen& s, int x0, int y0, int x1, int y1) {
    std::vector<std::uint32_t> out;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) out.push_back(s.at(x, y));
    return out;
}

class NewUser : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(xvfb_.start("1500x900x24")) << "Xvfb did not start";
        work_ = fs::path(::testing::TempDir()) / ("studio_new_user_" + std::to_string(getpid()));
        fs::create_directories(work_ / "bin");
        install_stand_in();
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    // Save answers a name typed without an extension; Open answers the file that gives; a
    // question (unsaved changes, replace) is answered Cancel, which the test would notice.
    void install_stand_in() {
        std::string here = work_.string();
        std::string script = "#!/bin/sh\n"
                             "PATH=/usr/bin:/bin\n"
                             "here='" +
                             here +
                             "'\n"
                             "save=0; select=0\n"
                             "for a in \"$@\"; do\n"
                             "  printf '%s\\n' \"$a\" >> \"$here/calls\"\n"
                             "  case \"$a\" in --save) save=1;; --file-selection) select=1;; esac\n"
                             "done\n"
                             "echo '--end--' >> \"$here/calls\"\n"
                             "[ $select = 1 ] || exit 1\n"
                             "if [ $save = 1 ]; then echo \"$here/castle\"; "
                             "else echo \"$here/castle.tsl\"; fi\n";
        std::string path = (work_ / "bin" / "zenity").string();
        std::ofstream(path) << script;
        chmod(path.c_str(), 0755);
    }

    std::vector<std::vector<std::string>> dialog_calls() const {
        std::vector<std::vector<std::string>> result(1);
        std::istringstream in(read_text_file((work_ / "calls").string()));
        for (std::string line; std::getline(in, line);) {
            if (line == "--end--")
                result.emplace_back();
            else
                result.back().push_back(line);
        }
        result.pop_back();
        return result;
    }

    // The editor's environment: this display, the stand-in first on PATH.
    std::vector<std::string> editor_environment() const {
        std::vector<std::string> env;
        for (const std::string& e : environment_with_display(xvfb_.display))
            if (e.rfind("PATH=", 0) != 0) env.push_back(e);
        const char* path = std::getenv("PATH");
        env.push_back("PATH=" + (work_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin"));
        return env;
    }

    void xdotool(const std::vector<std::string>& args) {
        ASSERT_EQ(run_xdotool(environment_with_display(xvfb_.display), args, step_timeout), 0)
            << args.front();
    }
    void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    void move_to(int x, int y) {
        xdotool({"mousemove", std::to_string(x), std::to_string(y)});
        pause(150);
    }
    void click(int x, int y) {
        move_to(x, y);
        xdotool({"mousedown", "1"});
        pause(kHoldMs);
        xdotool({"mouseup", "1"});
        pause(100);
    }
    // Keys held together, released in reverse order.
    void press(const std::vector<std::string>& keys) {
        for (const std::string& k : keys) xdotool({"keydown", k});
        pause(kHoldMs);
        for (auto k = keys.rbegin(); k != keys.rend(); ++k) xdotool({"keyup", *k});
        pause(150);
    }

    std::string shot_path(const std::string& name) const {
        return ::testing::TempDir() + "studio_new_user_" + name + ".png";
    }

    Xvfb xvfb_;
    fs::path work_;
};

TEST_F(NewUser, InsertsResizesSavesAndReopensAPart) {
    Display* d = XOpenDisplay(xvfb_.display.c_str());
    ASSERT_NE(d, nullptr);
    std::string log = (work_ / "studio.log").string();
    Child studio({TESSALINE_STUDIO_EXE}, editor_environment(), work_, log);
    ASSERT_GT(studio.pid, 0);
    Window w = 0;
    ASSERT_TRUE(
        wait_until([&] { return (w = find_window(d, "Tessaline Studio")) != 0; }, startup_timeout))
        << read_text_file(log);
    auto title_is = [&](const std::string& t) {
        return wait_until([&] { return window_name(d, w) == "Tessaline Studio - " + t; },
                          step_timeout);
    };
    ASSERT_TRUE(title_is("Untitled")) << window_name(d, w);
    const Layout l = layout_of(d, w);

    // Explorer rows: the list starts 22 units below the panel's top, rows are 17 high; row 0
    // is Workspace, row 1 Baseplate, row 2 the part about to be inserted.
    const float explorer_x = 1062, explorer_w = 228, list_top = 152 + 22, row_h = 17;
    auto row_band = [&](int row) {
        return std::pair<int, int>(l.y(list_top + row * row_h) + 1,
                                   l.y(list_top + (row + 1) * row_h) - 1);
    };
    const int ex0 = l.x(explorer_x + 4), ex1 = l.x(explorer_x + explorer_w - 4);
    auto row_text = [&](const Screen& s, int row) {
        auto [y0, y1] = row_band(row);
        return colour_box(s, kLightText, ex0, y0, ex1, y1).count;
    };
    // The whole Properties panel, compared as pixels between two moments.
    const int px0 = l.x(1062), py0 = l.y(521), px1 = l.x(1062 + 228), py1 = l.y(521 + 222);
    auto properties = [&](const Screen& s) { return crop(s, px0, py0, px1, py1); };

    Screen start = grab(d);
    ASSERT_EQ(row_text(start, 2), 0) << "a third Explorer row before anything was inserted";

    // 1. Hovering the Workspace row shows its plus button right of the name; the button
    // turns white under the mouse, and a click opens the insert popup below it.
    const int wy0 = row_band(0).first, wy1 = row_band(0).second;
    move_to(l.x(1110), (wy0 + wy1) / 2);
    Box disc;
    ASSERT_TRUE(wait_until(
        [&] { return (disc = colour_box(grab(d), kPlusDisc, ex0, wy0, ex1, wy1)).count > 10; },
        step_timeout))
        << "no plus button on the hovered Workspace row";
    // Text edges may share the disc's grey; the disc is the rightmost thing on the row.
    const int disc_r = static_cast<int>(5.5f * std::min(l.sx(), l.sy()));
    const int bx = disc.x1 - 1 - disc_r, by = (wy0 + wy1) / 2;
    move_to(bx, by);
    ASSERT_TRUE(wait_until(
        [&] {
            // The plus itself is white either way: the grey ring must turn white too.
            Screen s = grab(d);
            const int x0 = bx - disc_r - 2, x1 = bx + disc_r + 3;
            return colour_box(s, kPlusDisc, x0, wy0, x1, wy1).count < disc.count / 4 &&
                   colour_box(s, kPlusDiscHot, x0, wy0, x1, wy1).count > disc.count;
        },
        step_timeout))
        << "the plus button did not light up under the mouse at " << bx << ", " << by;
    click(bx, by);
    Box ring;
    ASSERT_TRUE(wait_until(
        [&] {
            ring = colour_box(grab(d), kFocusRing, l.x(900), wy1, l.ox + l.width, l.y(600));
            return ring.count > 50;
        },
        step_timeout))
        << "the insert popup did not open";
    EXPECT_GE(ring.y0, by) << "the popup opens below the plus button";

    // 2. The popup: the search field (inside its focus ring), then the list: the header
    // "Frequently Used" and the class Part. Click Part.
    const float margin = 5 * l.sx(), popup_row = 19 * l.sy();
    const float list_y = static_cast<float>(ring.y1 - 1) + margin;
    const float popup_x = static_cast<float>(ring.x0 + 1) - margin;
    click(static_cast<int>(popup_x + 40 * l.sx()), static_cast<int>(list_y + 1.5f * popup_row));
    Screen inserted;
    ASSERT_TRUE(wait_until(
        [&] {
            inserted = grab(d);
            auto [y0, y1] = row_band(2);
            return colour_box(inserted, kFocusRing, l.x(900), wy1, l.ox + l.width, l.y(600))
                           .count == 0 &&
                   row_text(inserted, 2) > 0 &&
                   colour_box(inserted, kSelectedRow, ex0, y0, ex1, y1).count > 500;
        },
        step_timeout))
        << "no selected third row after clicking Part; screen saved as "
        << (inserted.save(shot_path("inserted")), shot_path("inserted"));
    ASSERT_TRUE(title_is("Untitled *"));
    const std::vector<std::uint32_t> default_size = properties(inserted);

    // 3. Properties of a Part: Name, Position, Orientation, Size, ... rows 17 high and 8
    // apart from 4 below the list top. Click Size's value box, erase its text, type, Enter.
    const float size_row_top = 521 + 22 + 4 + 3 * (17 + 8);
    click(l.x(1177 + 53), l.y(size_row_top + 8.5f));
    for (int i = 0; i < 12; ++i) press({"BackSpace"});
    xdotool({"type", "--delay", "120", "6, 3, 9"});
    pause(150);
    press({"Return"});
    Screen resized;
    ASSERT_TRUE(
        wait_until([&] { return properties(resized = grab(d)) != default_size; }, step_timeout))
        << "Properties did not change after typing a Size";
    pause(300); // let the edit box settle: no caret, no pending frame
    resized = grab(d);
    const std::vector<std::uint32_t> new_size = properties(resized);

    // 4. Ctrl+S: the save dialog answers a name without an extension, which gets ".tsl".
    const std::string file = (work_ / "castle.tsl").string();
    press({"ctrl", "s"});
    ASSERT_TRUE(title_is(file)) << "title \"" << window_name(d, w) << "\"\n" << read_text_file(log);
    ASSERT_TRUE(fs::exists(file));

    // 5. Ctrl+N: a new place, saved changes, so nothing to ask; the part is gone.
    press({"ctrl", "n"});
    ASSERT_TRUE(title_is("Untitled")) << window_name(d, w);
    Screen fresh;
    EXPECT_TRUE(wait_until([&] { return row_text(fresh = grab(d), 2) == 0; }, step_timeout))
        << "the new place still lists a third row";
    EXPECT_NE(properties(fresh), new_size) << "the new place still shows the part's properties";

    // 6. Ctrl+O: the open dialog answers the saved file; the part is listed again.
    press({"ctrl", "o"});
    ASSERT_TRUE(title_is(file)) << window_name(d, w);
    ASSERT_TRUE(wait_until([&] { return row_text(grab(d), 2) > 0; }, step_timeout))
        << "the reopened place lists no third row";

    // 7. Selecting it in the Explorer shows the Properties as they were after the edit.
    const int ry0 = row_band(2).first, ry1 = row_band(2).second;
    click(l.x(1110), (ry0 + ry1) / 2);
    move_to(l.x(1177 + 53), l.y(size_row_top + 8.5f)); // the mouse where it was at step 3
    Screen reopened;
    bool same =
        wait_until([&] { return properties(reopened = grab(d)) == new_size; }, step_timeout);
    if (!same) {
        resized.save(shot_path("resized"));
        reopened.save(shot_path("reopened"));
    }
    EXPECT_TRUE(same) << "the reopened part's Properties differ from the edited part's; see "
                      << shot_path("resized") << " and " << shot_path("reopened");

    // 8. The file holds the baseplate and the part with the typed size.
    auto loaded = tessaline::load_place(file);
    ASSERT_TRUE(loaded) << loaded.error();
    auto workspace = loaded.value()->find_first_child_of_class("Workspace");
    ASSERT_TRUE(workspace);
    const auto& children = workspace->children();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->name(), "Baseplate");
    ASSERT_TRUE(children[1]->is_a("Part"));
    auto* part = static_cast<tessaline::BasePart*>(children[1].get());
    EXPECT_EQ(part->name(), "Part");
    EXPECT_EQ(part->size(), tessaline::Vec3(6, 3, 9));

    // The dialogs: one save, one open, no question (nothing unsaved was ever dropped).
    const std::vector<std::string> filters = {
        "--file-filter=Tessaline place (*.tsl) | *.tsl",
        "--file-filter=Tessaline place, text (*.tslj) | *.tslj"};
    std::vector<std::string> save_args = {"--file-selection", "--title=Save As", "--save",
                                          "--confirm-overwrite"};
    std::vector<std::string> open_args = {"--file-selection", "--title=Open"};
    save_args.insert(save_args.end(), filters.begin(), filters.end());
    open_args.insert(open_args.end(), filters.begin(), filters.end());
    EXPECT_EQ(dialog_calls(), (std::vector<std::vector<std::string>>{save_args, open_args}));

    send_close(d, w);
    auto status = studio.wait(step_timeout);
    ASSERT_TRUE(status.has_value()) << "still running after the close request";
    EXPECT_EQ(*status, 0) << read_text_file(log);
    XCloseDisplay(d);
}

} // namespace
