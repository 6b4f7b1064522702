// platform::Window over SDL2, with the rounded region set through the X Shape extension.
//
// The state and its rules are those of the Win32 back end: the same keys, the same per-poll
// flags, no mouse capture, a mouse lock by hiding and re-centring the cursor. SDL delivers
// every window's events through one queue, so a poll routes events meant for another live
// window to that window's own queue, where its next poll takes them.
#include "tessaline/platform/window.h"

#include "window_sdl_shape.h"

#include <SDL.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessaline::platform {

namespace {

constexpr std::int32_t max_window_size = 16384;    // pixels, either side
constexpr std::size_t text_append_limit = 256;     // bytes held before one more append
constexpr std::size_t clipboard_unit_limit = 4096; // UTF-16 units read from the clipboard
constexpr char32_t replacement_char = 0xFFFD;

// Both physical keys of a pair map to the one generic key.
struct KeyMapping {
    SDL_Keycode sym;
    Key key;
};
constexpr KeyMapping key_table[] = {
    {SDLK_w, Key::W},          {SDLK_a, Key::A},
    {SDLK_s, Key::S},          {SDLK_d, Key::D},
    {SDLK_q, Key::Q},          {SDLK_e, Key::E},
    {SDLK_f, Key::F},          {SDLK_r, Key::R},
    {SDLK_SPACE, Key::Space},  {SDLK_LSHIFT, Key::Shift},
    {SDLK_RSHIFT, Key::Shift}, {SDLK_LCTRL, Key::Ctrl},
    {SDLK_RCTRL, Key::Ctrl},   {SDLK_ESCAPE, Key::Escape},
    {SDLK_UP, Key::Up},        {SDLK_DOWN, Key::Down},
    {SDLK_LEFT, Key::Left},    {SDLK_RIGHT, Key::Right},
    {SDLK_RETURN, Key::Enter}, {SDLK_BACKSPACE, Key::Backspace},
    {SDLK_c, Key::C},          {SDLK_v, Key::V},
    {SDLK_x, Key::X},          {SDLK_DELETE, Key::Delete},
    {SDLK_l, Key::L},          {SDLK_z, Key::Z},
    {SDLK_y, Key::Y},          {SDLK_o, Key::O},
    {SDLK_n, Key::N},          {SDLK_1, Key::Digit1},
    {SDLK_2, Key::Digit2},     {SDLK_3, Key::Digit3},
    {SDLK_4, Key::Digit4},
};

// Keypad keys that act as the main keys: Enter always, arrows and Delete with Num Lock off.
struct KeypadMapping {
    SDL_Keycode sym;
    Key key;
    bool only_without_num_lock;
};
constexpr KeypadMapping keypad_table[] = {
    {SDLK_KP_ENTER, Key::Enter, false}, {SDLK_KP_8, Key::Up, true},
    {SDLK_KP_2, Key::Down, true},       {SDLK_KP_4, Key::Left, true},
    {SDLK_KP_6, Key::Right, true},      {SDLK_KP_PERIOD, Key::Delete, true},
};

Key key_from_sdl(const SDL_Keysym& ks) {
    for (const KeyMapping& m : key_table)
        if (m.sym == ks.sym) return m.key;
    const bool num_lock = (ks.mod & KMOD_NUM) != 0;
    for (const KeypadMapping& m : keypad_table)
        if (m.sym == ks.sym && !(m.only_without_num_lock && num_lock)) return m.key;
    return Key::None;
}

struct ButtonMapping {
    Uint8 sdl;
    MouseButton button;
};
constexpr ButtonMapping button_table[] = {
    {SDL_BUTTON_LEFT, MouseButton::Left},
    {SDL_BUTTON_RIGHT, MouseButton::Right},
    {SDL_BUTTON_MIDDLE, MouseButton::Middle},
};

// Decodes one code point at s[i], advancing i; a malformed sequence gives U+FFFD and skips
// one byte, as the platform's text conversion does.
char32_t next_code_point(const std::string& s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const int extra = b0 >= 0xC2 && b0 < 0xE0   ? 1
                      : b0 >= 0xE0 && b0 < 0xF0 ? 2
                      : b0 >= 0xF0 && b0 < 0xF5 ? 3
                                                : 0;
    char32_t cp = b0 & (0x3F >> extra);
    bool ok = extra > 0 && i + extra < s.size();
    for (int k = 1; ok && k <= extra; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        ok = (b & 0xC0) == 0x80;
        cp = (cp << 6) | (b & 0x3F);
    }
    constexpr char32_t min_of_length[] = {0, 0x80, 0x800, 0x10000};
    if (!ok || cp < min_of_length[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return replacement_char;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Valid UTF-8, malformed sequences replaced: what the platform makes of outside text.
std::string sanitized_utf8(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) append_utf8(out, next_code_point(s, i));
    return out;
}

// SDL video, once per process; the outcome (empty on success) is kept for every later call.
// Without an explicit SDL_VIDEODRIVER only real displays are tried: SDL would otherwise
// fall back to an invisible off-screen driver.
const std::string& video_init_error() {
    static std::once_flag once;
    static std::string error;
    std::call_once(once, [] {
        SDL_SetHint(SDL_HINT_MOUSE_AUTO_CAPTURE, "0");       // a release outside is not ours
        SDL_SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1"); // the focusing click counts
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");       // Ctrl+C stays the program's
        SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");  // a plain window does not block it
        const char* forced = std::getenv("SDL_VIDEODRIVER");
        if (forced && *forced) {
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0)
                error = std::string("no display: ") + SDL_GetError();
            return;
        }
        std::string first_error;
        for (const char* driver : {"x11", "wayland"}) {
            SDL_SetHint(SDL_HINT_VIDEODRIVER, driver);
            if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return;
            if (first_error.empty()) first_error = SDL_GetError();
        }
        error = "no display: " + first_error;
    });
    return error;
}

Uint32 event_window_id(const SDL_Event& e) {
    switch (e.type) {
    case SDL_WINDOWEVENT:
        return e.window.windowID;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        return e.key.windowID;
    case SDL_TEXTINPUT:
        return e.text.windowID;
    case SDL_MOUSEMOTION:
        return e.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        return e.button.windowID;
    case SDL_MOUSEWHEEL:
        return e.wheel.windowID;
    default:
        return 0;
    }
}

} // namespace

struct Window::Impl {
    SDL_Window* window = nullptr;
    bool close_requested = false;
    std::int32_t width = 0, height = 0;
    bool resized = false;
    bool minimized = false;
    bool keys_down[key_count] = {};
    bool keys_previous[key_count] = {};
    bool keys_repeated[key_count] = {};
    bool mouse_down[mouse_button_count] = {};
    bool mouse_previous[mouse_button_count] = {};
    float mouse_x = 0, mouse_y = 0;
    float mouse_dx = 0, mouse_dy = 0;
    float wheel = 0;
    std::string text;
    bool mouse_locked = false;
    bool has_previous_position = false;
    float previous_x = 0, previous_y = 0;
    bool cursor_hidden = false;
    std::int32_t drag_x = 0, drag_y = 0, drag_width = 0, drag_height = 0;
    // SDL side: the id events carry, a size change not yet reported by a poll, the
    // modifiers of the last key-down, and events that another window's poll took from the
    // queue for this one.
    Uint32 window_id = 0;
    bool size_changed = false;
    Uint16 key_down_mod = 0;
    std::vector<SDL_Event> pending;

    void handle_event(const SDL_Event& e);
    void handle_window_event(const SDL_WindowEvent& e);
    void add_text(const char* utf8);
    bool in_client(std::int32_t x, std::int32_t y) const {
        return x >= 0 && y >= 0 && x < width && y < height;
    }
    bool in_drag_region(std::int32_t x, std::int32_t y) const {
        // 64-bit sums: any region the caller gives is valid, however large.
        return drag_width > 0 && drag_height > 0 && x >= drag_x &&
               x < std::int64_t{drag_x} + drag_width && y >= drag_y &&
               y < std::int64_t{drag_y} + drag_height;
    }
    void lock_mouse();
    void release_mouse();
};

namespace {

// Live windows, for routing queued events; touched only on the windows' thread.
std::vector<Window::Impl*>& live_windows() {
    static std::vector<Window::Impl*> windows;
    return windows;
}

Window::Impl* window_for_id(Uint32 id) {
    for (Window::Impl* w : live_windows())
        if (w->window_id == id) return w;
    return nullptr;
}

SDL_HitTestResult SDLCALL hit_test(SDL_Window*, const SDL_Point* p, void* data) {
    const auto* impl = static_cast<const Window::Impl*>(data);
    return impl->in_drag_region(p->x, p->y) ? SDL_HITTEST_DRAGGABLE : SDL_HITTEST_NORMAL;
}

} // namespace

void Window::Impl::handle_window_event(const SDL_WindowEvent& e) {
    switch (e.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED:
        if (e.data1 < 1 || e.data2 < 1) break;
        if (e.data1 != width || e.data2 != height) size_changed = true;
        width = e.data1;
        height = e.data2;
        break;
    case SDL_WINDOWEVENT_MINIMIZED:
        minimized = true;
        break;
    case SDL_WINDOWEVENT_RESTORED:
    case SDL_WINDOWEVENT_MAXIMIZED:
        minimized = false;
        break;
    case SDL_WINDOWEVENT_FOCUS_LOST:
        std::fill(std::begin(keys_down), std::end(keys_down), false);
        std::fill(std::begin(mouse_down), std::end(mouse_down), false);
        release_mouse();
        break;
    case SDL_WINDOWEVENT_CLOSE:
        close_requested = true;
        break;
    default:
        break;
    }
}

// Typed text: control characters dropped; appended while the text holds at most 256 bytes.
void Window::Impl::add_text(const char* utf8) {
    const std::string s(utf8);
    for (std::size_t i = 0; i < s.size();) {
        const char32_t cp = next_code_point(s, i);
        if (cp < 32 || cp == 127) continue;
        if (text.size() <= text_append_limit) append_utf8(text, cp);
    }
}

// Applies one event. Pointer events that an uncaptured native window would not get (outside
// the client area, or over the drag strip, which is caption) are dropped.
void Window::Impl::handle_event(const SDL_Event& e) {
    switch (e.type) {
    case SDL_WINDOWEVENT:
        handle_window_event(e.window);
        break;
    case SDL_KEYDOWN: {
        key_down_mod = e.key.keysym.mod;
        const Key k = key_from_sdl(e.key.keysym);
        if (k != Key::None) {
            keys_down[static_cast<int>(k)] = true;
            keys_repeated[static_cast<int>(k)] = true;
        }
        if (e.key.keysym.sym == SDLK_F4 && (e.key.keysym.mod & KMOD_ALT)) close_requested = true;
        break;
    }
    case SDL_KEYUP: {
        const Key k = key_from_sdl(e.key.keysym);
        if (k != Key::None) keys_down[static_cast<int>(k)] = false;
        break;
    }
    case SDL_TEXTINPUT:
        // Alt without Ctrl makes system characters, which are not typed text (Ctrl+Alt is AltGr).
        if ((key_down_mod & KMOD_ALT) && !(key_down_mod & KMOD_CTRL)) break;
        add_text(e.text.text);
        break;
    case SDL_MOUSEMOTION:
        if (!in_client(e.motion.x, e.motion.y) || in_drag_region(e.motion.x, e.motion.y)) break;
        mouse_x = static_cast<float>(e.motion.x);
        mouse_y = static_cast<float>(e.motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        if (!in_client(e.button.x, e.button.y) || in_drag_region(e.button.x, e.button.y)) break;
        for (const ButtonMapping& m : button_table)
            if (m.sdl == e.button.button)
                mouse_down[static_cast<int>(m.button)] = e.type == SDL_MOUSEBUTTONDOWN;
        break;
    case SDL_MOUSEWHEEL: {
        const float notches = e.wheel.preciseY;
        wheel += e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -notches : notches;
        break;
    }
    default:
        break;
    }
}

void Window::Impl::lock_mouse() {
    if (mouse_locked) return;
    mouse_locked = true;
    has_previous_position = false; // the warp is no motion of the user's
    if (!cursor_hidden) {
        SDL_ShowCursor(SDL_DISABLE);
        cursor_hidden = true;
    }
    if (window) SDL_WarpMouseInWindow(window, width / 2, height / 2);
}

void Window::Impl::release_mouse() {
    if (!mouse_locked) return;
    mouse_locked = false;
    has_previous_position = false; // else the first poll reports centre minus old position
    if (cursor_hidden) {
        SDL_ShowCursor(SDL_ENABLE);
        cursor_hidden = false;
    }
}

// Checks the size, starts SDL video, opens the window hidden, gives it its region and
// position, then shows it as asked.
std::unique_ptr<Window> Window::create(const WindowDesc& desc, std::string* error) {
    auto fail = [&](const std::string& text) {
        if (error) *error = text;
        return std::unique_ptr<Window>();
    };
    if (desc.width < 1 || desc.width > max_window_size || desc.height < 1 ||
        desc.height > max_window_size)
        return fail("invalid window size");
    if (const std::string& e = video_init_error(); !e.empty()) return fail(e);

    auto impl = std::make_unique<Impl>();
    impl->width = desc.width;
    impl->height = desc.height;

    int x = SDL_WINDOWPOS_UNDEFINED, y = SDL_WINDOWPOS_UNDEFINED;
    SDL_Rect area;
    if (desc.centered && SDL_GetDisplayUsableBounds(0, &area) == 0) {
        x = area.x + (area.w - desc.width) / 2;
        y = area.y + (area.h - desc.height) / 2;
    }
    // The X visual is chosen here: ask for one a renderer can use (RGB8, depth and stencil).
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 24);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
    if (desc.borderless)
        flags |= SDL_WINDOW_BORDERLESS;
    else if (desc.resizable)
        flags |= SDL_WINDOW_RESIZABLE;
    impl->window =
        SDL_CreateWindow(sanitized_utf8(desc.title).c_str(), x, y, desc.width, desc.height, flags);
    if (!impl->window) return fail("CreateWindow failed");
    impl->window_id = SDL_GetWindowID(impl->window);
    SDL_SetWindowHitTest(impl->window, hit_test, impl.get());
    if (desc.borderless && desc.corner_radius > 0)
        set_rounded_shape(impl->window, desc.width, desc.height, desc.corner_radius);
    SDL_StartTextInput();

    Impl* raw = impl.get();
    live_windows().push_back(raw);
    auto window = std::make_unique<Window>(std::move(impl));
    if (desc.visible) {
        if (desc.maximized && desc.resizable) SDL_MaximizeWindow(raw->window);
        SDL_ShowWindow(raw->window);
        int w = 0, h = 0;
        SDL_GetWindowSize(raw->window, &w, &h);
        if (w > 0 && h > 0 && (w != raw->width || h != raw->height)) {
            raw->width = w;
            raw->height = h;
            raw->size_changed = true;
        }
    }
    return window;
}

Window::Window(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Window::~Window() {
    if (!impl_) return;
    impl_->release_mouse();
    auto& live = live_windows();
    live.erase(std::remove(live.begin(), live.end(), impl_.get()), live.end());
    if (impl_->window) {
        SDL_SetWindowHitTest(impl_->window, nullptr, nullptr);
        SDL_DestroyWindow(impl_->window);
    }
}

// Starts a new poll's state, applies this window's queued events, then the motion: from the
// re-centred cursor while locked and focused, else from the previous known position.
bool Window::poll_events() {
    Impl& s = *impl_;
    std::copy(std::begin(s.keys_down), std::end(s.keys_down), std::begin(s.keys_previous));
    std::copy(std::begin(s.mouse_down), std::end(s.mouse_down), std::begin(s.mouse_previous));
    s.resized = false;
    s.mouse_dx = s.mouse_dy = s.wheel = 0;
    s.text.clear();
    std::fill(std::begin(s.keys_repeated), std::end(s.keys_repeated), false);

    std::vector<SDL_Event> pending;
    pending.swap(s.pending);
    for (const SDL_Event& e : pending) s.handle_event(e);
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        const Uint32 id = event_window_id(e);
        if (id == 0) continue;
        if (id == s.window_id)
            s.handle_event(e);
        else if (Impl* other = window_for_id(id))
            other->pending.push_back(e);
    }
    s.resized = s.size_changed;
    s.size_changed = false;

    const bool focused = s.window && (SDL_GetWindowFlags(s.window) & SDL_WINDOW_INPUT_FOCUS);
    if (s.mouse_locked && focused) {
        int gx = 0, gy = 0, wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(s.window, &wx, &wy);
        const int cx = s.width / 2, cy = s.height / 2;
        s.mouse_dx = static_cast<float>(gx - (wx + cx));
        s.mouse_dy = static_cast<float>(gy - (wy + cy));
        SDL_WarpMouseInWindow(s.window, cx, cy);
    } else {
        if (s.has_previous_position) {
            s.mouse_dx = s.mouse_x - s.previous_x;
            s.mouse_dy = s.mouse_y - s.previous_y;
        }
        s.previous_x = s.mouse_x;
        s.previous_y = s.mouse_y;
        s.has_previous_position = true;
    }
    return !s.close_requested;
}

bool Window::close_requested() const {
    return impl_->close_requested;
}

void Window::cancel_close() {
    impl_->close_requested = false;
}

void Window::show() {
    if (impl_->window) SDL_ShowWindow(impl_->window);
}

void Window::set_title(const std::string& utf8) {
    if (impl_->window) SDL_SetWindowTitle(impl_->window, sanitized_utf8(utf8).c_str());
}

void Window::set_drag_region(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h) {
    impl_->drag_x = x;
    impl_->drag_y = y;
    impl_->drag_width = w;
    impl_->drag_height = h;
}

std::int32_t Window::width() const {
    return impl_->width;
}
std::int32_t Window::height() const {
    return impl_->height;
}
bool Window::was_resized() const {
    return impl_->resized;
}
bool Window::minimized() const {
    return impl_->minimized;
}
void* Window::native_handle() const {
    return impl_->window;
}

bool Window::key_down(Key key) const {
    return impl_->keys_down[static_cast<int>(key)];
}
bool Window::key_pressed(Key key) const {
    const int k = static_cast<int>(key);
    return impl_->keys_down[k] && !impl_->keys_previous[k];
}
bool Window::key_repeated(Key key) const {
    return impl_->keys_repeated[static_cast<int>(key)] || key_pressed(key);
}
bool Window::mouse_down(MouseButton button) const {
    return impl_->mouse_down[static_cast<int>(button)];
}
bool Window::mouse_pressed(MouseButton button) const {
    const int b = static_cast<int>(button);
    return impl_->mouse_down[b] && !impl_->mouse_previous[b];
}
float Window::mouse_x() const {
    return impl_->mouse_x;
}
float Window::mouse_y() const {
    return impl_->mouse_y;
}
float Window::mouse_dx() const {
    return impl_->mouse_dx;
}
float Window::mouse_dy() const {
    return impl_->mouse_dy;
}
float Window::wheel() const {
    return impl_->wheel;
}
const std::string& Window::text_input() const {
    return impl_->text;
}

// At most 4096 UTF-16 units of the clipboard's text; a surrogate pair cut by the limit
// leaves its high half, which converts to U+FFFD.
std::string Window::clipboard_text() const {
    char* raw = SDL_GetClipboardText();
    if (!raw) return {};
    const std::string s(raw);
    SDL_free(raw);
    std::string out;
    std::size_t units = 0;
    for (std::size_t i = 0; i < s.size() && units < clipboard_unit_limit;) {
        const char32_t cp = next_code_point(s, i);
        const std::size_t n = cp >= 0x10000 ? 2 : 1;
        if (units + n > clipboard_unit_limit) {
            append_utf8(out, replacement_char);
            break;
        }
        append_utf8(out, cp);
        units += n;
    }
    return out;
}

void Window::set_clipboard_text(const std::string& utf8) {
    SDL_SetClipboardText(sanitized_utf8(utf8).c_str());
}

void Window::set_mouse_locked(bool locked) {
    if (locked)
        impl_->lock_mouse();
    else
        impl_->release_mouse();
}

bool Window::mouse_locked() const {
    return impl_->mouse_locked;
}

} // namespace tessaline::platform
