// The fly camera, projections, picking and the selection box.
#include "studio_harness.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessaline::studio {
namespace {

using platform::Key;
using platform::MouseButton;
using testing::Harness;
using testing::Input;

// Checks the editor's 3D view by driving it frame by frame without a real window. A test builds a
// Harness, sets editor members through `h->`, feeds mouse and keys to `h.frame()`, then reads back
// the camera, the selection or the drawn canvas. look_down_z() puts the camera at a known point
// facing -Z, so expected positions can be worked out by hand. Tests that project or pick without
// drawing a frame call layout() first.
constexpr std::uint32_t selection_colour = 0xFFFF7D00;

// A point inside the viewport panel at 1298 x 729.
constexpr float view_x = 500, view_y = 400;

float distance(Vec3 a, Vec3 b) {
    return (a - b).length();
}

TEST(Camera, FlySpeedsAndKeys) {
    struct Case {
        const char* name;
        Input input;
        float dt;
        // Base speed is 30 units a second, so half a second gives 15. Shift triples it to 45. W
        // with D is not normalised: two perpendicular moves of 15 add up to 21.2.
        float expected; // distance travelled
    } cases[] = {
        {"W", Input().hold(Key::W), 0.5f, 15},
        {"W and D", Input().hold(Key::W).hold(Key::D), 0.5f, std::sqrt(2.0f) * 15},
        {"Shift W", Input().hold(Key::W).hold(Key::Shift), 0.5f, 45},
        {"E and Q cancel", Input().hold(Key::E).hold(Key::Q), 0.5f, 0},
        {"Ctrl W", Input().hold(Key::W).hold(Key::Ctrl), 0.5f, 0},
        {"Ctrl S", Input().hold(Key::Ctrl).press(Key::S), 0.5f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh editor per case keeps one case's movement and held keys out of the next.
        Harness h;
        Vec3 before = h->camera_pos_;
        h.frame(c.input, c.dt);
        EXPECT_NEAR(distance(h->camera_pos_, before), c.expected, 1e-3f);
    }
}

TEST(Camera, DirectionsFollowTheOrientation) {
    Harness h;
    h.look_down_z({0, 10, 0});
    h.frame(Input().hold(Key::W), 0.1f);
    // 0.1 s at 30 units a second is 3 units, and forward is -Z here. The moves below add to this
    // one, so y ends at 10 + 3 = 13.
    EXPECT_NEAR(h->camera_pos_.z, -3, 1e-4f);
    h.frame(Input().hold(Key::D), 0.1f);
    EXPECT_NEAR(h->camera_pos_.x, 3, 1e-4f);
    h.frame(Input().hold(Key::E), 0.1f);
    EXPECT_NEAR(h->camera_pos_.y, 13, 1e-4f);
    // E goes up the world's axis even while looking down.
    h->pitch_ = -1.2f;
    Vec3 before = h->camera_pos_;
    h.frame(Input().hold(Key::E), 0.1f);
    // The full 3 units must show up in y. Moving along the camera's own tilted up axis would give
    // only 3 * cos(1.2), about 1.09.
    EXPECT_NEAR(h->camera_pos_.y - before.y, 3, 1e-4f);
    EXPECT_NEAR(h->camera_pos_.x, before.x, 1e-5f);
}

TEST(Camera, NoFlightWhileEditingOrWithThePopupOpen) {
    Harness h;
    h->editing_ = true;
    Vec3 before = h->camera_pos_;
    h.frame(Input().hold(Key::W), 0.5f);
    EXPECT_EQ(h->camera_pos_, before);
    // Editing is switched off again so that the open popup alone has to stop the second flight.
    h->editing_ = false;
    h->popup_parent_ = h->place_;
    h.frame(Input().hold(Key::W), 0.5f);
    EXPECT_EQ(h->camera_pos_, before);
}

TEST(Camera, MouseLookTurnsAndClampsPitch) {
    Harness h;
    // Right button down outside the viewport starts nothing.
    h.frame(Input().press(MouseButton::Right).at(1200, 300).move(100, 0));
    EXPECT_FALSE(h->mouse_look_);
    EXPECT_FLOAT_EQ(h->yaw_, 0.62f);

    h.frame(Input().press(MouseButton::Right).at(view_x, view_y).move(10, 0));
    EXPECT_TRUE(h->mouse_look_);
    EXPECT_TRUE(h->headless_->mouse_locked);
    // Dragging right lowers the yaw by 0.004 radians a pixel: 0.62 - 0.04 = 0.58.
    EXPECT_FLOAT_EQ(h->yaw_, 0.62f - 10 * 0.004f);

    // Held anywhere, turning goes on; the pitch never leaves its range.
    for (int i = 0; i < 20; ++i) h.frame(Input().hold(MouseButton::Right).at(5, 5).move(500, 400));
    EXPECT_TRUE(h->mouse_look_);
    EXPECT_FLOAT_EQ(h->pitch_, -1.55f);
    // Twenty frames of 500 pixels turn 20 * 500 * 0.004 = 40 radians, so the yaw ends near 0.58 -
    // 40 = -39.42. A yaw wrapped to one turn would fail this.
    EXPECT_LT(h->yaw_, -39); // not wrapped
    for (int i = 0; i < 20; ++i) h.frame(Input().hold(MouseButton::Right).move(0, -900));
    EXPECT_FLOAT_EQ(h->pitch_, 1.55f);

    // A frame without the right button ends the look and must also release the mouse lock.
    h.frame(Input().at(view_x, view_y));
    EXPECT_FALSE(h->mouse_look_);
    EXPECT_FALSE(h->headless_->mouse_locked);
}

TEST(Camera, WheelMovesFiveUnitsANotchInsideTheViewportOnly) {
    Harness h;
    Vec3 before = h->camera_pos_;
    h.frame(Input().at(view_x, view_y).wheel(2));
    EXPECT_NEAR(distance(h->camera_pos_, before), 10, 1e-4f);
    before = h->camera_pos_;
    h.frame(Input().at(1200, 300).wheel(2)); // over the Explorer
    EXPECT_EQ(h->camera_pos_, before);
}

TEST(Camera, ProjectionAndRayAgree) {
    Harness h;
    h.layout();
    const Vec3 points[] = {{0, 0, 0}, {10, 3, -4}, {-20, 1, 5}};
    for (Vec3 p : points) {
        auto [x, y] = h.screen(p);
        Vec3 o, d;
        h->screen_ray(x, y, o, d);
        // The direction has to be of unit length, because the projection onto the ray below uses
        // dot(to, d) as a distance.
        EXPECT_NEAR(d.length(), 1, 1e-5f);
        // The point lies on the ray through its own pixel.
        Vec3 to = p - o;
        // What remains of `to` after removing its part along the ray is the sideways miss. The
        // limit grows with distance, since a fixed error in pixels covers more space further away.
        Vec3 off = to - d * dot(to, d);
        EXPECT_LT(off.length(), 1e-3f * to.length());
    }
    // Behind and too near the camera nothing projects.
    h.look_down_z({0, 0, 0});
    // The near limit of 0.2 is inclusive: depth 0.19 fails and 0.2 passes. A point straight ahead
    // lands on 1298 / 2 = 649 and 729 / 2 = 364.5, the centre of the whole window rather than of
    // the viewport panel.
    float x, y;
    EXPECT_FALSE(h->world_to_screen({0, 0, 1}, x, y));
    EXPECT_FALSE(h->world_to_screen({0, 0, -0.19f}, x, y));
    EXPECT_TRUE(h->world_to_screen({0, 0, -0.2f}, x, y));
    EXPECT_FLOAT_EQ(x, 649);
    EXPECT_FLOAT_EQ(y, 364.5f);
}

TEST(Camera, ZeroHeightDividesByOne) {
    Harness h(640, 0);
    h.layout();
    // A height of 0 counts as 1, so the aspect is 640 / 1 instead of infinity.
    EXPECT_EQ(h->aspect(), 640);
}

TEST(Camera, CameraRecordForTheRenderer) {
    Harness h;
    render::Camera c = h->camera();
    EXPECT_EQ(c.cframe.position, h->camera_pos_);
    EXPECT_EQ(c.cframe.rotation, h->camera_rotation());
    EXPECT_EQ(c.fov, 70);
    EXPECT_FLOAT_EQ(c.near_plane, 0.2f);
    EXPECT_EQ(c.far_plane, 2000);
}

TEST(Picking, RayAgainstTurnedBox) {
    auto part = create_instance<Part>();
    part->set_size({4, 2, 2});
    // The box has half sizes 2, 1, 1 and is turned 45 degrees about Y. Along x = 0 its face of
    // half depth 1 is met at z = 1 / cos(45°) = 1.414, so a ray from z = 10 travels 8.586.
    part->set_cframe(CFrame({0, 0, 0}, Quat::from_axis_angle({0, 1, 0}, 0.7853982f)));
    struct Case {
        Vec3 origin, direction;
        bool hit;
        float distance;
    } cases[] = {
        {{0, 0, 10}, {0, 0, -1}, true, 10 - std::sqrt(2.0f)}, // the turned box's corner edge
        {{0, 5, 10}, {0, 0, -1}, false, 0},
        {{0.5f, 0, 0}, {1, 0, 0}, true, 0},    // starts inside
        {{0, 0, 10}, {0, 0, 1}, false, 0},     // pointing away
        {{0, 1.5f, 10}, {0, 0, -1}, false, 0}, // above, parallel to the top face
    };
    for (const Case& c : cases) {
        // The distance is compared only for hits; what a miss leaves in `d` is not part of this
        // check.
        float d = -1;
        EXPECT_EQ(ray_hits_part(*part, c.origin, c.direction, d), c.hit);
        if (c.hit) {
            EXPECT_NEAR(d, c.distance, 1e-4f);
        }
    }
}

TEST(Picking, WalkOrderParentsBeforeChildren) {
    auto root = create_instance<Folder>();
    auto a = create_instance<Part>();
    auto model = create_instance<Model>();
    auto b = create_instance<Part>();
    auto c = create_instance<Part>();
    a->set_parent(root.get());
    b->set_parent(a.get()); // a part inside a part
    model->set_parent(root.get());
    c->set_parent(model.get());
    // The walk is depth first: b, nested in a, comes before c although the model is a's sibling.
    // The folder and the model are passed through but not collected. Picking relies on this order
    // to settle ties.
    std::vector<BasePart*> out;
    collect_parts(*root, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0], a.get());
    EXPECT_EQ(out[1], b.get());
    EXPECT_EQ(out[2], c.get());
}

TEST(Picking, NearestWinsCameraInsideWinsTiesGoToTheFirst) {
    Harness h;
    h.layout();
    h.look_down_z({0, 5, 20});
    auto far_part = h.add_part({0, 5, 0}, {4, 4, 4});
    auto near_part = h.add_part({0, 5, 10}, {4, 4, 4});
    // The window centre looks straight along -Z. From z = 20 the near part's face at z = 12 is 8
    // away, the far part's face at z = 2 is 18 away.
    const float cx = 649, cy = 364.5f;
    EXPECT_EQ(h->pick_part(cx, cy), near_part);

    // Two coincident parts: the one met first in the walk.
    auto twin = h.add_part({0, 5, 10}, {4, 4, 4});
    EXPECT_EQ(h->pick_part(cx, cy), near_part);
    // This part coincides with its own parent, which the walk reaches first, so the parent keeps
    // the pick.
    auto inner = h.add_part({0, 5, 10}, {4, 4, 4}, near_part.get());
    EXPECT_EQ(h->pick_part(cx, cy), near_part);

    // A part around the camera is hit at distance 0 and beats everything in front.
    auto around = h.add_part({0, 5, 20}, {3, 3, 3});
    EXPECT_EQ(h->pick_part(cx, cy), around);
    EXPECT_EQ(h->pick_part(5, 5), around); // whatever the pixel
}

TEST(Picking, LockedBaseplateOnlyDuringATestRun) {
    Harness h;
    h.layout();
    h.look_down_z({0, 10, 0});
    // Almost straight down from a height of 10, so the baseplate fills the window centre.
    h->pitch_ = -1.5f;
    EXPECT_EQ(h->pick_part(649, 364.5f), nullptr);

    h->run_place_ = make_new_place();
    // Taken from the run's own place, so the match below also shows that picking searches that
    // place while a run exists, not the edited one.
    auto run_baseplate = h->run_place_->get_service<Workspace>()->find_first_child("Baseplate");
    EXPECT_EQ(h->pick_part(649, 364.5f), run_baseplate);
}

TEST(Picking, NoWorkspaceNoPick) {
    Harness h;
    h.layout();
    h->place_ = create_instance<DataModel>();
    EXPECT_EQ(h->pick_part(649, 364.5f), nullptr);
}

TEST(Picking, ClickSelectsAndEmptySpaceClearsAnySelection) {
    Harness h;
    h->tool_ = Tool::Select;
    h.layout();
    h.look_down_z({0, 5, 20});
    auto part = h.add_part({0, 5, 0}, {4, 4, 4});
    auto [px, py] = h.screen({0, 5, 0});
    h.frame(Input().at(px, py).press(MouseButton::Left));
    EXPECT_EQ(h->selection_, part);

    // A script is no part, so this shows that clicking the sky clears whatever is selected, not
    // just picked parts.
    auto script = create_instance<Script>();
    script->set_parent(h->place_->get_service<Workspace>().get());
    h->selection_ = script;
    h.frame(Input().at(100, 200).press(MouseButton::Left)); // sky
    EXPECT_EQ(h->selection_, nullptr);

    // A click outside the viewport, or with the button only held, selects nothing.
    h.frame(Input().at(1200, 300).press(MouseButton::Left));
    // The pointer is over the part here, so only the missing press keeps it from being selected.
    h.frame(Input().at(px, py).hold(MouseButton::Left));
    EXPECT_EQ(h->selection_, nullptr);
}

TEST(SelectionBox, DrawnInTheAccentColour) {
    Harness h;
    h->tool_ = Tool::Select; // no gizmo over the edges
    h.look_down_z({0, 5, 20});
    auto part = h.add_part({0, 5, 0}, {4, 4, 4});
    h.frame();
    const Rect view = h->viewport_rect_;
    // Zero before anything is selected proves that the scene itself has no pixel of this colour,
    // so later counts come from the box alone. The value is stored as 0xAABBGGRR, which makes it
    // the blue 0x007DFF.
    EXPECT_EQ(testing::count_colour(h->canvas_, selection_colour, view), 0);
    h->selection_ = part;
    h.frame();
    auto [x, y] = h.screen({2, 5, 2}); // middle of the front right edge
    EXPECT_TRUE(testing::colour_near(h->canvas_, x, y, selection_colour));
    EXPECT_GT(testing::count_colour(h->canvas_, selection_colour, view), 300);
    // Not a part: no box.
    h->selection_ = h->place_->get_service<Workspace>();
    h.frame();
    EXPECT_EQ(testing::count_colour(h->canvas_, selection_colour, view), 0);
}

TEST(SelectionBox, EdgesWithACornerBehindTheCameraAreLeftOut) {
    Harness h;
    h->tool_ = Tool::Select;
    h.look_down_z({0, 0, 0});
    // Back face 10 in front, front face 2 behind: only the four back edges can show.
    auto part = h.add_part({0, 0, -4}, {6, 4, 12});
    h->selection_ = part;
    h.frame();
    const Vec3 back_mid[] = {{0, 2, -10}, {0, -2, -10}, {3, 0, -10}, {-3, 0, -10}};
    for (Vec3 m : back_mid) {
        auto [x, y] = h.screen(m);
        EXPECT_TRUE(testing::colour_near(h->canvas_, x, y, selection_colour));
    }
    // The side edges run from z = -10 to z = 2; none is drawn anywhere along them.
    int side_pixels = 0;
    // Sampling starts one unit short of the back corner at z = -10, where the drawn back edges
    // meet and would be counted by mistake. It stops at z = -1, before the camera.
    for (float z = -9; z < -0.5f; z += 0.5f) {
        float x, y;
        if (!h->world_to_screen({3, 2, z}, x, y)) continue;
        // Near the camera the edge spreads out of the window, where the canvas has no pixel to
        // read.
        if (x < 0 || y < 0 || x >= 1298 || y >= 729) continue;
        if (testing::colour_near(h->canvas_, x, y, selection_colour)) ++side_pixels;
    }
    EXPECT_EQ(side_pixels, 0);
}

} // namespace
} // namespace tessaline::studio
