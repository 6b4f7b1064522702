/*
 * Checks skin_mesh, bind_pose_bounds and the copying of SkinnedModel against results small enough
 * to work out by hand. The skinning cases build a mesh with one_vertex, pass it with a short
 * matrix palette to skin_mesh and inspect the position and normal it writes out. Where a rotation
 * is involved, apply supplies the expected position. The first test passes the same output vectors
 * to four calls, so it also relies on skin_mesh replacing what an earlier call left there.
 */
#include "tessaline/assets/skinned_model.h"

#include <gtest/gtest.h>

using namespace tessaline;
using assets::SkinnedMesh;
using assets::SkinnedModel;

namespace {

// Weight w[i] belongs to joint index j[i], and unused influences are passed as weight 0 with joint
// 0.
SkinnedMesh one_vertex(Vec3 p, Vec3 n, std::array<float, 4> w, std::array<std::uint16_t, 4> j) {
    SkinnedMesh m;
    m.positions = {p};
    m.normals = {n};
    m.uvs = {{0, 0}};
    m.weights = {w};
    m.joints = {j};
    return m;
}

// Straightforward reference for one influence.
Vec3 apply(const Mat4& m, Vec3 p) {
    float x = 0, y = 0, z = 0;
    // The fourth component 1 brings in the matrix's translation column. The bottom row is not
    // evaluated, so this suits affine matrices.
    const float v[4] = {p.x, p.y, p.z, 1};
    for (int k = 0; k < 4; ++k) {
        x += m.at(0, k) * v[k];
        y += m.at(1, k) * v[k];
        z += m.at(2, k) * v[k];
    }
    return {x, y, z};
}

} // namespace

TEST(Skinning, SingleMatrixAndBlendedPaths) {
    // Entry 0 is the identity, entry 1 lifts by 10 in y, and entry 2 rotates about z before moving
    // 5 in x.
    std::vector<Mat4> palette = {Mat4(), Mat4::translation(Vec3(0, 10, 0)),
                                 Mat4::translation(Vec3(5, 0, 0)) *
                                     Mat4::rotation(Quat::from_axis_angle(Vec3(0, 0, 1), 0.5f))};
    const Vec3 offset(0, 0, 1);
    const Vec3 p(1, 2, 3), n(0, 1, 0);
    std::vector<Vec3> pos, nor;

    assets::skin_mesh(one_vertex(p, n, {1, 0, 0, 0}, {2, 0, 0, 0}), palette, offset, pos, nor);
    Vec3 want = apply(palette[2], p) + offset;
    EXPECT_NEAR(pos[0].x, want.x, 1e-5f);
    EXPECT_NEAR(pos[0].y, want.y, 1e-5f);
    EXPECT_NEAR(pos[0].z, want.z, 1e-5f);
    EXPECT_NEAR(nor[0].length(), 1.0f, 1e-6f);

    // Just above the rigid threshold: the second influence is ignored.
    assets::skin_mesh(one_vertex(p, n, {0.99995f, 0.00005f, 0, 0}, {0, 1, 0, 0}), palette, Vec3(),
                      pos, nor);
    // Exact equality matters here: blending in joint 1 would raise y by 0.00005 * 10 = 0.0005.
    EXPECT_EQ(pos[0], p);
    // Below it: both blend, weights not renormalised.
    assets::skin_mesh(one_vertex(p, n, {0.9998f, 0.0002f, 0, 0}, {0, 1, 0, 0}), palette, Vec3(),
                      pos, nor);
    // 1.9996 + 0.0024 = 2.002, far enough from the unblended 2 for the tolerance to tell them
    // apart.
    EXPECT_NEAR(pos[0].y, 0.9998f * 2 + 0.0002f * 12, 1e-5f);

    // All joints outside the palette: the offset and a zero normal.
    assets::skin_mesh(one_vertex(p, n, {0.5f, 0.5f, 0, 0}, {7, 8, 0, 0}), palette, offset, pos,
                      nor);
    EXPECT_EQ(pos[0], offset);
    EXPECT_EQ(nor[0], Vec3());
}

TEST(Skinning, IdentityPaletteKeepsPositionsAndNormalisesNormals) {
    SkinnedMesh m = one_vertex(Vec3(1, 2, 3), Vec3(0, 3, 4), {1, 0, 0, 0}, {0, 0, 0, 0});
    // Starting with ten positions shows that the output is cut down to the vertex count, while the
    // empty normals must grow.
    std::vector<Vec3> pos(10), nor;
    assets::skin_mesh(m, {Mat4()}, Vec3(), pos, nor);
    ASSERT_EQ(pos.size(), 1u);
    EXPECT_EQ(pos[0], Vec3(1, 2, 3));
    // (0, 3, 4) has length 5, hence 0.6 and 0.8.
    EXPECT_EQ(nor[0], Vec3(0, 0.6f, 0.8f));
}

TEST(Skinning, BindPoseBounds) {
    SkinnedModel model;
    model.skeleton = std::make_shared<animation::Skeleton>();
    animation::Joint j;
    j.translation = Vec3(0, 1, 0);
    model.skeleton->joints = {j};
    ASSERT_TRUE(model.skeleton->rebuild());
    Vec3 lo, hi;
    assets::bind_pose_bounds(model, lo, hi);
    // An inverted box, with lo above hi, stands for empty bounds.
    EXPECT_LT(hi.y - lo.y, 0); // no vertices
    SkinnedMesh m = one_vertex(Vec3(-1, 0, 2), Vec3(0, 1, 0), {1, 0, 0, 0}, {0, 0, 0, 0});
    m.positions.push_back(Vec3(3, -2, 0));
    m.normals.push_back(Vec3(0, 1, 0));
    m.weights.push_back({1, 0, 0, 0});
    m.joints.push_back({0, 0, 0, 0});
    model.meshes = {m};
    assets::bind_pose_bounds(model, lo, hi);
    // Global bind times identity inverse bind shifts by the joint's translation.
    EXPECT_EQ(lo, Vec3(-1, -1, 0));
    // The joint lifts the y values 0 and -2 to 1 and -1, while x and z keep their ranges.
    EXPECT_EQ(hi, Vec3(3, 1, 2));
}

TEST(Skinning, CopiesShareTheSkeletonOnly) {
    SkinnedModel a;
    a.skeleton = std::make_shared<animation::Skeleton>();
    a.meshes.push_back(one_vertex(Vec3(1, 1, 1), Vec3(0, 1, 0), {1, 0, 0, 0}, {0, 0, 0, 0}));
    a.meshes[0].texture = std::make_shared<assets::Image>();
    SkinnedModel b = a;
    b.meshes[0].positions[0] = Vec3(9, 9, 9);
    EXPECT_EQ(a.meshes[0].positions[0], Vec3(1, 1, 1));
    EXPECT_EQ(a.skeleton, b.skeleton);
    EXPECT_EQ(a.meshes[0].texture, b.meshes[0].texture);
    EXPECT_EQ(SkinnedModel().height, 5.0f);
    EXPECT_EQ(SkinnedMesh().colour, Vec3(1, 1, 1));
}
