// The SDL window's rules without a display: SDL's off-screen driver, with the events pushed
// into SDL's queue as a display would deliver them, frame by frame.
#include "tessaline/platform/input.h"
#include "tessaline/platform/window.h"

#include "full_leak_stacks.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

using tessaline::input::capture_input;
using tessaline::input::InputState;
using tessaline::platform::Key;
using tessaline::platform::MouseButton;
using tessaline::platform::Window;
using tessaline::platform::WindowDesc;

// Chosen before the first window starts SDL's video.
const bool offscreen = setenv("SDL_VIDEODRIVER", "offscreen", 1) == 0;

// Hidden whatever the caller's description says. A failed creation records the error text and
// still returns null, because EXPECT does not stop the test; callers assert on the pointer before
// they use it.
std::unique_ptr<Window> open_window(WindowDesc desc = {}) {
    desc.visible = false;
    std::string error;
    auto window = Window::create(desc, &error);
    EXPECT_TRUE(window) << error;
    return window;
}

// Events are built without a window id; push() fills it in.
SDL_Event key_event(Uint32 type, SDL_Keycode sym, bool repeat = false, Uint16 mod = 0) {
    // Zero-initialised, so a field that a builder does not set, such as the window id, reads as 0.
    SDL_Event e{};
    e.type = type;
    // The state must agree with the event type, as it does in events that SDL makes itself.
    e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.key.repeat = repeat;
    e.key.keysym.sym = sym;
    // Modifiers travel inside the event. Pushing an event into the queue does not change SDL's own
    // keyboard state, so a test that needs Alt, Ctrl or Num Lock has to put it here.
    e.key.keysym.mod = mod;
    return e;
}
SDL_Event down(SDL_Keycode sym) {
    return key_event(SDL_KEYDOWN, sym);
}
SDL_Event repeat(SDL_Keycode sym) {
    return key_event(SDL_KEYDOWN, sym, true);
}
SDL_Event up(SDL_Keycode sym) {
    return key_event(SDL_KEYUP, sym);
}

SDL_Event text(const char* utf8) {
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    // The event holds its text in a fixed array, so SDL_strlcpy cuts a longer string at
    // SDL_TEXTINPUTEVENT_TEXT_SIZE - 1 bytes. Longer input must be split over several events by
    // the caller.
    SDL_strlcpy(e.text.text, utf8, sizeof e.text.text);
    return e;
}
// Leaves xrel and yrel at 0. The motion tests expect non-zero differences all the same, so the
// window has to work them out from positions.
SDL_Event motion(int x, int y) {
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x;
    e.motion.y = y;
    return e;
}
SDL_Event button(Uint32 type, Uint8 b, int x, int y) {
    SDL_Event e{};
    e.type = type;
    e.button.button = b;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.x = x;
    e.button.y = y;
    return e;
}
// The default point (10, 10) lies inside the client area, so a press or release without
// coordinates is delivered unless a test puts a drag strip over it.
SDL_Event press(Uint8 b, int x = 10, int y = 10) {
    return button(SDL_MOUSEBUTTONDOWN, b, x, y);
}
SDL_Event release(Uint8 b, int x = 10, int y = 10) {
    return button(SDL_MOUSEBUTTONUP, b, x, y);
}
SDL_Event wheel(float notches, bool flipped = false) {
    SDL_Event e{};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.preciseY = notches;
    // The cast drops the fraction: -0.5 notches give y = 0 and preciseY = -0.5. A window that read
    // only the whole-number field would miss such a step.
    e.wheel.y = static_cast<Sint32>(notches);
    e.wheel.direction = flipped ? SDL_MOUSEWHEEL_FLIPPED : SDL_MOUSEWHEEL_NORMAL;
    return e;
}
// The two numbers depend on the kind of event; for SDL_WINDOWEVENT_SIZE_CHANGED they are the new
// width and height.
SDL_Event window_event(Uint8 what, int a = 0, int b = 0) {
    SDL_Event e{};
    e.type = SDL_WINDOWEVENT;
    e.window.event = what;
    e.window.data1 = a;
    e.window.data2 = b;
    return e;
}

Uint32 id_of(const Window& w) {
    return SDL_GetWindowID(static_cast<SDL_Window*>(w.native_handle()));
}

// Takes the event by value because it writes the target's id into it. SDL_Event is a union, so the
// id has to go into the member that belongs to the event's type; a type without a case here would
// keep id 0 and belong to no window.
void push(const Window& w, SDL_Event e) {
    const Uint32 id = id_of(w);
    switch (e.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        e.key.windowID = id;
        break;
    case SDL_TEXTINPUT:
        e.text.windowID = id;
        break;
    case SDL_MOUSEMOTION:
        e.motion.windowID = id;
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        e.button.windowID = id;
        break;
    case SDL_MOUSEWHEEL:
        e.wheel.windowID = id;
        break;
    case SDL_WINDOWEVENT:
        e.window.windowID = id;
        break;
    }
    // SDL_PushEvent gives 1 for a queued event, 0 for a filtered one and a negative number on
    // error. The assertion leaves only this helper, so the calling test runs on after a failure.
    ASSERT_EQ(SDL_PushEvent(&e), 1) << SDL_GetError();
}

using Frame = std::vector<SDL_Event>;

// Pushes each frame's events and polls once per frame; returns the last poll's result.
bool run_frames(Window& w, const std::vector<Frame>& frames) {
    // Stays true when there are no frames, since nothing is polled then. An empty frame still
    // polls once, which is how tests check that per-poll values fall back to nothing.
    bool open = true;
    for (const Frame& f : frames) {
        for (const SDL_Event& e : f) push(w, e);
        open = w.poll_events();
    }
    return open;
}

// Turns flags indexed by a key's number into a set, so a case lists just the keys it expects and a
// flag that is wrongly set shows up as an extra member.
std::set<Key> keys_where(const std::array<bool, tessaline::platform::key_count>& flags) {
    std::set<Key> out;
    for (int k = 0; k < tessaline::platform::key_count; ++k)
        if (flags[k]) out.insert(static_cast<Key>(k));
    return out;
}

// Gives each test a fresh window that has already been polled once, so positions and flags start
// from a known state. The tests still share SDL's process-wide state, such as the event queue, the
// cursor and the clipboard.
class SdlWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // Reading the constant here confirms that the driver was chosen during static
        // initialisation, before any test could open a window.
        ASSERT_TRUE(offscreen);
        window_ = open_window();
        ASSERT_TRUE(window_);
        window_->poll_events(); // drop what creation queued
    }
    std::unique_ptr<Window> window_;
};

// Tells three flags apart: down lasts while the key is held, pressed marks the poll in which it
// newly went down, and repeated marks a key-down event of either kind. A key that goes down and up
// within one poll therefore ends neither down nor pressed, but still counts as repeated.
TEST_F(SdlWindow, KeySequences) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::set<Key> down, pressed, repeated; // after the last frame
    };
    // Left and right Shift share one key, as do both Ctrl keys, and presses are not counted: with
    // both Shifts down, releasing the left one leaves Shift up. Keypad keys depend on the event's
    // modifiers: SDLK_KP_8 is Up without KMOD_NUM and nothing with it.
    const Case cases[] = {
        {"first key-down", {{down(SDLK_w)}}, {Key::W}, {Key::W}, {Key::W}},
        {"held across polls", {{down(SDLK_w)}, {}}, {Key::W}, {}, {}},
        {"auto-repeat", {{down(SDLK_w)}, {repeat(SDLK_w)}}, {Key::W}, {}, {Key::W}},
        {"released", {{down(SDLK_w)}, {up(SDLK_w)}}, {}, {}, {}},
        {"down and up in one poll", {{down(SDLK_e), up(SDLK_e)}}, {}, {}, {Key::E}},
        {"either shift, either ctrl",
         {{down(SDLK_RSHIFT), down(SDLK_LCTRL)}},
         {Key::Shift, Key::Ctrl},
         {Key::Shift, Key::Ctrl},
         {Key::Shift, Key::Ctrl}},
        {"releasing one of two shifts clears shift",
         {{down(SDLK_LSHIFT), down(SDLK_RSHIFT)}, {up(SDLK_LSHIFT)}},
         {},
         {},
         {}},
        {"right ctrl released after left ctrl pressed",
         {{down(SDLK_LCTRL)}, {up(SDLK_RCTRL)}},
         {},
         {},
         {}},
        {"unmapped keys ignored",
         {{down(SDLK_F1), down(SDLK_KP_1), down(SDLK_LALT), down(SDLK_TAB), down(SDLK_5)}},
         {},
         {},
         {}},
        {"digits, arrows and editing keys",
         {{down(SDLK_1), down(SDLK_4), down(SDLK_UP), down(SDLK_RETURN), down(SDLK_BACKSPACE),
           down(SDLK_DELETE), down(SDLK_ESCAPE), down(SDLK_SPACE)}},
         {Key::Digit1, Key::Digit4, Key::Up, Key::Enter, Key::Backspace, Key::Delete, Key::Escape,
          Key::Space},
         {Key::Digit1, Key::Digit4, Key::Up, Key::Enter, Key::Backspace, Key::Delete, Key::Escape,
          Key::Space},
         {Key::Digit1, Key::Digit4, Key::Up, Key::Enter, Key::Backspace, Key::Delete, Key::Escape,
          Key::Space}},
        {"keypad Enter, and keypad arrows and Delete without Num Lock",
         {{down(SDLK_KP_ENTER), down(SDLK_KP_8), down(SDLK_KP_4), down(SDLK_KP_PERIOD)}},
         {Key::Enter, Key::Up, Key::Left, Key::Delete},
         {Key::Enter, Key::Up, Key::Left, Key::Delete},
         {Key::Enter, Key::Up, Key::Left, Key::Delete}},
        {"keypad digits with Num Lock are no keys of the set",
         {{key_event(SDL_KEYDOWN, SDLK_KP_8, false, KMOD_NUM),
           key_event(SDL_KEYDOWN, SDLK_KP_PERIOD, false, KMOD_NUM)}},
         {},
         {},
         {}},
        {"focus loss clears held keys",
         {{down(SDLK_w), down(SDLK_LSHIFT)}, {window_event(SDL_WINDOWEVENT_FOCUS_LOST)}},
         {},
         {},
         {}},
        {"pressed again after focus loss",
         {{down(SDLK_w)}, {window_event(SDL_WINDOWEVENT_FOCUS_LOST)}, {down(SDLK_w)}},
         {Key::W},
         {Key::W},
         {Key::W}},
    };
    for (const Case& c : cases) {
        // A new window for each case, because held keys last across polls and would otherwise leak
        // from one row into the next.
        auto w = open_window();
        ASSERT_TRUE(w);
        w->poll_events();
        // None of these sequences asks for a close, so the last poll must still report an open
        // window.
        EXPECT_TRUE(run_frames(*w, c.frames)) << c.name;
        const InputState s = capture_input(*w);
        EXPECT_EQ(keys_where(s.keys_down), c.down) << c.name;
        EXPECT_EQ(keys_where(s.keys_pressed), c.pressed) << c.name;
        EXPECT_EQ(keys_where(s.keys_repeated), c.repeated) << c.name;
        for (int k = 0; k < tessaline::platform::key_count; ++k) {
            const auto key = static_cast<Key>(k);
            // The snapshot and the window's own query must agree for every key, including those
            // the case does not mention.
            EXPECT_EQ(w->key_down(key), s.keys_down[k]) << c.name << " key " << k;
        }
    }
}

TEST_F(SdlWindow, MouseButtonSequences) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        // Indexed left, right, middle: the row that holds the right button expects index 1, and
        // the one that holds the middle button expects index 2.
        std::array<bool, 3> down, pressed;
    };
    // The default client area is 1280 by 720, so rows run from 0 to 719 and y = 720 is the first
    // one outside. A release out there is dropped and the button stays down until a release inside
    // or a loss of focus clears it.
    const Case cases[] = {
        {"left press", {{press(SDL_BUTTON_LEFT)}}, {true, false, false}, {true, false, false}},
        {"held", {{press(SDL_BUTTON_RIGHT)}, {}}, {false, true, false}, {false, false, false}},
        {"middle and release",
         {{press(SDL_BUTTON_MIDDLE), press(SDL_BUTTON_LEFT)}, {release(SDL_BUTTON_LEFT)}},
         {false, false, true},
         {false, false, false}},
        {"extra buttons ignored",
         {{press(SDL_BUTTON_X1)}},
         {false, false, false},
         {false, false, false}},
        {"release outside the client area does not arrive",
         {{press(SDL_BUTTON_LEFT)}, {release(SDL_BUTTON_LEFT, -4, 10)}},
         {true, false, false},
         {false, false, false}},
        {"release below the client area does not arrive",
         {{press(SDL_BUTTON_LEFT)}, {release(SDL_BUTTON_LEFT, 10, 720)}},
         {true, false, false},
         {false, false, false}},
        {"a later release inside clears it",
         {{press(SDL_BUTTON_LEFT)},
          {release(SDL_BUTTON_LEFT, 2000, 10)},
          {release(SDL_BUTTON_LEFT)}},
         {false, false, false},
         {false, false, false}},
        {"focus loss clears buttons",
         {{press(SDL_BUTTON_LEFT), press(SDL_BUTTON_RIGHT)},
          {window_event(SDL_WINDOWEVENT_FOCUS_LOST)}},
         {false, false, false},
         {false, false, false}},
    };
    for (const Case& c : cases) {
        auto w = open_window();
        ASSERT_TRUE(w);
        w->poll_events();
        run_frames(*w, c.frames);
        const InputState s = capture_input(*w);
        for (int b = 0; b < 3; ++b) {
            EXPECT_EQ(s.mouse_down[b], c.down[b]) << c.name << " button " << b;
            EXPECT_EQ(s.mouse_pressed[b], c.pressed[b]) << c.name << " button " << b;
        }
    }
}

TEST_F(SdlWindow, MotionIsTheDifferenceOfPositionsAtPolls) {
    Window& w = *window_;
    run_frames(w, {{motion(100, 50)}});
    EXPECT_EQ(w.mouse_x(), 100.0f);
    EXPECT_EQ(w.mouse_y(), 50.0f);
    // Only the last position of a poll counts. From (100, 50) the pointer goes through (90, 40) to
    // (103, 58), which gives 103 - 100 = 3 and 58 - 50 = 8; the detour leaves no trace.
    run_frames(w, {{motion(90, 40), motion(103, 58)}});
    EXPECT_EQ(w.mouse_dx(), 3.0f);
    EXPECT_EQ(w.mouse_dy(), 8.0f);
    // One frame without events: the position is the same as at the last poll, so the difference is
    // 0.
    run_frames(w, {{}});
    EXPECT_EQ(w.mouse_dx(), 0.0f);
    // Motion outside the client area does not reach an uncaptured window.
    run_frames(w, {{motion(-5, 20), motion(1280, 20)}});
    // Both x = -5 and x = 1280 are outside the columns 0 to 1279, so the position from two polls
    // ago is still in force.
    EXPECT_EQ(w.mouse_x(), 103.0f);
    EXPECT_EQ(w.mouse_y(), 58.0f);
}

TEST_F(SdlWindow, FirstPollOfANewWindowHasNoMotion) {
    auto w = open_window();
    ASSERT_TRUE(w);
    // The very first poll of this window, unlike the fixture's, which has been polled already.
    // With no earlier position to compare, the motion must be 0 and not (640, 360).
    run_frames(*w, {{motion(640, 360)}});
    EXPECT_EQ(w->mouse_dx(), 0.0f);
    EXPECT_EQ(w->mouse_dy(), 0.0f);
}

TEST_F(SdlWindow, WheelInNotchesPerPoll) {
    Window& w = *window_;
    // Steps within one poll add up, fractions included: 1 + 1 - 0.5 = 1.5.
    run_frames(w, {{wheel(1), wheel(1), wheel(-0.5f)}});
    EXPECT_FLOAT_EQ(w.wheel(), 1.5f);
    // A flipped direction reverses the sign, so 2 notches count as -2. The earlier 1.5 is gone,
    // since each poll starts its own sum.
    run_frames(w, {{wheel(2, true)}});
    EXPECT_FLOAT_EQ(w.wheel(), -2.0f);
    run_frames(w, {{}});
    EXPECT_EQ(w.wheel(), 0.0f);
}

TEST_F(SdlWindow, TypedTextFilterAndLimit) {
    struct Case {
        const char* name;
        std::vector<const char*> events;
        std::string expected;
    };
    // Has to outlive the table below, which keeps a plain pointer to its characters.
    const std::string emoji = "\xF0\x9F\x98\x80"; // U+1F600
    // The rows cover joining and filtering: texts of several events in one poll are appended in
    // order, characters such as tab, return, escape and 0x7F vanish, and a byte that is not valid
    // UTF-8 turns into U+FFFD, written as EF BF BD.
    const Case cases[] = {
        {"plain and accented", {"h\xC3\xA9", "llo"}, "h\xC3\xA9llo"},
        {"control characters dropped", {"a\tb\r\x1b\x7f\x01", "\n"}, "ab"},
        {"four-byte character kept whole", {emoji.c_str()}, emoji},
        {"malformed byte becomes a replacement", {"a\xFF"}, "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        Frame f;
        for (const char* t : c.events) f.push_back(text(t));
        // One window serves all rows because the text belongs to a single poll, so the previous
        // row's text is replaced and not extended.
        run_frames(*window_, {f});
        EXPECT_EQ(window_->text_input(), c.expected) << c.name;
    }
    run_frames(*window_, {{}});
    EXPECT_EQ(window_->text_input(), "");
}

TEST_F(SdlWindow, TextTypedWithAltAloneIsNotText) {
    struct Case {
        const char* name;
        Frame events;
        std::string expected;
    };
    // SDL's text event carries no modifiers, so the decision has to come from the key events
    // before it. Each row starts with a key event that brings its own modifiers, which keeps an
    // Alt from the previous row from spilling over.
    const Case cases[] = {
        {"Alt+a", {key_event(SDL_KEYDOWN, SDLK_a, false, KMOD_LALT), text("a")}, ""},
        {"AltGr as Ctrl+Alt",
         {key_event(SDL_KEYDOWN, SDLK_e, false, KMOD_RALT | KMOD_LCTRL), text("\xE2\x82\xAC")},
         "\xE2\x82\xAC"},
        {"after Alt is let go",
         {key_event(SDL_KEYDOWN, SDLK_a, false, KMOD_LALT), text("a"),
          key_event(SDL_KEYUP, SDLK_LALT), key_event(SDL_KEYDOWN, SDLK_b), text("b")},
         "b"},
        {"Shift is no obstacle",
         {key_event(SDL_KEYDOWN, SDLK_a, false, KMOD_LSHIFT), text("A")},
         "A"},
    };
    for (const Case& c : cases) {
        run_frames(*window_, {c.events});
        EXPECT_EQ(window_->text_input(), c.expected) << c.name;
    }
}

TEST_F(SdlWindow, TextOfOnePollStopsAfter256BytesHeld) {
    struct Case {
        std::string unit;
        std::size_t expected_bytes;
    };
    // Appends while at most 256 bytes are held: ASCII stops at 257, 4-byte characters at 260.
    const Case cases[] = {
        {"a", 257}, {"\xC3\xA9", 258}, {"\xE2\x82\xAC", 258}, {"\xF0\x9F\x98\x80", 260}};
    for (const Case& c : cases) {
        Frame f;
        std::string chunk;
        // 300 units are more than the limit for every row, even at one byte each.
        for (int i = 0; i < 300; ++i) {
            // Starts a new event before the text and its closing zero would overflow the event's
            // array. Splitting between whole units keeps SDL_strlcpy from cutting a character,
            // which would spoil the check below.
            if (chunk.size() + c.unit.size() >= SDL_TEXTINPUTEVENT_TEXT_SIZE) {
                f.push_back(text(chunk.c_str()));
                chunk.clear();
            }
            chunk += c.unit;
        }
        f.push_back(text(chunk.c_str()));
        run_frames(*window_, {f});
        const std::string& t = window_->text_input();
        EXPECT_EQ(t.size(), c.expected_bytes) << c.unit;
        // Rebuilds the expected text from whole units. Had a character been cut, the lengths would
        // differ: 257 bytes of a two-byte unit would be compared with 258.
        std::string whole;
        while (whole.size() < t.size()) whole += c.unit;
        EXPECT_EQ(t, whole) << "no character is cut";
    }
}

TEST_F(SdlWindow, DragStripTakesPointerEventsAway) {
    Window& w = *window_;
    w.set_drag_region(0, 0, 200, 30);
    // The strip covers x from 0 to 199 and y from 0 to 29. The motion to (50, 50) is below it and
    // counts; the press and motion at (100, 10) are inside it, so neither the button nor the
    // position changes.
    run_frames(w, {{motion(50, 50)}, {press(SDL_BUTTON_LEFT, 100, 10), motion(100, 10)}});
    EXPECT_FALSE(w.mouse_down(MouseButton::Left));
    EXPECT_EQ(w.mouse_x(), 50.0f);
    EXPECT_EQ(w.mouse_y(), 50.0f);
    run_frames(w, {{press(SDL_BUTTON_RIGHT, 100, 10)}});
    EXPECT_FALSE(w.mouse_down(MouseButton::Right));
    // Edges: x + w and y + h are outside the strip.
    run_frames(w, {{press(SDL_BUTTON_LEFT, 200, 10), press(SDL_BUTTON_RIGHT, 10, 30)}});
    EXPECT_TRUE(w.mouse_down(MouseButton::Left));
    EXPECT_TRUE(w.mouse_down(MouseButton::Right));
    // A strip reaching past the largest coordinate still holds the points inside it.
    w.set_drag_region(1000, 0, 2147483647, 2147483647);
    // Left is still down from the edge check, so it must be released first, at (10, 10), which the
    // new strip does not cover. The strip's right edge would be 1000 + 2147483647, more than a
    // 32-bit integer holds, and the point (1100, 600) must still be found inside.
    run_frames(w, {{release(SDL_BUTTON_LEFT), press(SDL_BUTTON_LEFT, 1100, 600)}});
    EXPECT_FALSE(w.mouse_down(MouseButton::Left));
    // A zero height switches the strip off.
    w.set_drag_region(0, 0, 200, 0);
    run_frames(w, {{press(SDL_BUTTON_MIDDLE, 100, 10)}});
    EXPECT_TRUE(w.mouse_down(MouseButton::Middle));
}

TEST_F(SdlWindow, CloseRequests) {
    struct Case {
        const char* name;
        Frame events;
        bool closes;
    };
    // F4 closes only with an Alt key in the event's modifiers, left or right; F4 by itself or with
    // Ctrl does not.
    const Case cases[] = {
        {"Alt+F4", {key_event(SDL_KEYDOWN, SDLK_F4, false, KMOD_LALT)}, true},
        {"right Alt+F4", {key_event(SDL_KEYDOWN, SDLK_F4, false, KMOD_RALT)}, true},
        {"F4 alone", {down(SDLK_F4)}, false},
        {"Ctrl+F4", {key_event(SDL_KEYDOWN, SDLK_F4, false, KMOD_LCTRL)}, false},
        {"close button", {window_event(SDL_WINDOWEVENT_CLOSE)}, true},
    };
    for (const Case& c : cases) {
        auto w = open_window();
        ASSERT_TRUE(w);
        w->poll_events();
        // A poll returns false once a close has been requested, hence the negation.
        EXPECT_EQ(run_frames(*w, {c.events}), !c.closes) << c.name;
        EXPECT_EQ(w->close_requested(), c.closes) << c.name;
        // The flag stays, and the window is still there until the object goes.
        EXPECT_EQ(w->poll_events(), !c.closes) << c.name;
        EXPECT_NE(SDL_GetWindowFromID(id_of(*w)), nullptr) << c.name;
    }
}

TEST_F(SdlWindow, ResizeReportedByOnePoll) {
    Window& w = *window_;
    EXPECT_EQ(w.width(), 1280);
    EXPECT_EQ(w.height(), 720);
    EXPECT_FALSE(w.was_resized());
    // The change queued before the poll is reported by that poll, and only by it.
    push(w, window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 800, 600));
    EXPECT_FALSE(w.was_resized());
    w.poll_events();
    EXPECT_TRUE(w.was_resized());
    EXPECT_EQ(w.width(), 800);
    EXPECT_EQ(w.height(), 600);
    w.poll_events();
    EXPECT_FALSE(w.was_resized());
    // The same size again is no change.
    run_frames(w, {{window_event(SDL_WINDOWEVENT_SIZE_CHANGED, 800, 600)}});
    EXPECT_FALSE(w.was_resized());
}

TEST_F(SdlWindow, MinimizedFlag) {
    Window& w = *window_;
    run_frames(w, {{window_event(SDL_WINDOWEVENT_MINIMIZED)}});
    EXPECT_TRUE(w.minimized());
    run_frames(w, {{window_event(SDL_WINDOWEVENT_RESTORED)}});
    EXPECT_FALSE(w.minimized());
}

TEST_F(SdlWindow, LockHidesTheCursorOnceAndFocusLossReleasesIt) {
    Window& w = *window_;
    // The cursor's visibility is shared by the whole process, so a cursor left hidden by an
    // earlier test would make the checks below meaningless.
    ASSERT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    w.set_mouse_locked(true);
    // Repeated on purpose: locks are not counted, so the single unlock below must bring the cursor
    // back.
    w.set_mouse_locked(true);
    EXPECT_TRUE(w.mouse_locked());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_DISABLE);
    w.set_mouse_locked(false);
    EXPECT_FALSE(w.mouse_locked());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
    // Unlocking a window that is not locked must change nothing.
    w.set_mouse_locked(false);
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    w.set_mouse_locked(true);
    run_frames(w, {{window_event(SDL_WINDOWEVENT_FOCUS_LOST)}});
    EXPECT_FALSE(w.mouse_locked());
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);

    w.set_mouse_locked(true);
    auto other = open_window();
    other.reset(); // destroying the locked window's neighbour leaves the lock alone
    EXPECT_TRUE(w.mouse_locked());
    // Destroys the object that w refers to, so w must not be used after this point.
    window_.reset(); // destroying the locked window shows the cursor again
    EXPECT_EQ(SDL_ShowCursor(SDL_QUERY), SDL_ENABLE);
}

TEST_F(SdlWindow, NoFalseJumpAfterTheLock) {
    Window& w = *window_;
    run_frames(w, {{motion(10, 10)}, {}});
    w.set_mouse_locked(true);
    // While locked the pointer sits at (640, 360), the centre of the 1280 by 720 client area.
    run_frames(w, {{motion(640, 360)}});
    w.set_mouse_locked(false);
    // The first poll after the lock knows no earlier position: no motion.
    run_frames(w, {{motion(600, 300)}});
    EXPECT_EQ(w.mouse_dx(), 0.0f);
    EXPECT_EQ(w.mouse_dy(), 0.0f);
    // Now (600, 300) is the earlier position, so motion is measured again: 605 - 600 = 5 and 301 -
    // 300 = 1.
    run_frames(w, {{motion(605, 301)}});
    EXPECT_EQ(w.mouse_dx(), 5.0f);
    EXPECT_EQ(w.mouse_dy(), 1.0f);
}

TEST_F(SdlWindow, EventsOfAnotherWindowWaitForItsPoll) {
    auto b = open_window();
    ASSERT_TRUE(b);
    b->poll_events();
    push(*b, down(SDLK_w));
    push(*b, text("x"));
    // All windows share one SDL queue, and the other window's two events are ahead of this one.
    // The poll has to pass over them without losing them.
    push(*window_, down(SDLK_a));
    window_->poll_events();
    EXPECT_TRUE(window_->key_down(Key::A));
    EXPECT_FALSE(window_->key_down(Key::W));
    b->poll_events();
    // Still a new press, although another window was polled in between: the event counts in the
    // poll of the window it belongs to.
    EXPECT_TRUE(b->key_pressed(Key::W));
    EXPECT_FALSE(b->key_down(Key::A));
    EXPECT_EQ(b->text_input(), "x");
}

TEST(SdlWindowCreate, SizeLimits) {
    struct Case {
        std::int32_t w, h;
        bool ok;
    };
    // Each side must lie between 1 and 16384, and the rows test both ends for width and height
    // separately.
    const Case cases[] = {{0, 720, false},  {16385, 720, false}, {720, 0, false},
                          {720, -1, false}, {720, 16385, false}, {1, 1, true},
                          {16384, 1, true}, {1, 16384, true}};
    for (const Case& c : cases) {
        WindowDesc d;
        d.width = c.w;
        d.height = c.h;
        d.visible = false;
        // A marker that shows whether creation writes to the error string: it must stay as it is
        // on success and be replaced on failure.
        std::string error = "untouched";
        auto w = Window::create(d, &error);
        EXPECT_EQ(w != nullptr, c.ok) << c.w << "x" << c.h << ": " << error;
        if (c.ok) {
            EXPECT_EQ(error, "untouched");
            EXPECT_EQ(w->width(), c.w);
            EXPECT_EQ(w->height(), c.h);
            EXPECT_NE(w->native_handle(), nullptr);
            EXPECT_TRUE(SDL_GetWindowFlags(static_cast<SDL_Window*>(w->native_handle())) &
                        SDL_WINDOW_OPENGL);
        } else {
            EXPECT_EQ(error, "invalid window size");
        }
    }
    WindowDesc bad;
    bad.width = 0;
    EXPECT_EQ(Window::create(bad), nullptr); // no error place: no crash
}

// Clipboard text round trip and the 4096-unit limit of a read.
TEST_F(SdlWindow, ClipboardLimits) {
    struct Case {
        const char* name;
        std::string stored;
        std::string expected;
    };
    const std::string emoji = "\xF0\x9F\x98\x80";
    // The limit counts UTF-16 units, not bytes, and an emoji takes two. After 4094 letters it
    // fills the limit exactly and only the tail is lost; after 4095 only its first half fits,
    // which reads back as U+FFFD. The text with a zero inside is built with an explicit length, or
    // it would end at the zero before it reached the clipboard.
    const Case cases[] = {
        {"round trip", "caf\xC3\xA9 " + emoji, "caf\xC3\xA9 " + emoji},
        {"5000 units give the first 4096", std::string(5000, 'x'), std::string(4096, 'x')},
        {"exactly 4096", std::string(4096, 'y'), std::string(4096, 'y')},
        {"pairs count two units", std::string(4094, 'z') + emoji + "tail",
         std::string(4094, 'z') + emoji},
        {"a pair cut by the limit leaves a replacement", std::string(4095, 'z') + emoji,
         std::string(4095, 'z') + "\xEF\xBF\xBD"},
        {"stops at a zero", std::string("ab\0cd", 5), "ab"},
        {"malformed text is replaced", "a\xC3", "a\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        window_->set_clipboard_text(c.stored);
        EXPECT_EQ(window_->clipboard_text(), c.expected) << c.name;
    }
    window_->set_clipboard_text("");
    EXPECT_EQ(window_->clipboard_text(), "");
}

TEST_F(SdlWindow, PasteOnlyOnTheFrameVGoesDownWithCtrl) {
    Window& w = *window_;
    w.set_clipboard_text("pasted");
    struct Step {
        Frame events;
        std::string paste;
    };
    // The steps build on each other in one window, so their order matters: the Ctrl pressed in the
    // second step is still held in the third, where V goes down. Holding or repeating V gives
    // nothing; it must come up before it can paste again.
    const Step steps[] = {
        {{down(SDLK_v)}, ""},                 // V without Ctrl
        {{up(SDLK_v), down(SDLK_LCTRL)}, ""}, // Ctrl alone
        {{down(SDLK_v)}, "pasted"},           // V goes down with Ctrl held
        {{repeat(SDLK_v)}, ""},               // auto-repeat
        {{}, ""},                             // still held
        {{up(SDLK_v)}, ""},
        {{down(SDLK_v)}, "pasted"}, // next press
        {{up(SDLK_v), up(SDLK_LCTRL)}, ""},
        {{down(SDLK_RCTRL), down(SDLK_v)}, "pasted"}, // both in one frame, right Ctrl
        {{up(SDLK_v), up(SDLK_RCTRL)}, ""},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        run_frames(w, {steps[i].events});
        EXPECT_EQ(capture_input(w).paste, steps[i].paste) << "step " << i;
    }
    // With an empty clipboard the same key combination gives an empty paste.
    w.set_clipboard_text("");
    run_frames(w, {{down(SDLK_LCTRL), down(SDLK_v)}});
    EXPECT_EQ(capture_input(w).paste, "");
}

TEST_F(SdlWindow, SnapshotCopiesTheWindow) {
    Window& w = *window_;
    // Two frames, because motion needs an earlier position: from (5, 6) to (7, 9) gives (2, 3).
    // The press, the key, the text and the wheel all fall in the second frame, so the values that
    // last one poll are still set when the snapshot is taken.
    run_frames(w,
               {{motion(5, 6)},
                {motion(7, 9), press(SDL_BUTTON_LEFT, 7, 9), down(SDLK_w), text("hi"), wheel(1)}});
    const InputState s = capture_input(w);
    EXPECT_EQ(s.mouse_x, 7.0f);
    EXPECT_EQ(s.mouse_y, 9.0f);
    EXPECT_EQ(s.mouse_dx, 2.0f);
    EXPECT_EQ(s.mouse_dy, 3.0f);
    EXPECT_EQ(s.wheel, 1.0f);
    EXPECT_EQ(s.text, "hi");
    EXPECT_TRUE(s.pressed(MouseButton::Left));
    EXPECT_TRUE(s.down(Key::W));
    EXPECT_TRUE(s.pressed(Key::W));
    EXPECT_TRUE(s.repeated(Key::W));
    EXPECT_FALSE(s.keys_down[0]);
    // No Ctrl+V was typed, so the snapshot has no paste, whatever earlier tests left in the
    // clipboard.
    EXPECT_TRUE(s.paste.empty());
}

} // namespace
