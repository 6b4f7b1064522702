// Action map: bindings, lookups, axes and the default set.
#include "tessaline/platform/input.h"

#include <gtest/gtest.h>

namespace {

using tessaline::input::ActionMap;
using tessaline::input::Binding;
using tessaline::input::InputState;
using tessaline::platform::Key;
using tessaline::platform::MouseButton;

// Checks the action map against hand-built InputState values, so no window or real input is
// needed. Tests set single entries of the key and button arrays, through this helper or directly,
// and ask a Binding or an ActionMap what it makes of them. The down and pressed arrays are
// independent here: a key can be pressed without being down, which shows which array a query
// reads.
InputState with_keys_down(std::initializer_list<Key> keys) {
    InputState s;
    for (Key k : keys) s.keys_down[static_cast<int>(k)] = true;
    return s;
}

TEST(InputState, DefaultIsAllClear) {
    const InputState s;
    for (int k = 0; k < tessaline::platform::key_count; ++k) {
        // The streamed index names the entry that failed.
        EXPECT_FALSE(s.keys_down[k] || s.keys_pressed[k] || s.keys_repeated[k]) << k;
    }
    for (int b = 0; b < tessaline::platform::mouse_button_count; ++b) {
        EXPECT_FALSE(s.mouse_down[b] || s.mouse_pressed[b]) << b;
    }
    EXPECT_EQ(s.mouse_dx, 0.0f);
    EXPECT_EQ(s.mouse_dy, 0.0f);
    EXPECT_EQ(s.wheel, 0.0f);
    EXPECT_EQ(s.mouse_x, 0.0f);
    EXPECT_EQ(s.mouse_y, 0.0f);
    EXPECT_TRUE(s.text.empty());
    EXPECT_TRUE(s.paste.empty());
}

TEST(Binding, KindSelectsKeyOrButtonAndUnusedFieldIsZero) {
    const Binding key = Binding::of(Key::Space);
    const Binding button = Binding::of(MouseButton::Middle);
    EXPECT_EQ(key.kind, 0);
    EXPECT_EQ(key.button, MouseButton::Left);
    EXPECT_EQ(button.kind, 1);
    EXPECT_EQ(button.key, Key::None);

    InputState s;
    // The key is only down and the button only pressed, so each of the four checks below fails if
    // a query reads the wrong array.
    s.keys_down[static_cast<int>(Key::Space)] = true;
    s.mouse_pressed[static_cast<int>(MouseButton::Middle)] = true;
    EXPECT_TRUE(key.down(s));
    EXPECT_FALSE(key.pressed(s));
    EXPECT_FALSE(button.down(s));
    EXPECT_TRUE(button.pressed(s));
    // Left is button 0: a key binding must not read the mouse array through its zero field.
    s.mouse_down[static_cast<int>(MouseButton::Left)] = true;
    s.keys_down[static_cast<int>(Key::Space)] = false;
    EXPECT_FALSE(key.down(s));

    EXPECT_EQ(Binding::of(Key::W), Binding::of(Key::W));
    EXPECT_FALSE(Binding::of(Key::W) == Binding::of(Key::A));
    // Both sides hold Key::None and MouseButton::Left, so only kind tells them apart; equality has
    // to compare it.
    EXPECT_FALSE(Binding::of(MouseButton::Left) == Binding::of(Key::None));
}

TEST(ActionMap, BindKeepsOrderWithoutDuplicatesAndUnbindRemovesAll) {
    ActionMap map;
    map.bind("MoveForward", Binding::of(Key::W));
    map.bind("MoveForward", Binding::of(Key::Up));
    // Binding W again neither adds an entry nor moves W behind Up.
    map.bind("MoveForward", Binding::of(Key::W));
    ASSERT_EQ(map.bindings("MoveForward").size(), 2u);
    EXPECT_EQ(map.bindings("MoveForward")[0], Binding::of(Key::W));
    EXPECT_EQ(map.bindings("MoveForward")[1], Binding::of(Key::Up));
    EXPECT_TRUE(map.has("MoveForward"));

    // The result counts actions, not bindings: two bindings go, yet it is 1, and 0 once the action
    // is gone.
    EXPECT_EQ(map.unbind("MoveForward"), 1u);
    EXPECT_FALSE(map.has("MoveForward"));
    EXPECT_TRUE(map.bindings("MoveForward").empty());
    EXPECT_EQ(map.unbind("MoveForward"), 0u);
}

TEST(ActionMap, MissingActionsShareOneEmptyListAndAreNeverActive) {
    ActionMap a, b;
    // Compares addresses across two maps: the empty list belongs to neither of them.
    EXPECT_EQ(&a.bindings("Nothing"), &b.bindings("Other"));
    EXPECT_FALSE(a.has("Nothing"));
    // With every key and button active, a false answer can only come from the action having no
    // bindings.
    InputState all;
    all.keys_down.fill(true);
    all.keys_pressed.fill(true);
    all.mouse_down.fill(true);
    all.mouse_pressed.fill(true);
    EXPECT_FALSE(a.down("Nothing", all));
    EXPECT_FALSE(a.pressed("Nothing", all));
    EXPECT_FALSE(a.has("Nothing")); // a lookup creates no action
}

TEST(ActionMap, DownAndPressedAcrossBindings) {
    ActionMap map;
    map.bind("Fire", Binding::of(Key::F));
    map.bind("Fire", Binding::of(MouseButton::Left));
    InputState s;
    EXPECT_FALSE(map.down("Fire", s));
    // One active binding is enough, and the first one, F, is still up.
    s.mouse_down[static_cast<int>(MouseButton::Left)] = true;
    EXPECT_TRUE(map.down("Fire", s));
    EXPECT_FALSE(map.pressed("Fire", s));
    // F is pressed but not down, so pressed has to look at keys_pressed alone.
    s.keys_pressed[static_cast<int>(Key::F)] = true;
    EXPECT_TRUE(map.pressed("Fire", s));
}

TEST(ActionMap, AxisTable) {
    const ActionMap map = ActionMap::defaults();
    struct Case {
        std::initializer_list<Key> held;
        float expected;
    };
    // The first action counts as -1 and the second as +1, and held opposites cancel. Right with A
    // gives 0 although the keys come from different pairs, because the axis works on actions and
    // not on single keys.
    const Case cases[] = {
        {{}, 0.0f},
        {{Key::D}, 1.0f},
        {{Key::A}, -1.0f},
        {{Key::A, Key::D}, 0.0f},
        {{Key::Left}, -1.0f},
        {{Key::Right, Key::A}, 0.0f},
        {{Key::W, Key::S}, 0.0f},
    };
    for (const Case& c : cases) {
        const InputState s = with_keys_down(c.held);
        EXPECT_EQ(map.axis("MoveLeft", "MoveRight", s), c.expected) << c.held.size();
    }
    // Up is the second binding of MoveForward, so alternatives drive an axis as well.
    EXPECT_EQ(map.axis("MoveBack", "MoveForward", with_keys_down({Key::Up})), 1.0f);
    // An unknown action counts as not held, which leaves 0 on its side and 1 on the other.
    EXPECT_EQ(map.axis("Missing", "MoveForward", with_keys_down({Key::W})), 1.0f);
}

TEST(ActionMap, DefaultBindingsInOrder) {
    const ActionMap map = ActionMap::defaults();
    struct Case {
        const char* action;
        std::vector<Binding> bindings;
    };
    const Case cases[] = {
        {"MoveForward", {Binding::of(Key::W), Binding::of(Key::Up)}},
        {"MoveBack", {Binding::of(Key::S), Binding::of(Key::Down)}},
        {"MoveLeft", {Binding::of(Key::A), Binding::of(Key::Left)}},
        {"MoveRight", {Binding::of(Key::D), Binding::of(Key::Right)}},
        {"Jump", {Binding::of(Key::Space)}},
        {"Look", {Binding::of(MouseButton::Right)}},
    };
    // Compares whole lists, so an extra, missing or reordered default binding fails, and the
    // action's name is printed.
    for (const Case& c : cases) EXPECT_EQ(map.bindings(c.action), c.bindings) << c.action;

    InputState s;
    // Right is held without being pressed, as when the view is dragged, and down must still report
    // it.
    s.mouse_down[static_cast<int>(MouseButton::Right)] = true;
    EXPECT_TRUE(map.down("Look", s));
    EXPECT_FALSE(map.down("Jump", s));
}

} // namespace
