// tessaline_studio: creates the window, the renderer and the fonts, sets the asset roots and
// the new place, then runs one editor frame per pass of the window's event pump. Takes no
// arguments and reads no configuration; start-up failures go to standard error.
#include "studio.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <climits>
#include <unistd.h>
#endif

using namespace tessaline;
using namespace tessaline::studio;

namespace {

constexpr double max_frame_time = 0.1;                          // seconds
constexpr auto minimized_sleep = std::chrono::milliseconds(50); // between event pumps

#ifdef _WIN32
constexpr char separator = '\\';
#else
constexpr char separator = '/';
#endif

// The full path of this program's file, or empty when the system does not tell.
std::string own_path() {
#ifdef _WIN32
    char buffer[MAX_PATH];
    DWORD n = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::string(buffer, n) : std::string();
#else
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer);
    return n > 0 && n < static_cast<ssize_t>(sizeof buffer) ? std::string(buffer, n)
                                                            : std::string();
#endif
}

std::string folder_of(const std::string& path) {
    std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

} // namespace

int main() {
    Studio studio;

    platform::WindowDesc desc;
    desc.title = "Tessaline Studio";
    desc.width = 1500;
    desc.height = 900;
    desc.maximized = true;
    std::string error;
    studio.window_ = platform::Window::create(desc, &error);
    if (!studio.window_) {
        std::fprintf(stderr, "window: %s\n", error.c_str());
        return 1;
    }

    render::D3D11Renderer::Options options;
    options.window = studio.window_->native_handle();
    options.width = studio.window_->width();
    options.height = studio.window_->height();
    options.vsync = true;
    studio.renderer_ = render::D3D11Renderer::create(options, &error);
    if (!studio.renderer_) {
        std::fprintf(stderr, "renderer: %s\n", error.c_str());
        return 1;
    }

    const std::vector<std::string> font_folders{TESSALINE_INTER_DIR};
    studio.font_ = render::Font::load("Inter-Regular.ttf", font_folders);
    studio.bold_font_ = render::Font::load("Inter-Bold.ttf", font_folders);
    if (!studio.font_ || !studio.bold_font_) {
        std::fputs("fonts not found\n", stderr);
        return 1;
    }

    std::string self = own_path();
    if (!self.empty())
        studio.asset_roots_.push_back(folder_of(self) + separator + "assets" + separator +
                                      "studio");
    studio.asset_roots_.push_back(TESSALINE_DEV_ASSETS_DIR);

    studio.place_ = make_new_place();
    studio.expanded_.insert(studio.place_.get());
    studio.expanded_.insert(studio.place_->get_service<Workspace>().get());

    double last = now_seconds();
    for (;;) {
        if (!studio.window_->poll_events()) {
            if (studio.confirm_close()) break;
            studio.window_->cancel_close(); // the user kept the document open
            continue;
        }
        if (studio.window_->minimized()) {
            std::this_thread::sleep_for(minimized_sleep);
            continue;
        }
        double now = now_seconds();
        float dt = static_cast<float>(std::min(max_frame_time, now - last));
        last = now;
        studio.frame(dt);
    }
    return 0;
}
