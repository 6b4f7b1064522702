#include "physics_fixture.h"

#include "tessaline/physics/collision.h"

#include <cmath>
#include <limits>
#include <random>

using namespace physics_test;
using tessaline::physics::intersect_ray_box;
using tessaline::physics::make_box;
using tessaline::physics::PhysicsWorld;

namespace {

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

} // namespace

TEST(PhysicsRaycast, HitPositionNormalAndDistance) {
    Place place;
    auto p = place.part({0, 0, 0}, {4, 1, 4}, true);
    PhysicsWorld world(place.game);
    auto hit = place.ws->raycast({0, 10, 0}, {0, -20, 0});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->instance, p);
    const float t = 9.5f / 20;
    EXPECT_EQ(hit->position, Vec3(0, 10, 0) + Vec3(0, -20, 0) * t);
    EXPECT_EQ(hit->position, (Vec3{0, 0.5f, 0}));
    EXPECT_EQ(hit->normal, (Vec3{0, 1, 0}));
    EXPECT_EQ(hit->distance, t * 20);
    // The direction's length is the reach.
    EXPECT_FALSE(place.ws->raycast({0, 10, 0}, {0, -5, 0}));
    // Sideways into the +x face.
    auto side = place.ws->raycast({10, 0, 0}, {-10, 0, 0});
    ASSERT_TRUE(side);
    EXPECT_EQ(side->normal, (Vec3{1, 0, 0}));
    EXPECT_EQ(side->distance, 8);
}

TEST(PhysicsRaycast, WhichPartIsHit) {
    Place place;
    auto low = place.part({0, -5, 0}, {4, 1, 4}, true, nullptr, "Low");
    auto around = place.part({0, 10, 0}, {2, 2, 2}, true, nullptr, "Around"); // holds the origin
    auto ghost = place.part({0, 3, 0}, {4, 1, 4}, true, nullptr, "Ghost");
    ghost->set_can_collide(false);
    PhysicsWorld world(place.game);
    // The origin lies inside "Around", which is skipped; non-colliding parts are hit.
    auto hit = place.ws->raycast({0, 10, 0}, {0, -30, 0});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->instance, ghost);
    // The filter passes the ray through a part to the next one.
    auto filtered = place.ws->raycast({0, 10, 0}, {0, -30, 0},
                                      [&](const BasePart& p) { return &p != ghost.get(); });
    ASSERT_TRUE(filtered);
    EXPECT_EQ(filtered->instance, low);
}

TEST(PhysicsRaycast, EqualDistanceGoesToTheLaterPartInTreeOrder) {
    Place place;
    auto folder = create_instance<Folder>();
    folder->set_parent(place.ws.get());
    auto nested = place.part({1, 0, 0}, {4, 1, 4}, true, folder.get(), "Nested"); // earlier
    auto later = place.part({-1, 0, 0}, {4, 1, 4}, true, nullptr, "Later");
    PhysicsWorld world(place.game);
    auto hit = place.ws->raycast({0, 10, 0}, {0, -20, 0});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->instance, later);
    later->set_parent(folder.get()); // now after Nested inside the folder, still later
    hit = place.ws->raycast({0, 10, 0}, {0, -20, 0});
    EXPECT_EQ(hit->instance, later);
    nested->set_parent(nullptr);
    nested->set_parent(folder.get()); // moved to the end
    hit = place.ws->raycast({0, 10, 0}, {0, -20, 0});
    EXPECT_EQ(hit->instance, nested);
}

TEST(PhysicsRaycast, DegenerateRaysAndParts) {
    Place place;
    auto flat = place.part({0, 0, 0}, {4, 0, 4}, true, nullptr, "Flat");
    place.part({20, 0, 0}, {kNaN, 1, 1}, true, nullptr, "NaN size");
    auto bad = place.part({40, 0, 0}, {1, 1, 1}, true);
    bad->set_cframe(CFrame{{40, 0, 0}, Quat{kNaN, 0, 0, 1}});
    PhysicsWorld world(place.game);
    auto hit = place.ws->raycast({0, 10, 0}, {0, -20, 0});
    ASSERT_TRUE(hit); // a flat box is hit where the ray crosses it
    EXPECT_EQ(hit->instance, flat);
    EXPECT_EQ(hit->position.y, 0);
    // Parts with a NaN size or rotation are never hit (not even far along their
    // endless slabs).
    EXPECT_FALSE(place.ws->raycast({20, 10, 0}, {0, -20, 0}));
    EXPECT_FALSE(place.ws->raycast({40, 10, 0}, {0, -20, 0}));
    EXPECT_FALSE(place.ws->raycast({20, 10, 5}, {0, -20, 0}));
    // A ray parallel to the top face above it misses; one inside the slab is decided
    // by the other faces.
    auto slab = place.part({0, 30, 0}, {4, 1, 4}, true, nullptr, "Slab");
    EXPECT_FALSE(place.ws->raycast({-10, 31, 0}, {20, 0, 0}));
    auto inside = place.ws->raycast({-10, 30.2f, 0}, {20, 0, 0});
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->instance, slab);
    EXPECT_EQ(inside->normal, (Vec3{-1, 0, 0}));
    const Vec3 bad_rays[][2] = {{{0, 10, 0}, {0, 0, 0}},
                                {{0, 10, 0}, {0, kNaN, 0}},
                                {{0, 10, 0}, {0, -kInf, 0}},
                                {{kNaN, 10, 0}, {0, -20, 0}},
                                {{0, kInf, 0}, {0, -20, 0}}};
    for (const auto& r : bad_rays) EXPECT_FALSE(place.ws->raycast(r[0], r[1]));
}

TEST(PhysicsRaycast, UnnormalisedRotationsAreHitWhereTheirSlabsAre) {
    // Rotations off unit length (from files or scripts) stretch or squeeze the
    // slabs of the box; the query must agree with the slab test on them.
    const Quat rotations[] = {
        {0, 0, 1, 1}, {0.70710677f, 0, 0, 0}, {0, 0, 0, 0.1f}, {0.3f, 0.1f, 0, 0.2f}, {0, 0, 0, 1}};
    for (const Quat& q : rotations) {
        Place place;
        auto p = place.part({10, 0, 0}, {2, 2, 2}, true);
        p->set_cframe(CFrame{{10, 0, 0}, q});
        PhysicsWorld world(place.game);
        for (float x = 5; x <= 15; x += 0.25f) {
            for (const Vec3 dir : {Vec3{0, -40, 0}, Vec3{0.5f, -40, 3}, Vec3{0, 0, -40}}) {
                const Vec3 origin = Vec3{x, 0.3f, 0.2f} - dir * 0.5f;
                auto want = intersect_ray_box(make_box(p->cframe(), p->size()), origin, dir, 1);
                auto hit = place.ws->raycast(origin, dir);
                ASSERT_EQ(bool(hit), bool(want)) << q.x << " " << q.w << " " << x;
                if (hit) {
                    EXPECT_EQ(hit->position, origin + dir * want->t);
                }
            }
        }
    }
}

TEST(PhysicsRaycast, MatchesTestingEveryPartInOrder) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> pos(-20, 20), size(0.1f, 6), unit(-1, 1);
    Place place;
    std::vector<std::shared_ptr<Part>> parts;
    auto model = create_instance<Model>();
    model->set_parent(place.ws.get());
    for (int i = 0; i < 300; ++i) {
        auto p = place.part({pos(rng), pos(rng), pos(rng)}, {size(rng), size(rng), size(rng)}, true,
                            i % 3 == 0 ? model.get() : nullptr);
        p->set_cframe(CFrame{p->cframe().position,
                             Quat{unit(rng), unit(rng), unit(rng), unit(rng)}.normalized()});
        parts.push_back(p);
    }
    PhysicsWorld world(place.game);
    const auto order = place.ws->get_descendants();
    int hits = 0;
    for (int r = 0; r < 400; ++r) {
        const Vec3 origin{pos(rng), pos(rng), pos(rng)};
        const Vec3 dir = Vec3{unit(rng), unit(rng), unit(rng)} * 30.0f;
        std::shared_ptr<Instance> want;
        float t_max = 1;
        for (const auto& inst : order) {
            auto* part = dynamic_cast<BasePart*>(inst.get());
            if (!part) continue;
            if (auto h =
                    intersect_ray_box(make_box(part->cframe(), part->size()), origin, dir, t_max)) {
                t_max = h->t;
                want = inst;
            }
        }
        auto got = place.ws->raycast(origin, dir);
        ASSERT_EQ(bool(got), bool(want)) << r;
        if (got) {
            ++hits;
            EXPECT_EQ(got->instance, want) << r;
            EXPECT_EQ(got->position, origin + dir * t_max) << r;
        }
    }
    EXPECT_GT(hits, 50); // the scene is dense enough to exercise both outcomes
    EXPECT_LT(hits, 400);
}
