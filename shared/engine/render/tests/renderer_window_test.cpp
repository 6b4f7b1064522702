// The OpenGL renderer on an SDL window, on a private Xvfb server: presenting, the canvas on
// top with its rows the right way up, and resizing. The screen is read back with ImageMagick.
#include "tessaline/render/renderer.h"
#include "tessaline/render/ui_canvas.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaline;
using namespace tessaline::render;

namespace {

// Xvfb on the first free display number it finds itself (-displayfd).
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The child needs only the write end, which stays open across exec; its number is
            // passed on the command line as the descriptor Xvfb writes to.
            close(fds[0]);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24",
                   "-nolisten", "tcp", static_cast<char*>(nullptr));
            // Reached only when execlp fails. _exit skips the exit handlers and stream buffers
            // copied from the test process, and closes the pipe so that the parent reads end of
            // file.
            _exit(127);
        }
        // Without this close the parent itself would hold a write end, and read would block
        // forever if the child died before writing a number.
        close(fds[1]);
        char buf[32] = {};
        std::size_t got = 0;
        while (got < sizeof buf - 1) {
            const ssize_t n = read(fds[0], buf + got, sizeof buf - 1 - got);
            // The number may arrive in pieces, so the search runs over all bytes read so far. End
            // of file, an error or a newline ends the loop; the zeroed last byte of buf keeps the
            // text terminated.
            if (n <= 0 || std::memchr(buf, '\n', got + std::size_t(n))) {
                if (n > 0) got += std::size_t(n);
                break;
            }
            got += std::size_t(n);
        }
        close(fds[0]);
        // The bytes "99\n" become ":99". With nothing read the name stays empty, which is how the
        // test learns that the server did not start.
        if (got > 0) display_ = ":" + std::string(buf, std::strcspn(buf, "\n"));
    }
    ~Xvfb() {
        // pid_ is -1 when pipe or fork failed, and kill(-1) would signal every process this user
        // may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

struct Screen {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    // Rows run from the top, three bytes a pixel, with no range check: on a 640 wide screen (10,
    // 5) starts at byte 3 * (5 * 640 + 10) = 9630.
    const std::uint8_t* at(int x, int y) const {
        return rgb.data() + 3 * (std::size_t(y) * std::size_t(width) + std::size_t(x));
    }
};

// The whole X screen through ImageMagick, as binary PPM.
bool capture(const std::string& display, Screen& out) {
    // The process id keeps test processes running at the same time from overwriting each other's
    // capture.
    const std::string file =
        testing::TempDir() + "renderer_window_" + std::to_string(getpid()) + ".ppm";
    const std::string cmd = "import -display " + display + " -window root -depth 8 " + file;
    if (std::system(cmd.c_str()) != 0) return false;
    std::ifstream in(file, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> out.width >> out.height >> maxval;
    // Exactly one whitespace byte separates the header from the pixels. Leaving it in the stream
    // would shift every colour by one byte.
    in.get();
    if (magic != "P6" || maxval != 255 || out.width <= 0 || out.height <= 0) return false;
    out.rgb.resize(std::size_t(out.width) * std::size_t(out.height) * 3);
    in.read(reinterpret_cast<char*>(out.rgb.data()), std::streamsize(out.rgb.size()));
    std::remove(file.c_str());
    // A file shorter than its header promises sets the fail bit in read, so a truncated capture
    // returns false.
    return bool(in);
}

UiCanvas banner_canvas(int w, int h) {
    UiCanvas canvas(w, h);
    canvas.clear();                              // transparent
    canvas.fill_rect(0, 0, 40, 20, 0xFF0000FFu); // opaque red strip at the top left
    return canvas;
}

} // namespace

TEST(GlWindow, PresentsTheFrameWithTheCanvasOnTopAndResizes) {
    Xvfb x;
    ASSERT_FALSE(x.display().empty()) << "Xvfb did not start";
    // Must come before SDL_Init, which connects to the display named in the environment.
    setenv("DISPLAY", x.display().c_str(), 1);
    // SDL unloads the GL driver with the last window; kept loaded, the leak checker can still
    // name the driver's own allocations (suppressed as third-party).
    for (const char* lib : {"libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"})
        dlopen(lib, RTLD_NOW | RTLD_NODELETE);
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Window* window = SDL_CreateWindow("t", 0, 0, 160, 120, SDL_WINDOW_OPENGL);
    ASSERT_NE(window, nullptr) << SDL_GetError();
    int wx = 0, wy = 0;
    // Captures cover the whole root window, so each sample below adds the window's position to its
    // own coordinates.
    SDL_GetWindowPosition(window, &wx, &wy);
    {
        // This inner scope destroys the renderer before the window it draws to.
        D3D11Renderer::Options o;
        o.window = window;
        o.width = 160;
        o.height = 120;
        o.vsync = true;
        std::string error;
        auto r = D3D11Renderer::create(o, &error);
        ASSERT_TRUE(r) << error;

        struct Step {
            int w, h;
        };
        for (const Step s : {Step{160, 120}, Step{220, 150}}) {
            SDL_SetWindowSize(window, s.w, s.h);
            SDL_PumpEvents();
            r->resize(s.w, s.h);
            const UiCanvas canvas = banner_canvas(s.w, s.h);
            for (int frame = 0; frame < 2; ++frame) r->render(Scene{}, Camera{}, &canvas);
            EXPECT_FALSE(r->device_lost());
            Screen screen;
            ASSERT_TRUE(capture(x.display(), screen));
            // (10, 5) lies inside the 40 x 20 strip. A canvas drawn upside down would put the
            // strip at the bottom and fail here.
            const std::uint8_t* top = screen.at(wx + 10, wy + 5);
            EXPECT_GT(top[0], 200) << "canvas strip at the top left, " << s.w;
            EXPECT_LT(top[2], 60);
            // Ten pixels in from the right edge is x = 150 or 210, well past the strip, so the
            // transparent canvas lets the scene show through.
            const std::uint8_t* sky_top = screen.at(wx + s.w - 10, wy + 5);
            const std::uint8_t* sky_low = screen.at(wx + s.w - 10, wy + s.h - 5);
            EXPECT_GT(sky_top[2], sky_top[0] + 40) << "sky where the canvas is clear";
            EXPECT_GT(sky_low[2], 100);
            // Frame size 160 x 120 followed by a canvas of another size: not drawn.
            if (s.w == 220) {
                const UiCanvas small = banner_canvas(100, 100);
                r->render(Scene{}, Camera{}, &small);
                Screen again;
                ASSERT_TRUE(capture(x.display(), again));
                EXPECT_LT(again.at(wx + 10, wy + 5)[0], 200) << "a canvas of another size";
            }
        }
        // Unchanged and empty sizes do nothing.
        r->resize(220, 150);
        // Had the zero width been taken as the new size, the 220 x 150 canvas below would no
        // longer match the frame and its red strip would be missing.
        r->resize(0, 300);
        const UiCanvas canvas = banner_canvas(220, 150);
        r->render(Scene{}, Camera{}, &canvas);
        Screen last;
        ASSERT_TRUE(capture(x.display(), last));
        EXPECT_GT(last.at(wx + 10, wy + 5)[0], 200);
    }
    SDL_DestroyWindow(window);
    SDL_Quit();
}
