// The SDL window on a real X server: the test's own Xvfb, driven by xdotool and xclip as a
// user and another program would.
#include "tessaline/platform/input.h"
#include "tessaline/platform/window.h"

#include "full_leak_stacks.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Last: Xlib defines macros such as None and Bool.
#include <SDL_syswm.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

namespace {

using tessaline::platform::Key;
using tessaline::platform::MouseButton;
using tessaline::platform::Window;
using tessaline::platform::WindowDesc;

constexpr int screen_width = 1280, screen_height = 1024; // pixels of the Xvfb screen
constexpr int max_polls = 400;                           // bound on waiting for the server
// With 400 polls a wait gives up after roughly two seconds (400 x 5 ms), plus the time the polls
// themselves take.
constexpr useconds_t poll_pause_us = 5000;

struct CommandResult {
    // Stays -1 when the command could not be started or did not exit normally; otherwise it is the
    // shell's exit code.
    int status = -1;
    std::string output;
};

// Blocks until the command's output is closed, and no window is polled meanwhile. A command that
// needs an answer from the window must therefore run on another thread. The added redirection
// applies to the last command of a chain only.
CommandResult run(const std::string& command) {
    CommandResult r;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (!p) return r;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) r.output.append(buffer, n);
    const int status = pclose(p);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// One Xvfb for the whole program, on a display number the server picks itself.
class Xvfb : public ::testing::Environment {
public:
    static std::string skip_reason; // empty when the server runs and the tools exist

    // Does not fail when something is missing: it records a reason and returns, and the fixture
    // then skips each test with it.
    void SetUp() override {
        for (const char* tool : {"xdotool", "xclip", "xprop", "xwininfo"}) {
            if (run(std::string("command -v ") + tool).status != 0) {
                skip_reason = std::string("not installed: ") + tool;
                return;
            }
        }
        // Xvfb writes its display number and a newline into this pipe once it is ready, so reading
        // it also serves as the wait for the server to start.
        int fds[2];
        if (pipe(fds) != 0) {
            skip_reason = "pipe failed";
            return;
        }
        // If fork fails, no child holds the pipe, the read below ends at once and the empty number
        // leads to a skip.
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            const std::string screen =
                std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24";
            // -noreset keeps the server from resetting whenever its last client leaves, which
            // would otherwise happen between tests as windows and tools come and go.
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(),
                   "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
            // Reached only when Xvfb could not be executed. _exit leaves without running the
            // parent's exit handlers or flushing its copied output buffers a second time.
            _exit(127);
        }
        // The parent must close its own copy of the write end, or the read below would wait for
        // ever when the child exits without writing a number.
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            skip_reason = "Xvfb is not installed or could not start";
            return;
        }
        // Has to happen before the first window makes SDL connect. Clearing the other two
        // variables keeps them from steering SDL away from this server.
        setenv("DISPLAY", (":" + number).c_str(), 1);
        unsetenv("SDL_VIDEODRIVER");
        unsetenv("WAYLAND_DISPLAY");
    }

    void TearDown() override {
        // The check matters: kill with -1 would signal every process this user may signal. A child
        // that never became a server is also collected here.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = -1;
};
std::string Xvfb::skip_reason;
// Registered during static initialisation, so its SetUp runs before the first test. GoogleTest
// owns the object and deletes it.
const auto* const xvfb = ::testing::AddGlobalTestEnvironment(new Xvfb);

unsigned long x_window_of(const Window& w) {
    SDL_SysWMinfo info;
    // SDL compares this version with its own before it fills the structure, so it must be set
    // first.
    SDL_VERSION(&info.version);
    if (!SDL_GetWindowWMInfo(static_cast<SDL_Window*>(w.native_handle()), &info)) return 0;
    return info.info.x11.window;
}

// Polls until the condition holds or the bound runs out; true when it held.
bool poll_until(Window& w, const std::function<bool()>& done) {
    for (int i = 0; i < max_polls; ++i) {
        w.poll_events();
        // The condition is evaluated exactly once after each poll, so callers can add up per-poll
        // values in it. On success there is no further poll, and flags that last one poll can
        // still be read by the caller.
        if (done()) return true;
        usleep(poll_pause_us);
    }
    return false;
}

class X11Window : public ::testing::Test {
protected:
    void SetUp() override {
        if (!Xvfb::skip_reason.empty()) GTEST_SKIP() << Xvfb::skip_reason;
    }

    std::unique_ptr<Window> open(WindowDesc desc) {
        std::string error;
        auto w = Window::create(desc, &error);
        EXPECT_TRUE(w) << error;
        if (w) {
            // Remembers only the window opened last, and focus() acts on this id whatever window
            // it is given. A test that keeps two windows open would need to hold the ids itself.
            xid_ = std::to_string(x_window_of(*w));
            w->poll_events();
        }
        return w;
    }

    // Gives the window the keyboard focus and waits until it knows.
    bool focus(Window& w) {
        // The server's focus change and SDL's knowledge of it are two steps: xdotool waits for the
        // first, the polling below for the second. Keys sent before both are done could be lost.
        run("xdotool windowfocus --sync " + xid_);
        return poll_until(w, [&] {
            return (SDL_GetWindowFlags(static_cast<SDL_Window*>(w.native_handle())) &
                    SDL_WINDOW_INPUT_FOCUS) != 0;
        });
    }

    std::string xid_;
};

TEST_F(X11Window, TitleIsTheWindowName) {
    WindowDesc d;
    d.title = "Tessaline \xC3\x9C test";
    auto w = open(d);
    ASSERT_TRUE(w);
    EXPECT_EQ(run("xdotool getwindowname " + xid_).output, d.title + "\n");
    w->set_title("Renamed \xE2\x9C\x93");
    w->poll_events();
    EXPECT_EQ(run("xdotool getwindowname " + xid_).output, "Renamed \xE2\x9C\x93\n");
}

// Puts the keysyms on spare keycodes, so that typing them needs no remapping mid-stream
// (SDL misses keys that xdotool maps in only for the moment of the press).
void map_spare_keycodes(std::initializer_list<KeySym> syms) {
    // Uses a connection of its own. The keyboard mapping belongs to the server, so it outlasts
    // this connection and also applies to windows opened later.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(d, &min, &max);
    KeySym* map = XGetKeyboardMapping(d, min, max - min + 1, &per);
    auto next = syms.begin();
    for (int code = max; code >= min && next != syms.end(); --code) {
        // The table has one row of per keysyms for each keycode, starting at the lowest: with min
        // = 8 and per = 7, keycode 10 begins at entry 14.
        const KeySym* row = map + (code - min) * per;
        if (std::all_of(row, row + per, [](KeySym k) { return k == NoSymbol; })) {
            // The same symbol for the plain and the shifted level, so the state of Shift does not
            // matter.
            KeySym one[] = {*next, *next};
            XChangeKeyboardMapping(d, code, 2, one, 1);
            ++next;
        }
    }
    XFree(map);
    // Waits until the server has carried out the changes, so that they are in place before the
    // test types.
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_EQ(next, syms.end()) << "no spare keycodes";
}

TEST_F(X11Window, TypedTextAndKeys) {
    map_spare_keycodes({XK_odiaeresis, XK_EuroSign});
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    // The 5 is a separate literal because a hexadecimal escape takes in all the hex digits that
    // follow, so \xAC5 would be read as one escape.
    const std::string expected = std::string("Hello w\xC3\xB6rld \xE2\x82\xAC") + "5";
    run("xdotool type --delay 1 'Hello w' && xdotool key odiaeresis && "
        "xdotool type --delay 1 'rld ' && xdotool key EuroSign 5 Tab Escape");
    std::string typed;
    EXPECT_TRUE(poll_until(*w, [&] {
        // The window keeps only the text of its latest poll, and the typed text may be spread over
        // several, so each portion is collected here.
        typed += w->text_input();
        return typed.size() >= expected.size();
    })) << typed;
    EXPECT_EQ(typed, expected);

    // Pressing and releasing are separate commands. In one command both could fall into the same
    // poll, and the held state would never be seen.
    run("xdotool keydown shift keydown w");
    EXPECT_TRUE(poll_until(*w, [&] { return w->key_down(Key::W) && w->key_down(Key::Shift); }));
    run("xdotool keyup w keyup shift");
    EXPECT_TRUE(poll_until(*w, [&] { return !w->key_down(Key::W) && !w->key_down(Key::Shift); }));
}

TEST_F(X11Window, AltF4RequestsCloseOnly) {
    // The default description matters here, because the search below finds the window by the exact
    // name Tessaline.
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    run("xdotool key alt+F4");
    EXPECT_TRUE(poll_until(*w, [&] { return w->close_requested(); }));
    EXPECT_FALSE(w->poll_events());
    // Still mapped on the server.
    EXPECT_NE(run("xdotool search --onlyvisible --name '^Tessaline$'").output.find(xid_),
              std::string::npos);
}

TEST_F(X11Window, ClicksAtClientCoordinates) {
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    struct Case {
        int x, y;
        const char* button;
        MouseButton expected;
    };
    // X numbers the buttons 1 left, 2 middle and 3 right. Besides an ordinary point, the cases use
    // the two extreme corners of the 1280 by 720 client area, (0, 0) and (1279, 719).
    const Case cases[] = {{30, 40, "1", MouseButton::Left},
                          {1279, 719, "3", MouseButton::Right},
                          {0, 0, "2", MouseButton::Middle}};
    for (const Case& c : cases) {
        const std::string at = std::to_string(c.x) + " " + std::to_string(c.y);
        run("xdotool mousemove --window " + xid_ + " " + at + " mousedown " + c.button);
        bool pressed = false;
        EXPECT_TRUE(poll_until(*w, [&] {
            // A press is reported by a single poll, so it is remembered in case the held state is
            // seen in a later one.
            pressed = pressed || w->mouse_pressed(c.expected);
            return w->mouse_down(c.expected);
        })) << at;
        EXPECT_TRUE(pressed) << at;
        EXPECT_EQ(w->mouse_x(), static_cast<float>(c.x));
        EXPECT_EQ(w->mouse_y(), static_cast<float>(c.y));
        run(std::string("xdotool mouseup ") + c.button);
        EXPECT_TRUE(poll_until(*w, [&] { return !w->mouse_down(c.expected); })) << at;
    }
}

TEST_F(X11Window, WheelNotches) {
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    // Buttons 4 and 5 are one notch away from and towards the user.
    float total = 0;
    // The total runs on across both calls: two notches up give 2, and three down then lead to 2 -
    // 3 = -1. Whole notches are exact in a float, so comparing with == works.
    auto until_total = [&](float target) {
        return poll_until(*w, [&] {
            total += w->wheel();
            return total == target;
        });
    };
    run("xdotool mousemove --window " + xid_ + " 200 200 click 4 click 4");
    EXPECT_TRUE(until_total(2.0f)) << total;
    run("xdotool click 5 click 5 click 5");
    EXPECT_TRUE(until_total(-1.0f)) << total;
    w->poll_events();
    EXPECT_EQ(w->wheel(), 0.0f);
    EXPECT_FALSE(w->mouse_down(MouseButton::Middle)); // wheel clicks are no buttons
}

TEST_F(X11Window, ReleaseOutsideTheWindowIsNotSeen) {
    WindowDesc d;
    d.width = 400;
    d.height = 300;
    auto w = open(d);
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    run("xdotool mousemove --window " + xid_ + " 100 100 mousedown 1");
    ASSERT_TRUE(poll_until(*w, [&] { return w->mouse_down(MouseButton::Left); }));
    // x = 700 is beyond the window's 400 columns, yet still on the screen, so the server releases
    // the button outside the client area.
    run("xdotool mousemove --window " + xid_ + " 700 100 mouseup 1");
    // That nothing happens cannot be waited for with a condition, so the window gets a fixed 20
    // polls, about 100 ms, in which a release could arrive.
    for (int i = 0; i < 20; ++i) {
        w->poll_events();
        usleep(poll_pause_us);
    }
    EXPECT_TRUE(w->mouse_down(MouseButton::Left));
    // Only positions inside the client area are ever reported.
    EXPECT_LT(w->mouse_x(), 400.0f);
    // Back inside, a full click brings a release that does arrive, which ends the held state.
    run("xdotool mousemove --window " + xid_ + " 100 100 click 1");
    EXPECT_TRUE(poll_until(*w, [&] { return !w->mouse_down(MouseButton::Left); }));
}

TEST_F(X11Window, ClipboardSharedWithAnotherClient) {
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    const std::string ours = "from the window \xE2\x9C\x93";
    w->set_clipboard_text(ours);
    // xclip waits for our answer, which the window gives while it polls.
    CommandResult read_back;
    std::atomic<bool> finished{false};
    // Runs on its own thread because xclip blocks until the window answers, and the window answers
    // only while this thread polls. In sequence, each would wait for the other until the timeout.
    std::thread reader([&] {
        read_back = run("timeout 5 xclip -selection clipboard -o");
        finished = true;
    });
    for (int i = 0; i < max_polls && !finished; ++i) {
        w->poll_events();
        usleep(poll_pause_us);
    }
    // Joins before anything can end the test, since destroying a thread that is still joinable
    // terminates the program. After it, read_back can be read without a race.
    reader.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(read_back.output, ours);

    const std::string theirs = "from xclip \xC3\xA9";
    // xclip stays in the background to serve one request. Its output goes to /dev/null, or it
    // would hold the pipe open and run() would not return until it ended.
    ASSERT_EQ(
        run("printf '%s' '" + theirs + "' | xclip -selection clipboard -loops 1 -i >/dev/null")
            .status,
        0);
    // xclip takes the selection in the background: wait until it owns it.
    std::string read;
    // Keeps the first text that differs from ours. With -loops 1 xclip leaves after one answer, so
    // a second read could not be relied on to give the same text.
    EXPECT_TRUE(poll_until(*w, [&] { return (read = w->clipboard_text()) != ours; }));
    EXPECT_EQ(read, theirs);
}

TEST_F(X11Window, LockWarpsToTheCentreAndReportsMotionFromIt) {
    WindowDesc d;
    d.width = 640;
    d.height = 480;
    auto w = open(d);
    ASSERT_TRUE(w);
    ASSERT_TRUE(focus(*w));
    run("xdotool mousemove --window " + xid_ + " 20 20");
    ASSERT_TRUE(poll_until(*w, [&] { return w->mouse_x() == 20.0f; }));
    w->set_mouse_locked(true);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    int wx = 0, wy = 0;
    SDL_GetWindowPosition(static_cast<SDL_Window*>(w->native_handle()), &wx, &wy);
    // The centre of a 640 by 480 client area is (320, 240); the window's position turns it into
    // the screen coordinates that xdotool reports.
    const std::string centre = "x:" + std::to_string(wx + 320) + " y:" + std::to_string(wy + 240);
    // rfind with position 0 tests for a prefix, since the output goes on after the coordinates.
    EXPECT_EQ(run("xdotool getmouselocation").output.rfind(centre, 0), 0u) << centre;

    // Anything this poll reports, such as the warp's own movement, stays out of the sums that
    // start below.
    w->poll_events();
    // The two dashes end the options, so that -5 is taken as a number.
    run("xdotool mousemove_relative -- 7 -5");
    float dx = 0, dy = 0;
    EXPECT_TRUE(poll_until(*w, [&] {
        dx += w->mouse_dx();
        dy += w->mouse_dy();
        return dx != 0 || dy != 0;
    }));
    EXPECT_EQ(dx, 7.0f);
    EXPECT_EQ(dy, -5.0f);
    // Put back at the centre by the poll that measured the motion.
    EXPECT_EQ(run("xdotool getmouselocation").output.rfind(centre, 0), 0u);

    w->set_mouse_locked(false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    w->poll_events();
    EXPECT_EQ(w->mouse_dx(), 0.0f); // no jump from the position before the lock
    EXPECT_EQ(w->mouse_dy(), 0.0f);
}

TEST_F(X11Window, ResizeByAnotherClient) {
    auto w = open(WindowDesc{});
    ASSERT_TRUE(w);
    run("xdotool windowsize " + xid_ + " 640 480");
    // The flag lasts for one poll. The wait stops at the poll that sets it, and the next poll,
    // further down, must clear it.
    ASSERT_TRUE(poll_until(*w, [&] { return w->was_resized(); }));
    EXPECT_EQ(w->width(), 640);
    EXPECT_EQ(w->height(), 480);
    w->poll_events();
    EXPECT_FALSE(w->was_resized());
}

TEST_F(X11Window, ShownAndMaximisedAsAsked) {
    struct Case {
        bool maximized, resizable, visible;
        bool expect_maximized;
    };
    const Case cases[] = {
        {true, true, true, true},
        {true, false, true, false}, // maximised only together with resizable
        {false, true, true, false},
        {true, true, false, false}, // a hidden window is later shown plainly
    };
    for (const Case& c : cases) {
        WindowDesc d;
        d.maximized = c.maximized;
        d.resizable = c.resizable;
        d.visible = c.visible;
        auto w = open(d);
        ASSERT_TRUE(w);
        // Names the case in failure messages by its three flags in order, so 101 is maximised, not
        // resizable and visible.
        const std::string where =
            std::to_string(c.maximized) + std::to_string(c.resizable) + std::to_string(c.visible);
        // Asks the server afresh on each call, so the same lambda serves before and after show().
        auto map_state = [&] { return run("xwininfo -id " + xid_ + " | grep 'Map State'").output; };
        EXPECT_EQ(map_state().find("IsViewable") != std::string::npos, c.visible) << where;
        if (!c.visible) {
            w->show();
            w->poll_events();
            EXPECT_NE(map_state().find("IsViewable"), std::string::npos) << where;
        }
        // If the window has no such property, the output simply lacks the name searched for, which
        // counts as not maximised.
        const std::string state = run("xprop -id " + xid_ + " _NET_WM_STATE").output;
        EXPECT_EQ(state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos,
                  c.expect_maximized)
            << where << ": " << state;
    }
}

TEST_F(X11Window, BorderlessRoundedCentredWindow) {
    WindowDesc d;
    d.width = 904;
    d.height = 515;
    d.resizable = false;
    d.borderless = true;
    d.centered = true;
    d.corner_radius = 36;
    auto w = open(d);
    ASSERT_TRUE(w);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    // The leading colons pick Xlib's Window type, as the plain name means the platform class here.
    const ::Window xw = x_window_of(*w);
    int count = 0, ordering = 0;
    // The server describes the window's outline as a list of rectangles, which are painted into a
    // pixel mask below, row by row, at y * 904 + x.
    XRectangle* rects = XShapeGetRectangles(display, xw, ShapeBounding, &count, &ordering);
    ASSERT_NE(rects, nullptr);
    std::vector<bool> mask(904 * 515, false);
    for (int i = 0; i < count; ++i)
        for (int y = std::max(0, int(rects[i].y)); y < std::min(515, rects[i].y + rects[i].height);
             ++y)
            for (int x = std::max(0, int(rects[i].x));
                 x < std::min(904, rects[i].x + rects[i].width); ++x)
                mask[y * 904 + x] = true;
    XFree(rects);

    // The rounded rectangle (0, 0)-(905, 516) with corner circles of radius 36 (72-pixel
    // ellipses): a pixel is in when its centre is.
    const double r = 36, right = 905, bottom = 516;
    int mismatches = 0;
    for (int y = 0; y < 515; ++y) {
        for (int x = 0; x < 904; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // ex and ey are the nearest point of the inner rectangle that holds the corner
            // circles' centres. Along an edge one difference is 0: pixel (0, 257) is 35.5 from it,
            // and 1260.25 is at most 36 * 36 = 1296, so it is in. At pixel (0, 0) both are 35.5,
            // and 2520.5 is out.
            const double ex = cx < r ? r : cx > right - r ? right - r : cx;
            const double ey = cy < r ? r : cy > bottom - r ? bottom - r : cy;
            const bool in = (cx - ex) * (cx - ex) + (cy - ey) * (cy - ey) <= r * r;
            // The counter is raised for each mismatch, but only the first ten are printed, so a
            // wrong shape does not flood the output.
            if (in != mask[y * 904 + x] && mismatches++ < 10)
                ADD_FAILURE() << "pixel " << x << "," << y << " expected " << in;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_FALSE(mask[0]);
    EXPECT_TRUE(mask[257 * 904 + 0]);
    EXPECT_TRUE(mask[0 * 904 + 452]);
    EXPECT_TRUE(mask[514 * 904 + 452]);
    EXPECT_FALSE(mask[514 * 904 + 903]);

    // Centred on the screen (no window manager: the work area is the whole screen).
    int x = 0, y = 0;
    ::Window child;
    // Translates the window's own origin into root coordinates, which gives its position on the
    // screen.
    XTranslateCoordinates(display, xw, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    // (1280 - 904) / 2 = 188 across. The height below leaves an odd 509 pixels, and integer
    // division makes that 254.
    EXPECT_EQ(x, (screen_width - 904) / 2);
    EXPECT_EQ(y, (screen_height - 515) / 2);
    XCloseDisplay(display);
}

TEST_F(X11Window, PressInTheDragStripNeverArrives) {
    WindowDesc d;
    d.width = 904;
    d.height = 515;
    d.borderless = true;
    d.resizable = false;
    auto w = open(d);
    ASSERT_TRUE(w);
    w->set_drag_region(0, 0, 794, 100);
    ASSERT_TRUE(focus(*w));
    // (400, 50) is inside the strip of 794 by 100, so the server sees a press that the window must
    // not report in any of the following polls.
    run("xdotool mousemove --window " + xid_ + " 400 50 mousedown 1");
    for (int i = 0; i < 20; ++i) {
        w->poll_events();
        EXPECT_FALSE(w->mouse_down(MouseButton::Left));
        usleep(poll_pause_us);
    }
    // The button is still down on the server and must be released before it can be pressed again.
    // x = 850 is right of the strip, so this press counts.
    run("xdotool mouseup 1 mousemove --window " + xid_ + " 850 50 mousedown 1");
    EXPECT_TRUE(poll_until(*w, [&] { return w->mouse_down(MouseButton::Left); }));
    EXPECT_EQ(w->mouse_x(), 850.0f);
    run("xdotool mouseup 1");
    EXPECT_TRUE(poll_until(*w, [&] { return !w->mouse_down(MouseButton::Left); }));
}

} // namespace
