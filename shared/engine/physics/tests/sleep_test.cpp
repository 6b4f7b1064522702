/*
 * Pins down when PhysicsWorld puts a resting part to sleep, what wakes it, and that a sleeping
 * part is left alone. Tests that start from a sleeping part build a Sleeper, which steps its world
 * until the part sleeps and then stores an angular velocity as a probe. The test changes
 * something, calls simulated_in_next_step, and learns from the probe whether that step simulated
 * the part. Once it has, the probe is spent and must be stored again before the next check.
 */
#include "physics_fixture.h"

using namespace physics_test;
using tessaline::physics::PhysicsWorld;

namespace {

// A part resting in empty space (no gravity) sleeps after 30 steps. It is then
// given an angular velocity, which wakes nobody, so whether a later step
// simulated it shows in its rotation and in the stored velocity.
struct Sleeper {
    // Declared first because members are initialised in this order: the parts are made through
    // place and the world takes its game.
    Place place{0};
    std::shared_ptr<Part> part = place.part({0, 5, 0}, {2, 2, 2});
    std::shared_ptr<Part> anchor = place.part({20, 0, 0}, {4, 1, 4}, true);
    PhysicsWorld world{place.game};

    Sleeper() {
        for (int i = 0; i < 30; ++i) world.step_fixed();
        part->set_velocities({}, {0, 3, 0});
    }
    bool simulated_in_next_step() {
        const Quat before = part->cframe().rotation;
        world.step_fixed();
        // Either sign is enough, as a simulated part turns or has its spin damped. The answer
        // holds only if {0, 3, 0} was stored before the call; another value gives true even for a
        // part that slept on.
        return !(part->cframe().rotation == before) || !(part->angular_velocity() == Vec3{0, 3, 0});
    }
};

} // namespace

TEST(PhysicsSleep, AsleepAfterTheThirtiethRestingStep) {
    Place place(0);
    auto p = place.part({0, 5, 0}, {2, 2, 2});
    ChangeLog log(*p);
    PhysicsWorld world(place.game);
    EXPECT_FALSE(world.is_sleeping(p.get())); // never seen
    for (int i = 1; i <= 29; ++i) {
        world.step_fixed();
        ASSERT_FALSE(world.is_sleeping(p.get())) << i;
    }
    world.step_fixed();
    EXPECT_TRUE(world.is_sleeping(p.get()));
    EXPECT_EQ(world.stats().sleeping_bodies, 1u);
    EXPECT_EQ(world.stats().dynamic_bodies, 1u);
    EXPECT_TRUE(log.names.empty()); // a still part is never written through its setter
}

TEST(PhysicsSleep, SlowMotionStillCountsAsRest) {
    Place place(0);
    auto p = place.part({0, 5, 0}, {2, 2, 2});
    // Linear and angular speed are judged separately, each against 0.5: together these two would
    // exceed it, yet p sleeps, while 0.5 alone keeps q awake.
    p->set_velocities({0.49f, 0, 0}, {0, 0.49f, 0});
    auto q = place.part({20, 5, 0}, {2, 2, 2});
    q->set_velocities({0.5f, 0, 0}, {});
    PhysicsWorld world(place.game);
    for (int i = 0; i < 30; ++i) world.step_fixed();
    EXPECT_TRUE(world.is_sleeping(p.get()));
    EXPECT_EQ(p->velocity(), Vec3{}); // zeroed as it fell asleep
    EXPECT_EQ(p->angular_velocity(), Vec3{});
    EXPECT_FALSE(world.is_sleeping(q.get()));
}

TEST(PhysicsSleep, AsleepPartIsNeitherMovedNorWritten) {
    Sleeper s;
    ASSERT_TRUE(s.world.is_sleeping(s.part.get()));
    ChangeLog log(*s.part);
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(s.simulated_in_next_step());
    EXPECT_TRUE(log.names.empty());
    EXPECT_TRUE(s.world.is_sleeping(s.part.get()));
}

TEST(PhysicsSleep, WhatWakesASleeper) {
    struct Case {
        const char* what;
        void (*apply)(Sleeper&);
        bool wakes;
    };
    const Case cases[] = {
        {"nothing", [](Sleeper&) {}, false},
        {"moved by a script",
         [](Sleeper& s) {
             s.part->set_cframe(CFrame{{0, 6, 0}, Quat{}});
         },
         true},
        {"given a linear velocity",
         [](Sleeper& s) {
             // The angular part stays at {0, 3, 0}, or the probe would report a simulation that
             // never happened.
             s.part->set_velocities({0, 0, 1}, {0, 3, 0});
         },
         true},
        {"anchored part moved",
         [](Sleeper& s) {
             // The anchor is far out of the part's reach, so the wake cannot come from a contact.
             s.anchor->set_cframe(CFrame{{20, 0.001f, 0}, Quat{}});
         },
         true},
        {"anchored part added",
         [](Sleeper& s) {
             s.place.part({-20, 0, 0}, {1, 1, 1}, true);
         },
         true},
        {"anchored part removed", [](Sleeper& s) { s.anchor->set_parent(nullptr); }, true},
        {"anchored part unanchored", [](Sleeper& s) { s.anchor->set_anchored(false); }, true},
        {"anchored part recoloured and made non-colliding",
         [](Sleeper& s) {
             s.anchor->set_color({1, 0, 0});
             s.anchor->set_can_collide(false);
             s.anchor->set_friction(2);
             s.anchor->set_elasticity(1);
         },
         false},
    };
    for (const Case& c : cases) {
        // A fresh world for each case, so that one wake cannot carry over into the next.
        Sleeper s;
        ASSERT_TRUE(s.world.is_sleeping(s.part.get()));
        c.apply(s);
        EXPECT_EQ(s.simulated_in_next_step(), c.wakes) << c.what;
    }
}

TEST(PhysicsSleep, ResizeKeepingTheWeightedSumWakesNobody) {
    // 7x + 13y + 17z stays 128 from (1, 8, 1) to (14, 1, 1).
    Sleeper s;
    s.anchor->set_size({1, 8, 1});
    s.world.step_fixed(); // the changed hash wakes it once
    for (int i = 0; i < 30; ++i) s.world.step_fixed();
    s.part->set_velocities({}, {0, 3, 0});
    ASSERT_TRUE(s.world.is_sleeping(s.part.get()));
    s.anchor->set_size({14, 1, 1});
    EXPECT_FALSE(s.simulated_in_next_step());
    // The sum is now 7*14 + 13*1 + 17*2 = 145 instead of 128, so this resize is noticed.
    s.anchor->set_size({14, 1, 2});
    EXPECT_TRUE(s.simulated_in_next_step());
}

TEST(PhysicsSleep, LeavingTheWorkspaceForgetsTheState) {
    Sleeper s;
    ASSERT_TRUE(s.world.is_sleeping(s.part.get()));
    s.part->set_parent(nullptr);
    s.world.step_fixed();
    EXPECT_FALSE(s.world.is_sleeping(s.part.get()));
    s.part->set_parent(s.place.ws.get());
    EXPECT_TRUE(s.simulated_in_next_step()); // back awake with fresh state
}
