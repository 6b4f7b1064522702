// A world whose tree has not changed since its last step builds on that step's
// bodies instead of reading every part again. A filter that admits every part
// turns that off without changing anything else, so two worlds, one of each kind,
// over two copies of the same place must agree bit for bit, step by step, through
// every kind of edit a script can make between or during steps.
#include "physics_fixture.h"

#include "../src/world_impl.h"

#include <cstring>
#include <functional>
#include <string>

using namespace physics_test;
using namespace tessaline::physics;

namespace tessaline::physics {
struct PhysicsWorldTestAccess {
    static const PhysicsWorld::Impl& impl(const PhysicsWorld& w) { return *w.impl_; }
};
} // namespace tessaline::physics

namespace {

// A floor, a stack of three boxes, two boxes side by side and one apart: they
// settle and fall asleep within a few seconds.
struct Scene {
    Place place;
    std::shared_ptr<Part> floor = place.floor(0);
    std::vector<std::shared_ptr<Part>> boxes;
    std::unique_ptr<PhysicsWorld> world;
    int touched = 0;

    explicit Scene(bool every_part_filtered) {
        const Vec3 at[] = {{0, 1, 0}, {0, 3.05f, 0}, {0.3f, 5.1f, 0},
                           {6, 1, 0}, {8.05f, 1, 0}, {-9, 1, 4}};
        for (Vec3 p : at) {
            boxes.push_back(place.part(p, {2, 2, 2}));
            boxes.back()->set_elasticity(0);
        }
        floor->Touched.connect([this](const std::shared_ptr<Instance>&) { ++touched; });
        PhysicsWorld::Options o;
        if (every_part_filtered) o.filter = [](const BasePart&) { return true; };
        world = std::make_unique<PhysicsWorld>(place.game, o);
    }
};

bool same_bits(const void* a, const void* b, std::size_t n) {
    return std::memcmp(a, b, n) == 0;
}

// Everything a step leaves behind that the two worlds could disagree on.
void expect_same(const Scene& a, const Scene& b, const std::string& when) {
    ASSERT_EQ(a.boxes.size(), b.boxes.size()) << when;
    for (std::size_t i = 0; i < a.boxes.size(); ++i) {
        const BasePart& p = *a.boxes[i];
        const BasePart& q = *b.boxes[i];
        const CFrame cp = p.cframe(), cq = q.cframe();
        const Vec3 vp = p.velocity(), vq = q.velocity(), wp = p.angular_velocity(),
                   wq = q.angular_velocity();
        ASSERT_TRUE(same_bits(&cp, &cq, sizeof cp)) << when << ", box " << i;
        ASSERT_TRUE(same_bits(&vp, &vq, sizeof vp)) << when << ", box " << i;
        ASSERT_TRUE(same_bits(&wp, &wq, sizeof wp)) << when << ", box " << i;
        ASSERT_EQ(a.world->is_sleeping(&p), b.world->is_sleeping(&q)) << when << ", box " << i;
    }
    const auto &s = a.world->stats(), &t = b.world->stats();
    ASSERT_EQ(s.bodies, t.bodies) << when;
    ASSERT_EQ(s.dynamic_bodies, t.dynamic_bodies) << when;
    ASSERT_EQ(s.sleeping_bodies, t.sleeping_bodies) << when;
    ASSERT_EQ(s.contacts, t.contacts) << when;
    ASSERT_EQ(a.touched, b.touched) << when;
}

struct Edit {
    const char* what;
    std::function<void(Scene&)> apply; // run on both scenes between two steps
};

} // namespace

TEST(PhysicsQuiet, BuildingOnTheLastStepMatchesReadingEveryPart) {
    // Each edit comes after the scene has slept for a while, then the worlds run on.
    const Edit edits[] = {
        {"nothing", [](Scene&) {}},
        {"linear velocity on a sleeper",
         [](Scene& s) {
             s.boxes[5]->set_velocity({3, 0, 0});
         }},
        {"angular velocity on a sleeper",
         [](Scene& s) {
             s.boxes[3]->set_angular_velocity({0, 4, 0});
         }},
        {"sleeper moved",
         [](Scene& s) {
             s.boxes[2]->set_cframe(CFrame{{0.3f, 5.3f, 0}, Quat{}});
         }},
        {"sleeper resized",
         [](Scene& s) {
             s.boxes[4]->set_size({2, 2.5f, 2});
         }},
        {"sleeper anchored", [](Scene& s) { s.boxes[4]->set_anchored(true); }},
        {"floor friction (wakes nobody)", [](Scene& s) { s.floor->set_friction(0.9); }},
        {"floor moved (wakes everyone)",
         [](Scene& s) {
             s.floor->set_cframe(CFrame{{0, -0.6f, 0}, Quat{}});
         }},
        {"part added above the pile",
         [](Scene& s) {
             s.boxes.push_back(s.place.part({0, 12, 0}, {2, 2, 2}));
             s.boxes.back()->set_elasticity(0);
         }},
        {"part taken out",
         [](Scene& s) {
             s.boxes[3]->set_parent(nullptr);
             s.boxes.erase(s.boxes.begin() + 3);
         }},
        {"touch handler pushes a sleeper in the step",
         [](Scene& s) {
             s.boxes.push_back(s.place.part({-9, 4, 4}, {2, 2, 2}));
             auto pushed = s.boxes[5];
             s.boxes.back()->Touched.connect([pushed](const std::shared_ptr<Instance>&) {
                 pushed->set_velocity({0, 0, 2});
             });
         }},
        {"gravity changed", [](Scene& s) { s.place.ws->set_gravity(50); }},
    };
    for (const Edit& e : edits) {
        Scene quick(false), plain(true);
        bool built_on_last = false;
        auto run = [&](int steps, const char* phase) {
            for (int i = 0; i < steps; ++i) {
                quick.world->step_fixed();
                plain.world->step_fixed();
                expect_same(quick, plain,
                            std::string(e.what) + ", " + phase + " " + std::to_string(i));
                built_on_last |= PhysicsWorldTestAccess::impl(*quick.world).reusable_;
            }
        };
        run(240, "settling");
        if (HasFatalFailure()) return;
        ASSERT_EQ(quick.world->stats().sleeping_bodies, quick.boxes.size()) << "scene never slept";
        e.apply(quick);
        e.apply(plain);
        run(240, "after the edit");
        if (HasFatalFailure()) return;
        EXPECT_TRUE(built_on_last) << e.what; // the quick world did take the short way
        EXPECT_FALSE(PhysicsWorldTestAccess::impl(*plain.world).reusable_);
    }
}

TEST(PhysicsQuiet, SleepersStayUnreadAndUnwrittenWhileNothingChanges) {
    Scene s(false);
    for (int i = 0; i < 240; ++i) s.world->step_fixed();
    ASSERT_EQ(s.world->stats().sleeping_bodies, s.boxes.size());
    const auto before = s.place.game->tree_version();
    for (int i = 0; i < 30; ++i) s.world->step_fixed();
    EXPECT_EQ(s.place.game->tree_version(), before); // nothing written
    EXPECT_EQ(s.world->stats().bodies, s.boxes.size() + 1);
    EXPECT_EQ(s.world->stats().dynamic_bodies, s.boxes.size());
    EXPECT_EQ(s.world->stats().contacts, 0u); // sleepers on the floor make no contact
    // A script's edit is seen at the next step.
    s.boxes[5]->set_velocity({0, 5, 0}); // the box on its own
    s.world->step_fixed();
    EXPECT_FALSE(s.world->is_sleeping(s.boxes[5].get()));
    EXPECT_GT(s.boxes[5]->cframe().position.y, 1.0f);
}
