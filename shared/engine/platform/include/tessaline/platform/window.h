// platform::Window: the program's one native window and this frame's keyboard, mouse and
// typed-text state. poll_events pumps the native events; the queries then describe the
// state after that pump. One back end per platform (window_win32.cpp, window_sdl.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tessaline::platform {

struct WindowDesc {
    std::string title = "Tessaline";
    std::int32_t width = 1280;  // client size, 1 to 16384
    std::int32_t height = 720;
    bool resizable = true;
    bool visible = true;
    bool maximized = false;     // only together with resizable
    bool borderless = false;
    bool centered = false;      // in the desktop's work area
    std::int32_t corner_radius = 0; // rounded region of a borderless window, pixels
};

// Values 1 to 31 index the key arrays; every other key is None and ignored.
enum class Key : std::uint8_t {
    None = 0, W, A, S, D, Q, E, F, R, Space, Shift, Ctrl, Escape, Up, Down, Left, Right,
    Enter, Backspace, C, V, X, Delete, L, Z, Y, O, N, Digit1, Digit2, Digit3, Digit4,
};
inline constexpr int key_count = 32;

enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };
inline constexpr int mouse_button_count = 3;

class Window {
public:
    struct Impl;

    // Empty on failure; `error`, when given, receives the reason.
    static std::unique_ptr<Window> create(const WindowDesc& desc, std::string* error = nullptr);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Pumps every queued event; false once a close was requested.
    bool poll_events();
    bool close_requested() const;
    // Withdraws a close request: the user chose to keep the window (unsaved changes).
    void cancel_close();
    void show();
    void set_title(const std::string& utf8);
    // Client-pixel strip that drags the window like a title bar; inactive while w or h is 0.
    void set_drag_region(std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h);

    std::int32_t width() const;
    std::int32_t height() const;
    bool was_resized() const; // the client size changed since the last poll that reported it
    bool minimized() const;
    // HWND on Windows, SDL_Window* on Linux: for the renderer and the file dialogs.
    void* native_handle() const;

    bool key_down(Key key) const;
    bool key_pressed(Key key) const;  // down now and not at the previous poll
    bool key_repeated(Key key) const; // a key-down (first or auto-repeat) this poll, or pressed
    bool mouse_down(MouseButton button) const;
    bool mouse_pressed(MouseButton button) const;
    float mouse_x() const;
    float mouse_y() const;
    float mouse_dx() const;
    float mouse_dy() const;
    float wheel() const; // notches this poll
    const std::string& text_input() const;

    std::string clipboard_text() const; // at most 4096 UTF-16 units; empty on any failure
    void set_clipboard_text(const std::string& utf8);
    void set_mouse_locked(bool locked);
    bool mouse_locked() const;

    explicit Window(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tessaline::platform
