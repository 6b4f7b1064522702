/*
 * Checks how stepping the physics turns Humanoid input into motion: ground probing, walking,
 * jumping, limbs that follow the root, and which parts make up a character. Each test sets up its
 * parts and Humanoid first, builds a PhysicsWorld on that place, steps it, then reads the results
 * back from the same instances. Move direction, walk speed and jump go in through the Humanoid;
 * velocity and CFrame come out on the root, grounded on the Humanoid. Table-driven tests build a
 * new rig and world per case, so no velocity or grounded state carries over.
 */
#include "physics_fixture.h"

#include <cmath>
#include <limits>

using namespace physics_test;
using tessaline::physics::PhysicsWorld;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// A character whose root (2 x 2 x 1) stands `gap` studs above an anchored floor,
// without gravity, so one step shows only the controller's work.
struct Rig {
    // Declared first, so it is destroyed after the part and Humanoid handles below.
    Place place{0};
    std::shared_ptr<Model> model = create_instance<Model>();
    std::shared_ptr<Humanoid> hum = create_instance<Humanoid>();
    std::shared_ptr<Part> floor;
    std::shared_ptr<Part> root;
    std::shared_ptr<Part> torso;
    std::shared_ptr<Part> head;

    // below_centre runs from the root's centre to the floor's top, not from its underside. The
    // root is 2 high, so 1.1 leaves a 0.1 gap: underside at 9, floor top at 8.9.
    explicit Rig(float below_centre = 1.1f) {
        model->set_parent(place.ws.get());
        hum->set_parent(model.get());
        root = place.part({0, 10, 0}, {2, 2, 1}, false, model.get(), "HumanoidRootPart");
        // The torso overlaps the root by 0.5 in z and the head rests on the root's top face at 11.
        // Neither is pushed away, because limbs get no body of their own.
        torso = place.part({0, 10, 0.5f}, {2, 2, 1}, false, model.get(), "Torso");
        head = place.part({0, 11.5f, 0}, {1, 1, 1}, false, model.get(), "Head");
        floor = place.part({0, 10 - below_centre - 0.5f, 0}, {20, 1, 20}, true, nullptr, "Floor");
    }
};

} // namespace

TEST(PhysicsCharacter, GroundedByTheProbeLength) {
    struct Case {
        float below_centre;
        Vec3 velocity;
        bool grounded;
    };
    const Case cases[] = {
        {1.1f, {}, true},        // probe reaches 1.2 below the centre
        {1.25f, {}, false},      // beyond it
        {1.1f, {0, 1, 0}, true}, // rising at 1 still probes
        {1.1f, {0, 1.5f, 0}, false},
    };
    for (const Case& c : cases) {
        Rig rig(c.below_centre);
        rig.root->set_velocities(c.velocity, {});
        PhysicsWorld world(rig.place.game);
        world.step_fixed();
        EXPECT_EQ(rig.hum->grounded(), c.grounded) << c.below_centre << " " << c.velocity.y;
    }
}

// Both candidates lie within the probe's reach, which ends at y = 8.8: the non-colliding floor's
// top is at 8.9 and the moved head spans 8 to 9. The probe has to skip each for its own reason, or
// the root would count as grounded.
TEST(PhysicsCharacter, LimbsAndNonCollidingPartsDoNotGround) {
    Rig rig(1.1f);
    rig.floor->set_can_collide(false);
    rig.head->set_cframe(CFrame{{0, 8.5f, 0}, Quat{}}); // a limb right under the root
    PhysicsWorld world(rig.place.game);
    world.step_fixed();
    EXPECT_FALSE(rig.hum->grounded());
}

TEST(PhysicsCharacter, WalkVelocityFromMoveDirectionAndWalkSpeed) {
    struct Case {
        Vec3 direction;
        double walk_speed;
        Vec3 velocity;
    };
    // Vec3 needs a float here; brace-initialising one from the double kNaN would be a narrowing
    // error.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{2, 5, 0}, 16, {16, 0, 0}},                      // y dropped, then normalised
        {{0.3f, 9, 0.4f}, 16, {0.3f * 16, 0, 0.4f * 16}}, // shorter than 1: kept
        {{1, 0, 0}, 1000, {500, 0, 0}},
        {{0, 0, -1}, -3, {0, 0, 0}},
        {{1, 0, 0}, kNaN, {0, 0, 0}},
        {{nan, 0, 1}, 16, {0, 0, 0}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.hum->set_move_direction(c.direction);
        rig.hum->set_walk_speed(c.walk_speed);
        // A leftover velocity that the step must replace, not add to. It also makes the zero cases
        // meaningful: a negative or NaN input has to stop the root, not leave it drifting.
        rig.root->set_velocities({-7, 0, 3}, {});
        PhysicsWorld world(rig.place.game);
        world.step_fixed();
        EXPECT_EQ(rig.root->velocity(), c.velocity) << c.walk_speed;
        // The new velocity already moves the root in the same step, and y stays at 10 because
        // nothing pulls it down.
        EXPECT_EQ(rig.root->cframe().position, Vec3(0, 10, 0) + c.velocity * kDt);
    }
}

// Jump power is clamped to 0..500, with NaN read as 0. The flag is cleared even when the jump has
// no effect: at 3.0 the floor is beyond the probe's 1.2, so vy stays 0 and the request does not
// wait for a landing.
TEST(PhysicsCharacter, JumpIsConsumedSilently) {
    struct Case {
        float below_centre;
        double jump_power;
        float vy;
    };
    const Case cases[] = {
        {1.1f, 50, 50},  {1.1f, -5, 0}, {1.1f, 1000, 500},
        {1.1f, kNaN, 0}, {3.0f, 50, 0}, // in the air: lost
    };
    for (const Case& c : cases) {
        Rig rig(c.below_centre);
        rig.hum->set_jump_power(c.jump_power);
        rig.hum->set_jump(true);
        // Attached after the setters, so the log can hold only what the step itself announces.
        ChangeLog log(*rig.hum);
        PhysicsWorld world(rig.place.game);
        world.step_fixed();
        EXPECT_FALSE(rig.hum->jump());
        EXPECT_EQ(rig.root->velocity().y, c.vy) << c.jump_power;
        EXPECT_TRUE(log.names.empty());
    }
}

TEST(PhysicsCharacter, LimbsFollowTheRootRigidly) {
    Rig rig;
    rig.hum->set_move_direction({1, 0, 0});
    std::vector<std::string> order;
    rig.root->Changed.connect([&](const std::string& n) { order.push_back("root " + n); });
    rig.torso->Changed.connect([&](const std::string& n) { order.push_back("torso " + n); });
    rig.head->Changed.connect([&](const std::string& n) { order.push_back("head " + n); });
    PhysicsWorld world(rig.place.game);
    world.step_fixed();
    EXPECT_EQ(world.stats().bodies, 2u); // root and floor; limbs are no bodies
    // The root comes first, as the limbs' poses derive from its new one. The velocity it gains
    // from walking adds no entry.
    const std::vector<std::string> want = {"root CFrame", "torso CFrame", "head CFrame"};
    EXPECT_EQ(order, want);
    // Walk speed was never set, so this relies on the Humanoid's default of 16.
    const float dx = 16 * kDt;
    EXPECT_EQ(rig.root->cframe().position, (Vec3{dx, 10, 0}));
    EXPECT_EQ(rig.torso->cframe().position, (Vec3{dx, 10, 0.5f}));
    EXPECT_EQ(rig.head->cframe().position, (Vec3{dx, 11.5f, 0}));

    // A script moves and turns the root; the limbs follow in the next step.
    const Quat turn = Quat::from_axis_angle({0, 1, 0}, 1.5707964f);
    // With walking stopped, the second step shows only the scripted move. The quarter turn about y
    // swings the torso's offset (0, 0, 0.5) to (0.5, 0, 0), which puts it near (5.5, 10, 0); the
    // head lies on the axis and stays above the root.
    rig.hum->set_move_direction({});
    rig.root->set_cframe(CFrame{{5, 10, 0}, turn});
    world.step_fixed();
    const CFrame root = rig.root->cframe();
    // A root never rotates by itself (renormalising moves it by an ulp at most).
    EXPECT_NEAR(root.rotation.y, turn.y, 1e-7);
    EXPECT_NEAR(root.rotation.w, turn.w, 1e-7);
    const Vec3 torso_local = root.point_to_object_space(rig.torso->cframe().position);
    EXPECT_NEAR(torso_local.x, 0, 1e-5);
    EXPECT_NEAR(torso_local.y, 0, 1e-5);
    EXPECT_NEAR(torso_local.z, 0.5f, 1e-5);
    EXPECT_NEAR(rig.head->cframe().position.x, 5, 1e-5);
    EXPECT_NEAR(rig.head->cframe().position.y, 11.5f, 1e-5);
}

// The floor is 5 below the centre, so nothing touches the idle root. 40 steps are enough for a
// resting box to fall asleep in the contact tests, yet the root must stay awake. Its spin of 4 has
// to be dropped before it turns the root at all.
TEST(PhysicsCharacter, RootNeverSleepsNorTurns) {
    Rig rig(5);
    rig.root->set_velocities({}, {0, 4, 0});
    PhysicsWorld world(rig.place.game);
    for (int i = 0; i < 40; ++i) world.step_fixed();
    EXPECT_FALSE(world.is_sleeping(rig.root.get()));
    EXPECT_EQ(rig.root->cframe().rotation, Quat{});
    EXPECT_EQ(rig.root->angular_velocity(), Vec3{});
    EXPECT_EQ(world.stats().sleeping_bodies, 0u);
}

TEST(PhysicsCharacter, WhoDrivesWhat) {
    {
        // An anchored root makes no character; its limbs are not simulated.
        Rig rig;
        rig.root->set_anchored(true);
        // If the torso were simulated, this velocity would move it along x; the unchanged position
        // below shows that it is not.
        rig.torso->set_velocities({5, 0, 0}, {});
        rig.hum->set_move_direction({1, 0, 0});
        PhysicsWorld world(rig.place.game);
        world.step_fixed();
        EXPECT_EQ(world.stats().dynamic_bodies, 0u);
        EXPECT_EQ(rig.torso->cframe().position, (Vec3{0, 10, 0.5f}));
    }
    {
        // Two Humanoids: the later one drives.
        Rig rig;
        auto second = create_instance<Humanoid>();
        second->set_walk_speed(4);
        second->set_move_direction({0, 0, 1});
        // Parented after the rig's own Humanoid, which makes it the later child. Its speed of 4
        // along z must win outright, with no blending with the first one's x direction.
        second->set_parent(rig.model.get());
        rig.hum->set_move_direction({1, 0, 0});
        PhysicsWorld world(rig.place.game);
        world.step_fixed();
        EXPECT_EQ(rig.root->velocity(), (Vec3{0, 0, 4}));
    }
    {
        // A Humanoid right under the Workspace makes the parts there limbs.
        Place place(0);
        auto loose = place.part({0, 10, 0}, {1, 1, 1});
        auto root = place.part({10, 10, 0}, {2, 2, 1}, false, nullptr, "HumanoidRootPart");
        auto hum = create_instance<Humanoid>();
        hum->set_parent(place.ws.get());
        hum->set_move_direction({1, 0, 0});
        loose->set_velocities({0, 3, 0}, {});
        PhysicsWorld world(place.game);
        world.step_fixed();
        // Only the root is a body; the loose part has become its limb and there is no floor. The
        // root still reaches 16, so walking does not depend on being grounded.
        EXPECT_EQ(world.stats().bodies, 1u);
        EXPECT_EQ(root->velocity(), (Vec3{16, 0, 0}));
        // Carried by the root's motion, not moving by its own velocity.
        EXPECT_NEAR(loose->cframe().position.x, 16 * kDt, 1e-6);
        // Its own velocity of 3 along y is ignored, so the height stays exactly 10.
        EXPECT_EQ(loose->cframe().position.y, 10);
    }
}
