// The real program under a private Xvfb: it opens its window with its title, a click selects
// a part (seen in the screen's pixels), keys move the camera, closing the window exits 0, and
// start-up failures print their message and exit 1.
#include "tessaline/render/png_writer.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto startup_timeout = 30s; // llvmpipe under sanitizers starts slowly
constexpr auto step_timeout = 10s;

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string p(path);
    for (std::size_t start = 0; start <= p.size();) {
        std::size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        fs::path candidate = fs::path(p.substr(start, end - start)) / program;
        if (access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// A child process started with posix_spawn; killed (by its own pid) if still running at the end.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    static Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& cwd, const std::string& output) {
        Child c;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int rc = posix_spawn(&c.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) c.pid = -1;
        return c;
    }

    // The exit status once the child ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!status && pid > 0) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
        return status;
    }

    ~Child() {
        if (pid > 0 && !status) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The environment with DISPLAY replaced (or removed when display is empty).
std::vector<std::string> environment_with_display(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// A private X server on a display number of its own choosing (-displayfd).
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    bool start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int quiet = open("/dev/null", O_WRONLY); // its notes on display numbers in use
            if (quiet >= 0) dup2(quiet, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1500x900x24",
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char ch;
        while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
        close(fds[0]);
        if (number.empty()) return false;
        display = ":" + number;
        return true;
    }

    ~Xvfb() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    if (name.empty()) {
        char* legacy = nullptr;
        if (XFetchName(d, w, &legacy) && legacy) {
            name = legacy;
            XFree(legacy);
        }
    }
    return name;
}

// The first top-level window whose title starts with `prefix`.
Window find_window(Display* d, const std::string& prefix) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i)
            if (window_name(d, children[i]).rfind(prefix, 0) == 0) found = children[i];
        if (children) XFree(children);
    }
    return found;
}

struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb; // 0xRRGGBB

    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }

    void save(const std::string& path) const {
        tessaline::render::RenderImage image;
        image.resize(width, height);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            image.rgba[i * 4 + 0] = static_cast<std::uint8_t>(rgb[i] >> 16);
            image.rgba[i * 4 + 1] = static_cast<std::uint8_t>(rgb[i] >> 8);
            image.rgba[i * 4 + 2] = static_cast<std::uint8_t>(rgb[i]);
            image.rgba[i * 4 + 3] = 255;
        }
        tessaline::render::write_png(image, path);
    }
};

Screen grab(Display* d) {
    Screen s;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(static_cast<std::size_t>(a.width) * a.height);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            s.rgb[static_cast<std::size_t>(y) * a.width + x] =
                static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
    XDestroyImage(img);
    return s;
}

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

void send_close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

int run_xdotool(const std::string& display, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = Child::spawn(argv, environment_with_display(display), "", "/dev/null");
    auto st = c.wait(step_timeout);
    return st ? *st : -1;
}

class Program : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"Xvfb", "xdotool"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed";
        ASSERT_TRUE(xvfb_.start()) << "Xvfb did not start";
        work_ = fs::path(::testing::TempDir()) / ("studio_program_" + std::to_string(getpid()));
        fs::create_directories(work_);
    }
    void TearDown() override {
        std::error_code ec;
        if (!work_.empty()) fs::remove_all(work_, ec);
    }

    Xvfb xvfb_;
    fs::path work_;
};

TEST_F(Program, OpensSelectsMovesAndClosesCleanly) {
    Display* d = XOpenDisplay(xvfb_.display.c_str());
    ASSERT_NE(d, nullptr);
    std::string log = (work_ / "studio.log").string();
    Child studio = Child::spawn({TESSALINE_STUDIO_EXE}, environment_with_display(xvfb_.display),
                                work_.string(), log);
    ASSERT_GT(studio.pid, 0);

    Window w = 0;
    ASSERT_TRUE(
        wait_until([&] { return (w = find_window(d, "Tessaline Studio")) != 0; }, startup_timeout))
        << read_file(log);
    // The frame sets the full title once it runs.
    ASSERT_TRUE(wait_until([&] { return window_name(d, w) == "Tessaline Studio - Untitled"; },
                           startup_timeout))
        << window_name(d, w) << "\n"
        << read_file(log);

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
        run_xdotool(xvfb_.display, {"mousemove", std::to_string(x), std::to_string(y)});
        std::this_thread::sleep_for(150ms);
        // Held across a few frames: a press and release between two frames is no press.
        run_xdotool(xvfb_.display, {"mousedown", "1"});
        std::this_thread::sleep_for(200ms);
        run_xdotool(xvfb_.display, {"mouseup", "1"});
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
    run_xdotool(xvfb_.display, {"keydown", "e"});
    std::this_thread::sleep_for(600ms);
    run_xdotool(xvfb_.display, {"keyup", "e"});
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
    EXPECT_EQ(*status, 0) << read_file(log);
    XCloseDisplay(d);
}

TEST_F(Program, HiddenFontsFailStartUp) {
    // The twin program searches an empty font folder and is started from a folder without
    // fonts, so neither file can be found.
    std::string log = (work_ / "no_fonts.log").string();
    Child c = Child::spawn({TESSALINE_STUDIO_NO_FONTS_EXE}, environment_with_display(xvfb_.display),
                           work_.string(), log);
    ASSERT_GT(c.pid, 0);
    auto status = c.wait(startup_timeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // Libraries may add warnings of their own; the program's line is the last one.
    std::string text = read_file(log);
    EXPECT_TRUE(text == "fonts not found\n" || text.ends_with("\nfonts not found\n")) << text;
}

TEST_F(Program, NoDisplayFailsWithTheWindowMessage) {
    std::string log = (work_ / "no_display.log").string();
    Child c =
        Child::spawn({TESSALINE_STUDIO_EXE}, environment_with_display(""), work_.string(), log);
    ASSERT_GT(c.pid, 0);
    auto status = c.wait(startup_timeout);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 1);
    // Libraries may add warnings of their own; the program's line is the last one.
    std::string text = read_file(log);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    std::size_t last = text.rfind('\n', text.size() - 2);
    last = last == std::string::npos ? 0 : last + 1;
    EXPECT_EQ(text.compare(last, 8, "window: "), 0) << text;
}

} // namespace
