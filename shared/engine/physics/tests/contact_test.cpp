#include "physics_fixture.h"

#include "../src/world_impl.h"

#include <cmath>
#include <limits>

using namespace physics_test;
using namespace tessaline::physics;

namespace tessaline::physics {
struct PhysicsWorldTestAccess {
    static PhysicsWorld::Impl& impl(PhysicsWorld& w) { return *w.impl_; }
};
} // namespace tessaline::physics

namespace {

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

std::shared_ptr<Part> box(Place& place, Vec3 pos, float elasticity = 0, Vec3 size = {2, 2, 2}) {
    auto p = place.part(pos, size);
    p->set_elasticity(elasticity);
    return p;
}

} // namespace

TEST(PhysicsContact, DroppedBoxComesToRestOnThePlateAndSleeps) {
    Place place;
    place.floor(0);
    auto b = box(place, {0, 6, 0});
    PhysicsWorld world(place.game);
    int asleep_at = -1;
    for (int s = 1; s <= 300 && asleep_at < 0; ++s) {
        world.step_fixed();
        if (world.is_sleeping(b.get())) asleep_at = s;
    }
    ASSERT_GT(asleep_at, 0);
    // Overlap beyond 0.01 is pushed out; what is left is within the tolerance.
    EXPECT_GT(b->cframe().position.y, 1 - 0.02f);
    EXPECT_LE(b->cframe().position.y, 1.0f);
    EXPECT_EQ(b->velocity(), Vec3{});
    EXPECT_EQ(world.stats().sleeping_bodies, 1u);
}

TEST(PhysicsContact, FastFallNeverEndsAStepBelowThePlate) {
    Place place;
    place.floor(0, {64, 1, 64});
    auto b = box(place, {0, 100, 0});
    PhysicsWorld world(place.game);
    // It reaches the plate at nearly 200 studs/s, 3.3 studs a step; the guard stops
    // it 0.005 into the plate. Slower impacts (below half its size a step) may
    // sink further for a step and are pushed out.
    bool guarded = false;
    for (int s = 0; s < 300; ++s) {
        world.step_fixed();
        const float y = b->cframe().position.y;
        ASSERT_GT(y, 0) << s;
        guarded = guarded || std::fabs(y - 0.995f) < 1e-4f;
    }
    EXPECT_TRUE(guarded);
    EXPECT_NEAR(b->cframe().position.y, 1, 0.02);
}

TEST(PhysicsContact, FrictionStopsASlidingBox) {
    // Coulomb friction 0.3 against g = 196.2: 58.86 studs/s^2, so a box sliding
    // at 10 studs/s stops within about 0.17 s (10 steps) after 0.85 studs.
    Place place;
    place.floor(0);
    auto b = box(place, {0, 0.995f, 0});
    b->set_velocities({10, 0, 0}, {});
    PhysicsWorld world(place.game);
    int stopped = -1;
    for (int s = 1; s <= 30; ++s) {
        world.step_fixed();
        if (stopped < 0 && std::fabs(b->velocity().x) < 0.05f) stopped = s;
    }
    EXPECT_GE(stopped, 9);
    EXPECT_LE(stopped, 12);
    EXPECT_NEAR(b->cframe().position.x, 0.85f, 0.1f);
}

TEST(PhysicsContact, WithoutFrictionItSlidesOn) {
    Place place;
    auto floor = place.floor(0);
    floor->set_friction(10);
    auto b = box(place, {0, 0.995f, 0});
    b->set_friction(0); // sqrt(0 x 10) = 0
    b->set_velocities({10, 0, 0}, {});
    PhysicsWorld world(place.game);
    for (int s = 0; s < 30; ++s) world.step_fixed();
    EXPECT_EQ(b->velocity().x, 10);
    EXPECT_GT(world.stats().contacts, 0u);
}

TEST(PhysicsContact, CharacterRootsSlideWithoutFriction) {
    Place place;
    auto floor = place.floor(0);
    floor->set_friction(10);
    auto model = create_instance<Model>();
    model->set_parent(place.ws.get());
    auto hum = create_instance<Humanoid>();
    hum->set_parent(model.get());
    auto root = place.part({0, 1.0f, 0}, {2, 2, 1}, false, model.get(), "HumanoidRootPart");
    root->set_friction(10);
    hum->set_move_direction({1, 0, 0});
    PhysicsWorld world(place.game);
    for (int s = 0; s < 20; ++s) {
        world.step_fixed();
        ASSERT_EQ(root->velocity().x, 16) << s;
    }
    EXPECT_TRUE(hum->grounded());
    EXPECT_NEAR(root->cframe().position.y, 1, 0.02);
}

TEST(PhysicsContact, RestitutionOnlyAboveEightStudsPerSecond) {
    struct Case {
        float speed;
        float elasticity;
        float up;
    };
    // Floor elasticity 0.2 by default; the larger of the two counts.
    const Case cases[] = {{20, 0, 4}, {20, 0.5f, 10}, {7, 0.5f, 0}};
    for (const Case& c : cases) {
        Place place(0);
        place.floor(0);
        auto b = box(place, {0, 0.995f, 0}, c.elasticity);
        b->set_velocities({0, -c.speed, 0}, {});
        PhysicsWorld world(place.game);
        world.step_fixed();
        EXPECT_NEAR(b->velocity().y, c.up, 0.05f) << c.speed << " " << c.elasticity;
    }
}

TEST(PhysicsContact, WarmStartFromNinetyPercentOfTheLastImpulses) {
    Place place;
    place.floor(0);
    auto b = box(place, {0, 0.995f, 0});
    PhysicsWorld world(place.game);
    auto& impl = PhysicsWorldTestAccess::impl(world);
    world.step_fixed();
    world.step_fixed();
    ASSERT_EQ(impl.constraints_.size(), 4u);
    const std::vector<ContactConstraint> last(impl.constraints_.begin(), impl.constraints_.end());
    for (const auto& c : last) EXPECT_GT(c.normal_impulse, 0);
    // With no iterations a step's impulses are exactly its warm start.
    impl.options_.solver_iterations = 0;
    world.step_fixed();
    ASSERT_EQ(impl.constraints_.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(impl.constraints_[i].normal_impulse, 0.9f * last[i].normal_impulse) << i;
        EXPECT_EQ(impl.constraints_[i].tangent1_impulse, 0.9f * last[i].tangent1_impulse) << i;
        EXPECT_EQ(impl.constraints_[i].tangent2_impulse, 0.9f * last[i].tangent2_impulse) << i;
    }

    // A bouncing contact starts from zero even with a cached pair.
    b->set_elasticity(1);
    b->set_velocities({0, -20, 0}, {});
    world.step_fixed();
    ASSERT_FALSE(impl.constraints_.empty());
    for (const auto& c : impl.constraints_) {
        EXPECT_GT(c.restitution_bias, 0);
        EXPECT_EQ(c.normal_impulse, 0);
    }
}

TEST(PhysicsContact, PairFriction) {
    struct Case {
        double a, b;
        float want;
    };
    const Case cases[] = {
        {0.3, 0.3, 0.3f}, {0, 10, 0}, {25, 0.4, 2}, {-1, 5, 0}, {std::nan(""), 1, 0}};
    for (const Case& c : cases) {
        Place place(0);
        auto floor = place.floor(0);
        floor->set_friction(c.b);
        auto b = box(place, {0, 0.995f, 0});
        b->set_friction(c.a);
        PhysicsWorld world(place.game);
        world.step_fixed();
        auto& impl = PhysicsWorldTestAccess::impl(world);
        ASSERT_FALSE(impl.constraints_.empty());
        EXPECT_FLOAT_EQ(impl.constraints_[0].friction, c.want) << c.a << " " << c.b;
    }
}

TEST(PhysicsContact, SleeperWakesOnlyForAFastToucherUnderGravity) {
    // The waking test uses the speed a body brings into the step, before this
    // step's gravity (3.27 studs/s at the defaults) is added.
    struct Case {
        float speed;
        bool wakes;
    };
    for (const Case& c : {Case{0.4f, false}, Case{0.6f, true}}) {
        Place place;
        place.floor(0);
        auto sleeper = box(place, {0, 1, 0});
        PhysicsWorld world(place.game);
        for (int s = 0; s < 40; ++s) world.step_fixed();
        ASSERT_TRUE(world.is_sleeping(sleeper.get()));
        const Vec3 rest = sleeper->cframe().position;
        auto mover = box(place, {-1.995f, 1, 0});
        mover->set_friction(0);
        mover->set_velocities({c.speed, 0, 0}, {});
        world.step_fixed();
        EXPECT_EQ(!world.is_sleeping(sleeper.get()), c.wakes) << c.speed;
        if (!c.wakes) {
            EXPECT_EQ(sleeper->cframe().position, rest); // immovable
        }
    }
}

TEST(PhysicsContact, StacksFallAsleepUnderDefaultGravity) {
    // Layers dropped 0.1 onto each other settle at slightly different times; a
    // resting box must not keep waking the sleeping box under it.
    Place place;
    place.floor(0);
    std::vector<std::shared_ptr<Part>> column;
    for (int i = 0; i < 3; ++i) column.push_back(box(place, {0, 1.1f + i * 2.1f, 0}));
    PhysicsWorld world(place.game);
    int all_asleep = -1;
    for (int s = 1; s <= 300 && all_asleep < 0; ++s) {
        world.step_fixed();
        bool all = true;
        for (auto& p : column) all = all && world.is_sleeping(p.get());
        if (all) all_asleep = s;
    }
    EXPECT_GT(all_asleep, 30);
    EXPECT_LT(all_asleep, 150);
    // Asleep, they are no longer written and read as still.
    for (auto& p : column) EXPECT_EQ(p->velocity(), Vec3{});
}

TEST(PhysicsContact, ThinPartsKeepFiniteInertia) {
    // The moments of such a part underflow to zero; clamped, the solver stays finite.
    Place place;
    place.floor(0);
    auto sliver = box(place, {0, 0.5f, 0}, 0, {1e-22f, 1, 1e-22f});
    sliver->set_velocities({3, 0, 1}, {2, 5, 1});
    auto chip = box(place, {3, 0.01f, 0}, 0, {1e-20f, 1e-20f, 1e-20f});
    auto neighbour = box(place, {0.6f, 1, 0}, 0, {1, 2, 1});
    PhysicsWorld world(place.game);
    for (int s = 0; s < 60; ++s) {
        world.step_fixed();
        for (auto* p : {sliver.get(), chip.get(), neighbour.get()}) {
            ASSERT_TRUE(finite(p->cframe().position)) << s;
            ASSERT_TRUE(finite(p->velocity())) << s;
            ASSERT_TRUE(finite(p->angular_velocity())) << s;
        }
    }
}

TEST(PhysicsContact, AHeapOfPartsAtOneSpotGetsOnePointPerPairWithoutFriction) {
    // Beside a heap of 30 default parts at one spot (435 pairs, 1 stud thick along
    // the normal), a pair overlapping by more than half of that thickness is pushed
    // apart through one point with no friction; any other pair keeps its face's
    // points, and without the heap so does every pair.
    struct Case {
        bool heap;
        float lift;          // the pair's second part above its first
        bool first_anchored; // a static body keeps its face points
        std::size_t points;  // the pair's
        float friction;
    };
    const Case cases[] = {{true, 0, false, 1, 0},       {true, 0.4f, false, 1, 0},
                          {true, 0.6f, false, 4, 0.3f}, {true, 0, true, 4, 0.3f},
                          {false, 0, false, 4, 0.3f},   {false, 0.4f, false, 4, 0.3f}};
    constexpr int kHeap = 30;
    for (const Case& c : cases) {
        Place place(0);
        const int heap = c.heap ? kHeap : 0;
        for (int i = 0; i < heap; ++i) place.part({0, 10, 0});
        auto first = place.part({50, 10, 0}, {4, 1, 2}, c.first_anchored);
        auto second = place.part({50, 10 + c.lift, 0});
        PhysicsWorld world(place.game);
        world.step_fixed();
        const auto& impl = PhysicsWorldTestAccess::impl(world);
        const std::size_t heap_pairs = std::size_t(heap * (heap - 1) / 2);
        ASSERT_EQ(impl.constraints_.size(), heap_pairs + c.points) << c.heap << " " << c.lift;
        for (const auto& k : impl.constraints_) {
            const bool of_pair = k.body_a >= heap || k.body_b >= heap;
            EXPECT_FLOAT_EQ(k.friction, of_pair ? c.friction : 0.0f) << c.heap << " " << c.lift;
        }
    }
}
