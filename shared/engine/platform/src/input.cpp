// The per-frame input snapshot and the action map.
#include "tessaline/platform/input.h"

#include <algorithm>

namespace tessaline::input {

// Copies the window's state after this frame's poll; the clipboard is read only on the
// frame V goes down with Ctrl held, so auto-repeat never pastes again.
InputState capture_input(platform::Window& window) {
    InputState s;
    // Starts past Key::None, whose slot keeps its initial false; the button loop starts at 0
    // because Left is a real button with that value.
    for (int k = 1; k < platform::key_count; ++k) {
        const auto key = static_cast<Key>(k);
        s.keys_down[k] = window.key_down(key);
        s.keys_pressed[k] = window.key_pressed(key);
        s.keys_repeated[k] = window.key_repeated(key);
    }
    for (int b = 0; b < platform::mouse_button_count; ++b) {
        const auto button = static_cast<MouseButton>(b);
        s.mouse_down[b] = window.mouse_down(button);
        s.mouse_pressed[b] = window.mouse_pressed(button);
    }
    s.mouse_x = window.mouse_x();
    s.mouse_y = window.mouse_y();
    s.mouse_dx = window.mouse_dx();
    s.mouse_dy = window.mouse_dy();
    s.wheel = window.wheel();
    s.text = window.text_input();
    // Reads the snapshot, so it must come after the key loop. Pressing Ctrl while V is already
    // held pastes nothing, since V is then down but not pressed.
    if (s.down(Key::Ctrl) && s.pressed(Key::V)) s.paste = window.clipboard_text();
    return s;
}

void ActionMap::bind(const std::string& name, Binding binding) {
    std::vector<Binding>& list = actions_[name];
    // A new name starts with an empty list, so its first binding goes in; a duplicate is dropped
    // and the list keeps its order.
    if (std::find(list.begin(), list.end(), binding) == list.end()) list.push_back(binding);
}

std::size_t ActionMap::unbind(const std::string& name) {
    return actions_.erase(name);
}

bool ActionMap::has(const std::string& name) const {
    return actions_.count(name) != 0;
}

const std::vector<Binding>& ActionMap::bindings(const std::string& name) const {
    // Static, so the reference returned for an unknown name outlives the call; find adds no entry
    // for that name.
    static const std::vector<Binding> none;
    const auto it = actions_.find(name);
    return it == actions_.end() ? none : it->second;
}

bool ActionMap::down(const std::string& name, const InputState& s) const {
    const std::vector<Binding>& list = bindings(name);
    return std::any_of(list.begin(), list.end(), [&](const Binding& b) { return b.down(s); });
}

bool ActionMap::pressed(const std::string& name, const InputState& s) const {
    const std::vector<Binding>& list = bindings(name);
    // Each binding is tested alone: with W held, a fresh press of Up makes MoveForward pressed
    // again though it was already down. An empty list gives false.
    return std::any_of(list.begin(), list.end(), [&](const Binding& b) { return b.pressed(s); });
}

float ActionMap::axis(const std::string& negative, const std::string& positive,
                      const InputState& s) const {
    const float pos = down(positive, s) ? 1.0f : 0.0f;
    const float neg = down(negative, s) ? 1.0f : 0.0f;
    // With the default MoveLeft and MoveRight, holding A gives 0 - 1 = -1, and holding A and D
    // gives 1 - 1 = 0.
    return pos - neg;
}

ActionMap ActionMap::defaults() {
    struct Default {
        const char* action;
        Binding binding;
    };
    // Rows that repeat a name add alternatives: W and Up both end in MoveForward's list.
    const Default table[] = {
        {"MoveForward", Binding::of(Key::W)}, {"MoveForward", Binding::of(Key::Up)},
        {"MoveBack", Binding::of(Key::S)},    {"MoveBack", Binding::of(Key::Down)},
        {"MoveLeft", Binding::of(Key::A)},    {"MoveLeft", Binding::of(Key::Left)},
        {"MoveRight", Binding::of(Key::D)},   {"MoveRight", Binding::of(Key::Right)},
        {"Jump", Binding::of(Key::Space)},    {"Look", Binding::of(MouseButton::Right)},
    };
    ActionMap map;
    for (const Default& d : table) map.bind(d.action, d.binding);
    return map;
}

} // namespace tessaline::input
