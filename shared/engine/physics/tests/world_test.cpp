#include "physics_fixture.h"

#include <cmath>
#include <limits>

using namespace physics_test;
using tessaline::physics::PhysicsWorld;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

bool finite(Vec3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}
bool finite(const CFrame& f) {
    const Quat& q = f.rotation;
    return finite(f.position) && std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) &&
           std::isfinite(q.w);
}

} // namespace

TEST(PhysicsWorldStep, AccumulatorRunsWholeFixedSteps) {
    struct Case {
        double dt;
        std::uint64_t substeps;
    };
    // The fixed step is the float nearest 1/60, slightly more than 1/60 as a double.
    const Case cases[] = {{0.1, 5}, {1.0, 8}, {1.0 / 60.0, 0}, {1e6, 8}};
    for (const Case& c : cases) {
        Place place(0);
        place.part({0, 5, 0});
        PhysicsWorld world(place.game);
        world.step(c.dt);
        EXPECT_EQ(world.stats().substeps, c.substeps) << c.dt;
    }
}

TEST(PhysicsWorldStep, LeftoverTimeCarriesAndCapDropsTheRest) {
    Place place(0);
    PhysicsWorld world(place.game);
    world.step(0.1); // 5 steps, about 0.0166666623 s left over
    EXPECT_EQ(world.stats().substeps, 5u);
    world.step(1e-9); // the leftover plus this still falls short of a step (by about 4e-9)
    EXPECT_EQ(world.stats().substeps, 0u);
    world.step(1e-8); // now it reaches one
    EXPECT_EQ(world.stats().substeps, 1u);
    world.step(1.0); // capped at 8 steps, nothing left afterwards
    EXPECT_EQ(world.stats().substeps, 8u);
    world.step(0.016);
    EXPECT_EQ(world.stats().substeps, 0u);
}

TEST(PhysicsWorldStep, UnusableDtChangesNothing) {
    Place place;
    auto p = place.part({0, 50, 0});
    PhysicsWorld world(place.game);
    world.step(0.06); // 3 steps, 0.01 s left over
    ASSERT_EQ(world.stats().substeps, 3u);
    const CFrame before = p->cframe();
    for (double dt : {0.0, -1.0, std::nan(""), double(kInf), -double(kInf)}) {
        world.step(dt);
        EXPECT_EQ(world.stats().substeps, 3u) << dt;
        EXPECT_EQ(p->cframe(), before) << dt;
    }
    // Nothing was added to the accumulator either: 0.006 more is still short of a step.
    world.step(0.006);
    EXPECT_EQ(world.stats().substeps, 0u);
}

TEST(PhysicsWorldStep, UnusableOptionsAreRefusedNotLoopedOn) {
    struct Case {
        float fixed_dt;
        std::int32_t max_substeps;
        float want_dt;
        std::int32_t want_substeps;
    };
    const Case cases[] = {
        {0.0f, 8, kDt, 8}, {-1.0f, 8, kDt, 8}, {kNaN, 8, kDt, 8},    {kInf, 8, kDt, 8},
        {kDt, 0, kDt, 1},  {kDt, -5, kDt, 1},  {0.01f, 3, 0.01f, 3},
    };
    for (const Case& c : cases) {
        Place place(0);
        PhysicsWorld::Options o;
        o.fixed_dt = c.fixed_dt;
        o.max_substeps = c.max_substeps;
        PhysicsWorld world(place.game, o);
        EXPECT_EQ(world.options().fixed_dt, c.want_dt);
        EXPECT_EQ(world.options().max_substeps, c.want_substeps);
        world.step(1.0);
        EXPECT_EQ(world.stats().substeps, std::uint64_t(c.want_substeps));
    }
}

TEST(PhysicsWorldStep, FreeFallFollowsFloatArithmeticStepByStep) {
    Place place;
    const Vec3 start{3, 100, -2};
    auto p = place.part(start, {4, 1, 2});
    ChangeLog log(*p);
    PhysicsWorld world(place.game);

    const float g = float(196.2);
    float vy = 0, y = start.y;
    for (int step = 1; step <= 40; ++step) {
        world.step_fixed();
        vy = vy - g * kDt;
        y = y + vy * kDt;
        ASSERT_EQ(p->velocity(), (Vec3{0, vy, 0})) << step;
        ASSERT_EQ(p->cframe().position, (Vec3{3, y, -2})) << step;
        ASSERT_EQ(p->cframe().rotation, Quat{}) << step;
        ASSERT_EQ(log.count("CFrame"), step);
    }
    EXPECT_EQ(log.names.size(), 40u); // velocities are stored without events
    EXPECT_EQ(world.stats().bodies, 1u);
    EXPECT_EQ(world.stats().dynamic_bodies, 1u);
    EXPECT_EQ(world.stats().substeps, 1u);
}

TEST(PhysicsWorldStep, SpeedCapsAndDamping) {
    Place place(0);
    auto fast = place.part({0, 0, 0}, {1, 1, 1});
    fast->set_velocities({3000, 0, 0}, {0, 0, 0});
    auto spin = place.part({500, 0, 0}, {1, 1, 1});
    spin->set_velocities({0, 0, 0}, {0, 0, 10});
    auto wild = place.part({-500, 0, 0}, {1, 1, 1});
    wild->set_velocities({0, 0, 0}, {0, 300, 400});
    PhysicsWorld world(place.game);
    world.step_fixed();
    EXPECT_EQ(fast->velocity(), (Vec3{2000, 0, 0}));
    EXPECT_EQ(spin->angular_velocity(), (Vec3{0, 0, 10 * (1 - 0.1f * kDt)}));
    const float f = 1 - 0.1f * kDt;
    const Vec3 damped = Vec3{0, 300, 400} * f;
    EXPECT_EQ(wild->angular_velocity(), damped * (100 / damped.length()));
}

TEST(PhysicsWorldLifecycle, AttachesAWorkspaceAndServesRaycastsWhileAlive) {
    ensure_classes_registered();
    auto game = create_instance<DataModel>();
    ASSERT_FALSE(game->find_first_child_of_class("Workspace"));
    auto world = std::make_unique<PhysicsWorld>(game);
    auto ws = std::static_pointer_cast<Workspace>(game->find_first_child_of_class("Workspace"));
    ASSERT_TRUE(ws);
    auto p = create_instance<Part>();
    p->set_parent(ws.get());
    EXPECT_TRUE(ws->raycast({0, 10, 0}, {0, -20, 0}));
    world.reset();
    EXPECT_EQ(ws->spatial_query(), nullptr);
    EXPECT_FALSE(ws->raycast({0, 10, 0}, {0, -20, 0}));
}

TEST(PhysicsWorldLifecycle, DestructorLeavesOtherWorkspacesAlone) {
    Place place(0);
    auto first = place.ws;
    auto world1 = std::make_unique<PhysicsWorld>(place.game);
    first->set_parent(nullptr);
    PhysicsWorld world2(place.game); // attaches and registers with a new Workspace
    auto second =
        std::static_pointer_cast<Workspace>(place.game->find_first_child_of_class("Workspace"));
    ASSERT_TRUE(second);
    ASSERT_NE(second, first);
    world1.reset();
    EXPECT_EQ(first->spatial_query(), nullptr);
    EXPECT_NE(second->spatial_query(), nullptr);
    auto p = create_instance<Part>();
    p->set_parent(second.get());
    EXPECT_TRUE(second->raycast({0, 10, 0}, {0, -20, 0}));
}

TEST(PhysicsWorldLifecycle, StepWithoutWorkspaceDoesNothing) {
    Place place;
    auto p = place.part({0, 10, 0});
    PhysicsWorld world(place.game);
    world.step_fixed();
    const auto before = world.stats();
    ASSERT_EQ(before.bodies, 1u);
    place.ws->set_parent(nullptr);
    const CFrame cf = p->cframe();
    world.step(0.1);
    EXPECT_EQ(world.stats().substeps, 5u);
    world.step_fixed();
    EXPECT_EQ(world.stats().bodies, before.bodies);
    EXPECT_EQ(world.stats().dynamic_bodies, before.dynamic_bodies);
    EXPECT_EQ(world.stats().contacts, before.contacts);
    EXPECT_EQ(world.stats().substeps, 1u);
    EXPECT_EQ(p->cframe(), cf);
    // Back under a Workspace, it resumes.
    place.ws->set_parent(place.game.get());
    world.step_fixed();
    EXPECT_NE(p->cframe(), cf);
}

TEST(PhysicsWorldGather, WhichPartsBecomeBodies) {
    Place place(0);
    place.part({0, 0, 0});                        // dynamic
    place.part({10, 0, 0}, {1, 1, 1}, true);      // static
    place.part({20, 0, 0}, {0, 1, 1});            // zero size: skipped
    place.part({30, 0, 0}, {1, -1, 1});           // negative size: skipped
    place.part({40, 0, 0}, {1, kNaN, 1});         // NaN size: skipped
    place.part({kInf, 0, 0}, {1, 1, 1});          // infinite position: skipped
    auto rot = place.part({50, 0, 0}, {1, 1, 1}); // rotation normalises to NaN: skipped
    rot->set_cframe(CFrame{{50, 0, 0}, Quat{kInf, 0, 0, 1}});
    auto zero = place.part({60, 0, 0}, {1, 1, 1}); // zero rotation acts as the identity
    zero->set_cframe(CFrame{{60, 0, 0}, Quat{0, 0, 0, 0}});
    zero->set_velocities({1, 0, 0}, {});
    auto folder = create_instance<Folder>();
    folder->set_parent(place.ws.get());
    place.part({70, 0, 0}, {1, 1, 1}, false, folder.get()); // nested: still a body
    PhysicsWorld world(place.game);
    world.step_fixed();
    EXPECT_EQ(world.stats().bodies, 4u);
    EXPECT_EQ(world.stats().dynamic_bodies, 3u);
    EXPECT_EQ(rot->cframe().rotation, (Quat{kInf, 0, 0, 1})); // never written
    EXPECT_EQ(zero->cframe().rotation, Quat{});
    EXPECT_EQ(zero->cframe().position, (Vec3{60 + 1 * kDt, 0, 0}));
}

TEST(PhysicsWorldGather, BodyLimitAndFilter) {
    Place place(0);
    std::vector<std::shared_ptr<Part>> parts;
    for (int i = 0; i < 5; ++i) {
        parts.push_back(place.part({float(i) * 10, 0, 0}, {1, 1, 1}));
        parts.back()->set_velocities({1, 0, 0}, {});
    }
    PhysicsWorld::Options o;
    o.max_bodies = 3;
    o.filter = [&](const BasePart& p) { return &p != parts[1].get(); };
    PhysicsWorld world(place.game, o);
    world.step_fixed();
    EXPECT_EQ(world.stats().bodies, 3u);
    EXPECT_EQ(world.stats().dynamic_bodies, 2u);
    EXPECT_NE(parts[0]->cframe().position.x, 0);
    EXPECT_EQ(parts[1]->cframe().position.x, 10); // filtered out: static
    EXPECT_NE(parts[2]->cframe().position.x, 20);
    EXPECT_EQ(parts[3]->cframe().position.x, 30); // beyond the limit
    EXPECT_EQ(parts[4]->cframe().position.x, 40);
}

TEST(PhysicsWorldGather, PartsBeyondTheBodyLimitAreCounted) {
    // Five parts at the top, then a model holding two more parts and a Humanoid
    // (whose parts are limbs or a root). Only parts count, wherever they sit.
    struct Case {
        std::uint64_t max_bodies;
        std::uint64_t bodies, over_limit;
    };
    const Case cases[] = {
        {100, 6, 0}, // 5 + the root; the limb is no body
        {7, 6, 0},   // never reached
        {6, 6, 1},   // reached at the root: the limb after it is not looked at
        {5, 5, 2},   // the root and the limb after it
        {3, 3, 4},   // two top parts, then the model's two
        {1, 1, 6},
    };
    for (const Case& c : cases) {
        Place place(0);
        for (int i = 0; i < 5; ++i) place.part({float(i) * 10, 0, 0}, {1, 1, 1});
        auto model = create_instance<Model>();
        place.part({0, 20, 0}, {2, 2, 1}, false, model.get(), "HumanoidRootPart");
        place.part({0, 22, 0}, {1, 1, 1}, false, model.get(), "Head");
        create_instance<Humanoid>()->set_parent(model.get());
        model->set_parent(place.ws.get());
        PhysicsWorld::Options o;
        o.max_bodies = c.max_bodies;
        PhysicsWorld world(place.game, o);
        world.step_fixed();
        EXPECT_EQ(world.stats().bodies, c.bodies) << c.max_bodies;
        EXPECT_EQ(world.stats().parts_over_limit, c.over_limit) << c.max_bodies;
        world.step_fixed(); // counted afresh, not summed over steps
        EXPECT_EQ(world.stats().parts_over_limit, c.over_limit) << c.max_bodies;
    }
}

TEST(PhysicsWorldGather, BadInputsStayWithTheirOwnPart) {
    // NaN or infinite values from scripts or files.
    Place place(0);
    place.ws->set_gravity(std::nan(""));
    auto a = place.part({0, 10, 0}, {1, 1, 1});
    a->set_velocities({kNaN, 0, 0}, {0, 1, 0});
    auto b = place.part({5, 10, 0}, {1, 1, 1});
    b->set_velocities({0, 0, 0}, {kInf, 0, 0});
    auto c = place.part({10, 10, 0}, {1, 1, 1});
    c->set_velocities({0, -1, 0}, {});
    PhysicsWorld world(place.game);
    world.step_fixed();
    EXPECT_EQ(a->velocity(), Vec3{});
    EXPECT_EQ(a->angular_velocity(), Vec3{}); // both start at 0 when either is bad
    EXPECT_EQ(b->velocity(), Vec3{});
    EXPECT_EQ(b->angular_velocity(), Vec3{});
    // NaN gravity acts as none.
    EXPECT_EQ(c->velocity(), (Vec3{0, -1, 0}));
    EXPECT_TRUE(finite(a->cframe()));
    EXPECT_TRUE(finite(c->cframe()));
    place.ws->set_gravity(1e300); // infinite once narrowed
    world.step_fixed();
    EXPECT_EQ(c->velocity(), (Vec3{0, -1, 0}));
}

TEST(PhysicsWorldGather, ReusedAddressStartsFresh) {
    // A part created where a destroyed one lived must not inherit its sleep.
    Place place(0);
    PhysicsWorld world(place.game);
    auto old_part = place.part({0, 0, 0}, {1, 1, 1});
    for (int i = 0; i < 30; ++i) world.step_fixed();
    ASSERT_TRUE(world.is_sleeping(old_part.get()));
    const BasePart* old_address = old_part.get();
    old_part->destroy();
    old_part.reset();
    // No step ran since: the world still holds the old entry. Allocators commonly
    // hand the same block back; whether or not they do, the new part is a stranger.
    std::shared_ptr<Part> fresh;
    std::vector<std::shared_ptr<Part>> spares;
    for (int i = 0; i < 16 && !fresh; ++i) {
        auto p = create_instance<Part>();
        if (p.get() == old_address)
            fresh = p;
        else
            spares.push_back(p);
    }
    if (!fresh) fresh = spares.front();
    fresh->set_size({1, 1, 1});
    fresh->set_cframe(CFrame{{0, 0, 0}, Quat{}});
    fresh->set_parent(place.ws.get());
    EXPECT_FALSE(world.is_sleeping(fresh.get()));
    fresh->set_velocities({0, 0, 0}, {0, 0, 1}); // an angular velocity wakes no sleeper
    world.step_fixed();
    EXPECT_FALSE(world.is_sleeping(fresh.get()));
    EXPECT_NE(fresh->cframe().rotation, Quat{}); // it was simulated
}
