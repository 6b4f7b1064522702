/*
 * Checks which pairs of parts count as touching and when Touched and TouchEnded fire, in what
 * order, and to whom. A step looks for touching pairs at the positions it starts from, so an
 * overlap caused by one step's movement is reported by the next. Pairs are found in a sweep along
 * x, and the part whose bounds start further left is the first of its pair and hears of the touch
 * first. EventLog turns the signals of several parts into one list of lines, so tests can compare
 * the order across parts.
 */
#include "physics_fixture.h"

#include <cmath>

using namespace physics_test;
using tessaline::physics::PhysicsWorld;

namespace {

// The handlers keep a pointer to this log, so it must stay in place for as long as watched parts
// can fire. They hold the part by raw pointer, so that a handler does not keep its own part alive.
struct EventLog {
    std::vector<std::string> lines;
    void watch(const std::shared_ptr<Part>& p) {
        Part* raw = p.get();
        p->Touched.connect([this, raw](const std::shared_ptr<Instance>& o) {
            lines.push_back("Touched " + raw->name() + " " + o->name());
        });
        p->TouchEnded.connect([this, raw](const std::shared_ptr<Instance>& o) {
            lines.push_back("TouchEnded " + raw->name() + " " + o->name());
        });
        p->Changed.connect([this, raw](const std::string& n) {
            if (n == "CFrame") lines.push_back("Changed " + raw->name());
        });
    }
};

} // namespace

TEST(PhysicsTouch, BeginAndEndInSweepOrder) {
    // Without gravity: B drifts right into A and, reflected, leaves again.
    Place place(0);
    auto a = place.part({0, 0, 0}, {2, 2, 2}, true, nullptr, "A");
    // B spans x from -3.5 to -1.5 and A starts at -1, a gap of 0.5. At 12 units a second B covers
    // about 0.2 a step, so the third step's move brings them into overlap.
    auto b = place.part({-2.5f, 0, 0}, {2, 2, 2}, false, nullptr, "B");
    b->set_elasticity(1);
    b->set_velocities({12, 0, 0}, {});
    EventLog log;
    log.watch(a);
    log.watch(b);
    PhysicsWorld world(place.game);
    std::vector<std::string> touches;
    for (int s = 0; s < 30; ++s) {
        log.lines.clear();
        world.step_fixed();
        for (auto& l : log.lines)
            if (l.rfind("Changed", 0) != 0) touches.push_back(l);
    }
    // B's bounding box starts further left, so B is the pair's first part.
    const std::vector<std::string> want = {"Touched B A", "Touched A B", "TouchEnded B A",
                                           "TouchEnded A B"};
    EXPECT_EQ(touches, want);
}

TEST(PhysicsTouch, EventOrderWithinAStep) {
    // In one step: C lands on the floor (begins), D leaves E (ends), F moves, and a
    // character's limb follows its root.
    Place place(0);
    auto floor = place.part({0, -0.5f, 0}, {100, 1, 100}, true, nullptr, "Floor");
    // C's underside starts 0.02 above the floor and sinks about 0.0167 a step: roughly 0.0033 is
    // left after the first step, and after the second it is below the surface. The third step is
    // therefore the first to see the contact.
    auto c = place.part({0, 1.02f, 0}, {2, 2, 2}, false, nullptr, "C");
    c->set_velocities({0, -1, 0}, {});
    auto e = place.part({20, 1, 0}, {2, 2, 2}, true, nullptr, "E");
    auto d = place.part({22.0f, 1, 0}, {2, 2, 2}, false, nullptr, "D");
    d->set_elasticity(0);
    auto model = create_instance<Model>();
    model->set_parent(place.ws.get());
    auto hum = create_instance<Humanoid>();
    hum->set_parent(model.get());
    auto root = place.part({-20, 8, 0}, {2, 2, 1}, false, model.get(), "Root");
    root->set_name("HumanoidRootPart");
    auto limb = place.part({-20, 9.5f, 0}, {1, 1, 1}, false, model.get(), "Limb");
    hum->set_move_direction({1, 0, 0});
    EventLog log;
    for (auto& p : {c, d, e, limb, floor}) log.watch(p);
    PhysicsWorld world(place.game);
    world.step_fixed(); // D and E touch (faces flush); C is still above the floor
    d->set_velocities({30, 0, 0}, {});
    world.step_fixed(); // D moves off, still seen touching at the step's start
    // Only the third step is compared; D's own touch with the floor began earlier and so adds no
    // line.
    log.lines.clear();
    world.step_fixed();
    const std::vector<std::string> want = {"Changed C",       "Changed D",       "Changed Limb",
                                           "Touched Floor C", "Touched C Floor", "TouchEnded E D",
                                           "TouchEnded D E"};
    EXPECT_EQ(log.lines, want);
}

TEST(PhysicsTouch, HandlersThatDestroyPartsDoNotBreakTheStep) {
    Place place(0);
    auto floor = place.part({0, -0.5f, 0}, {100, 1, 100}, true, nullptr, "Floor");
    auto self = place.part({-10, 1, 0}, {2, 2, 2}, false, nullptr, "Self");
    auto other = place.part({0, 1, 0}, {2, 2, 2}, false, nullptr, "Other");
    // Victim lies to the right of Other, so in sweep order its touch comes after the handler that
    // destroys it. Its own Touched must fire all the same.
    auto victim = place.part({10, 1, 0}, {2, 2, 2}, false, nullptr, "Victim");
    std::vector<std::string> seen;
    self->Touched.connect([&](const std::shared_ptr<Instance>&) {
        seen.push_back("self");
        self->destroy();
    });
    other->Touched.connect([&](const std::shared_ptr<Instance>&) {
        seen.push_back("other");
        victim->destroy();
    });
    victim->Touched.connect([&](const std::shared_ptr<Instance>&) { seen.push_back("victim"); });
    floor->Touched.connect(
        [&](const std::shared_ptr<Instance>& o) { seen.push_back("floor " + o->name()); });
    PhysicsWorld world(place.game);
    world.step_fixed();
    // Every Touched of the step still fires, destroyed parts included.
    EXPECT_EQ(seen.size(), 6u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "victim"), 1);
    world.step_fixed();
    world.step_fixed();
    // Floor and Other are left.
    EXPECT_EQ(world.stats().bodies, 2u);
}

TEST(PhysicsTouch, RemovedPartEndsItsPairs) {
    Place place(0);
    auto floor = place.part({0, -0.5f, 0}, {100, 1, 100}, true, nullptr, "Floor");
    auto p = place.part({0, 1, 0}, {2, 2, 2}, false, nullptr, "P");
    EventLog log;
    log.watch(floor);
    log.watch(p);
    PhysicsWorld world(place.game);
    world.step_fixed();
    ASSERT_EQ(log.lines.size(), 2u);
    log.lines.clear();
    p->set_parent(nullptr); // alive, outside the Workspace
    world.step_fixed();
    const std::vector<std::string> want = {"TouchEnded Floor P", "TouchEnded P Floor"};
    EXPECT_EQ(log.lines, want);

    // A destroyed and released part gets no TouchEnded.
    auto q = place.part({5, 1, 0}, {2, 2, 2}, false, nullptr, "Q");
    world.step_fixed();
    log.lines.clear();
    // With the last reference gone there is no part left to name in an event. Floor is still alive
    // and watched, so the empty log shows that it is not told either.
    q->destroy();
    q.reset();
    world.step_fixed();
    EXPECT_TRUE(log.lines.empty());
}

TEST(PhysicsTouch, SleepingOnTheFloorEndsTheTouchUntilItLandsAgain) {
    Place place;
    auto floor = place.part({0, -0.5f, 0}, {100, 1, 100}, true, nullptr, "Floor");
    auto p = place.part({0, 1, 0}, {2, 2, 2}, false, nullptr, "P");
    p->set_elasticity(0);
    int touched = 0, ended = 0, ended_step = -1, asleep_step = -1;
    p->Touched.connect([&](const std::shared_ptr<Instance>&) { ++touched; });
    p->TouchEnded.connect([&](const std::shared_ptr<Instance>&) { ++ended; });
    PhysicsWorld world(place.game);
    for (int s = 1; s <= 60; ++s) {
        world.step_fixed();
        if (asleep_step < 0 && world.is_sleeping(p.get())) asleep_step = s;
        if (ended_step < 0 && ended) ended_step = s;
    }
    EXPECT_EQ(touched, 1);
    EXPECT_EQ(ended, 1);
    // A sleeping part on an anchored one is no longer reported as a pair, so the touch ends in the
    // first step that P begins asleep. If neither event came, this would compare -1 with 0 and
    // fail.
    EXPECT_EQ(ended_step, asleep_step + 1);
    // P has 2 units to fall, which takes about 9 steps at the default gravity, so 30 are ample for
    // the second landing.
    p->set_cframe(CFrame{{0, 3, 0}, Quat{}}); // a script lifts it; it wakes and falls
    for (int s = 0; s < 30; ++s) world.step_fixed();
    EXPECT_EQ(touched, 2);
}

TEST(PhysicsBroadPhase, FiltersAndTouchingBounds) {
    struct Case {
        const char* what;
        Vec3 b_pos;
        bool b_anchored;
        bool b_collides;
        bool touches;
    };
    // Bounds that just meet count as touching, while a gap of 0.01 does not. The case apart along
    // z overlaps along x, so it fails if the sweep axis alone decides.
    const Case cases[] = {
        {"faces flush along x", {2, 0, 0}, false, true, true},
        {"faces flush along y", {0, 2, 0}, false, true, true},
        {"0.01 apart", {2.01f, 0, 0}, false, true, false},
        {"apart along z only", {1, 0, 2.5f}, false, true, false},
        {"both anchored, overlapping", {1, 0, 0}, true, true, false},
        {"CanCollide cleared", {1, 0, 0}, false, false, false},
    };
    for (const Case& c : cases) {
        Place place(0);
        auto a = place.part({0, 0, 0}, {2, 2, 2}, true, nullptr, "A");
        auto b = place.part(c.b_pos, {2, 2, 2}, c.b_anchored, nullptr, "B");
        b->set_can_collide(c.b_collides);
        int touched = 0;
        a->Touched.connect([&](const std::shared_ptr<Instance>&) { ++touched; });
        PhysicsWorld world(place.game);
        world.step_fixed();
        EXPECT_EQ(touched == 1, c.touches) << c.what;
    }
}

TEST(PhysicsBroadPhase, SweepOrderDecidesWhoIsAwakeForLaterPairs) {
    // Sleeping B and C lie flush side by side; A hits B. Visited left to right,
    // A-B wakes B before B-C is reached, so B-C touches; visited the other way,
    // B-C comes first while both sleep and is skipped.
    for (bool a_on_the_left : {true, false}) {
        Place place(0);
        // Mirrors the scene: with 1 the parts lie A, B, C from left to right, with -1 they lie C,
        // B, A.
        const float side = a_on_the_left ? 1.0f : -1.0f;
        auto b = place.part({0, 0, 0}, {2, 2, 2}, false, nullptr, "B");
        auto c = place.part({2 * side, 0, 0}, {2, 2, 2}, false, nullptr, "C");
        PhysicsWorld world(place.game);
        // Step 30 puts both to sleep and step 31 ends the touch they had while awake. Without that
        // extra step B-C would still count as touching, and no new Touched could fire.
        for (int s = 0; s < 31; ++s) world.step_fixed();
        ASSERT_TRUE(world.is_sleeping(b.get()) && world.is_sleeping(c.get()));
        auto a = place.part({-2 * side, 0, 0}, {2, 2, 2}, false, nullptr, "A");
        a->set_velocities({3 * side, 0, 0}, {});
        int bc = 0;
        c->Touched.connect([&](const std::shared_ptr<Instance>& o) { bc += o == b; });
        world.step_fixed();
        EXPECT_FALSE(world.is_sleeping(b.get()));
        EXPECT_TRUE(world.is_sleeping(c.get())); // woken B brings no speed of its own
        EXPECT_EQ(bc, a_on_the_left ? 1 : 0) << a_on_the_left;
    }
}
