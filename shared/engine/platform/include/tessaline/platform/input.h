// input::InputState: one frame's copy of the window's input, with the clipboard pasted on
// Ctrl+V; input::ActionMap: named actions bound to keys and mouse buttons.
#pragma once

#include "tessaline/platform/window.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessaline::input {

using platform::Key;
using platform::MouseButton;

// Each array is indexed by the enum's integer value. A default-made state reads as no input, and
// the Key::None slot stays false after a capture too.
struct InputState {
    std::array<bool, platform::key_count> keys_down{};
    std::array<bool, platform::key_count> keys_pressed{};
    std::array<bool, platform::key_count> keys_repeated{};
    std::array<bool, platform::mouse_button_count> mouse_down{};
    std::array<bool, platform::mouse_button_count> mouse_pressed{};
    float mouse_dx = 0;
    float mouse_dy = 0;
    float wheel = 0;
    float mouse_x = 0;
    float mouse_y = 0;
    std::string text;
    std::string paste; // clipboard text on the frame Ctrl+V went down

    bool down(Key k) const { return keys_down[static_cast<int>(k)]; }
    bool down(MouseButton b) const { return mouse_down[static_cast<int>(b)]; }
    bool pressed(Key k) const { return keys_pressed[static_cast<int>(k)]; }
    bool pressed(MouseButton b) const { return mouse_pressed[static_cast<int>(b)]; }
    bool repeated(Key k) const { return keys_repeated[static_cast<int>(k)]; }
};

// Must follow the same frame's Window::poll_events.
InputState capture_input(platform::Window& window);

// `kind` alone decides which input counts. The factories give the other field a fixed value, so
// two bindings of the same key or button compare equal field by field.
struct Binding {
    std::int32_t kind = 0; // 0 key, 1 mouse button
    Key key = Key::None;
    MouseButton button = MouseButton::Left;

    static Binding of(Key k) { return Binding{0, k, MouseButton::Left}; }
    static Binding of(MouseButton b) { return Binding{1, Key::None, b}; }
    // Any kind but 1 is read as a key; a default Binding asks for Key::None, which capture_input
    // leaves false.
    bool down(const InputState& s) const { return kind == 1 ? s.down(button) : s.down(key); }
    bool pressed(const InputState& s) const {
        return kind == 1 ? s.pressed(button) : s.pressed(key);
    }
    bool operator==(const Binding&) const = default;
};

class ActionMap {
public:
    void bind(const std::string& name, Binding binding);
    std::size_t unbind(const std::string& name);
    bool has(const std::string& name) const;
    // Refers to the stored list, or to a shared empty one for an unbound name. A later bind of the
    // same name shows through the reference; unbind ends its lifetime.
    const std::vector<Binding>& bindings(const std::string& name) const;
    bool down(const std::string& name, const InputState& s) const;
    bool pressed(const std::string& name, const InputState& s) const;
    float axis(const std::string& negative, const std::string& positive,
               const InputState& s) const;
    static ActionMap defaults();

private:
    // No list here is empty: bind fills a list it creates, and unbind removes the whole entry. So
    // has need only look for the name.
    std::unordered_map<std::string, std::vector<Binding>> actions_;
};

} // namespace tessaline::input
