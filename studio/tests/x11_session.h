// The real editor under a private Xvfb: its child processes, the X server, window lookup,
// screen grabs and xdotool input, shared by the tests that drive the program as a user.
#pragma once

#include "tessaline/render/png_writer.h"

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

// Runs the editor as a separate process on a virtual X display and gives tests the means to watch
// and steer it. Xvfb::start() has to succeed first, because its `display` string goes into the
// child's environment and into run_xdotool(). With an open Display, a test can find the window by
// title, grab the root window's pixels or ask the window to close. Child and Xvfb own their
// processes and end them in their destructors, so a failing test leaves none running.
extern char** environ;

namespace tessaline::studio::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto startup_timeout = 30s; // llvmpipe under sanitizers starts slowly
inline constexpr auto step_timeout = 10s;

// Tries each PATH entry in turn. An empty entry, as in "/bin:", yields the bare program name and
// so means the current directory. The loop runs while start <= size so that such an entry at the
// very end is tried too.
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

// A child process started with posix_spawn; killed (by its own pid) if still running at the end.
struct Child {
    // -1 means no process was started; wait() and the destructor then do nothing.
    pid_t pid = -1;
    // Set once the process has been reaped. From then on the pid may belong to another process, so
    // it must not be signalled again.
    std::optional<int> status;

    // argv must not be empty, and argv[0] must be a path, since posix_spawn does not search PATH.
    // An empty `cwd` or `output` leaves the inherited directory or streams as they are.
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
        // File actions run in the order they were added, so a relative `output` path is opened in
        // the caller's directory, before this change of directory.
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        int rc = posix_spawn(&c.pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // The pid is unspecified after a failed spawn, so it is reset to keep later calls off a
        // stray process.
        if (rc != 0) c.pid = -1;
        return c;
    }

    // The exit status once the child ended within the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        // Polls every 20 ms without blocking. The deadline is tested after waitpid, so a zero
        // timeout still checks once. An empty result means still running or never started, and
        // wait() may be called again.
        auto end = std::chrono::steady_clock::now() + timeout;
        while (!status && pid > 0) {
            int st = 0;
            pid_t r = waitpid(pid, &st, WNOHANG);
            if (r == pid) {
                // Death by signal is reported as shells do it: SIGKILL, signal 9, gives 128 + 9 =
                // 137.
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
            // Collects the killed process, which would otherwise stay behind as a zombie.
            waitpid(pid, nullptr, 0);
        }
    }
};

// The environment with DISPLAY replaced (or removed when display is empty).
inline std::vector<std::string> environment_with_display(const std::string& display) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    // Added after the old entries were filtered out, so the list never holds two DISPLAY values.
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last try catches a condition that came true during the final sleep, and makes a zero
    // timeout test once.
    return done();
}

// A private X server on a display number of its own choosing (-displayfd).
struct Xvfb {
    pid_t pid = -1;
    std::string display;

    // Xvfb writes its display number and a newline to the pipe when it is ready, so the blocking
    // read doubles as the wait for startup. If it cannot be run, the pipe closes with nothing
    // written and start() returns false.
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
            // _exit skips the exit handlers and stream flushes that the forked copy inherited from
            // the test program.
            _exit(127);
        }
        // The parent's write end has to be closed, or the read below would never see end of file
        // if Xvfb dies.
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
            // SIGTERM rather than SIGKILL lets the server remove its lock file and socket.
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

inline std::string window_name(Display* d, Window w) {
    Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string name;
    // The length counts 32-bit units, so up to 4096 bytes are read. A missing property also
    // returns Success, but with null data, hence the second test.
    if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data) {
        name.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    // Falls back to the older WM_NAME property for windows without a UTF-8 title.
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
inline Window find_window(Display* d, const std::string& prefix) {
    // Looks only at direct children of the root, not at windows nested deeper. Returns 0 when no
    // title matches.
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

    // Pixels are stored row by row: at width 1500, (5, 2) is index 3005. Coordinates are not
    // checked and must lie inside the image.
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

inline Screen grab(Display* d) {
    Screen s;
    Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    // A failed grab returns a Screen of size 0 x 0, so check the size before calling at().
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

// Sends the request a window manager sends for the close button, so the program can run its own
// closing steps instead of being killed.
inline void send_close(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    // Requests are buffered, and no reply is awaited here that would push this one out.
    XFlush(d);
}

inline int run_xdotool(const std::string& display, const std::vector<std::string>& args) {
    // env does the PATH search that spawn leaves out.
    std::vector<std::string> argv{"/usr/bin/env", "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child c = Child::spawn(argv, environment_with_display(display), "", "/dev/null");
    auto st = c.wait(step_timeout);
    // -1 stands for a failed start or a timeout; on a timeout the Child destructor then kills the
    // process.
    return st ? *st : -1;
}

} // namespace tessaline::studio::testing
