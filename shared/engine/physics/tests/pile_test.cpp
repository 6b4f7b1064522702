#include "physics_fixture.h"
#include "tessaline/physics/collision.h"

#include <cmath>
#include <cstdint>
#include <limits>

using namespace physics_test;
using tessaline::physics::PhysicsWorld;

namespace {

bool finite(const CFrame& f) {
    const Quat& q = f.rotation;
    return std::isfinite(f.position.x) && std::isfinite(f.position.y) &&
           std::isfinite(f.position.z) && std::isfinite(q.x) && std::isfinite(q.y) &&
           std::isfinite(q.z) && std::isfinite(q.w);
}
bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Jittered tilt, as in the benchmark scenes.
struct Lcg {
    std::uint32_t s = 42;
    float angle() {
        s = s * 1664525u + 1013904223u;
        return (2.0f * (float(s >> 8) * (1.0f / 16777216.0f)) - 1.0f) * 0.05f;
    }
};

} // namespace

TEST(PhysicsPile, ThousandBoxesTenSecondsStayFiniteAndAbovethePlate) {
    Place place;
    auto plate = place.part({0, -0.5f, 0}, {512, 1, 512}, true);
    plate->set_elasticity(0);
    std::vector<std::shared_ptr<Part>> boxes;
    Lcg rng;
    for (int j = 0; j < 10; ++j)
        for (int i = 0; i < 10; ++i)
            for (int k = 0; k < 10; ++k) {
                const float ax = rng.angle(), ay = rng.angle(), az = rng.angle();
                const Quat q = Quat::from_axis_angle({1, 0, 0}, ax) *
                               Quat::from_axis_angle({0, 1, 0}, ay) *
                               Quat::from_axis_angle({0, 0, 1}, az);
                auto b = place.part(
                    {float(i - 5) * 2.1f, 1.1f + float(j) * 2.1f, float(k - 5) * 2.1f}, {2, 2, 2});
                b->set_cframe(CFrame{b->cframe().position, q});
                b->set_elasticity(0);
                boxes.push_back(b);
            }
    PhysicsWorld world(place.game);
    std::uint64_t most_contacts = 0;
    for (int s = 0; s < 600; ++s) {
        world.step_fixed();
        most_contacts = std::max(most_contacts, world.stats().contacts);
        if (s % 60 != 59) continue;
        for (const auto& b : boxes) {
            ASSERT_TRUE(finite(b->cframe())) << s;
            ASSERT_TRUE(finite(b->velocity())) << s;
            ASSERT_GT(b->cframe().position.y, 0) << s;
        }
    }
    EXPECT_EQ(world.stats().bodies, 1001u);
    EXPECT_GT(most_contacts, 1000u);
}

TEST(PhysicsPile, HostileInputsNeitherCrashNorSpreadNaN) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Place place;
    place.ws->set_gravity(1e30);
    place.floor(0);
    std::vector<std::shared_ptr<Part>> normal;
    // Hundreds of parts on one spot (each pair gives up to 8 contacts).
    for (int i = 0; i < 100; ++i) {
        auto p = place.part({float(i % 3) * 0.01f, 1, 0}, {2, 2, 2});
        normal.push_back(p);
    }
    // And some hostile ones in the same heap.
    const Vec3 sizes[] = {{1e30f, 1e30f, 1e30f}, {3e38f, 1, 1}, {1e-30f, 1e-30f, 1e-30f},
                          {nan, 1, 1},           {inf, 1, 1},   {1, 1, 1}};
    for (const Vec3& s : sizes) {
        auto p = place.part({0, 1, 0}, s);
        p->set_velocities({1e30f, -1e30f, 3e38f}, {nan, 1, 1});
        p->set_density(1e300);
        p->set_friction(std::nan(""));
        p->set_elasticity(std::numeric_limits<double>::infinity());
    }
    auto far = place.part({3e38f, 3e38f, -3e38f}, {1, 1, 1});
    far->set_velocities({3e38f, 3e38f, 3e38f}, {});
    PhysicsWorld world(place.game);
    for (int s = 0; s < 10; ++s) {
        world.step_fixed();
        for (const auto& p : normal) {
            ASSERT_TRUE(finite(p->cframe())) << s;
            ASSERT_TRUE(finite(p->velocity())) << s;
            ASSERT_TRUE(finite(p->angular_velocity())) << s;
        }
    }
}

// A script that creates many default parts at one spot: they start inside one
// another and must come apart without passing through the plate under them, and
// without the heap blowing up: none is thrown off the plate, and after 4 s all
// have come down below the spot they started at.
TEST(PhysicsPile, PartsSpawnedAtOneSpotSeparateAboveThePlate) {
    constexpr int kParts = 300;
    constexpr int kSteps = 240; // 4 s
    constexpr float kPlateHalf = 256, kDeepest = 0.1f, kSpawnY = 10;
    Place place;
    place.part({0, -0.5f, 0}, {2 * kPlateHalf, 1, 2 * kPlateHalf}, true);
    std::vector<std::shared_ptr<Part>> parts;
    for (int i = 0; i < kParts; ++i) parts.push_back(place.part({0, kSpawnY, 0}));
    PhysicsWorld world(place.game);
    for (int s = 0; s < kSteps; ++s) {
        world.step_fixed();
        for (const auto& p : parts) {
            const Vec3 at = p->cframe().position;
            ASSERT_TRUE(finite(p->cframe())) << s;
            ASSERT_TRUE(finite(p->velocity())) << s;
            ASSERT_TRUE(finite(p->angular_velocity())) << s;
            ASSERT_LT(std::fabs(at.x), kPlateHalf) << "thrown off at step " << s;
            ASSERT_LT(std::fabs(at.z), kPlateHalf) << "thrown off at step " << s;
            // Over the plate a centre below its top face has sunk through half the part.
            ASSERT_GT(at.y, 0) << "step " << s << " at " << at.x << " " << at.z;
        }
    }
    for (const auto& p : parts) EXPECT_LT(p->cframe().position.y, kSpawnY);
    int deep = 0;
    for (int i = 0; i < kParts; ++i)
        for (int j = i + 1; j < kParts; ++j) {
            tessaline::physics::ContactManifold m;
            const auto a = tessaline::physics::make_box(parts[i]->cframe(), parts[i]->size());
            const auto b = tessaline::physics::make_box(parts[j]->cframe(), parts[j]->size());
            if (!tessaline::physics::collide_boxes(a, b, m)) continue;
            for (int k = 0; k < m.count; ++k) deep += m.points[k].depth > kDeepest;
        }
    EXPECT_EQ(deep, 0);
}
