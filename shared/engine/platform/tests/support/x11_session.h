// Test support for programs driven end to end under a private X server: child processes
// (posix_spawn, an environment, output to a file, waited for with a timeout, killed by their
// own pid if still running at the end), a private Xvfb on a display of its own choosing
// (-displayfd), top-level windows found by title, screen grabs, xdotool runs, and the
// WM_DELETE_WINDOW close a window manager sends. Linux only; header only, every helper
// inline. A test that includes it links X11 and tessaline_render (grabs become RenderImages
// and PNG files), and includes it after its other headers: Xlib's macros (None, Bool, Status)
// clash with other code. `Screen` here is not Xlib's: name it with its namespace.
#pragma once

#include "tessaline/render/png_writer.h"
#include "tessaline/render/render_image.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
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

namespace tessaline::platform::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether an executable of that name lies in a folder of PATH.
inline bool on_path(const std::string& program) {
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

// Polls `done` until it holds (true) or the timeout has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The environment with DISPLAY replaced (or removed when display is empty).
inline std::vector<std::string> environment_with_display(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child started with posix_spawn, without a shell; killed (by its own pid) if still running
// at the end. An empty `cwd` keeps this process's folder; an empty `output` keeps its
// standard output and error, otherwise both go to that file, emptied first unless `append`.
struct Child {
    pid_t pid = -1;
    std::optional<int> status;

    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const fs::path& cwd = {}, const fs::path& output = {}, bool append = false) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (!output.empty()) {
            posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                             O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC),
                                             0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
        }
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The exit status (128 + the signal when a signal ended it) once the child ended within
    // the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (!status && pid > 0) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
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

// Runs a program to its end from "/", its output in `log`: its exit status, or -1 when it did
// not start or end within the timeout.
inline int run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout, const fs::path& log = "/dev/null") {
    Child c(argv, env, "/", log);
    return c.wait(timeout).value_or(-1);
}

// xdotool with these arguments, run as run_tool runs a program (its environment names the
// display).
inline int run_xdotool(const std::vector<std::string>& env, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout, const fs::path& log = "/dev/null") {
    std::vector<std::string> argv{"/usr/bin/env", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_tool(argv, env, timeout, log);
}

// A private X server on a display number of its own choosing (-displayfd), with one screen of
// `geometry` (such as "1280x800x24"); terminated at the end.
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    bool start(const std::string& geometry) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            int quiet = open("/dev/null", O_WRONLY); // its notes on display numbers in use
            if (quiet >= 0) dup2(quiet, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", geometry.c_str(),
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

// Top-level windows come and go while a test looks at them; Xlib's default handler ends the
// process on the BadWindow that follows. With this one a request on a vanished window just
// fails, and the callers below treat that as "no such window".
inline void tolerate_vanished_windows() {
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

// The window's title: _NET_WM_NAME, else WM_NAME.
inline std::string window_name(Display* d, Window w) {
    tolerate_vanished_windows();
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

// How find_window compares a title with the text it is given.
enum class Title { starts_with, equals, contains };

// The first top-level window whose title matches `text`, or 0; with `viewable_only`, only a
// mapped one.
inline Window find_window(Display* d, const std::string& text, Title match = Title::starts_with,
                          bool viewable_only = false) {
    tolerate_vanished_windows();
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned int n = 0;
    Window found = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned int i = 0; i < n && !found; ++i) {
            XWindowAttributes a;
            if (viewable_only &&
                !(XGetWindowAttributes(d, children[i], &a) && a.map_state == IsViewable))
                continue;
            const std::string name = window_name(d, children[i]);
            if (match == Title::starts_with ? name.rfind(text, 0) == 0
                : match == Title::equals    ? name == text
                                            : name.find(text) != std::string::npos)
                found = children[i];
        }
        if (children) XFree(children);
    }
    return found;
}

// Pixels as the screen shows them, rows from the top.
struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgb; // 0xRRGGBB

    std::uint32_t at(int x, int y) const { return rgb[static_cast<std::size_t>(y) * width + x]; }

    // The same pixels, opaque.
    tessaline::render::RenderImage image() const {
        tessaline::render::RenderImage image;
        image.resize(width, height);
        for (std::size_t i = 0; i < rgb.size(); ++i) {
            image.rgba[i * 4 + 0] = static_cast<std::uint8_t>(rgb[i] >> 16);
            image.rgba[i * 4 + 1] = static_cast<std::uint8_t>(rgb[i] >> 8);
            image.rgba[i * 4 + 2] = static_cast<std::uint8_t>(rgb[i]);
            image.rgba[i * 4 + 3] = 255;
        }
        return image;
    }

    void save(const std::string& path) const { tessaline::render::write_png(image(), path); }
};

// The whole screen, or with a window the part of the screen its client area covers; empty
// when the window is gone or the server gives no image.
inline Screen grab(Display* d, Window w = 0) {
    tolerate_vanished_windows();
    Screen s;
    const Window root = DefaultRootWindow(d);
    if (!w) w = root;
    XWindowAttributes a;
    if (!XGetWindowAttributes(d, w, &a)) return s;
    int x = 0, y = 0;
    Window child;
    if (w != root) XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child);
    XImage* img = XGetImage(d, root, x, y, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return s;
    s.width = a.width;
    s.height = a.height;
    s.rgb.resize(static_cast<std::size_t>(a.width) * a.height);
    for (int j = 0; j < a.height; ++j)
        for (int i = 0; i < a.width; ++i)
            s.rgb[static_cast<std::size_t>(j) * a.width + i] =
                static_cast<std::uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF;
    XDestroyImage(img);
    return s;
}

// What a window manager sends when the user closes the window: WM_DELETE_WINDOW.
inline void send_close(Display* d, Window w) {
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

} // namespace tessaline::platform::testing
