// The frame: canvas sizing, shortcuts and their gating, the test run's fixed steps and the
// window title.
#include "studio_harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaline::studio {
namespace {

using platform::Key;
using platform::MouseButton;
using testing::Harness;
using testing::Input;

// Drives a headless studio through the harness one frame at a time: a test sets fields directly,
// passes an Input to frame() and reads the fields back. The frame itself has to notice a new
// window size, a changed path or a pressed key, since nothing else announces them. ShortcutScene
// holds the selected part and the counting undo entry that the shortcut tests share. For the fixed
// steps, start_bare_run puts a run in place and steps_run reads the number of steps from the
// script clock.
TEST(Frame, FirstFrameSizesTheCanvasWithoutAResizeReport) {
    Harness h(800, 600);
    EXPECT_EQ(h->canvas_.width(), 0);
    h.frame();
    EXPECT_EQ(h->canvas_.width(), 800);
    EXPECT_EQ(h->canvas_.height(), 600);
    h->headless_->width = 1024;
    h->headless_->height = 500;
    h.frame();
    EXPECT_EQ(h->canvas_.width(), 1024);
    EXPECT_EQ(h->canvas_.height(), 500);
    EXPECT_EQ(h->width_, 1024);
    // The horizontal scale is the window width over 1298, so 1024 gives about 0.789.
    EXPECT_FLOAT_EQ(h->scale_x_, 1024.0f / 1298);
}

TEST(Frame, UntouchedCanvasKeepsItsSizeAndIsRedrawn) {
    Harness h;
    h.frame();
    // Two idle frames can look the same, so the version, not the pixels, shows that the second one
    // was drawn.
    std::uint64_t v = h->canvas_.version();
    h.frame();
    EXPECT_GT(h->canvas_.version(), v);
    EXPECT_EQ(h->canvas_.width(), 1298);
}

// What each shortcut leaves behind, on a place with one selected part and one undo entry.
struct ShortcutScene {
    Harness h;
    std::shared_ptr<Part> part;
    // A counter and not a flag, so that an undo run twice by one key press fails the check for
    // exactly 1.
    int undone = 0;

    ShortcutScene() {
        part = h.add_part({10, 2, -5}, {4, 1, 2});
        h->selection_ = part;
        // The callback captures this, so the scene must stay where it was built; a copy would
        // count in the old object.
        h->push_undo([this] { ++undone; }, [] {});
        h->dirty_ = false;
        h.frame();
    }
    // Deleting detaches the part from its parent. The scene's own pointer keeps the object alive,
    // so the parent can still be read.
    bool deleted() const { return part->parent() == nullptr; }
};

// Nine inputs run under three gates, 27 fresh scenes in all: gate 0 is open, 1 has an edit in
// progress, 2 has the popup open. Behind a closed gate no input may have an effect. With the gate
// open, Ctrl blocks the digit keys but not Delete, and a key that is merely held does nothing.
TEST(Frame, ShortcutsActOnlyWithoutAnEditOrPopup) {
    struct Case {
        const char* name;
        Input input;
        Tool tool;   // expected tool afterwards
        bool undone; // Ctrl+Z ran
        bool deleted;
        bool focused; // camera moved to the part
    } cases[] = {
        {"Ctrl+Z", Input().hold(Key::Ctrl).press(Key::Z), Tool::Move, true, false, false},
        {"Delete", Input().press(Key::Delete), Tool::Move, false, true, false},
        {"Ctrl+Delete", Input().hold(Key::Ctrl).press(Key::Delete), Tool::Move, false, true, false},
        {"1", Input().press(Key::Digit1), Tool::Select, false, false, false},
        {"3", Input().press(Key::Digit3), Tool::Scale, false, false, false},
        {"4", Input().press(Key::Digit4), Tool::Rotate, false, false, false},
        {"Ctrl+1", Input().hold(Key::Ctrl).press(Key::Digit1), Tool::Move, false, false, false},
        {"F", Input().press(Key::F), Tool::Move, false, false, true},
        {"held 1", Input().hold(Key::Digit1), Tool::Move, false, false, false},
    };
    for (int gate = 0; gate < 3; ++gate)
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << " gate " << gate);
            ShortcutScene sc;
            if (gate == 1) sc.h->editing_ = true;
            // A non-null parent is what marks the popup as open.
            if (gate == 2) sc.h->popup_parent_ = sc.h->place_;
            const bool open = gate == 0;
            Vec3 camera = sc.h->camera_pos_;
            sc.h.frame(c.input);
            // A closed gate expects Move because a new studio starts with that tool.
            EXPECT_EQ(sc.h->tool_, open ? c.tool : Tool::Move);
            EXPECT_EQ(sc.undone == 1, open && c.undone);
            EXPECT_EQ(sc.deleted(), open && c.deleted);
            EXPECT_EQ(!(sc.h->camera_pos_ == camera), open && c.focused);
        }
}

TEST(Frame, FirstMatchingRowOnly) {
    ShortcutScene sc;
    // Ctrl with Z and D together: Z's row comes first, so nothing is duplicated.
    std::size_t children = sc.h->place_->get_service<Workspace>()->children().size();
    // The scene's undo callback only counts, so the part stays in place and selected for the
    // Delete below.
    sc.h.frame(Input().hold(Key::Ctrl).press(Key::Z).press(Key::D));
    EXPECT_EQ(sc.undone, 1);
    EXPECT_EQ(sc.h->place_->get_service<Workspace>()->children().size(), children);
    // Delete and 1 together: Delete wins, the tool stays.
    sc.h.frame(Input().press(Key::Delete).press(Key::Digit1));
    EXPECT_TRUE(sc.deleted());
    EXPECT_EQ(sc.h->tool_, Tool::Move);
}

TEST(Frame, SaveShortcutAsksForAPathWithShiftEvenWithOne) {
    ShortcutScene sc;
    // With a path set, a save that overlooked Shift would have no reason to ask, and the request
    // list would stay empty.
    sc.h->path_ = "/nonexistent-folder/place.tsl";
    sc.h.frame(Input().hold(Key::Ctrl).hold(Key::Shift).press(Key::S));
    ASSERT_EQ(sc.h.dialogs->requests.size(), 1u);
    EXPECT_EQ(sc.h.dialogs->requests[0], "save");
    sc.h.frame(Input().hold(Key::Ctrl).press(Key::O));
    // Requests pile up over the frames, so the open request is the second entry. The size is
    // asserted first because the next line indexes the list.
    ASSERT_EQ(sc.h.dialogs->requests.size(), 2u);
    EXPECT_EQ(sc.h.dialogs->requests[1], "open");
}

// The distance is 1.6 times the diagonal of the size, but at least 8. For 4 x 1 x 2 the diagonal
// is 4.58 and 1.6 times that is 7.33, so 8 applies; for the cube of 10 it is 27.7.
TEST(Frame, FocusKeepsTheViewDirectionAndBacksOff) {
    struct Case {
        Vec3 size;
        float distance;
    } cases[] = {{{4, 1, 2}, 8}, {{10, 10, 10}, 1.6f * std::sqrt(300.0f)}};
    for (const Case& c : cases) {
        ShortcutScene sc;
        sc.part->set_size(c.size);
        float yaw = sc.h->yaw_, pitch = sc.h->pitch_;
        sc.h.frame(Input().press(Key::F));
        EXPECT_NEAR((sc.h->camera_pos_ - sc.part->position()).length(), c.distance, 1e-4f);
        Vec3 forward = sc.h->camera_rotation().rotate({0, 0, -1});
        Vec3 to_part = (sc.part->position() - sc.h->camera_pos_).normalized();
        // Both vectors have length 1, so a dot product of 1 means that the part lies exactly in
        // the middle of the view.
        EXPECT_NEAR(dot(forward, to_part), 1, 1e-5f);
        EXPECT_EQ(sc.h->yaw_, yaw);
        EXPECT_EQ(sc.h->pitch_, pitch);
    }
}

TEST(Frame, FocusNeedsAPartAndNoMouseLook) {
    ShortcutScene sc;
    Vec3 camera = sc.h->camera_pos_;
    sc.h->mouse_look_ = true; // the right button still held inside the viewport
    sc.h.frame(Input().press(Key::F).hold(MouseButton::Right).at(500, 400));
    EXPECT_EQ(sc.h->camera_pos_, camera);
    // A frame with the right button up comes between the two attempts, so the next F is refused
    // because of the selection and not because of mouse look.
    sc.h.frame(Input());
    sc.h->selection_ = sc.h->place_->get_service<Workspace>();
    sc.h.frame(Input().press(Key::F));
    EXPECT_EQ(sc.h->camera_pos_, camera);
}

// A test run over a copy with a script host and a physics world, without the toolbar.
void start_bare_run(Studio& s) {
    // The place comes first: the script host and the physics world are both built on it.
    s.run_place_ = make_new_place();
    s.script_vm_ = std::make_unique<ScriptVM>(s.run_place_, 0, ScriptVM::Options());
    s.physics_ = std::make_unique<physics::PhysicsWorld>(s.run_place_);
}

int steps_run(const Studio& s) {
    // The clock counts seconds in steps of 1/60. Rounding matters, since the sum of three steps
    // may fall just short of 0.05 and truncation would then report 2.
    return static_cast<int>(std::lround(s.script_vm_->clock() * 60));
}

// For 0.02 one step of 0.01667 runs and 0.00333 stays. At the cap even a remainder smaller than a
// step goes: 0.09 less five steps leaves 0.0067, yet 0 is expected.
TEST(Frame, FixedStepsWithACapOfFiveAndTheBacklogDropped) {
    struct Case {
        float dt;
        int steps;
        double left; // accumulator afterwards
    } cases[] = {
        {0.1f, 5, 0},                         // six steps' worth: five run, rest dropped
        {0.09f, 5, 0},                        // 5.4 steps' worth
        {0.02f, 1, 0.02f - 1.0 / 60},         //
        {0.05f, 3, double(0.05f) - 3.0 / 60}, //
        {0.01f, 0, 0.01f},                    // less than a step waits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dt);
        Harness h;
        start_bare_run(*h);
        h.frame(Input(), c.dt);
        EXPECT_EQ(steps_run(*h), c.steps);
        EXPECT_NEAR(h->run_accumulator_, c.left, 1e-9);
    }
}

TEST(Frame, PausedRunKeepsItsAccumulator) {
    Harness h;
    start_bare_run(*h);
    h.frame(Input(), 0.01f);
    EXPECT_EQ(steps_run(*h), 0);
    h->paused_ = true;
    // Worth six steps if the run were not paused. The 0.01 already waiting must neither grow nor
    // be cleared.
    h.frame(Input(), 0.1f);
    EXPECT_EQ(steps_run(*h), 0);
    EXPECT_NEAR(h->run_accumulator_, 0.01, 1e-9);
    h->paused_ = false;
    h.frame(Input(), 0.01f); // 0.02 in all: one step
    EXPECT_EQ(steps_run(*h), 1);
    EXPECT_NEAR(h->run_accumulator_, 0.02 - 1.0 / 60, 1e-8);
}

TEST(Frame, NoStepsWithoutARun) {
    Harness h;
    h.frame(Input(), 0.1f);
    // Time that passes without a run must not be saved up, or a later run could begin with a burst
    // of steps.
    EXPECT_EQ(h->run_accumulator_, 0);
}

bool valid_utf8(const std::string& s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t before = i;
        // The decoder returns 0xFFFD for a bad byte and moves on by one. A real U+FFFD in the text
        // takes three bytes, so the distance moved tells the two apart.
        if (render::utf8_decode(s, i) == 0xFFFD && i == before + 1) return false;
    }
    return true;
}

TEST(Frame, WindowTitle) {
    Harness h;
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - Untitled");
    h->dirty_ = true;
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - Untitled *");
    h->path_ = "/home/me/places/castle.tslj";
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - /home/me/places/castle.tslj *");
    h->dirty_ = false;
    h.frame();
    EXPECT_EQ(h->headless_->title, "Tessaline Studio - /home/me/places/castle.tslj");
}

// The limit counts bytes, and the prefix takes 19 of them. In the four-byte case 280 remain for
// the path: the slash and 69 characters use 277, so the title has 296. In the three-byte case the
// marker takes 2 more, and the slash and 92 characters give 298.
TEST(Frame, LongTitleIsCutAtACharacterAndKeepsItsMarker) {
    struct Case {
        std::string path;
        bool dirty;
    } cases[] = {
        {"/" + std::string(400, 'a'), true},
        {"/" + std::string(400, 'a'), false},
        {"/x" +
             [] {
                 std::string s;
                 for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
                 return s;
             }(),
         true},
        {"/" +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "\xE6\x97\xA5";
                 return s;
             }(),
         true},
        {"/" +
             [] {
                 std::string s;
                 for (int i = 0; i < 100; ++i) s += "\xF0\x9F\x99\x82";
                 return s;
             }(),
         false},
    };
    const std::string prefix = "Tessaline Studio - ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.size());
        Harness h;
        h->path_ = c.path;
        h->dirty_ = c.dirty;
        h.frame();
        const std::string& t = h->headless_->title;
        EXPECT_LE(t.size(), 299u);
        EXPECT_GE(t.size(), 296u); // cut at most one character short of the buffer
        EXPECT_TRUE(valid_utf8(t));
        EXPECT_EQ(t.compare(0, prefix.size(), prefix), 0);
        std::string marker = c.dirty ? " *" : "";
        // The sizes are unsigned, so for a shorter title the subtractions below would wrap around.
        ASSERT_GE(t.size(), prefix.size() + marker.size());
        // Without a marker this compares two empty strings and holds anyway. A stray marker on an
        // unchanged place is caught below, where it would not match the path.
        EXPECT_EQ(t.substr(t.size() - marker.size()), marker);
        std::string kept = t.substr(prefix.size(), t.size() - prefix.size() - marker.size());
        EXPECT_EQ(c.path.compare(0, kept.size(), kept), 0); // a leading part of the path
    }
}

TEST(Frame, ActivePlaceIsTheRunningCopyDuringARun) {
    Harness h;
    EXPECT_EQ(h->active_place(), h->place_.get());
    start_bare_run(*h);
    // No frame runs in between: the answer follows run_place_ at once, while place_ stays beside
    // it.
    EXPECT_EQ(h->active_place(), h->run_place_.get());
}

} // namespace
} // namespace tessaline::studio
