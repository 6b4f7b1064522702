/*
 * Checks how an instance tree becomes a flat list of draws, how the camera builds its matrices,
 * and how characters turn into plain meshes. The scene tests build a small tree, call build_scene
 * and compare the listed parts with the tree. The camera tests feed known points and directions
 * through the projection, the view matrix and look_at. The skinning tests fill a scene with
 * characters by hand and call skin_characters, which empties that list and appends world-space
 * meshes. No window or graphics device is needed.
 */
#include "tessaline/render/scene.h"

#include "tessaline/assets/skinned_model.h"
#include "tessaline/datamodel/classes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaline;
using namespace tessaline::render;

namespace {

// Callers may drop the returned pointer: the parent keeps the part alive, and the tests still find
// it in the scene.
std::shared_ptr<Part> add_part(Instance& parent, const char* name, Vec3 position = {1, 2, 3}) {
    auto part = create_instance<Part>();
    part->set_name(name);
    part->set_cframe(CFrame{position, Quat{}});
    EXPECT_TRUE(part->set_parent(&parent));
    return part;
}

template <class T> std::shared_ptr<T> add(Instance& parent) {
    auto child = create_instance<T>();
    EXPECT_TRUE(child->set_parent(&parent));
    return child;
}

// The tolerance is absolute and applies to each component, which suits the small coordinates used
// here.
void expect_near(Vec3 a, Vec3 b) {
    EXPECT_NEAR(a.x, b.x, 1e-6);
    EXPECT_NEAR(a.y, b.y, 1e-6);
    EXPECT_NEAR(a.z, b.z, 1e-6);
}

} // namespace

TEST(BuildScene, NoWorkspaceGivesAnEmptySceneAndCreatesNone) {
    auto root = create_instance<DataModel>();
    auto storage = add<ReplicatedStorage>(*root);
    add_part(*storage, "Stored");
    Scene scene = build_scene(*root);
    EXPECT_TRUE(scene.parts.empty());
    EXPECT_TRUE(scene.meshes.empty());
    EXPECT_TRUE(scene.characters.empty());
    // The storage folder is still the only child, so looking for a Workspace must not create one
    // as a side effect.
    EXPECT_EQ(root->children().size(), 1u);
    EXPECT_FALSE(root->find_first_child_of_class("Workspace"));
    // Default lighting.
    EXPECT_EQ(scene.lighting.sun_dir, (Vec3{-0.4f, -1, -0.3f}));
    EXPECT_EQ(scene.lighting.sky_hor, (Vec3{0.75f, 0.85f, 0.95f}));
}

TEST(BuildScene, PartsInPreOrderWithTheirValues) {
    auto root = create_instance<DataModel>();
    auto storage = add<ReplicatedStorage>(*root);
    add_part(*storage, "Elsewhere");
    auto ws = add<Workspace>(*root);
    auto a = add_part(*ws, "A");
    auto model = add<Model>(*ws);
    auto b = add_part(*model, "B");
    add<Humanoid>(*model);
    auto folder = add<Folder>(*model);
    auto c = add_part(*folder, "C");
    add<Script>(*ws);
    auto d = add_part(*ws, "D");
    auto e = add_part(*b, "E"); // a part inside a part comes right after it
    // A second Workspace is not looked at.
    auto other = add<Workspace>(*root);
    add_part(*other, "Other");

    b->set_size({2, 3, 4});
    b->set_color({0.1f, 0.2f, 0.3f});
    Quat turn = Quat::from_axis_angle({0, 1, 0}, 0.5f);
    b->set_cframe(CFrame{{5, 6, 7}, turn});
    b->set_transparency(0.25);

    Scene scene = build_scene(*root);
    ASSERT_EQ(scene.parts.size(), 5u);
    // Order follows the tree, not creation: E is made last but comes third, as a child of B. The
    // Model and the Folder are walked through without being listed themselves.
    const Instance* want[] = {a.get(), b.get(), e.get(), c.get(), d.get()};
    for (int k = 0; k < 5; ++k) EXPECT_EQ(scene.parts[k].instance, want[k]) << k;
    const PartDraw& pb = scene.parts[1];
    EXPECT_EQ(pb.cframe, (CFrame{{5, 6, 7}, turn}));
    EXPECT_EQ(pb.size, (Vec3{2, 3, 4}));
    EXPECT_EQ(pb.color, (Vec3{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(pb.transparency, 0.25f);
    EXPECT_EQ(scene.parts[0].size, (Vec3{4, 1, 2})); // a new part's own size
    // The four are A, the model, the script and D; B, C and E sit deeper.
    EXPECT_EQ(ws->children().size(), 4u);            // nothing was added
}

TEST(BuildScene, Transparency) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        bool listed;
        float drawn;
    };
    // The cut-off at 1 applies to the double, before narrowing: 0.9999999999 is below 1 and stays
    // listed, though as a float it rounds to 1. Negative values and NaN are drawn as 0, while 1
    // and above drop the part.
    const Case cases[] = {{0, true, 0},    {0.999, true, 0.999f}, {1, false, 0},
                          {1.5, false, 0}, {-0.5, true, 0},       {nan, true, 0},
                          {inf, false, 0}, {-inf, true, 0},       {0.9999999999, true, 1.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto root = create_instance<DataModel>();
        auto ws = add<Workspace>(*root);
        add_part(*ws, "P")->set_transparency(c.value);
        Scene scene = build_scene(*root);
        ASSERT_EQ(scene.parts.size(), c.listed ? 1u : 0u);
        if (c.listed) {
            EXPECT_EQ(scene.parts[0].transparency, c.drawn);
        }
    }
}

TEST(BuildScene, PositionsWhoseSumIsNotFiniteAreLeftOut) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        Vec3 position;
        bool listed;
    };
    // Finite components can still fail: 3e38 + 3e38 exceeds the float maximum of about 3.4e38 and
    // becomes infinite. With opposite signs they cancel, 3e38 - 3e38 + 5 = 5, and the part stays.
    const Case cases[] = {{{3e38f, 3e38f, 0}, false}, {{3e38f, -3e38f, 5}, true},
                          {{inf, 0, 0}, false},       {{0, -inf, 0}, false},
                          {{0, 0, nan}, false},       {{-3e38f, -3e38f, 1}, false},
                          {{1e30f, 2e30f, -5}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.position.x << "," << c.position.y << "," << c.position.z);
        auto root = create_instance<DataModel>();
        auto ws = add<Workspace>(*root);
        add_part(*ws, "P", c.position);
        EXPECT_EQ(build_scene(*root).parts.size(), c.listed ? 1u : 0u);
    }
}

TEST(Camera, DefaultsAndProjection) {
    Camera cam;
    EXPECT_EQ(cam.cframe, (CFrame{{0, 10, 20}, Quat{}}));
    EXPECT_EQ(cam.fov, 70.0f);
    Mat4 p = cam.projection(1.0f);
    // Sends the point (0, 0, -distance) through the z and w rows of the matrix and divides, giving
    // its depth after projection: 0 at the near plane and 1 at the far plane.
    auto depth = [&](float distance) {
        // Camera space looks along -Z.
        float z = p.at(2, 2) * -distance + p.at(2, 3);
        float w = p.at(3, 2) * -distance + p.at(3, 3);
        return z / w;
    };
    EXPECT_NEAR(depth(0.1f), 0.0f, 1e-6);
    EXPECT_NEAR(depth(2000.0f), 1.0f, 1e-6);
    // The field of view is vertical: 70 degrees gives a half angle of 35 and a y scale of 1 /
    // tan(35°), about 1.428.
    EXPECT_NEAR(p.at(1, 1), 1.0 / std::tan(35.0 * M_PI / 180.0), 1e-5);
    Mat4 wide = cam.projection(2.0f);
    // Doubling the aspect ratio halves the x scale, so a wider picture shows more to the sides
    // instead of stretching.
    EXPECT_NEAR(wide.at(0, 0), p.at(0, 0) / 2, 1e-6);
}

TEST(Camera, ViewMatrixTakesWorldIntoCameraSpace) {
    Camera cam;
    cam.cframe = CFrame{{3, 4, 5}, Quat::from_axis_angle({0, 1, 0}, float(M_PI / 2))};
    Mat4 v = view_matrix(cam);
    // The camera's own position must land on the origin, which checks the translation apart from
    // the rotation.
    expect_near(Mat4::transform_point(v, {3, 4, 5}), {0, 0, 0});
    // The camera's forward (-Z) is world -X after a quarter turn about +Y.
    expect_near(Mat4::transform_point(v, {2, 4, 5}), {0, 0, -1});
    expect_near(Mat4::transform_point(v, {3, 5, 5}), {0, 1, 0});
}

TEST(Camera, LookAt) {
    struct Case {
        Vec3 eye, target, up;
        Vec3 right, upward, forward; // expected camera +X, +Y and -Z in world space
    };
    // The rows reach each branch of the matrix to quaternion conversion and the degenerate inputs.
    // In the straight-up row f is (0, 1, 0), so cross(f, +X) gives right = (0, 0, -1), and
    // cross(right, f) gives upward = (1, 0, 0).
    const Case cases[] = {
        // Identity: trace branch.
        {{0, 0, 5}, {0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        // Eye on target: looks along -Z.
        {{2, 2, 2}, {2, 2, 2}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, -1}},
        // Up parallel to the view: right falls back to cross(f, +X).
        {{0, 0, 0}, {0, 5, 0}, {0, 1, 0}, {0, 0, -1}, {1, 0, 0}, {0, 1, 0}},
        // Looking along +Z: the m11 branch.
        {{0, 0, 0}, {0, 0, 3}, {0, 1, 0}, {-1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        // Upside down along +Z: the m00 branch.
        {{0, 0, 0}, {0, 0, 3}, {0, -1, 0}, {1, 0, 0}, {0, -1, 0}, {0, 0, 1}},
        // Upside down along -Z: the m22 branch.
        {{0, 0, 0}, {0, 0, -3}, {0, -1, 0}, {-1, 0, 0}, {0, -1, 0}, {0, 0, -1}},
        // Zero up: also the fallback.
        {{0, 0, 0}, {0, 0, -3}, {0, 0, 0}, {0, -1, 0}, {1, 0, 0}, {0, 0, -1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target.x << "," << c.target.y << "," << c.target.z
                                        << " up " << c.up.x << "," << c.up.y << "," << c.up.z);
        Camera cam = look_at(c.eye, c.target, c.up);
        EXPECT_EQ(cam.cframe.position, c.eye);
        EXPECT_EQ(cam.fov, 70.0f);
        EXPECT_EQ(cam.far_plane, 2000.0f);
        const Quat& q = cam.cframe.rotation;
        EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0f, 1e-6);
        expect_near(q.rotate({1, 0, 0}), c.right);
        expect_near(q.rotate({0, 1, 0}), c.upward);
        expect_near(q.rotate({0, 0, -1}), c.forward);
    }
    // Compared exactly, since a quaternion and its negative rotate vectors alike and the checks
    // above could not tell them apart.
    EXPECT_EQ(look_at({0, 0, 5}, {0, 0, 0}, {0, 1, 0}).cframe.rotation, Quat{});
    EXPECT_EQ(look_at({1, 1, 1}, {1, 1, 1}, {0, 1, 0}).cframe.rotation, Quat{});
}

TEST(Camera, LookAtRecoversRotations) {
    // Turns of 30 degrees take the trace branch; 150 degrees about X, Y and Z take the
    // branches of the largest diagonal element, each with a non-zero w.
    for (Vec3 axis : {Vec3{1, 0, 0}, Vec3{0, 1, 0}, Vec3{0, 0, 1}, Vec3{1, 2, 3}})
        for (float degrees : {30.0f, 150.0f, -150.0f}) {
            SCOPED_TRACE(testing::Message() << axis.x << axis.y << axis.z << " " << degrees);
            Quat q = Quat::from_axis_angle(axis, degrees * float(M_PI) / 180.0f);
            Vec3 eye{1, -2, 3};
            // The target lies four units along the turned -Z and up is the turned +Y, so together
            // they fix the whole orientation and look_at has to rebuild q.
            Camera cam = look_at(eye, eye + q.rotate({0, 0, -1}) * 4.0f, q.rotate({0, 1, 0}));
            const Quat& got = cam.cframe.rotation;
            // Comparing the turned axes instead of the components accepts either sign of the
            // quaternion.
            expect_near(got.rotate({1, 0, 0}), q.rotate({1, 0, 0}));
            expect_near(got.rotate({0, 1, 0}), q.rotate({0, 1, 0}));
            expect_near(got.rotate({0, 0, 1}), q.rotate({0, 0, 1}));
        }
}

TEST(Camera, LookAtAnOffAxisPoint) {
    Vec3 eye{1, 2, 3}, target{-4, 0.5f, 7};
    Camera cam = look_at(eye, target, {0, 1, 0});
    Vec3 f = (target - eye).normalized();
    expect_near(cam.cframe.rotation.rotate({0, 0, -1}), f);
    Vec3 right = cam.cframe.rotation.rotate({1, 0, 0});
    EXPECT_NEAR(right.y, 0.0f, 1e-6); // no roll
    // An upside-down camera would also have a level right axis, so the sign of its up axis has to
    // be checked too.
    EXPECT_GT(cam.cframe.rotation.rotate({0, 1, 0}).y, 0.0f);
}

namespace {

// Two meshes of two vertices each, rigid on joints 0 and 1.
std::shared_ptr<assets::SkinnedModel> two_mesh_model() {
    auto model = std::make_shared<assets::SkinnedModel>();
    model->offset = Vec3(0, 1, 0);
    for (std::uint16_t joint = 0; joint < 2; ++joint) {
        assets::SkinnedMesh m;
        m.positions = {Vec3(1, 0, 0), Vec3(0, 0, 2)};
        m.normals = {Vec3(1, 0, 0), Vec3(0, 0, 1)};
        m.uvs = {{0.25f, 0.5f}, {0.75f, 1}};
        // Each vertex hangs on one joint with full weight, so skinning is that joint's matrix
        // alone and the expected positions can be worked out by hand.
        m.joints = {{joint, 0, 0, 0}, {joint, 0, 0, 0}};
        m.weights = {{1, 0, 0, 0}, {1, 0, 0, 0}};
        m.indices = {0, 1, 0};
        m.texture = std::make_shared<assets::Image>();
        model->meshes.push_back(m);
    }
    return model;
}

} // namespace

TEST(SkinCharacters, WorldSpaceMeshesWithRoleColours) {
    Scene scene;
    CharacterDraw c;
    c.model = two_mesh_model();
    // Only the second joint moves, so a mesh skinned with the wrong joint ends up 5 units off.
    c.joints = {Mat4(), Mat4::translation(Vec3(0, 0, -5))};
    const Quat half_turn = Quat::from_axis_angle(Vec3(0, 1, 0), 3.14159265f);
    c.cframe = CFrame(Vec3(10, 0, 0), half_turn);
    // The red value equals the colour's index, so a wrong pick shows its index in the failure
    // message.
    for (int k = 0; k < 6; ++k) c.role_colors[k] = Vec3(float(k), 0, 0);
    // Roles for the first mesh only, and only for its first vertex.
    c.roles = std::make_shared<std::vector<std::vector<std::uint8_t>>>(
        std::vector<std::vector<std::uint8_t>>{{7}});
    c.transparency = 0.25f;
    scene.characters.push_back(c);
    scene.characters.push_back(CharacterDraw{}); // no model: passed over
    scene.skin_characters();

    EXPECT_TRUE(scene.characters.empty());
    ASSERT_EQ(scene.meshes.size(), 2u);
    const MeshDraw& a = scene.meshes[0];
    const MeshDraw& b = scene.meshes[1];
    // Joint 1 moves by -5 in z; the offset lifts by 1; the frame turns and shifts.
    expect_near(a.positions[0], c.cframe.point_to_world_space(Vec3(1, 1, 0)));
    // Vertex (0, 0, 2) moves to z = -3 by its joint and to y = 1 by the offset. The half turn
    // makes it (0, 1, 3) and the shift (10, 1, 3).
    expect_near(b.positions[1], c.cframe.point_to_world_space(Vec3(0, 1, -3)));
    // Normals take the rotation but neither the offset nor the frame's position: (1, 0, 0) becomes
    // (-1, 0, 0).
    expect_near(a.normals[0], half_turn.rotate(Vec3(1, 0, 0)));
    EXPECT_EQ(a.colors[0], Vec3(1, 0, 0)); // role 7 picks colour 1
    EXPECT_EQ(a.colors[1], Vec3(0, 0, 0)); // beyond the role array: colour 0
    EXPECT_EQ(b.colors[0], Vec3(0, 0, 0)); // no role array for mesh 1
    EXPECT_EQ(a.uvs, c.model->meshes[0].uvs);
    EXPECT_EQ(a.indices, c.model->meshes[0].indices);
    EXPECT_EQ(a.texture, c.model->meshes[0].texture);
    // Checked on the second mesh, because the character's transparency has to reach every mesh
    // made from it.
    EXPECT_EQ(b.transparency, 0.25f);
}

TEST(SkinCharacters, WithoutRolesEveryVertexTakesTheFirstColour) {
    Scene scene;
    CharacterDraw c;
    c.model = two_mesh_model();
    // One matrix for each joint the model's vertices refer to; identities leave the skinning
    // without effect here.
    c.joints = {Mat4(), Mat4()};
    c.role_colors[0] = Vec3(0.5f, 0.25f, 1);
    scene.characters.push_back(c);
    scene.skin_characters();
    ASSERT_EQ(scene.meshes.size(), 2u);
    for (const MeshDraw& m : scene.meshes)
        for (Vec3 col : m.colors) EXPECT_EQ(col, Vec3(0.5f, 0.25f, 1));
}
