#include "physics_fixture.h"

#include "../src/motion_guard.h"

#include <random>

using namespace physics_test;
using namespace tessaline::physics;

TEST(PhysicsMotion, FastBodyStopsJustPastTheFirstObstacle) {
    // 60 studs/s moves a unit cube 1 stud per step, more than half its size.
    // The floor lies 0.6 below its bottom: no contact yet, but the guard stops it
    // 0.005 beyond the point where it meets the floor.
    Place place(0);
    auto floor = place.floor(0);
    auto cube = place.part({0, 1.1f, 0}, {1, 1, 1});
    cube->set_velocities({0, -60, 0}, {});
    PhysicsWorld world(place.game);
    world.step_fixed();
    EXPECT_NEAR(cube->cframe().position.y, 1.1f - 0.605f, 1e-5);
    EXPECT_NEAR(cube->cframe().position.y - 0.5f, -0.005f, 1e-5); // overlapping the floor
    EXPECT_EQ(cube->velocity(), (Vec3{0, -60, 0}));

    // Without CanCollide on either side the guard lets it pass.
    for (bool floor_off : {true, false}) {
        Place open(0);
        auto f = open.floor(0);
        auto c = open.part({0, 1.1f, 0}, {1, 1, 1});
        c->set_velocities({0, -60, 0}, {});
        (floor_off ? f : c)->set_can_collide(false);
        PhysicsWorld w(open.game);
        w.step_fixed();
        EXPECT_EQ(c->cframe().position.y, 1.1f + -60 * kDt);
    }
}

TEST(PhysicsMotion, SlowBodiesAreNotGuarded) {
    // Half the smallest size or less per step: moved in full.
    Place place(0);
    place.floor(0);
    auto cube = place.part({0, 0.9f, 0}, {1, 1, 1});
    cube->set_velocities({0, -0.5f / kDt, 0}, {});
    PhysicsWorld world(place.game);
    world.step_fixed();
    EXPECT_NEAR(cube->cframe().position.y, 0.4f, 1e-5); // a 0.1 overlap, the solver's business
}

TEST(PhysicsMotion, GuardGridAgreesWithTestingEveryBody) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> pos(-30, 30), size(0.2f, 5), unit(-1, 1), speed(-40, 40);
    Place place(0);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::shared_ptr<Part>> parts;
        std::vector<Body> bodies;
        const int n = 50 + trial * 20;
        for (int i = 0; i < n; ++i) {
            Body b;
            const bool plate = i == n / 2;
            b.size = plate ? Vec3{200, 1, 200} : Vec3{size(rng), size(rng), size(rng)};
            b.position = {pos(rng), pos(rng) * 0.3f, pos(rng)};
            b.rotation = Quat{unit(rng), unit(rng), unit(rng), unit(rng)}.normalized();
            b.box = make_box(CFrame{b.position, b.rotation}, b.size);
            auto p = create_instance<Part>();
            p->set_can_collide(i % 7 != 3);
            b.part = p.get();
            parts.push_back(p);
            bodies.push_back(b);
        }
        MotionGuard guard;
        guard.build(bodies);
        int limited = 0;
        for (int m = 0; m < n; ++m) {
            const Vec3 d{speed(rng), speed(rng), speed(rng)};
            const float want = motion_limit_all(bodies, m, d);
            const float got = guard.limit(bodies, m, d);
            ASSERT_EQ(got, want) << trial << " " << m;
            limited += want < 1;
        }
        EXPECT_GT(limited, 0);
    }
}
