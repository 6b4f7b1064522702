/*
 * Drives the card until it asks to quit or the window closes. Each pass samples the clock and the
 * input, lets the card act and draw into the canvas, then hands that canvas to the renderer along
 * with the ripples. The worker is joined after the loop, before the program arranges for its own
 * temporary copy to be deleted.
 */
#include "run_ui.h"

#include "card_ui.h"
#include "install_layout.h"
#include "startup.h"
#include "system.h"

#include "tessaline/platform/window.h"
#include "tessaline/render/font.h"
#include "tessaline/render/renderer.h"
#include "tessaline/render/ui_canvas.h"

#include <chrono>
#include <thread>

namespace tessaline::uninstaller {

namespace {

// Frames are paced instead of spinning: the card changes slowly and the removal needs no
// core of its own from the card.
constexpr std::chrono::milliseconds min_frame_period{16};

} // namespace

bool open_window(std::unique_ptr<platform::Window>& window,
                 std::unique_ptr<render::D3D11Renderer>& renderer, std::string* error) {
    platform::WindowDesc desc;
    desc.title = product_title;
    desc.width = card_width;
    desc.height = card_height;
    desc.resizable = false;
    desc.borderless = true;
    desc.centered = true;
    desc.corner_radius = card_corner_radius;
    window = platform::Window::create(desc, error);
    if (!window) return false;
    render::D3D11Renderer::Options options;
    options.window = window->native_handle();
    options.width = card_width;
    options.height = card_height;
    renderer = render::D3D11Renderer::create(options, error);
    if (!renderer) return false;
    // A borderless window has no title bar, so this strip is what the user drags it by; CardUi
    // starts no ripples from presses there.
    window->set_drag_region(0, 0, drag_strip_width, drag_strip_height);
    return true;
}

int run_ui(const std::filesystem::path& install_folder, const std::filesystem::path& own_path) {
    using Clock = std::chrono::steady_clock;
    // Set before open_window, which reads it for the window's title.
    product_title = std::string(product_name);

    std::unique_ptr<platform::Window> window;
    std::unique_ptr<render::D3D11Renderer> renderer;
    std::string error; // the factories' reason is not shown
    if (!open_window(window, renderer, &error)) {
        show_error(window_failure_text);
        return 1;
    }
    // The fonts are loaded before the card exists, because the removal deletes this folder.
    const std::vector<std::string> font_folders{(install_folder / "fonts").string()};
    std::shared_ptr<render::Font> bold = render::Font::load("Inter-Bold.ttf", font_folders);
    std::shared_ptr<render::Font> regular =
        bold ? render::Font::load("Inter-Regular.ttf", font_folders) : nullptr;
    if (!bold || !regular) {
        show_error(fonts_failure_text);
        return 1;
    }

    render::UiCanvas canvas(card_width, card_height);
    const Clock::time_point start = Clock::now();
    Clock::time_point last = start;
    CardUi card(install_folder);
    while (window->poll_events() && !card.quit()) {
        const Clock::time_point now = Clock::now();
        FrameInput in;
        in.elapsed = std::chrono::duration<float>(now - last).count();
        in.time = std::chrono::duration<float>(now - start).count();
        last = now;
        in.mouse_x = window->mouse_x();
        in.mouse_y = window->mouse_y();
        in.pressed = window->mouse_pressed(platform::MouseButton::Left);
        in.escape = window->key_pressed(platform::Key::Escape);
        card.frame(in, canvas, *bold, *regular);
        // Follows frame, which may have just added a ripple to draw.
        card.ripples().draw(*renderer, in.time, canvas);
        // Measured from the frame's start: 5 ms of work leaves 11 ms of sleep, and work past 16 ms
        // leaves none.
        std::this_thread::sleep_until(now + min_frame_period);
    }
    // Closed during the removal: the window stays as it is until the worker is done.
    card.join_worker();
    // An uninstaller started in the run form from its install folder is not a temporary copy, so
    // no deletion is scheduled for it here.
    if (is_temporary_copy(own_path)) schedule_self_delete(own_path);
    return 0;
}

} // namespace tessaline::uninstaller
