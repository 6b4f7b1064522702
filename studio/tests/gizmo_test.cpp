// Move, Scale and Rotate handles: hover order, drags with and without snapping, the undo
// step of a drag, and drags ended by commands that change the selection.
#include "studio_harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaline::studio {
namespace {

using platform::Key;
using platform::MouseButton;
using testing::Harness;
using testing::Input;

// Plays mouse drags on the handles through whole frames of a headless studio, then checks the
// part, the hover and drag fields and the undo stack. Handle positions are projected to pixels
// with the studio's own camera, and screen_axis turns a travel in studs into a mouse offset. A
// drag is a press frame, one or more hold frames and a frame without the button, which ends it and
// records its undo entry. The last tests press a key while the button is still held, and the drag
// has to end there instead.
constexpr float deg = 3.1415927f / 180;

// Screen vector of one world unit along `a` from `p`.
std::pair<float, float> screen_axis(Harness& h, Vec3 p, Vec3 a) {
    // Callers multiply this one-stud vector by the travel. Under perspective that is exact only
    // for an axis at right angles to the line of sight, so each scene drags along such an axis.
    auto [x0, y0] = h.screen(p);
    auto [x1, y1] = h.screen(p + a);
    return {x1 - x0, y1 - y0};
}

struct GizmoScene {
    Harness h;
    std::shared_ptr<Part> part;

    // Camera 20 studs in front of a unit part at the origin, looking down -Z.
    explicit GizmoScene(Tool tool, Vec3 size = {1, 1, 1}) {
        h->tool_ = tool;
        h.look_down_z({0, 0, 20});
        part = h.add_part({0, 0, 0}, size);
        h->selection_ = part;
        // No frame has run yet, so the layout is brought up to date here before a test projects
        // its first point.
        h.layout();
    }

    // Camera 20 studs above the origin looking straight down; screen up is world -Z.
    void look_from_above() {
        // Moves every handle on the screen, so call it before taking any mouse position.
        h->camera_pos_ = {0, 20, 0};
        h->yaw_ = 0;
        h->pitch_ = -1.5707964f;
    }

    // Presses on (x, y), then holds while moving by (dx, dy); returns after that frame.
    void drag(float x, float y, float dx, float dy, bool fine) {
        h.frame(Input().at(x, y).press(MouseButton::Left));
        // A failed ASSERT leaves only this helper, not the test that called it, so the test's own
        // checks go on and may fail as well.
        ASSERT_GE(h->drag_axis_, 0) << "no handle under the mouse";
        // The whole travel arrives in a single frame.
        Input hold = Input().at(x + dx, y + dy).hold(MouseButton::Left);
        if (fine) hold.hold(Key::Shift);
        h.frame(hold);
    }

    void release(float x, float y) { h.frame(Input().at(x, y)); }

    // Mouse position over the middle of the arrow (axis, dir).
    std::pair<float, float> arrow_middle(int axis, int dir) {
        // All three points are filled in by reference. The middle is taken between start and head,
        // so the mouse lands on the shaft and not at an end of the arrow.
        Vec3 start, tip, head;
        h->arrow_points(axis, dir, start, tip, head);
        return h.screen((start + head) * 0.5f);
    }
};

TEST(Gizmo, MoveSnapsToWholeStudsOrTenthsWithShift) {
    struct Case {
        float travel;
        bool fine;
        float expected;
    } cases[] = {{2.4f, true, 2.4f},
                 {2.4f, false, 2},
                 {-1.26f, true, -1.3f},
                 {-1.6f, false, -2},
                 {0.3f, false, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.travel << (c.fine ? " fine" : ""));
        GizmoScene g(Tool::Move);
        auto [mx, my] = g.arrow_middle(0, 1);
        auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
        g.drag(mx, my, ex * c.travel, ey * c.travel, c.fine);
        EXPECT_FLOAT_EQ(g.part->position().x, c.expected);
        // Compared exactly: projection errors must not leak into the axes that are not dragged.
        EXPECT_EQ(g.part->position().y, 0);
        EXPECT_EQ(g.part->position().z, 0);
        EXPECT_EQ(g.h->drag_changed_, c.expected != 0);
        g.release(mx, my);
        EXPECT_EQ(g.h->drag_axis_, -1);
        EXPECT_EQ(g.h->undo_stack_.size(), c.expected != 0 ? 1u : 0u);
        EXPECT_EQ(g.h->dirty_, c.expected != 0);
    }
}

TEST(Gizmo, MoveAlongTheWorldAxisWhateverTheArrowsSign) {
    GizmoScene g(Tool::Move);
    auto [mx, my] = g.arrow_middle(1, -1); // the downward Y arrow
    auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {0, 1, 0});
    // Three studs upwards on the downward arrow give +3, not -3. The direction only tells which
    // arrow was grabbed; it is no sign for the movement.
    g.drag(mx, my, ex * 3, ey * 3, false);
    EXPECT_EQ(g.h->drag_axis_, 1);
    EXPECT_EQ(g.h->drag_dir_, -1);
    EXPECT_FLOAT_EQ(g.part->position().y, 3);
}

TEST(Gizmo, DragBackToTheStartStillRecordsOneStepThatUndoesAndRedoes) {
    GizmoScene g(Tool::Move);
    auto [mx, my] = g.arrow_middle(0, 1);
    auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
    g.drag(mx, my, ex * 3, ey * 3, false);
    // Passes through 0 to 9 studs. The position follows from the offset to the press point, not
    // from a sum of steps, so the way back ends at exactly 0.
    for (int i = 0; i < 10; ++i) g.h.frame(Input().at(mx + ex * i, my).hold(MouseButton::Left));
    g.h.frame(Input().at(mx, my).hold(MouseButton::Left)); // back where it began
    EXPECT_EQ(g.part->position().x, 0);
    // Stays set once a hold frame has moved the part, which is why a drag that ends where it began
    // still counts as a change.
    EXPECT_TRUE(g.h->drag_changed_);
    EXPECT_TRUE(g.h->undo_stack_.empty()); // nothing recorded while dragging
    g.release(mx, my);
    ASSERT_EQ(g.h->undo_stack_.size(), 1u);
    EXPECT_TRUE(g.h->dirty_);
}

TEST(Gizmo, UndoPutsBackSizeAndFrameInOneStep) {
    GizmoScene g(Tool::Scale, {2, 1, 1});
    // The balls sit 2.2 gizmo sizes from the part's centre.
    Vec3 ball = g.h->handle_axis(0) * (2.2f * g.h->gizmo_size());
    auto [bx, by] = g.h.screen(ball);
    auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
    g.drag(bx, by, ex * 2, ey * 2, false);
    // Released at the press point, yet the size below is still 4: the frame that ends a drag must
    // not apply its own mouse position.
    g.release(bx, by);
    EXPECT_FLOAT_EQ(g.part->size().x, 4);
    // The size grows by 2 on one side, so the centre moves by half of that and the far face stays
    // at x = -1.
    EXPECT_FLOAT_EQ(g.part->position().x, 1);
    ASSERT_EQ(g.h->undo_stack_.size(), 1u);

    // Deleted (detached) meanwhile: undo still acts on the part.
    g.part->set_parent(nullptr);
    g.h->selection_.reset();
    g.h->undo();
    EXPECT_EQ(g.part->size(), Vec3(2, 1, 1));
    EXPECT_EQ(g.part->cframe(), CFrame());
    g.h->redo();
    EXPECT_FLOAT_EQ(g.part->size().x, 4);
    EXPECT_FLOAT_EQ(g.part->position().x, 1);

    // Once nothing holds the part, the entry does nothing.
    UndoEntry entry = g.h->undo_stack_.back();
    // The part was detached and deselected above, so this drops its last owner. An entry that held
    // an owning pointer would keep the part alive.
    g.part.reset();
    entry.undo();
    entry.redo();
}

// The centre moves by half the change in size. A travel of 1.3 becomes 1.5 without Shift, so the
// size is 2.5 and the centre 0.75; with Shift it stays 1.3. A travel of -3 would make the size
// negative: it stops at 0.2, with the centre at -0.5 + 0.1 = -0.4.
TEST(Gizmo, ScaleKeepsTheOppositeFaceAndAFloorOfOneFifth) {
    struct Case {
        float travel;
        bool fine;
        float size, centre;
    } cases[] = {{-3, false, 0.2f, -0.4f},
                 {1.3f, false, 2.5f, 0.75f},
                 {1.3f, true, 2.3f, 0.65f},
                 {-0.2f, false, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.travel << (c.fine ? " fine" : ""));
        GizmoScene g(Tool::Scale);
        Vec3 ball = g.h->handle_axis(0) * (2.2f * g.h->gizmo_size());
        auto [bx, by] = g.h.screen(ball);
        auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
        g.drag(bx, by, ex * c.travel, ey * c.travel, c.fine);
        EXPECT_FLOAT_EQ(g.part->size().x, c.size);
        EXPECT_EQ(g.part->size().y, 1);
        EXPECT_NEAR(g.part->position().x, c.centre, 1e-6f);
        // The face opposite the dragged ball stays at x = -0.5.
        EXPECT_NEAR(g.part->position().x - g.part->size().x * 0.5f, -0.5f, 1e-6f);
    }
}

TEST(Gizmo, ScaleBallsFollowThePartsAxesArrowsAndRingsTheWorlds) {
    GizmoScene g(Tool::Scale);
    g.part->set_cframe(CFrame({0, 0, 0}, Quat::from_axis_angle({0, 1, 0}, 45 * deg)));
    g.look_from_above();
    const float s = g.h->gizmo_size();
    const Vec3 own_x = g.part->cframe().rotation.rotate({1, 0, 0});
    EXPECT_NEAR((g.h->handle_axis(0) - own_x).length(), 0, 1e-6f);
    auto [bx, by] = g.h.screen(own_x * (2.2f * s));
    g.h.frame(Input().at(bx, by));
    EXPECT_EQ(g.h->hover_axis_, 0);
    EXPECT_EQ(g.h->hover_dir_, 1);

    for (Tool t : {Tool::Move, Tool::Rotate}) {
        g.h->tool_ = t;
        EXPECT_EQ(g.h->handle_axis(0), Vec3(1, 0, 0));
        // The same pixel lies halfway between the world's X and Z directions. An arrow found here
        // would mean that the Move handles had turned with the part.
        g.h.frame(Input().at(bx, by));
        EXPECT_EQ(g.h->hover_axis_, -1) << "tool " << static_cast<int>(t);
    }
}

TEST(Gizmo, ScaleDragsAlongThePartsOwnAxis) {
    GizmoScene g(Tool::Scale);
    const Quat turn = Quat::from_axis_angle({0, 1, 0}, 45 * deg);
    g.part->set_cframe(CFrame({0, 0, 0}, turn));
    g.look_from_above();
    const Vec3 own_x = turn.rotate({1, 0, 0});
    auto [bx, by] = g.h.screen(own_x * (2.2f * g.h->gizmo_size()));
    // Measured along the turned axis, so that a factor of 2 means two studs along the part and not
    // along the world's X.
    auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, own_x);
    g.drag(bx, by, ex * 2, ey * 2, false);
    EXPECT_FLOAT_EQ(g.part->size().x, 3);
    // Half of the two studs gained, along the part's axis: about (0.71, 0, -0.71).
    Vec3 expected = own_x * 1.0f;
    EXPECT_NEAR((g.part->position() - expected).length(), 0, 1e-5f);
    EXPECT_EQ(g.part->cframe().rotation, turn);
}

// Ring point of the Y ring at angle theta (u = Z, v = X).
Vec3 y_ring_point(float radius, float theta) {
    // Angle 0 is at +Z and 90 degrees at +X, so a growing angle is a positive turn about Y.
    return Vec3(std::sin(theta), 0, std::cos(theta)) * radius;
}

TEST(Gizmo, RotateTakesTwoHundredDegreesAsMinusOneSixtyBeforeSnapping) {
    struct Case {
        bool fine;
        float step;
    } cases[] = {{false, 0.2618f}, {true, 0.01745f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fine ? "fine" : "coarse");
        GizmoScene g(Tool::Rotate);
        g.look_from_above();
        const float r = g.h->ring_radius();
        // Ten steps of 20 degrees lead from -80 to 120. The total of 200 is more than half a turn
        // and counts as 200 - 360 = -160.
        const float start = -80 * deg;
        auto [mx, my] = g.h.screen(y_ring_point(r, start));
        g.h.frame(Input().at(mx, my));
        EXPECT_EQ(g.h->hover_axis_, 1);
        EXPECT_EQ(g.h->hover_dir_, 1);
        g.h.frame(Input().at(mx, my).press(MouseButton::Left));
        // Without the ring in hand the sweep below would prove nothing.
        ASSERT_EQ(g.h->drag_axis_, 1);
        // Sweep through 200 degrees in steps.
        for (int k = 1; k <= 10; ++k) {
            auto [x, y] = g.h.screen(y_ring_point(r, start + 20 * deg * static_cast<float>(k)));
            Input in = Input().at(x, y).hold(MouseButton::Left);
            if (c.fine) in.hold(Key::Shift);
            g.h.frame(in);
        }
        // The coarse step is about 15 degrees: -160 / 15 is -10.67, which rounds to -11 steps or
        // -165 degrees. Snapping 200 first would give 195, the same orientation but with the
        // opposite sign in the quaternion, and the comparison by components below tells them
        // apart.
        const float turned = std::round(-160 * deg / c.step) * c.step;
        Quat expected = Quat::from_axis_angle({0, 1, 0}, turned).normalized();
        Quat got = g.part->cframe().rotation;
        EXPECT_NEAR(got.x, expected.x, 1e-5f);
        EXPECT_NEAR(got.y, expected.y, 1e-5f);
        EXPECT_NEAR(got.z, expected.z, 1e-5f);
        EXPECT_NEAR(got.w, expected.w, 1e-5f);
        EXPECT_EQ(g.part->position(), Vec3(0, 0, 0)); // turns about its own centre
        g.release(mx, my);
        EXPECT_EQ(g.h->undo_stack_.size(), 1u);
    }
}

// From 30 to 37 degrees is a turn of 7, less than half of the 15-degree step, so it rounds to no
// turn.
TEST(Gizmo, RotateSmallerThanHalfAStepChangesNothing) {
    GizmoScene g(Tool::Rotate);
    g.look_from_above();
    const float r = g.h->ring_radius();
    auto [mx, my] = g.h.screen(y_ring_point(r, 30 * deg));
    g.h.frame(Input().at(mx, my).press(MouseButton::Left));
    ASSERT_EQ(g.h->drag_axis_, 1);
    auto [x, y] = g.h.screen(y_ring_point(r, 37 * deg));
    g.h.frame(Input().at(x, y).hold(MouseButton::Left));
    EXPECT_FALSE(g.h->drag_changed_);
    g.release(x, y);
    EXPECT_TRUE(g.h->undo_stack_.empty());
}

TEST(Gizmo, HoverTiesGoToTheEarlierCandidate) {
    GizmoScene g(Tool::Move);
    // Both Z arrows point along the line of sight and project onto the centre.
    g.h.frame(Input().at(649, 364.5f));
    // Both arrows are equally far from the mouse, so the order of the candidates decides: the one
    // with direction -1 comes first and an equal distance does not replace it.
    EXPECT_EQ(g.h->hover_axis_, 2);
    EXPECT_EQ(g.h->hover_dir_, -1);
    // Off the centre the nearest arrow wins.
    auto [mx, my] = g.arrow_middle(1, 1);
    // The Y arrow is upright on the screen, so 3 pixels sideways is a distance of 3, well within
    // the tolerance.
    g.h.frame(Input().at(mx + 3, my));
    EXPECT_EQ(g.h->hover_axis_, 1);
    EXPECT_EQ(g.h->hover_dir_, 1);
    // Beyond the tolerance of 9 pixels nothing is hovered.
    g.h.frame(Input().at(mx + 9.5f, my));
    EXPECT_EQ(g.h->hover_axis_, -1);
    // Outside the viewport nothing is hovered.
    g.h.frame(Input().at(1200, 300));
    EXPECT_EQ(g.h->hover_axis_, -1);
}

// The part is in the middle of the view and nothing lies under (100, 200), so the pick finds
// nothing and clears the selection.
TEST(Gizmo, ClickOffTheHandlesSelectsByPicking) {
    GizmoScene g(Tool::Move);
    g.h.frame(Input().at(100, 200).press(MouseButton::Left));
    EXPECT_EQ(g.h->drag_axis_, -1);
    EXPECT_EQ(g.h->selection_, nullptr);
}

// Colours of every handle, normal and highlighted.
int handle_pixels(const Studio& s) {
    // Three axes in two shades, counted inside the viewport alone, so that panels cannot add to
    // the sum.
    int n = 0;
    for (int axis = 0; axis < 3; ++axis)
        for (bool hl : {false, true})
            n += testing::count_colour(s.canvas_, axis_color(axis, hl), s.viewport_rect_);
    return n;
}

TEST(Gizmo, EachToolDrawsAndATestRunHidesIt) {
    for (Tool t : {Tool::Move, Tool::Scale, Tool::Rotate}) {
        SCOPED_TRACE(static_cast<int>(t));
        GizmoScene g(t);
        // Seen at an angle, no axis points straight at the camera and the arrows along Z are
        // visible too.
        g.h->pitch_ = -0.3f;
        g.h->yaw_ = 0.4f;
        g.h.frame();
        EXPECT_GT(handle_pixels(*g.h), 100);
        auto [cx, cy] = g.h.screen({0, 0, 0});
        EXPECT_EQ(testing::canvas_pixel(g.h->canvas_, static_cast<int>(cx), static_cast<int>(cy)),
                  0xFFFFFFFFu)
            << "centre dot";

        g.h->run_place_ = make_new_place();
        g.h->script_vm_ = std::make_unique<ScriptVM>(g.h->run_place_, 0, ScriptVM::Options());
        g.h->physics_ = std::make_unique<physics::PhysicsWorld>(g.h->run_place_);
        // The mouse goes where an arrow would be, so the missing hover comes from the run and not
        // from an empty spot.
        auto [mx, my] = g.arrow_middle(0, 1);
        g.h.frame(Input().at(mx, my));
        EXPECT_FALSE(g.h->gizmo_active());
        EXPECT_EQ(g.h->hover_axis_, -1);
        EXPECT_EQ(handle_pixels(*g.h), 0);
        // Taken down before the place, since both were built on it.
        g.h->script_vm_.reset();
        g.h->physics_.reset();
        g.h->run_place_.reset();
    }
}

TEST(Gizmo, HoveredHandleIsHighlighted) {
    GizmoScene g(Tool::Scale);
    Vec3 ball = g.h->handle_axis(1) * (2.2f * g.h->gizmo_size());
    auto [bx, by] = g.h.screen(ball);
    g.h.frame(Input().at(bx, by));
    ASSERT_EQ(g.h->hover_axis_, 1);
    EXPECT_EQ(testing::canvas_pixel(g.h->canvas_, static_cast<int>(bx), static_cast<int>(by)),
              axis_color(1, true));
    // The ball at the other end of the same axis, read from the same frame: the highlight must go
    // by direction as well as by axis.
    Vec3 other = g.h->handle_axis(1) * (-2.2f * g.h->gizmo_size());
    auto [ox, oy] = g.h.screen(other);
    EXPECT_EQ(testing::canvas_pixel(g.h->canvas_, static_cast<int>(ox), static_cast<int>(oy)),
              axis_color(1, false));
}

// Beyond an end the distance goes to that end point: (-4, 3) is 5 from the start, although only 3
// from the line through the segment. A segment without length has no direction to project on, so
// its single point is used.
TEST(Gizmo, SegmentDistance) {
    struct Case {
        float px, py, ax, ay, bx, by, d;
    } cases[] = {
        {5, 3, 0, 0, 10, 0, 3},  // above the middle
        {-4, 3, 0, 0, 10, 0, 5}, // beyond the start
        {13, 4, 0, 0, 10, 0, 5}, // beyond the end
        {3, 4, 0, 0, 0, 0, 5},   // zero-length segment
    };
    for (const Case& c : cases)
        EXPECT_FLOAT_EQ(distance_to_segment(c.px, c.py, c.ax, c.ay, c.bx, c.by), c.d);
}

// Commands that change the selection end a drag first, so it never goes on with another part.
TEST(Gizmo, ShortcutsDuringADragEndItFirst) {
    // The drag is recorded first and the shortcut acts after it. Ctrl+D and Delete add an entry of
    // their own, which makes 2; Ctrl+Z takes the drag's entry straight off again, which leaves 0.
    struct Case {
        const char* name;
        Key key;
        std::size_t undo_entries; // after the shortcut
    } cases[] = {{"Ctrl+D", Key::D, 2}, {"Delete", Key::Delete, 2}, {"Ctrl+Z", Key::Z, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GizmoScene g(Tool::Move);
        auto [mx, my] = g.arrow_middle(0, 1);
        auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
        g.drag(mx, my, ex * 2, ey * 2, false);
        ASSERT_FLOAT_EQ(g.part->position().x, 2);
        std::shared_ptr<Instance> before = g.h->selection_;

        Input in = Input().at(mx + ex * 2, my).hold(MouseButton::Left).press(c.key);
        if (c.key != Key::Delete) in.hold(Key::Ctrl);
        g.h.frame(in);
        EXPECT_EQ(g.h->drag_axis_, -1);
        EXPECT_EQ(g.h->undo_stack_.size(), c.undo_entries);

        // The mouse goes on moving with the button held: no part follows it.
        std::vector<Vec3> positions;
        // The positions are collected after the shortcut, so a copy made by Ctrl+D is watched as
        // well.
        auto workspace = g.h->place_->get_service<Workspace>();
        for (auto& child : workspace->get_descendants())
            if (child->is_a("BasePart"))
                positions.push_back(static_cast<BasePart*>(child.get())->position());
        // Held but not pressed anew: only a press may start a drag.
        g.h.frame(Input().at(mx + ex * 5, my).hold(MouseButton::Left));
        // Both loops use the same filter, and the tree does not change between them, so the index
        // matches each part with its earlier position.
        std::size_t i = 0;
        for (auto& child : workspace->get_descendants()) {
            if (child->is_a("BasePart")) {
                EXPECT_EQ(static_cast<BasePart*>(child.get())->position(), positions[i++]);
            }
        }
    }
}

// A drag follows its tool's rule; a tool key ends it instead of switching the rule mid-drag.
TEST(Gizmo, ToolKeyDuringADragEndsIt) {
    for (Key key : {Key::Digit1, Key::Digit3, Key::Digit4}) {
        SCOPED_TRACE(static_cast<int>(key));
        GizmoScene g(Tool::Move);
        auto [mx, my] = g.arrow_middle(0, 1);
        auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
        g.drag(mx, my, ex * 2, ey * 2, false);
        g.h.frame(Input().at(mx + ex * 2, my).hold(MouseButton::Left).press(key));
        EXPECT_EQ(g.h->drag_axis_, -1);
        EXPECT_EQ(g.h->undo_stack_.size(), 1u);
        // Moves in both screen directions, so a drag carried on under the Scale or Rotate rule
        // would show in the size or the frame.
        g.h.frame(Input().at(mx + ex * 4, my + 30).hold(MouseButton::Left));
        EXPECT_EQ(g.part->size(), Vec3(1, 1, 1));
        // Exact, because the two studs were already snapped before the key came.
        EXPECT_EQ(g.part->cframe(), CFrame(Vec3(2, 0, 0), Quat()));
    }
}

TEST(Gizmo, UndoAfterADragEndedByDeleteRestoresTheStartPosition) {
    GizmoScene g(Tool::Move);
    auto [mx, my] = g.arrow_middle(0, 1);
    auto [ex, ey] = screen_axis(g.h, {0, 0, 0}, {1, 0, 0});
    g.drag(mx, my, ex * 2, ey * 2, false);
    g.h.frame(Input().at(mx + ex * 2, my).hold(MouseButton::Left).press(Key::Delete));
    EXPECT_EQ(g.part->parent(), nullptr);
    // The drag was recorded before the deletion, so its entry lies below and comes off second.
    g.h->undo(); // the deletion
    g.h->undo(); // the drag
    EXPECT_NE(g.part->parent(), nullptr);
    // Holds only if the drag's entry kept the position from before the press, not the one at the
    // moment of the deletion.
    EXPECT_EQ(g.part->position(), Vec3(0, 0, 0));
}

} // namespace
} // namespace tessaline::studio
