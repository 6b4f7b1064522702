#include "tessaline/physics/collision.h"

#include "../src/sat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace tessaline;
using namespace tessaline::physics;

namespace {

Box cube(Vec3 centre, Vec3 size = {1, 1, 1}, Quat q = {}) {
    return make_box(CFrame{centre, q}, size);
}

void expect_near(Vec3 a, Vec3 b, float tol = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

const float kS = 0.70710677f; // sin and cos of 45 degrees

} // namespace

TEST(PhysicsCollide, AlignedCubesOverlappingAlongX) {
    ContactManifold m;
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}), cube({0.9f, 0, 0}), m));
    EXPECT_EQ(m.normal, (Vec3{1, 0, 0}));
    ASSERT_EQ(m.count, 4);
    const Vec3 want[4] = {
        {0.45f, 0.5f, 0.5f}, {0.45f, -0.5f, 0.5f}, {0.45f, -0.5f, -0.5f}, {0.45f, 0.5f, -0.5f}};
    for (int i = 0; i < 4; ++i) {
        expect_near(m.points[i].point, want[i]);
        EXPECT_NEAR(m.points[i].depth, 0.1f, 1e-6);
    }
    // Reversed, the normal still points from the first box to the second.
    ASSERT_TRUE(collide_boxes(cube({0.9f, 0, 0}), cube({0, 0, 0}), m));
    EXPECT_EQ(m.normal, (Vec3{-1, 0, 0}));
}

TEST(PhysicsCollide, TouchingAndApart) {
    ContactManifold m;
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}), cube({1, 0, 0}), m));
    ASSERT_GE(m.count, 1);
    for (int i = 0; i < m.count; ++i) EXPECT_EQ(m.points[i].depth, 0);
    // 0.01 apart: separated, though clipping would keep vertices up to 0.02 away.
    EXPECT_FALSE(collide_boxes(cube({0, 0, 0}), cube({1.01f, 0, 0}), m));
    EXPECT_EQ(m.count, 0);
    EXPECT_FALSE(collide_boxes(cube({0, 0, 0}), cube({0, -3, 0}, {1, 1, 1}), m));
}

TEST(PhysicsCollide, EqualOverlapsKeepTheAxisTestedFirst) {
    ContactManifold m;
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}), cube({0.9f, 0.9f, 0}), m));
    EXPECT_EQ(m.normal, (Vec3{1, 0, 0})); // x and y overlap by the same 0.1
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}), cube({0, 0.9f, 0.9f}), m));
    EXPECT_EQ(m.normal, (Vec3{0, 1, 0}));
}

TEST(PhysicsCollide, FacesOfTheFirstBoxArePreferredWithinTwoPercent) {
    // The first box is tilted about z. Its x face overlaps slightly more than the
    // second box's x face; a face of the second box wins only when it overlaps
    // by more than 2 % less.
    struct Case {
        float angle;
        bool first_face;
    };
    for (const Case& c : {Case{0.05f, true}, Case{0.1f, false}}) {
        const Quat q = Quat::from_axis_angle({0, 0, 1}, c.angle);
        const Box a = cube({0, 0, 0}, {1, 1, 1}, q);
        ContactManifold m;
        ASSERT_TRUE(collide_boxes(a, cube({0.9f, 0, 0}), m));
        if (c.first_face)
            EXPECT_EQ(m.normal, a.axes[0]) << c.angle;
        else
            EXPECT_EQ(m.normal, (Vec3{1, 0, 0})) << c.angle;
    }
}

TEST(PhysicsCollide, CrossedEdgesGiveOnePoint) {
    // A cube turned 45 degrees about z with its top edge along z, and one turned
    // about x above it with its bottom edge along x, the edges 0.05 into each other.
    const Box a = cube({0, 0, 0}, {1, 1, 1}, Quat{0, 0, 0.38268343f, 0.9238795f});
    const float top = kS; // a's top edge
    const Box b = cube({0, top + kS - 0.05f, 0}, {1, 1, 1}, Quat{0.38268343f, 0, 0, 0.9238795f});
    ContactManifold m;
    ASSERT_TRUE(collide_boxes(a, b, m));
    ASSERT_EQ(m.count, 1);
    expect_near(m.normal, {0, 1, 0});
    expect_near(m.points[0].point, {0, top - 0.025f, 0});
    EXPECT_NEAR(m.points[0].depth, 0.05f, 1e-5);
}

TEST(PhysicsCollide, IncidentFaceIsClippedToTheReferenceFace) {
    ContactManifold m;
    // A unit cube turned 45 degrees about y sinks 0.02 into a wide slab: its whole
    // bottom face is kept, in the incident face's vertex order, halfway between.
    const Quat yaw{0, 0.38268343f, 0, 0.9238795f};
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}, {4, 1, 4}), cube({0, 0.98f, 0}, {1, 1, 1}, yaw), m));
    EXPECT_EQ(m.normal, (Vec3{0, 1, 0}));
    ASSERT_EQ(m.count, 4);
    const Vec3 diamond[4] = {{kS, 0.49f, 0}, {0, 0.49f, -kS}, {-kS, 0.49f, 0}, {0, 0.49f, kS}};
    for (int i = 0; i < 4; ++i) {
        expect_near(m.points[i].point, diamond[i]);
        EXPECT_NEAR(m.points[i].depth, 0.02f, 1e-5);
    }
    // A large turned cube on a small one: the small top face is the reference, and
    // the big face clipped to it leaves the small face's corners.
    ASSERT_TRUE(collide_boxes(cube({0, 0, 0}), cube({0, 1.4f, 0}, {2, 2, 2}, yaw), m));
    EXPECT_EQ(m.normal, (Vec3{0, 1, 0}));
    ASSERT_GE(m.count, 4);
    ASSERT_LE(m.count, 8);
    std::vector<Vec3> corners = {
        {0.5f, 0.45f, 0.5f}, {-0.5f, 0.45f, 0.5f}, {0.5f, 0.45f, -0.5f}, {-0.5f, 0.45f, -0.5f}};
    for (int i = 0; i < m.count; ++i) {
        bool found = false;
        for (const Vec3& c : corners)
            found = found || (std::fabs(m.points[i].point.x - c.x) < 1e-4f &&
                              std::fabs(m.points[i].point.y - c.y) < 1e-4f &&
                              std::fabs(m.points[i].point.z - c.z) < 1e-4f);
        EXPECT_TRUE(found) << i;
        EXPECT_NEAR(m.points[i].depth, 0.1f, 1e-5);
    }
    for (const Vec3& c : corners) {
        bool found = false;
        for (int i = 0; i < m.count; ++i)
            found = found || (std::fabs(m.points[i].point.x - c.x) < 1e-4f &&
                              std::fabs(m.points[i].point.z - c.z) < 1e-4f);
        EXPECT_TRUE(found);
    }
}

TEST(PhysicsCollide, ClipPolygonKeepsTheInsideAndCutsCrossingEdges) {
    ClipPolygon square;
    square.vertices[0] = {1, 0, 1};
    square.vertices[1] = {-1, 0, 1};
    square.vertices[2] = {-1, 0, -1};
    square.vertices[3] = {1, 0, -1};
    square.count = 4;
    ClipPolygon out;
    square.clip({1, 0, 0}, 0.5f, out); // keep x <= 0.5
    ASSERT_EQ(out.count, 4);
    EXPECT_EQ(out.vertices[0], (Vec3{0.5f, 0, 1}));
    EXPECT_EQ(out.vertices[1], (Vec3{-1, 0, 1}));
    EXPECT_EQ(out.vertices[2], (Vec3{-1, 0, -1}));
    EXPECT_EQ(out.vertices[3], (Vec3{0.5f, 0, -1}));
    square.clip({1, 0, 0}, -2, out); // wholly outside
    EXPECT_EQ(out.count, 0);
    ClipPolygon empty;
    empty.clip({1, 0, 0}, 0, out);
    EXPECT_EQ(out.count, 0);
}

TEST(PhysicsCollide, RandomPairsKeepTheManifoldInvariants) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(-2, 2), size(0.05f, 3), unit(-1, 1);
    int hits = 0;
    for (int i = 0; i < 20000; ++i) {
        const Box a =
            make_box(CFrame{{pos(rng), pos(rng), pos(rng)},
                            Quat{unit(rng), unit(rng), unit(rng), unit(rng)}.normalized()},
                     {size(rng), size(rng), size(rng)});
        const Box b =
            make_box(CFrame{{pos(rng), pos(rng), pos(rng)},
                            Quat{unit(rng), unit(rng), unit(rng), unit(rng)}.normalized()},
                     {size(rng), size(rng), size(rng)});
        ContactManifold m;
        const bool hit = collide_boxes(a, b, m);
        // Bounding spheres apart: they cannot touch.
        const float ra = Vec3{a.half_extents[0], a.half_extents[1], a.half_extents[2]}.length();
        const float rb = Vec3{b.half_extents[0], b.half_extents[1], b.half_extents[2]}.length();
        if ((b.centre - a.centre).length() > (ra + rb) * 1.001f) {
            ASSERT_FALSE(hit) << i;
        }
        if (!hit) continue;
        ++hits;
        ASSERT_GE(m.count, 1);
        ASSERT_LE(m.count, 8);
        ASSERT_NEAR(m.normal.length(), 1, 1e-4) << i;
        ASSERT_GE(dot(m.normal, b.centre - a.centre), 0) << i;
        for (int k = 0; k < m.count; ++k) ASSERT_GE(m.points[k].depth, 0) << i;
    }
    EXPECT_GT(hits, 1000);
}

TEST(PhysicsCollide, NonFiniteBoxesNeverTouch) {
    const float nan = std::nanf("");
    ContactManifold m;
    EXPECT_FALSE(collide_boxes(cube({nan, 0, 0}), cube({0, 0, 0}), m));
    EXPECT_FALSE(collide_boxes(cube({0, 0, 0}), cube({0, 0, 0}, {1, nan, 1}), m));
    // So large that every overlap overflows.
    EXPECT_FALSE(collide_boxes(cube({0, 0, 0}, {3e38f, 3e38f, 3e38f}),
                               cube({0, 0, 0}, {3e38f, 3e38f, 3e38f}), m));
    EXPECT_EQ(m.count, 0);
}

TEST(PhysicsRayBox, SlabTest) {
    const Box b = cube({0, 0, 0}, {4, 1, 4});
    auto hit = intersect_ray_box(b, {0, 10, 0}, {0, -20, 0}, 1);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->t, 9.5f / 20);
    EXPECT_EQ(hit->normal, (Vec3{0, 1, 0}));
    EXPECT_FALSE(intersect_ray_box(b, {0, 10, 0}, {0, -20, 0}, 0.4f)); // stops short
    EXPECT_FALSE(intersect_ray_box(b, {0, 0, 0}, {0, -20, 0}, 1));     // starts inside
    EXPECT_FALSE(intersect_ray_box(b, {0, 0.5f, 0}, {0, 20, 0}, 1));   // starts on the surface
    EXPECT_FALSE(intersect_ray_box(b, {-5, 1, 0}, {10, 0, 0}, 1));     // parallel, outside the slab
    auto from_below = intersect_ray_box(b, {0, -10, 0}, {0, 20, 0}, 1);
    ASSERT_TRUE(from_below);
    EXPECT_EQ(from_below->normal, (Vec3{0, -1, 0}));
}
