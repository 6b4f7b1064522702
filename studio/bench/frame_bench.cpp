// Whole editor frames at 1500 x 900 on a real window (a private Xvfb when there is no
// display), with 1,000 / 10,000 / 100,000 parts, split into the frame's stages: input,
// layout (with popup input and canvas sizing), canvas clear with viewport input, panels (every
// drawing), scene build, and render with presentation. A part is selected and the
// mouse rests on the Move gizmo, so hover testing, the selection box and the gizmo run
// every frame. Prints the median of each stage and of whole Studio::frame calls.
#include "studio.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tessaline;
using namespace tessaline::studio;

namespace {

constexpr int width = 1500, height = 900;
constexpr int warm_up_frames = 5;

using Clock = std::chrono::steady_clock;
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// A private X server for runs without a display; its pid, or -1.
pid_t start_xvfb() {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        int quiet = open("/dev/null", O_WRONLY); // its notes on display numbers in use
        if (quiet >= 0) dup2(quiet, 2);
        std::string fd = std::to_string(fds[1]);
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24",
               "-nolisten", "tcp", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    if (number.empty()) return -1;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return pid;
}

// n parts in a square grid on the baseplate, in front of the default camera.
void fill_place(DataModel& place, int n) {
    auto workspace = place.get_service<Workspace>();
    const int side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n))));
    for (int i = 0; i < n; ++i) {
        auto part = create_instance<Part>();
        float x = static_cast<float>(i % side) - side * 0.5f;
        float z = static_cast<float>(i / side) - side * 0.5f;
        part->set_cframe(CFrame({x * 3, 0.5f + static_cast<float>(i % 3), z * 3}, Quat()));
        part->set_size({2, 1, 2});
        part->set_color({0.3f + 0.1f * static_cast<float>(i % 5), 0.5f, 0.4f});
        part->set_anchored(true);
        part->set_parent(workspace.get());
    }
}

struct Stages {
    std::vector<double> input, layout, viewport, panels, explorer, scene, render, total, frame;
};

bool run(int parts, int frames) {
    Studio s;
    platform::WindowDesc desc;
    desc.title = "Tessaline Studio";
    desc.width = width;
    desc.height = height;
    std::string error;
    s.window_ = platform::Window::create(desc, &error);
    if (!s.window_) {
        std::fprintf(stderr, "window: %s\n", error.c_str());
        return false;
    }
    render::D3D11Renderer::Options options;
    options.window = s.window_->native_handle();
    options.width = s.window_->width();
    options.height = s.window_->height();
    s.renderer_ = render::D3D11Renderer::create(options, &error);
    if (!s.renderer_) {
        std::fprintf(stderr, "renderer: %s\n", error.c_str());
        return false;
    }
    s.font_ = render::Font::load("Inter-Regular.ttf", {TESSALINE_INTER_DIR});
    s.bold_font_ = render::Font::load("Inter-Bold.ttf", {TESSALINE_INTER_DIR});
    if (!s.font_ || !s.bold_font_) {
        std::fputs("fonts not found\n", stderr);
        return false;
    }
    s.asset_roots_.push_back(TESSALINE_DEV_ASSETS_DIR);
    s.place_ = make_new_place();
    s.expanded_.insert(s.place_.get());
    s.expanded_.insert(s.place_->get_service<Workspace>().get());
    fill_place(*s.place_, parts);
    s.window_->poll_events();

    // Select the part nearest the middle of the grid; park the mouse on its +X arrow.
    auto workspace = s.place_->get_service<Workspace>();
    s.selection_ = workspace->children()[1 + parts / 2];
    s.headless_ = std::make_unique<Studio::Headless>();
    s.headless_->width = s.window_->width();
    s.headless_->height = s.window_->height();
    s.update_layout();
    Vec3 start, tip, head;
    s.arrow_points(0, 1, start, tip, head);
    float mx = 0, my = 0;
    s.world_to_screen((start + tip) * 0.5f, mx, my);
    s.headless_->input.mouse_x = mx;
    s.headless_->input.mouse_y = my;

    const float dt = 1.0f / 60;
    Stages st;
    for (int f = 0; f < warm_up_frames + frames; ++f) {
        const bool keep = f >= warm_up_frames;
        // The frame's own steps, timed one by one (the test-run and shortcut steps have
        // nothing to do here).
        auto t = Clock::now(), t0 = t;
        s.window_->poll_events();
        input::InputState captured = input::capture_input(*s.window_);
        s.input_ = s.headless_->input;
        s.input_.text = captured.text;
        double input_ms = ms_since(t);
        t = Clock::now();
        s.update_layout();
        s.update_insert_menu();
        if (s.canvas_.width() != s.width_ || s.canvas_.height() != s.height_)
            s.canvas_.resize(s.width_, s.height_);
        double layout_ms = ms_since(t);
        t = Clock::now();
        s.canvas_.clear();
        s.update_edit();
        s.update_viewport(dt);
        double viewport_ms = ms_since(t);
        t = Clock::now();
        s.draw_selection_box();
        s.draw_gizmo();
        s.draw_viewport_frame();
        s.draw_toolbar();
        s.draw_document_tab();
        auto te = Clock::now();
        s.draw_explorer();
        double explorer_ms = ms_since(te);
        s.draw_properties();
        s.draw_insert_menu();
        double panels_ms = ms_since(t);
        t = Clock::now();
        render::Scene scene = render::build_scene(*s.active_place());
        double scene_ms = ms_since(t);
        t = Clock::now();
        s.renderer_->render(scene, s.camera(), &s.canvas_);
        double render_ms = ms_since(t);
        double total_ms = ms_since(t0);

        // The same frame as the program runs it.
        t = Clock::now();
        s.window_->poll_events();
        s.frame(dt);
        double frame_ms = ms_since(t);
        if (!keep) continue;
        st.input.push_back(input_ms);
        st.layout.push_back(layout_ms);
        st.viewport.push_back(viewport_ms);
        st.panels.push_back(panels_ms);
        st.explorer.push_back(explorer_ms);
        st.scene.push_back(scene_ms);
        st.render.push_back(render_ms);
        st.total.push_back(total_ms);
        st.frame.push_back(frame_ms);
    }
    std::printf("%7d parts | input %6.3f  layout %6.3f  clear+viewport %6.3f  panels %6.3f (explorer "
                "%6.3f)  scene %7.3f  render+present %8.3f | staged %8.3f  frame() %8.3f ms "
                "(median of %d)\n",
                parts, median(st.input), median(st.layout), median(st.viewport), median(st.panels),
                median(st.explorer), median(st.scene), median(st.render), median(st.total),
                median(st.frame), frames);
    std::fflush(stdout);
    return true;
}

// The byte-at-a-time shortening the eliding replaces: one measurement per removed byte.
std::string elide_by_removal(const Studio& s, std::string_view text, float size, float max) {
    if (s.text_width(text, size, false) <= max) return std::string(text);
    std::string t(text);
    while (!t.empty() && s.text_width(t + "...", size, false) > max) t.pop_back();
    return t + "...";
}

// Eliding a long print line into the status line's width, against the removal it replaces.
void elide_timing() {
    Studio s;
    s.font_ = render::Font::load("Inter-Regular.ttf", {TESSALINE_INTER_DIR});
    if (!s.font_) return;
    for (std::size_t bytes : {2000u, 20000u}) {
        std::string text;
        while (text.size() < bytes) text += "print line with some words and numbers 12345 ";
        text.resize(bytes);
        auto t = Clock::now();
        std::string fast = s.elide(text, 10.7f, 900, false);
        double fast_ms = ms_since(t);
        double slow_ms = -1;
        if (bytes <= 2000) {
            t = Clock::now();
            std::string slow = elide_by_removal(s, text, 10.7f, 900);
            slow_ms = ms_since(t);
            if (slow != fast) std::printf("elide: results differ\n");
        }
        std::printf("elide %6zu bytes to 900 px: %8.3f ms", bytes, fast_ms);
        if (slow_ms >= 0) std::printf("  (byte removal: %8.3f ms)", slow_ms);
        std::printf("\n");
    }
}

} // namespace

int main() {
    elide_timing();
    pid_t xvfb = -1;
    if (!std::getenv("DISPLAY")) {
        xvfb = start_xvfb();
        if (xvfb < 0) {
            std::fputs("no display and Xvfb could not be started\n", stderr);
            return 1;
        }
    }
    std::printf("editor frame at %dx%d on a window of %s\n", width, height,
                xvfb > 0 ? "a private Xvfb" : "the current display");
    bool ok = run(1000, 40) && run(10000, 30) && run(100000, 10);
    if (xvfb > 0) {
        kill(xvfb, SIGTERM);
        waitpid(xvfb, nullptr, 0);
    }
    return ok ? 0 : 1;
}
