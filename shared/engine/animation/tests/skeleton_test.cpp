/*
 * Checks the rotation helpers, pose blending and the skeleton's path from joint list to skinning
 * palette, against values worked out by hand or rebuilt from simpler matrix steps. Skeleton tests
 * fill `joints` directly; rebuild() then validates the list and derives the global bind data, and
 * a Pose with one entry per joint turns that into a palette. Most results are compared with a
 * small tolerance, and exact comparison is kept for values expected to come out unchanged or from
 * identical arithmetic.
 */
#include "tessaline/animation/skeleton.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tessaline;
using animation::Joint;
using animation::Pose;
using animation::Skeleton;

namespace {

const float pi = 3.14159265f;

// Compares component by component, so q and -q count as different although they turn a point the
// same way. A caller that may get either sign has to align it first.
void expect_quat_near(Quat a, Quat b, float eps = 1e-5f) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
    EXPECT_NEAR(a.z, b.z, eps);
    EXPECT_NEAR(a.w, b.w, eps);
}

void expect_mat_near(const Mat4& a, const Mat4& b, float eps = 1e-5f) {
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(a[i], b[i], eps) << "element " << i;
}

// Scale and inverse bind keep the defaults of Joint; tests that need others set them afterwards. A
// parent of -1 marks a root.
Joint joint(const char* name, int parent, Vec3 t = {}, Quat r = {}) {
    Joint j;
    j.name = name;
    j.parent = parent;
    j.translation = t;
    j.rotation = r;
    return j;
}

// A straightforward reference: rotate a point by a quaternion via its matrix.
Vec3 rotate_by_matrix(Quat q, Vec3 p) {
    return Mat4::transform_point(Mat4::rotation(q), p);
}

} // namespace

TEST(QuatFromMatrix, KnownRotations) {
    expect_quat_near(quat_from_matrix(Mat4()), Quat());
    Mat4 half_y;
    // A half turn about Y has the diagonal -1, 1, -1, whose sum of -1 makes w zero. The result
    // can't be found by dividing by w, so this needs another branch than small angles do.
    half_y[0] = -1, half_y[10] = -1;
    expect_quat_near(quat_from_matrix(half_y), Quat(0, 1, 0, 0));
    // Every branch of the trace test, against the matrix of a known quaternion.
    const Quat samples[] = {Quat::from_axis_angle(Vec3(1, 2, 3), 0.7f),
                            Quat::from_axis_angle(Vec3(1, 0, 0), 3.0f),
                            Quat::from_axis_angle(Vec3(0, 1, 0.1f), 3.0f),
                            Quat::from_axis_angle(Vec3(0.1f, 0, 1), 3.1f)};
    // The diagonal of a rotation sums to 1 + 2 cos(angle): about 2.53 at 0.7 radians, but about
    // -0.98 at 3.0. The last three samples therefore have a negative sum, with X, Y and Z as the
    // dominant axis in turn.
    for (Quat q : samples) {
        Quat r = quat_from_matrix(Mat4::rotation(q));
        // A negative dot product means r came back as the opposite sign of the same rotation, so
        // it is flipped before the comparison by component.
        if (r.w * q.w + r.x * q.x + r.y * q.y + r.z * q.z < 0) r = Quat(-r.x, -r.y, -r.z, -r.w);
        expect_quat_near(r, q);
    }
    // Scale is removed first.
    Quat q = Quat::from_axis_angle(Vec3(0, 0, 1), 0.5f);
    expect_quat_near(quat_from_matrix(Mat4::rotation(q) * Mat4::scale(Vec3(2, 2, 2))), q);
}

TEST(Slerp, ArcsAndPaths) {
    Quat a = Quat::from_axis_angle(Vec3(0, 1, 0), 0.3f);
    Quat neg(-a.x, -a.y, -a.z, -a.w);
    // The two ends are one rotation with opposite signs. Taking the shorter arc gives a for every
    // t, even at t = 1, where the second argument itself would be -a.
    for (float t : {0.0f, 0.3f, 1.0f}) expect_quat_near(slerp(a, neg, t), a);
    Quat x0 = Quat(), x90 = Quat::from_axis_angle(Vec3(0, 1, 0), pi / 2);
    expect_quat_near(slerp(x0, x90, 0.5f), Quat::from_axis_angle(Vec3(0, 1, 0), pi / 4));
    // One degree apart: the normalised linear path.
    Quat b = Quat::from_axis_angle(Vec3(0, 1, 0), pi / 180);
    Quat lin = slerp(x0, b, 0.5f);
    Quat expected = Quat(x0.x + (b.x - x0.x) * 0.5f, x0.y + (b.y - x0.y) * 0.5f,
                         x0.z + (b.z - x0.z) * 0.5f, x0.w + (b.w - x0.w) * 0.5f)
                        .normalized();
    // Exact equality holds only while slerp does the same float operations in the same order:
    // start + (end - start) * t, then normalise.
    EXPECT_EQ(lin, expected);
    EXPECT_EQ(lerp(Vec3(1, 2, 3), Vec3(3, 2, 1), 0.5f), Vec3(2, 2, 2));
}

TEST(Pose, BlendClampsAndChecksCounts) {
    Pose a(2), b(2);
    b.rotations[0] = Quat::from_axis_angle(Vec3(1, 0, 0), 1.0f);
    b.translations[1] = Vec3(4, 0, 0);
    Pose over = a;
    // The weight is held to 1. Without that the translation would overshoot to 8 instead of
    // stopping at 4.
    over.blend(b, 2.0f);
    expect_quat_near(over.rotations[0], b.rotations[0]);
    EXPECT_EQ(over.translations[1], Vec3(4, 0, 0));
    Pose under = a;
    under.blend(b, -1.0f);
    EXPECT_EQ(under.rotations[0], Quat());
    EXPECT_EQ(under.translations[1], Vec3());
    Pose other(3);
    other.translations[0] = Vec3(9, 9, 9);
    Pose same = a;
    // Poses of 2 and 3 joints don't blend at all. Blending just the shared entries would have put
    // 4.5 in this translation.
    same.blend(other, 0.5f);
    EXPECT_EQ(same.translations[0], Vec3());
}

TEST(Skeleton, RebuildValidates) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        std::function<void(Skeleton&)> change;
        bool ok;
    };
    // The joint limit is tried on both sides, 256 and 257. An added joint "b" gets index 1, so
    // parent 1 is the joint itself.
    const Case cases[] = {
        {"one identity joint", [](Skeleton&) {}, true},
        {"no joints", [](Skeleton& s) { s.joints.clear(); }, false},
        {"own index as parent", [](Skeleton& s) { s.joints.push_back(joint("b", 1)); }, false},
        {"parent -2", [](Skeleton& s) { s.joints.push_back(joint("b", -2)); }, false},
        {"parent after",
         [](Skeleton& s) {
             // Index 1 exists once the next line has run, but it comes after its child, and
             // rebuild needs parents first.
             s.joints[0].parent = 1;
             s.joints.push_back(joint("b", -1));
         },
         false},
        {"256 joints",
         [](Skeleton& s) {
             while (s.joints.size() < 256) s.joints.push_back(joint("j", 0));
         },
         true},
        {"257 joints",
         [](Skeleton& s) {
             while (s.joints.size() < 257) s.joints.push_back(joint("j", 0));
         },
         false},
        {"NaN in root", [nan](Skeleton& s) { s.root[7] = nan; }, false},
        {"NaN in inverse bind", [nan](Skeleton& s) { s.joints[0].inverse_bind[3] = nan; }, false},
        {"infinite translation", [inf](Skeleton& s) { s.joints[0].translation.y = inf; }, false},
        {"NaN rotation is not tested", [nan](Skeleton& s) { s.joints[0].rotation.x = nan; }, true},
    };
    for (const Case& c : cases) {
        Skeleton s;
        s.joints.push_back(joint("root", -1));
        c.change(s);
        EXPECT_EQ(s.rebuild(), c.ok) << c.what;
        EXPECT_EQ(s.valid(), c.ok) << c.what;
    }
    Skeleton s;
    s.joints = {joint("root", -1), joint("bad", 5)};
    EXPECT_FALSE(s.rebuild());
    EXPECT_EQ(s.global_bind().size(), 1u); // entries before the failing joint stay
}

TEST(Skeleton, GlobalBindAndPalette) {
    Skeleton s;
    EXPECT_EQ(s.skinning_matrices(Pose(0)).size(), 0u);
    Quat turn = Quat::from_axis_angle(Vec3(0, 1, 0), pi / 2);
    s.joints = {joint("root", -1, Vec3(0, 1, 0), turn), joint("arm", 0, Vec3(2, 0, 0))};
    // The arm's own scale must change neither where its origin lies nor its global rotation, both
    // checked below.
    s.joints[1].scale = Vec3(2, 2, 2);
    s.root = Mat4::translation(Vec3(0, 0, 5));
    // Never rebuilt: identities.
    for (const Mat4& m : s.skinning_matrices(Pose(2))) expect_mat_near(m, Mat4());
    ASSERT_TRUE(s.rebuild());
    // The arm's origin in model space: root shift, then the joint's own chain.
    Vec3 arm = Mat4::transform_point(s.global_bind()[1], Vec3());
    Vec3 expected = Vec3(0, 0, 5) + Vec3(0, 1, 0) + rotate_by_matrix(turn, Vec3(2, 0, 0));
    EXPECT_NEAR(arm.x, expected.x, 1e-5f);
    EXPECT_NEAR(arm.y, expected.y, 1e-5f);
    EXPECT_NEAR(arm.z, expected.z, 1e-5f);
    expect_quat_near(s.global_rotations()[1], turn); // scale doesn't rotate

    // The identity pose gives global bind times inverse bind.
    s.joints[1].inverse_bind = Mat4::translation(Vec3(-1, 0, 0));
    // The joints were edited after the last rebuild, so the derived data is refreshed before a
    // palette is taken.
    ASSERT_TRUE(s.rebuild());
    auto palette = s.skinning_matrices(Pose(2));
    expect_mat_near(palette[1], s.global_bind()[1] * s.joints[1].inverse_bind);
    // A wrong-sized pose gives identities.
    for (const Mat4& m : s.skinning_matrices(Pose(3))) expect_mat_near(m, Mat4());
}

TEST(Skeleton, PoseTranslationAndRotationInModelAxes) {
    Skeleton s;
    Quat bind_turn = Quat::from_axis_angle(Vec3(0, 1, 0), pi / 2);
    s.joints = {joint("root", -1, Vec3(), bind_turn), joint("child", 0, Vec3(1, 0, 0))};
    ASSERT_TRUE(s.rebuild());
    Pose pose(2);
    pose.translations[0] = Vec3(0, 3, 0);
    auto palette = s.skinning_matrices(pose);
    Vec3 moved = Mat4::transform_point(palette[1], Vec3());
    // Subtracting the rest position leaves just what the pose added.
    Vec3 rest = Mat4::transform_point(s.skinning_matrices(Pose(2))[1], Vec3());
    EXPECT_NEAR(moved.y - rest.y, 3.0f, 1e-5f); // children inherit the parent's shift
    // A pose rotation is given in model axes: a quarter turn about model X
    // moves a point above the root to the model's -Z/+Z plane the same way
    // whatever the bind rotation.
    Pose turned(2);
    Quat about_x = Quat::from_axis_angle(Vec3(1, 0, 0), pi / 2);
    turned.rotations[0] = about_x;
    // The bind turn about Y leaves this point where it is, so only the order of the two turns
    // matters. With the pose turn applied last the point ends on the Z axis; applied first, the
    // bind turn would carry it on to the X axis.
    Vec3 p = Mat4::transform_point(s.skinning_matrices(turned)[0], Vec3(0, 1, 0));
    Vec3 want = rotate_by_matrix(about_x, Vec3(0, 1, 0));
    EXPECT_NEAR(p.x, want.x, 1e-5f);
    EXPECT_NEAR(p.y, want.y, 1e-5f);
    EXPECT_NEAR(p.z, want.z, 1e-5f);
}

TEST(Skeleton, FindJoint) {
    Skeleton s;
    for (const char* n : {"Torso", "Left Arm_", "Left Arm_x", "Left Arm_12", "Left Arm", "Head_1"})
        s.joints.push_back(joint(n, -1));
    // The exact search is case-sensitive and works on joints that were not rebuilt.
    EXPECT_EQ(s.find_joint("Left Arm"), 4);
    EXPECT_EQ(s.find_joint("left arm"), -1);
    struct Case {
        const char* name;
        int index;
    };
    const Case cases[] = {{"Left Arm", 3}, {"Torso", 0}, {"Head", 5}, {"Head_1", 5},
                          {"Head_", -1},   {"Arm", -1},  {"", -1}};
    // A joint matches when its name is equal or adds an underscore and digits. "Left Arm" gives 3,
    // since "Left Arm_" has no digits and "Left Arm_x" has a letter; the equal name at 4 comes
    // later and gets no preference.
    for (const Case& c : cases) EXPECT_EQ(s.find_joint_like(c.name), c.index) << c.name;
}
